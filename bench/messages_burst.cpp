// messages_burst: the burst case of the messages API between two processes. The writer sends
// BURSTS bursts of 10 messages, each followed by 50 ms idle; the reader notes each message's
// latency (from just before its send to its receive, on the shared monotonic clock) and prints
// the median and p99 for the first, middle and last message of a burst.
//
//   messages_burst [immediate|batched] [BURSTS]
//
// batched flushes nothing: its last messages wait for the block to fill, which shows what the
// immediate policy saves.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>

namespace {

using clock_type = std::chrono::steady_clock;

struct stamp {
  uint32_t burst;
  uint32_t index;
  int64_t sent_ns;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ipc::writer_options options;
  if (argc > 1 && std::strcmp(argv[1], "batched") == 0) {
    options.deliver = ipc::delivery::batched;
  } else if (argc > 1 && std::strcmp(argv[1], "immediate") != 0) {
    std::fputs("usage: messages_burst [immediate|batched] [BURSTS]\n", stderr);
    return 2;
  }
  const int bursts = argc > 2 ? std::atoi(argv[2]) : 100;
  constexpr int PER_BURST = 10;
  const std::string name = "burst_" + std::to_string(getpid());
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  if (ec) {
    std::fprintf(stderr, "messages_burst: %s\n", ec.message().c_str());
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    ipc::writer w = ipc::writer::join(name, ec, options);
    if (ec) {
      std::fprintf(stderr, "messages_burst: %s\n", ec.message().c_str());
      _exit(1);
    }
    for (int b = 0; b < bursts; ++b) {
      for (int i = 0; i < PER_BURST; ++i) {
        stamp s{static_cast<uint32_t>(b), static_cast<uint32_t>(i), now_ns()};
        w.send(std::as_bytes(std::span(&s, 1)), std::chrono::seconds(10), ec);
        if (ec) _exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    w.flush(std::chrono::seconds(10), ec);
    _exit(0);
  }
  std::vector<double> first, middle, last;
  for (int n = 0; n < bursts * PER_BURST; ++n) {
    std::span<const std::byte> m = r.receive(std::chrono::seconds(10), ec);
    if (ec || m.size() != sizeof(stamp)) {
      std::fprintf(stderr, "messages_burst: message %d: %s\n", n, ec.message().c_str());
      return 1;
    }
    stamp s;
    std::memcpy(&s, m.data(), sizeof s);
    double us = static_cast<double>(now_ns() - s.sent_ns) / 1000.0;
    if (s.index == 0) first.push_back(us);
    if (s.index == PER_BURST / 2) middle.push_back(us);
    if (s.index == PER_BURST - 1) last.push_back(us);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("%s, %d bursts of %d, 50 ms apart: latency in us (median / p99)\n",
              options.deliver == ipc::delivery::batched ? "batched" : "immediate", bursts, PER_BURST);
  std::printf("  first  %9.1f / %9.1f\n", percentile(first, 0.5), percentile(first, 0.99));
  std::printf("  middle %9.1f / %9.1f\n", percentile(middle, 0.5), percentile(middle, 0.99));
  std::printf("  last   %9.1f / %9.1f\n", percentile(last, 0.5), percentile(last, 0.99));
  return 0;
}
