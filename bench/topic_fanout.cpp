// One publisher to N subscriber processes, side by side in one run: a topic, N channels of the
// messages API written in turn, ZeroMQ PUB/SUB over ipc:// (where built with libzmq: high-water
// marks off on both sides, so nothing is dropped), and the one-to-one messages API (one
// channel, one reader) as the yardstick. Throughput per subscriber (messages/s and bytes/s), and one-way latency to the
// last subscriber to get each message (spinning waits on both sides, paced sends).
//
//   topic_fanout [--subscribers N] [--seconds S] [--latency-subscribers N]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

#ifdef IPC_FANOUT_ZEROMQ
#include <zmq.h>
#endif

using namespace std::chrono_literals;

namespace {

// Sizes the shared report array; main turns down larger subscriber counts before any run starts.
constexpr int MAX_SUBS = 64;
// Bounds both the latency array in each report and the number of paced sends. At 20 us or more per
// send, 20000 samples take at least 0.4 s, so a one-second latency run can end on this count
// before its deadline.
constexpr int LATENCY_SAMPLES = 20000;

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// What each subscriber process reports, in memory shared with the benchmark.
struct report {
  // 0 until the subscriber is about to receive, then 1; a ZeroMQ subscriber moves on to 2 once a
  // warm-up message has reached it. The other fields need no atomics, because the parent reads
  // them only after waitpid.
  std::atomic<uint32_t> ready;
  uint64_t messages;
  uint64_t bytes;
  // Set at the first and last counted message. Rates divide by the span between them, so process
  // start-up and the wait for the first send don't count.
  uint64_t first_ns;
  uint64_t last_ns;
  uint32_t latency_ns[LATENCY_SAMPLES];  // receive time - send time, by sample number
  int failed;
};

// The mapping is shared and anonymous, so children forked later inherit it and their writes show
// up in the parent. Every run maps a fresh zeroed array, which run unmaps at its end.
report* reports_map() {
  void* p = mmap(nullptr, sizeof(report) * MAX_SUBS, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::exit(1);
  std::memset(p, 0, sizeof(report) * MAX_SUBS);
  return static_cast<report*>(p);
}

// channels and one_to_one take the same path through run; main merely asks for a single subscriber
// in the second case.
enum class kind { topic, channels, one_to_one, zeromq };
const char* kind_name(kind k) {
  switch (k) {
    case kind::zeromq: return "ZeroMQ PUB/SUB ipc://";
    case kind::topic: return "topic";
    case kind::channels: return "N channels in turn";
    case kind::one_to_one: return "one-to-one messages";
  }
  return "";
}

// A message: 8 bytes of sample number (UINT64_MAX ends the run) and 8 of send time.
struct head_fields {
  uint64_t sample;
  uint64_t sent_ns;
};

// The subscriber side: receives until the end message, counting, and for stamped samples the
// latency.
template <class Receive>
void consume(report* r, Receive&& receive) {
  // Must come before the first receive: the ZeroMQ receive callback raises the value to 2, and a
  // later store of 1 would undo that and keep the publisher warming up.
  r->ready.store(1, std::memory_order_release);
  for (;;) {
    std::error_code ec;
    std::span<const std::byte> m = receive(ec);
    if (ec) {
      r->failed = 1;
      return;
    }
    uint64_t t = now_ns();
    head_fields h{};
    std::memcpy(&h, m.data(), sizeof h);
    // The end marker returns before any counter changes, so it adds to neither the message count
    // nor the time span.
    if (h.sample == UINT64_MAX) return;
    if (r->messages == 0) r->first_ns = t;
    r->last_ns = t;
    ++r->messages;
    r->bytes += m.size();
    // A send time of 0 means the message wasn't stamped, as in throughput runs.
    if (h.sent_ns != 0 && h.sample < LATENCY_SAMPLES) r->latency_ns[h.sample] = static_cast<uint32_t>(t - h.sent_ns);
  }
}

struct result {
  double per_sub_msgs;  // messages/s each subscriber got (mean)
  double aggregate_bytes;
  double p50_last_us;   // latency mode
};

// One run: `subs` subscriber processes, `size`-byte messages, for `seconds`; paced and
// stamped when `latency`.
result run(kind k, int subs, size_t size, double seconds, bool latency) {
  // The counter gives every run in this process its own channel, topic or socket name.
  static int serial = 0;
  std::string base = "fanout_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  report* reports = reports_map();
  ipc::wait_policy wait = latency ? ipc::WAIT_SPIN : ipc::WAIT_DEFAULT;
  std::error_code ec;
  ipc::publisher pub;
  std::vector<ipc::writer> writers;
  int channels = k == kind::topic ? 0 : subs;
  if (k == kind::topic) {
    pub = ipc::publisher::create(base, ec, {.policy = ipc::slow_policy::block, .wait = wait});
  } else if (k == kind::zeromq) {
    channels = 0;
  } else {
    // The channels exist before the fork, so each child can join its own by name: with base B,
    // child 2 joins B_2.
    for (int i = 0; i < channels && !ec; ++i) {
      writers.push_back(ipc::writer::create(base + "_" + std::to_string(i), ec, {.wait = wait}));
    }
  }
  if (ec) {
    std::fprintf(stderr, "topic_fanout: %s\n", ec.message().c_str());
    std::exit(1);
  }
#ifdef IPC_FANOUT_ZEROMQ
  std::string endpoint = "ipc:///tmp/" + base;
  void* context = nullptr;
  void* pub_socket = nullptr;
#endif
  std::vector<pid_t> children;
  for (int i = 0; i < subs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      std::error_code cec;
#ifdef IPC_FANOUT_ZEROMQ
      if (k == kind::zeromq) {
        void* ctx = zmq_ctx_new();
        void* sub = zmq_socket(ctx, ZMQ_SUB);
        int zero = 0, wait_ms = 10000;
        zmq_setsockopt(sub, ZMQ_RCVHWM, &zero, sizeof zero);
        zmq_setsockopt(sub, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        // A SUB socket delivers nothing until it has a subscription; the zero length matches every
        // message.
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        if (zmq_connect(sub, endpoint.c_str()) != 0) _exit(3);
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        bool warm = false;
        consume(&reports[i], [&](std::error_code& e) {
          // Takes warm-up messages without handing them to consume, so they never enter the
          // counts. The returned span points into msg and holds only until the next receive.
          for (;;) {
            if (zmq_msg_recv(&msg, sub, 0) < 0) {
              e = std::make_error_code(std::errc::timed_out);
              return std::span<const std::byte>();
            }
            std::span<const std::byte> m(static_cast<const std::byte*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            head_fields h{};
            std::memcpy(&h, m.data(), sizeof h);
            if (h.sample != UINT64_MAX - 1) return m;
            if (!warm) {
              warm = true;
              reports[i].ready.store(2, std::memory_order_release);
            }
          }
        });
        _exit(0);
      }
#endif
      if (k == kind::topic) {
        ipc::subscriber s = ipc::subscriber::join(base, cec, {.max_message = size_t{2} << 20, .wait = wait});
        if (cec) _exit(3);
        consume(&reports[i], [&](std::error_code& e) { return s.receive(10s, e); });
      } else {
        ipc::reader r = ipc::reader::join(base + "_" + std::to_string(i), cec, {.max_message = size_t{2} << 20, .wait = wait});
        if (cec) _exit(3);
        consume(&reports[i], [&](std::error_code& e) { return r.receive(10s, e); });
      }
      // _exit skips the destructors of the publisher and writers inherited from the parent, and
      // doesn't flush the parent's buffered output a second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < subs; ++i) {
    while (reports[i].ready.load(std::memory_order_acquire) == 0) usleep(100);
  }
  if (k == kind::topic) {
    while (pub.subscribers() < subs) usleep(100);
  }
#ifdef IPC_FANOUT_ZEROMQ
  if (k == kind::zeromq) {
    // The context is created after the forks because its I/O threads would not exist in a forked
    // child.
    context = zmq_ctx_new();
    pub_socket = zmq_socket(context, ZMQ_PUB);
    int zero = 0;
    zmq_setsockopt(pub_socket, ZMQ_SNDHWM, &zero, sizeof zero);
    if (zmq_bind(pub_socket, endpoint.c_str()) != 0) std::exit(1);
    // A subscriber gets only what is sent after it has connected: warm-up messages until every
    // one has seen one.
    head_fields warm{UINT64_MAX - 1, 0};
    for (int i = 0; i < subs;) {
      zmq_send(pub_socket, &warm, sizeof warm, 0);
      usleep(1000);
      // Counts from the first subscriber again after each warm-up message; the outer loop ends
      // only when the scan gets past all of them.
      i = 0;
      while (i < subs && reports[i].ready.load(std::memory_order_acquire) == 2) ++i;
    }
  }
#endif
  // The header is always copied in whole, so the buffer holds at least its 16 bytes even for a
  // smaller size.
  std::vector<std::byte> message(std::max(size, sizeof(head_fields)));
  auto send_all = [&](std::span<const std::byte> m) {
#ifdef IPC_FANOUT_ZEROMQ
    if (k == kind::zeromq) {
      if (zmq_send(pub_socket, m.data(), m.size(), 0) < 0) std::exit(1);
      return;
    }
#endif
    if (k == kind::topic) {
      pub.send(m, 10s, ec);
    } else {
      for (auto& w : writers) w.send(m, 10s, ec);
    }
    if (ec) {
      std::fprintf(stderr, "topic_fanout: %s\n", ec.message().c_str());
      std::exit(1);
    }
  };
  // The clock starts after the subscribers are ready, so set-up doesn't use up the sending time.
  uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
  uint64_t sample = 0;
  while (now_ns() < end && (!latency || sample < LATENCY_SAMPLES)) {
    head_fields h{sample, 0};
    if (latency) {
      // Counted from now rather than from a fixed schedule, so a slow send delays the later ones
      // instead of causing a burst. The stamp is taken after the wait, which keeps pacing out of
      // the latency.
      uint64_t due = now_ns() + 20000;  // one message every 20 us
      while (now_ns() < due) {
      }
      h.sent_ns = now_ns();
    }
    std::memcpy(message.data(), &h, sizeof h);
    send_all(std::span<const std::byte>(message.data(), size));
    ++sample;
  }
  head_fields stop{UINT64_MAX, 0};
  std::memcpy(message.data(), &stop, sizeof stop);
  send_all(std::span<const std::byte>(message.data(), std::max(size, sizeof stop)));
  // Once the children are reaped their reports are final, and nobody is left to receive what the
  // socket might still hold, hence the zero linger below.
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
#ifdef IPC_FANOUT_ZEROMQ
  if (pub_socket != nullptr) {
    int zero = 0;
    zmq_setsockopt(pub_socket, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(pub_socket);
    zmq_ctx_term(context);
  }
#endif
  result out{};
  double sum_rate = 0;
  for (int i = 0; i < subs; ++i) {
    const report& r = reports[i];
    // Fewer than two messages give no time span to divide by. A skipped subscriber still counts in
    // the mean, which divides by subs.
    if (r.failed || r.messages < 2) continue;
    double secs = (r.last_ns - r.first_ns) / 1e9;
    sum_rate += r.messages / secs;
    // A sum, not a mean: four subscribers each taking 1,000,000 messages of 64 bytes a second make
    // 256 MB/s.
    out.aggregate_bytes += r.bytes / secs;
  }
  out.per_sub_msgs = sum_rate / subs;
  if (latency) {
    std::vector<uint32_t> last;
    // Leaves out the first 100 samples, then keeps the slowest subscriber's latency for each
    // sample. With latencies of 2, 3 and 9 us, the sample counts as 9. A full run leaves 19900
    // values, and the median is the one at index 9950.
    for (uint64_t s = 100; s < std::min<uint64_t>(sample, LATENCY_SAMPLES); ++s) {
      uint32_t worst = 0;
      for (int i = 0; i < subs; ++i) worst = std::max(worst, reports[i].latency_ns[s]);
      last.push_back(worst);
    }
    std::sort(last.begin(), last.end());
    out.p50_last_us = last.empty() ? 0 : last[last.size() / 2] / 1000.0;
  }
  munmap(reports, sizeof(report) * MAX_SUBS);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int subs = 4;
  int latency_subs = 8;
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--subscribers" && i + 1 < argc) {
      subs = std::atoi(argv[++i]);
    } else if (a == "--latency-subscribers" && i + 1 < argc) {
      latency_subs = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: topic_fanout [--subscribers N] [--latency-subscribers N] [--seconds S]\n");
      return 2;
    }
  }
  if (subs < 1 || subs > MAX_SUBS || latency_subs < 1 || latency_subs > MAX_SUBS || seconds <= 0) return 2;
  std::vector<kind> rows = {kind::one_to_one, kind::topic, kind::channels};
#ifdef IPC_FANOUT_ZEROMQ
  rows.push_back(kind::zeromq);
#endif
  std::printf("%-22s %6s %8s %16s %16s\n", "row", "subs", "size", "msgs/s per sub", "MB/s all subs");
  // 64 bytes and 1 MiB; the latter fits the 2 MiB max_message the subscribers and readers join
  // with.
  for (size_t size : {size_t{64}, size_t{1} << 20}) {
    for (kind k : rows) {
      int n = k == kind::one_to_one ? 1 : subs;
      result r = run(k, n, size, seconds, false);
      std::printf("%-22s %6d %8zu %16.0f %16.1f\n", kind_name(k), n, size, r.per_sub_msgs, r.aggregate_bytes / 1e6);
      std::fflush(stdout);
    }
  }
  std::printf("\none-way latency to the last subscriber, spinning, 64 B every 20 us\n");
  for (kind k : rows) {
    int n = k == kind::one_to_one ? 1 : latency_subs;
    result r = run(k, n, 64, seconds, true);
    std::printf("%-22s %6d  p50 %.2f us\n", kind_name(k), n, r.p50_last_us);
    std::fflush(stdout);
  }
  return 0;
}
