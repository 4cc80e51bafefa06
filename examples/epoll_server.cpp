// epoll_server: one thread serving 64 channels, a timer and a TCP listener on one epoll set.
//
//   epoll_server NAME COUNT
//
// Creates channels NAME-0 to NAME-63 as their reader, a timerfd ticking every 10 ms and a TCP
// socket listening on 127.0.0.1 (a port the system picks), prints "NAME:PORT", then serves
// them all from one thread. Between messages it first spins a while on the channels'
// ready(), a few loads each and no system call, for as long as the recent gaps say (the
// channel's own adaptive rule); only then does it arm every handle (a receive(0) that says
// timed_out) and sleep in epoll_wait, which a fired handle, the timer or a connection ends. A
// connection is answered with one line and closed; the timer counts ticks. Ends once COUNT
// numbered messages came on every channel and each writer left (its leaving fires the handle
// too). Exits 1 on a wrong message, a writer gone early or 10 s without a message; 2 on bad use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>

#include "event_loop.h"

namespace {

const char USAGE[] = "usage: epoll_server NAME COUNT\n";

// epoll's data for what is not a channel (channels are 0 to CHANNELS - 1).
constexpr uint64_t TIMER = 1000;
constexpr uint64_t LISTENER = 1001;
// Ticks of 10 ms without a message before the server gives up.
constexpr unsigned long IDLE_TICKS_MAX = 1000;

struct served_channel {
  ipc::reader reader;
  unsigned long received = 0;
  bool done = false;
  // Its handle armed since the last message taken (a receive said timed_out): it needs no
  // receive before the loop sleeps. Not at first: what came before the handle does not fire it.
  bool armed = false;
};

int fail(const char* what) {
  std::fprintf(stderr, "epoll_server: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long count = argc == 3 ? example::parse_count(argv[2]) : 0;
  if (count == 0) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const std::string base = argv[1];
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  if (loop < 0) {
    return fail("epoll_create1");
  }
  std::vector<served_channel> channels(example::CHANNELS);
  for (int i = 0; i < example::CHANNELS; ++i) {
    std::error_code ec;
    channels[i].reader = ipc::reader::create(example::channel_name(base, i), ec);
    // The handle belongs to the reader: added to the set, never closed here.
    ipc::native_handle handle = ec ? ipc::invalid_native_handle : channels[i].reader.wait_handle(ec);
    if (ec) {
      std::fprintf(stderr, "epoll_server: %s\n", ec.message().c_str());
      return 1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(i);
    if (epoll_ctl(loop, EPOLL_CTL_ADD, handle, &event) != 0) {
      return fail("epoll_ctl");
    }
  }

  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec every_10ms{{0, 10000000}, {0, 10000000}};
  if (timer < 0 || timerfd_settime(timer, 0, &every_10ms, nullptr) != 0) {
    return fail("timerfd");
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("listening socket");
  }
  for (auto [fd, tag] : {std::pair{timer, TIMER}, std::pair{listener, LISTENER}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event) != 0) {
      return fail("epoll_ctl");
    }
  }
  std::printf("%s:%u\n", base.c_str(), static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  unsigned long total = 0, ticks = 0, idle_ticks = 0, connections = 0;
  int open_channels = example::CHANNELS;
  // Takes what channel c has: while ready() says so (`arm` false: the handle is left as it is),
  // or until a receive says timed_out, which arms it. False on a failure, said on stderr.
  auto serve = [&](served_channel& c, bool arm) {
    while (arm || c.reader.ready()) {
      std::error_code ec;
      std::span<const std::byte> message = c.reader.receive(std::chrono::nanoseconds::zero(), ec);
      if (ec == ipc::errc::timed_out) {
        c.armed = true;
        return true;
      }
      if (ec == ipc::errc::peer_gone && c.received == count) {
        c.done = true;
        --open_channels;
        epoll_ctl(loop, EPOLL_CTL_DEL, c.reader.wait_handle(ec), nullptr);
        return true;
      }
      if (ec) {
        std::fprintf(stderr, "epoll_server: channel %s after %lu messages: %s\n", c.reader.name().data(), c.received,
                     ec.message().c_str());
        return false;
      }
      if (c.received == count || !example::sequence_is(message, c.received + 1)) {
        std::fprintf(stderr, "epoll_server: channel %s: message %lu is wrong\n", c.reader.name().data(),
                     c.received + 1);
        return false;
      }
      c.armed = false;
      ++c.received;
      ++total;
      idle_ticks = 0;
    }
    return true;
  };
  using clock = std::chrono::steady_clock;
  example::spin_budget spin;
  clock::time_point others_looked = clock::now();
  while (open_channels > 0) {
    const clock::time_point idle_since = clock::now();
    const clock::time_point spin_end = idle_since + spin.next();
    bool came = false;
    do {
      for (served_channel& c : channels) {
        came = came || (!c.done && c.reader.ready());
      }
    } while (!came && clock::now() < spin_end);
    int sleep_ms = -1;
    if (came) {
      spin.learn(idle_since);
      for (served_channel& c : channels) {
        if (!c.done && !serve(c, false)) {
          return 1;
        }
      }
      // While the channels keep it busy, the loop looks at its other descriptors (an
      // epoll_wait that does not sleep) once a millisecond.
      if (clock::now() - others_looked < std::chrono::milliseconds(1)) {
        continue;
      }
      sleep_ms = 0;
    } else {
      // Nothing within the spin: every handle armed before the sleep, so that what comes fires it.
      for (served_channel& c : channels) {
        if (!c.done && !c.armed && !serve(c, true)) {
          return 1;
        }
      }
    }
    epoll_event events[16];
    int n = epoll_wait(loop, events, 16, sleep_ms);
    if (n < 0 && errno != EINTR) {
      return fail("epoll_wait");
    }
    others_looked = clock::now();
    bool learned = sleep_ms == 0;
    for (int e = 0; e < n; ++e) {
      const uint64_t tag = events[e].data.u64;
      if (tag == TIMER) {
        uint64_t expirations = 0;
        if (read(timer, &expirations, sizeof expirations) == sizeof expirations) {
          ticks += expirations;
          idle_ticks += expirations;
        }
        if (idle_ticks > IDLE_TICKS_MAX) {
          std::fprintf(stderr, "epoll_server: no message for 10 s after %lu\n", total);
          return 1;
        }
      } else if (tag == LISTENER) {
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(client)) {
          ++connections;
          std::string line = "served " + std::to_string(total) + " messages\n";
          (void)!write(client, line.data(), line.size());
        }
      } else {
        // The handle fired: everything is taken until receive says timed_out, which re-arms it.
        served_channel& c = channels[tag];
        if (!learned) {
          spin.learn(idle_since);
          learned = true;
        }
        if (!c.done && !serve(c, true)) {
          return 1;
        }
      }
    }
  }
  std::printf("%s served %d channels: %lu messages, %lu connections, %s\n", base.c_str(), example::CHANNELS, total,
              connections, ticks > 0 ? "the timer ticked" : "the timer never ticked");
  return 0;
}
