// bridge_bench: a channel carried by the bridge over loopback TCP next to raw ZeroMQ PUSH/PULL
// over the same TCP, in one run: messages a second at two sizes, and the one-way latency of
// messages sent at 10k a second. Raw ZeroMQ goes thread to thread; the bridge goes writer
// thread -> channel -> sending bridge -> TCP -> receiving bridge -> channel -> reader thread.
//   bridge_bench [MESSAGES [SIZE]]   (with SIZE: that size's latency only)
#include <sys/mman.h>
#include <zmq.h>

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

#include "bridge/link.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count(); }

struct result {
  double rate = 0;     // messages a second
  double p50_us = 0;   // one-way latency, median
  double p99_us = 0;
};

// Waits until `due`, spinning the last stretch so the pace is even.
void pace(int64_t due) {
  while (now_ns() < due - 200000) std::this_thread::sleep_for(100us);
  while (now_ns() < due) {
  }
}

result percentiles(std::vector<int64_t>& lat) {
  result r;
  if (lat.empty()) return r;
  std::sort(lat.begin(), lat.end());
  r.p50_us = lat[lat.size() / 2] / 1000.0;
  r.p99_us = lat[lat.size() * 99 / 100] / 1000.0;
  return r;
}

// Raw ZeroMQ: count messages of `size` bytes, as fast as they go (interval 0) or one each
// interval_ns; latency from the stamp in each message.
result raw_zmq(size_t size, size_t count, int64_t interval_ns, int port) {
  // A context for each side, as two processes have: each its own I/O thread.
  void* ctx = zmq_ctx_new();
  void* ctx_tx = zmq_ctx_new();
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  void* push = zmq_socket(ctx_tx, ZMQ_PUSH);
  std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  zmq_bind(pull, ep.c_str());
  zmq_connect(push, ep.c_str());
  std::vector<int64_t> lat;
  lat.reserve(count);
  int64_t start = 0, end = 0;
  std::thread rx([&] {
    std::vector<char> buf(size);
    for (size_t i = 0; i < count; ++i) {
      zmq_recv(pull, buf.data(), size, 0);
      int64_t t = now_ns(), stamp;
      std::memcpy(&stamp, buf.data(), 8);
      if (interval_ns > 0) lat.push_back(t - stamp);
    }
    end = now_ns();
  });
  std::vector<char> msg(size, 'x');
  // A first message through, so the connection is made before the clock starts.
  std::this_thread::sleep_for(100ms);
  start = now_ns();
  for (size_t i = 0; i < count; ++i) {
    if (interval_ns > 0) pace(start + static_cast<int64_t>(i) * interval_ns);
    int64_t t = now_ns();
    std::memcpy(msg.data(), &t, 8);
    zmq_send(push, msg.data(), size, 0);
  }
  rx.join();
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(ctx_tx);
  zmq_ctx_term(ctx);
  result r = percentiles(lat);
  r.rate = count / ((end - start) / 1e9);
  return r;
}

// The bridge between channel `in` and channel `out`, likewise.
result bridged(size_t size, size_t count, int64_t interval_ns, int port, std::chrono::microseconds spin) {
  std::string tag = std::to_string(getpid()) + "_" + std::to_string(port);
  std::string in = "bb_in_" + tag, out = "bb_out_" + tag;
  std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  std::error_code ec;
  ipc::writer w = ipc::writer::create(in, ec);
  ipc::reader rd = ipc::reader::create(out, ec);
  if (ec) {
    std::fprintf(stderr, "bridge_bench: %s\n", ec.message().c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  ipc::bridge::link_events ev;
  ipc::bridge::link_options ro;
  ro.endpoint = ep;
  ro.names = {in};
  ro.locals = {out};
  ro.spin = spin;
  ipc::bridge::link_options so = ro;
  so.locals = {in};
  std::string detail;
  std::error_code rec, sec;
  std::thread receiver([&] { ipc::bridge::run_receiver(ro, stop, ev, rec, detail); });
  std::thread sender([&] { ipc::bridge::run_sender(so, stop, ev, sec, detail); });
  std::vector<int64_t> lat;
  lat.reserve(count);
  int64_t start = 0, end = 0;
  std::thread rx([&] {
    for (size_t i = 0; i < count; ++i) {
      std::error_code e;
      auto v = rd.receive(5s, e);
      if (e) {
        std::fprintf(stderr, "bridge_bench: receive: %s\n", e.message().c_str());
        std::exit(1);
      }
      int64_t t = now_ns(), stamp;
      std::memcpy(&stamp, v.data(), 8);
      if (interval_ns > 0) lat.push_back(t - stamp);
    }
    end = now_ns();
  });
  std::vector<std::byte> msg(size, std::byte{'x'});
  std::this_thread::sleep_for(300ms);
  start = now_ns();
  for (size_t i = 0; i < count; ++i) {
    if (interval_ns > 0) pace(start + static_cast<int64_t>(i) * interval_ns);
    int64_t t = now_ns();
    std::memcpy(msg.data(), &t, 8);
    std::error_code e;
    w.send(msg, ipc::forever, e);
  }
  rx.join();
  stop.store(true);
  sender.join();
  receiver.join();
  shm_unlink(("/" + ipc::bridge::state_name(ipc::bridge::role::receive, ep, {in})).c_str());
  shm_unlink(("/" + ipc::bridge::state_name(ipc::bridge::role::send, ep, {in})).c_str());
  result r = percentiles(lat);
  r.rate = count / ((end - start) / 1e9);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  int port = 20000 + getpid() % 20000;
  std::printf("Transport\tSize\tMessages/s\tLatency p50 us (10k/s)\tp99 us\n");
  for (size_t size : {size_t{1024}, size_t{65536}}) {
    if (argc > 2 && size != std::strtoull(argv[2], nullptr, 10)) continue;
    size_t n = size > 4096 ? count / 8 : count;
    bool latency_only = argc > 2;
    result raw = latency_only ? result{} : raw_zmq(size, n, 0, port++);
    result raw_l = raw_zmq(size, 20000, 100000, port++);
    std::printf("zeromq-push-pull\t%zu\t%.0f\t%.1f\t%.1f\n", size, raw.rate, raw_l.p50_us, raw_l.p99_us);
    for (auto spin : {0us, 100us}) {
      result br = latency_only ? result{} : bridged(size, n, 0, port++, spin);
      result br_l = bridged(size, 20000, 100000, port++, spin);
      std::printf("ipc_bridge --spin-us %lld\t%zu\t%.0f (%.2fx)\t%.1f (+%.1f)\t%.1f\n", static_cast<long long>(spin.count()),
                  size, br.rate, br.rate / raw.rate, br_l.p50_us, br_l.p50_us - raw_l.p50_us, br_l.p99_us);
    }
  }
  return 0;
}
