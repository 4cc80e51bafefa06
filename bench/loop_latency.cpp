// loop_latency: one-way latency of 64-byte messages at a fixed rate into an epoll loop, through
// a channel's wait handle and through a pipe in the same loop, with the reader's CPU per message.
//
//   loop_latency [--rate R] [--seconds S] [--rounds N] [--size B]
//
// The writer thread sends at R messages a second (paced by the clock, each message carrying its
// send time); the reader thread runs a loop of one of two shapes over the handle (or the pipe's
// read end): asleep in epoll_wait between messages, or the shape of examples/epoll_server, which
// first spins for as long as the recent gaps say (the channel's own adaptive rule) and only then
// sleeps in epoll_wait. Spinning, the channel's look is reader::ready(), a few loads; the pipe's
// is a read() that finds nothing, a system call. Each way runs in turn, N rounds; each line is
// one run's p50 and p99 and the reader's CPU time per message.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include "examples/event_loop.h"

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct result {
  double p50_us, p99_us, cpu_ns_per_message;
};

// The writer's pacing: message k goes at start + k / rate.
template <typename Send>
void paced(double rate, uint64_t count, size_t size, Send send) {
  std::vector<std::byte> m(size);
  uint64_t start = now_ns() + 1000000;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t due = start + static_cast<uint64_t>(static_cast<double>(k) * 1e9 / rate);
    while (now_ns() < due) {
    }
    uint64_t t = now_ns();
    std::memcpy(m.data(), &t, sizeof t);
    send(m);
  }
}

result summary(std::vector<uint64_t>& latencies, uint64_t cpu_ns) {
  std::sort(latencies.begin(), latencies.end());
  size_t n = latencies.size();
  return {latencies[n / 2] / 1000.0, latencies[n * 99 / 100] / 1000.0, static_cast<double>(cpu_ns) / static_cast<double>(n)};
}

// How the reader's loop waits between messages.
enum class shape { sleeps, spins_then_sleeps };

result through_channel(double rate, uint64_t count, size_t size, int run, shape how) {
  std::string name = "loop_latency_" + std::to_string(getpid()) + "_" + std::to_string(run);
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ipc::writer w = ipc::writer::join(name, ec);
  if (ec) {
    std::fprintf(stderr, "loop_latency: %s\n", ec.message().c_str());
    std::exit(1);
  }
  int set = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  epoll_ctl(set, EPOLL_CTL_ADD, r.wait_handle(ec), &event);
  std::vector<uint64_t> latencies;
  latencies.reserve(count);
  uint64_t cpu = 0;
  std::thread reader([&] {
    uint64_t cpu_start = thread_cpu_ns();
    // Takes while ready() says so, or (arm) until a receive says timed_out, which arms the
    // handle; true when that last receive armed it.
    auto take = [&](bool arm) {
      while (arm || r.ready()) {
        std::error_code rec;
        std::span<const std::byte> m = r.receive(std::chrono::nanoseconds::zero(), rec);
        if (rec) {
          return true;
        }
        uint64_t t = 0;
        std::memcpy(&t, m.data(), sizeof t);
        latencies.push_back(now_ns() - t);
      }
      return false;
    };
    example::spin_budget spin;
    bool armed = take(true);
    while (latencies.size() < count) {
      bool came = false;
      auto idle_since = clock_type::now();
      if (how == shape::spins_then_sleeps) {
        auto spin_end = idle_since + spin.next();
        while (!(came = r.ready()) && clock_type::now() < spin_end) {
        }
      }
      if (!came) {
        if (!armed) {
          take(true);
        }
        epoll_event got[4];
        epoll_wait(set, got, 4, 1000);
      }
      spin.learn(idle_since);
      armed = take(!came);
    }
    cpu = thread_cpu_ns() - cpu_start;
  });
  paced(rate, count, size, [&](std::span<const std::byte> m) { w.send(m, std::chrono::seconds(10), ec); });
  reader.join();
  close(set);
  return summary(latencies, cpu);
}

result through_pipe(double rate, uint64_t count, size_t size, shape how) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::exit(1);
  }
  int set = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  epoll_ctl(set, EPOLL_CTL_ADD, ends[0], &event);
  std::vector<uint64_t> latencies;
  latencies.reserve(count);
  uint64_t cpu = 0;
  std::thread reader([&] {
    uint64_t cpu_start = thread_cpu_ns();
    std::vector<std::byte> m(size);
    auto got_one = [&] {
      if (read(ends[0], m.data(), size) != static_cast<ssize_t>(size)) {
        return false;
      }
      uint64_t t = 0;
      std::memcpy(&t, m.data(), sizeof t);
      latencies.push_back(now_ns() - t);
      return true;
    };
    example::spin_budget spin;
    while (latencies.size() < count) {
      bool came = false;
      auto idle_since = clock_type::now();
      if (how == shape::spins_then_sleeps) {
        auto spin_end = idle_since + spin.next();
        while (!(came = got_one()) && clock_type::now() < spin_end) {
        }
      }
      if (!came) {
        epoll_event got[4];
        epoll_wait(set, got, 4, 1000);
      }
      spin.learn(idle_since);
      while (got_one()) {
      }
    }
    cpu = thread_cpu_ns() - cpu_start;
  });
  paced(rate, count, size, [&](std::span<const std::byte> m) { (void)!write(ends[1], m.data(), m.size()); });
  reader.join();
  close(set);
  close(ends[0]);
  close(ends[1]);
  return summary(latencies, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 20000;
  double seconds = 1;
  int rounds = 3;
  size_t size = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--rate") rate = std::atof(argv[i + 1]);
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--size") size = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  if (rate <= 0 || seconds <= 0 || rounds < 1 || size < 8 || size > 4000 || argc % 2 == 0) {
    std::fputs("usage: loop_latency [--rate R] [--seconds S] [--rounds N] [--size B]\n", stderr);
    return 2;
  }
  uint64_t count = static_cast<uint64_t>(rate * seconds);
  std::printf("one way, %zu B at %.0f msg/s into one epoll loop, %d rounds of %.1f s\n", size, rate, rounds, seconds);
  std::printf("%-36s %8s %8s %18s\n", "way", "p50 us", "p99 us", "reader CPU ns/msg");
  auto row = [](const char* way, result x) {
    std::printf("%-36s %8.2f %8.2f %18.0f\n", way, x.p50_us, x.p99_us, x.cpu_ns_per_message);
    std::fflush(stdout);
  };
  for (int round = 0; round < rounds; ++round) {
    row("channel, spin then epoll_wait", through_channel(rate, count, size, 2 * round, shape::spins_then_sleeps));
    row("pipe, spin then epoll_wait", through_pipe(rate, count, size, shape::spins_then_sleeps));
    row("channel, epoll_wait only", through_channel(rate, count, size, 2 * round + 1, shape::sleeps));
    row("pipe, epoll_wait only", through_pipe(rate, count, size, shape::sleeps));
  }
  return 0;
}
