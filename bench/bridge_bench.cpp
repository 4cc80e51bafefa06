// bridge_bench: a channel carried by the bridge over loopback TCP next to raw ZeroMQ PUSH/PULL
// over the same TCP, in one run: messages a second at two sizes, and the one-way latency of
// messages sent at a fixed rate. Each side is a process of its own pinned to its CPUs, as two
// programs on two hosts would be: raw ZeroMQ goes PUSH process -> PULL process; the bridge goes
// writer -> channel -> sending bridge (one process) -> TCP -> receiving bridge -> channel ->
// reader (the other). Rounds alternate the two, and every bridge row's ratio is to the raw row
// of its own round, since this machine's speed moves between runs more than between rows.
//   bridge_bench [--messages N] [--sizes 1024,65536] [--rounds R] [--rate PER_SECOND]
//                [--tx-cpus 6,7] [--rx-cpus 8,9] [--spin-us 0,100]
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>

#include "bridge/link.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The steady clock is the system's monotonic one, the same in both processes.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count(); }

// Every message starts with its send time and its number; a warm-up message carries WARM.
constexpr uint64_t WARM = ~uint64_t{0};
constexpr size_t STAMP = 16;

struct result {
  double rate = 0;    // messages a second
  double p50_us = 0;  // one-way latency, median
  double p99_us = 0;
  int failed = 0;     // messages missing, twice or out of order, or the run did not finish
};

struct pipe_pair {
  int fd[2];
  pipe_pair() {
    if (pipe(fd) != 0) std::exit(1);
  }
  void put(const void* p, size_t n) const {
    if (write(fd[1], p, n) != static_cast<ssize_t>(n)) std::exit(1);
  }
  bool get(void* p, size_t n) const {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd[0], static_cast<char*>(p) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void signal() const { put("x", 1); }
  bool wait() const {
    char c;
    return get(&c, 1);
  }
};

// One measurement's plan and the pipes between its two processes.
struct run_plan {
  size_t size = 0;
  size_t count = 0;
  int64_t interval_ns = 0;  // 0: as fast as they go
  int port = 0;
  std::chrono::microseconds spin{0};
  pipe_pair warm;     // receiving side -> sending side: the warm-up message came
  pipe_pair done;     // receiving side -> sending side: every message came
  pipe_pair tx_done;  // sending side -> receiving side: the sender is done (drained)
  pipe_pair out;      // receiving side -> the parent: the result
};

// Sleeps until close to the time, then spins the last stretch so the pace is even. A producer
// that spun through every gap would keep a core of its side busy for ever, and the bridge's
// side, which runs one thread more than raw ZeroMQ's, would then be a core short.
void pace(int64_t due) {
  constexpr int64_t SPIN_NS = 20000;
  int64_t now = now_ns();
  if (now < due - SPIN_NS) {
    timespec ts{};
    int64_t until = due - SPIN_NS;
    ts.tv_sec = until / 1000000000;
    ts.tv_nsec = until % 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  while (now_ns() < due) {
  }
}

// The receiving side's bookkeeping: checks each message's number, keeps its latency.
struct tally {
  const run_plan& plan;
  std::vector<int64_t> lat;
  int64_t first_stamp = 0, last_arrival = 0;
  uint64_t next = 0;
  int bad = 0;
  explicit tally(const run_plan& p) : plan(p) { lat.reserve(p.count); }
  // False for the warm-up message.
  bool take(const void* data, size_t n) {
    int64_t t = now_ns();
    int64_t stamp;
    uint64_t number;
    std::memcpy(&stamp, data, 8);
    std::memcpy(&number, static_cast<const char*>(data) + 8, 8);
    if (number == WARM) return false;
    if (number != next || n != plan.size) ++bad;
    next = number + 1;
    if (number == 0) first_stamp = stamp;
    last_arrival = t;
    if (plan.interval_ns > 0) lat.push_back(t - stamp);
    return true;
  }
  result finish() {
    result r;
    r.failed = bad;
    r.rate = plan.count / ((last_arrival - first_stamp) / 1e9);
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      r.p50_us = lat[lat.size() / 2] / 1000.0;
      r.p99_us = lat[lat.size() * 99 / 100] / 1000.0;
    }
    return r;
  }
};

// The sending side's stream: a warm-up message, wait for it to arrive, then count numbered
// messages, paced when the plan says so.
template <class Send>
void stream(const run_plan& plan, Send send) {
  std::vector<char> msg(plan.size, 'x');
  int64_t t = now_ns();
  std::memcpy(msg.data(), &t, 8);
  std::memcpy(msg.data() + 8, &WARM, 8);
  send(msg);
  if (!plan.warm.wait()) std::exit(1);
  int64_t start = now_ns();
  for (uint64_t i = 0; i < plan.count; ++i) {
    if (plan.interval_ns > 0) pace(start + static_cast<int64_t>(i) * plan.interval_ns);
    t = now_ns();
    std::memcpy(msg.data(), &t, 8);
    std::memcpy(msg.data() + 8, &i, 8);
    send(msg);
  }
}

int raw_tx(const run_plan& plan) {
  void* ctx = zmq_ctx_new();
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  std::string ep = "tcp://127.0.0.1:" + std::to_string(plan.port);
  zmq_connect(push, ep.c_str());
  stream(plan, [&](const std::vector<char>& m) { zmq_send(push, m.data(), m.size(), 0); });
  // The receiver says when all came: closing earlier could lose the tail of the stream.
  plan.done.wait();
  zmq_close(push);
  zmq_ctx_term(ctx);
  plan.tx_done.signal();
  return 0;
}

int raw_rx(const run_plan& plan) {
  void* ctx = zmq_ctx_new();
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  std::string ep = "tcp://127.0.0.1:" + std::to_string(plan.port);
  zmq_bind(pull, ep.c_str());
  tally t(plan);
  std::vector<char> buf(std::max<size_t>(plan.size, STAMP));
  for (size_t got = 0; got < plan.count;) {
    int n = zmq_recv(pull, buf.data(), buf.size(), 0);
    if (n < static_cast<int>(STAMP)) return 1;
    if (t.take(buf.data(), static_cast<size_t>(n))) {
      ++got;
    } else {
      plan.warm.signal();
    }
  }
  result r = t.finish();
  plan.out.put(&r, sizeof r);
  plan.done.signal();
  plan.tx_done.wait();
  zmq_close(pull);
  zmq_ctx_term(ctx);
  return 0;
}

std::string tag(const run_plan& plan) { return std::to_string(getppid()) + "_" + std::to_string(plan.port); }

ipc::bridge::link_options bridge_options(const run_plan& plan, const std::string& in, const std::string& local) {
  ipc::bridge::link_options o;
  o.endpoint = "tcp://127.0.0.1:" + std::to_string(plan.port);
  o.names = {in};
  o.locals = {local};
  o.spin = plan.spin;
  return o;
}

int bridge_tx(const run_plan& plan) {
  std::string in = "bb_in_" + tag(plan);
  std::error_code ec;
  ipc::writer w = ipc::writer::open(in, ec);
  if (ec) {
    std::fprintf(stderr, "bridge_bench: %s: %s\n", in.c_str(), ec.message().c_str());
    return 1;
  }
  ipc::bridge::link_options o = bridge_options(plan, in, in);
  std::atomic<bool> stop{false};
  ipc::bridge::link_events ev;
  std::string detail;
  std::error_code bec;
  std::thread bridge([&] { ipc::bridge::run_sender(o, stop, ev, bec, detail); });
  stream(plan, [&](const std::vector<char>& m) {
    std::error_code e;
    w.send(std::as_bytes(std::span(m)), ipc::forever, e);
  });
  plan.done.wait();
  stop.store(true);
  bridge.join();
  shm_unlink(("/" + ipc::bridge::state_name(ipc::bridge::role::send, o.endpoint, o.names)).c_str());
  plan.tx_done.signal();
  return bec ? 1 : 0;
}

int bridge_rx(const run_plan& plan) {
  std::string in = "bb_in_" + tag(plan), out = "bb_out_" + tag(plan);
  std::error_code ec;
  ipc::reader rd = ipc::reader::open(out, ec);
  if (ec) {
    std::fprintf(stderr, "bridge_bench: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  ipc::bridge::link_options o = bridge_options(plan, in, out);
  std::atomic<bool> stop{false};
  ipc::bridge::link_events ev;
  std::string detail;
  std::error_code bec;
  std::thread bridge([&] { ipc::bridge::run_receiver(o, stop, ev, bec, detail); });
  tally t(plan);
  for (size_t got = 0; got < plan.count;) {
    std::error_code e;
    auto v = rd.receive(10s, e);
    if (e || v.size() < STAMP) {
      std::fprintf(stderr, "bridge_bench: receive: %s\n", e ? e.message().c_str() : "a short message");
      return 1;
    }
    if (t.take(v.data(), v.size())) {
      ++got;
    } else {
      plan.warm.signal();
    }
  }
  result r = t.finish();
  plan.out.put(&r, sizeof r);
  plan.done.signal();
  plan.tx_done.wait();
  stop.store(true);
  bridge.join();
  shm_unlink(("/" + ipc::bridge::state_name(ipc::bridge::role::receive, o.endpoint, o.names)).c_str());
  return bec ? 1 : 0;
}

pid_t spawn(const std::vector<int>& cpus, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  // A side that hangs ends the run rather than the machine's patience.
  alarm(120);
  // The kernel's default timer slack (50 us) would blur the pace's sleeps.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The allocator as ipc_bridge sets it for itself, on both rows alike, so that the ratio
  // measures the bridge and not glibc's trimming of the heap between large messages.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::_Exit(body());
}

struct placement {
  std::vector<int> tx, rx;
};

// One measurement: the receiving process and the sending one; the parent only waits, so that
// neither side shares a process (or a ZeroMQ context) with the other.
result measure(bool bridge, run_plan& plan, const placement& where) {
  pid_t rx = spawn(where.rx, [&] { return bridge ? bridge_rx(plan) : raw_rx(plan); });
  pid_t tx = spawn(where.tx, [&] { return bridge ? bridge_tx(plan) : raw_tx(plan); });
  for (pipe_pair* p : {&plan.warm, &plan.done, &plan.tx_done, &plan.out}) close(p->fd[1]);
  result r;
  if (!plan.out.get(&r, sizeof r)) r.failed = -1;
  int status = 0;
  for (pid_t pid : {rx, tx}) {
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.failed = -1;
  }
  for (pipe_pair* p : {&plan.warm, &plan.done, &plan.tx_done, &plan.out}) close(p->fd[0]);
  return r;
}

std::vector<size_t> numbers(const char* text) {
  std::vector<size_t> v;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    v.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return v;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct row {
  std::vector<double> rate, p50, p99, ratio, added;
  int failed = 0;
};

void print(const char* what, size_t size, const row& r, bool bridged) {
  std::printf("%-24s\t%zu\t%.0f", what, size, median(r.rate));
  if (bridged) std::printf(" (%.2fx)", median(r.ratio));
  std::printf("\t%.1f", median(r.p50));
  if (bridged) std::printf(" (%+.1f)", median(r.added));
  std::printf("\t%.1f%s\n", median(r.p99), r.failed != 0 ? "\tFAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 200000;
  std::vector<size_t> sizes{1024, 65536};
  std::vector<size_t> spins{0};
  size_t rounds = 2, rate = 10000;
  placement where;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::vector<size_t> v = numbers(argv[i + 1]);
    if (a == "--messages") {
      count = v.at(0);
    } else if (a == "--sizes") {
      sizes = v;
    } else if (a == "--rounds") {
      rounds = v.at(0);
    } else if (a == "--rate") {
      rate = v.at(0);
    } else if (a == "--spin-us") {
      spins = v;
    } else if (a == "--tx-cpus") {
      where.tx.assign(v.begin(), v.end());
    } else if (a == "--rx-cpus") {
      where.rx.assign(v.begin(), v.end());
    } else {
      std::fprintf(stderr, "usage: bridge_bench [--messages N] [--sizes A,B] [--rounds R] [--rate PER_SECOND]\n"
                           "                    [--tx-cpus A,B] [--rx-cpus C,D] [--spin-us A,B]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cpus = [](const std::vector<int>& v) {
    std::string s;
    for (int c : v) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s.empty() ? std::string("any") : s;
  };
  std::printf("Placement: sending side on CPUs %s, receiving side on CPUs %s; %zu rounds; load average %s\n",
              cpus(where.tx).c_str(), cpus(where.rx).c_str(), rounds, load_average().c_str());
  int port = 20000 + getpid() % 20000;
  int64_t interval = static_cast<int64_t>(1e9 / static_cast<double>(rate));
  size_t latency_count = std::max<size_t>(2000, rate * 2);
  bool failed = false;
  std::printf("Transport\tSize\tMessages/s (ratio)\tLatency p50 us at %zu/s (added)\tp99 us\n", rate);
  for (size_t size : sizes) {
    size_t n = size > 4096 ? count / 8 : count;
    row raw;
    std::vector<row> br(spins.size());
    for (size_t round = 0; round < rounds; ++round) {
      // Which goes first alternates, so neither always meets the machine warmer.
      auto measure_pair = [&](int64_t iv, size_t k, auto&& keep) {
        std::vector<result> got(spins.size());
        result plain;
        auto one = [&](bool bridged, size_t s) {
          run_plan plan;
          plan.size = size;
          plan.count = k;
          plan.interval_ns = iv;
          plan.port = port++;
          plan.spin = std::chrono::microseconds(bridged ? spins[s] : 0);
          return measure(bridged, plan, where);
        };
        if (round % 2 == 0) plain = one(false, 0);
        for (size_t s = 0; s < spins.size(); ++s) got[s] = one(true, s);
        if (round % 2 == 1) plain = one(false, 0);
        keep(plain, got);
      };
      measure_pair(0, n, [&](const result& p, const std::vector<result>& g) {
        raw.rate.push_back(p.rate);
        raw.failed |= p.failed;
        for (size_t s = 0; s < g.size(); ++s) {
          br[s].rate.push_back(g[s].rate);
          br[s].ratio.push_back(g[s].rate / p.rate);
          br[s].failed |= g[s].failed;
        }
      });
      measure_pair(interval, latency_count, [&](const result& p, const std::vector<result>& g) {
        raw.p50.push_back(p.p50_us);
        raw.p99.push_back(p.p99_us);
        raw.failed |= p.failed;
        for (size_t s = 0; s < g.size(); ++s) {
          br[s].p50.push_back(g[s].p50_us);
          br[s].p99.push_back(g[s].p99_us);
          br[s].added.push_back(g[s].p50_us - p.p50_us);
          br[s].failed |= g[s].failed;
        }
      });
    }
    print("zeromq-push-pull", size, raw, false);
    failed = failed || raw.failed != 0;
    for (size_t s = 0; s < spins.size(); ++s) {
      std::string what = "ipc_bridge --spin-us " + std::to_string(spins[s]);
      print(what.c_str(), size, br[s], true);
      failed = failed || br[s].failed != 0;
    }
  }
  std::printf("Medians of %zu rounds; each ratio and added latency is to its own round's raw row. Load average %s\n",
              rounds, load_average().c_str());
  return failed ? 1 : 0;
}
