// bridge_probe: the two ends of a bridge test. The writer sends numbered messages of sizes
// drawn from the seed; the reader checks each one's size and bytes, that the numbers only
// go up (nothing twice, nothing reordered), and counts the numbers that never came.
//   bridge_probe write NAME COUNT SEED [FIRST] [MAX_SIZE]
//   bridge_probe read NAME COUNT SEED [IDLE_MS] [MAX_SIZE]
// PROBE_TOPIC=1 makes them a topic's publisher and one of its subscribers.
// PROBE_RATE=N paces the writer at N messages a second. The reader stops at message COUNT, after IDLE_MS without a message, or after 120 s; it
// prints "Received: R\tMissing: M\tFirst: F\tLast: L\tBad: B" and fails when B is not 0.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

namespace {

using namespace std::chrono_literals;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Mostly small messages, one in 500 up to max_size (several blocks).
size_t size_of(uint64_t seed, uint64_t seq, size_t max_size) {
  uint64_t r = mix(seed * 1000003 + seq);
  size_t small = std::min<size_t>(max_size, 2048);
  if (r % 500 == 0) return 8 + (r >> 16) % (max_size - 7);
  return 8 + (r >> 16) % (small - 7);
}

uint8_t byte_of(uint64_t seed, uint64_t seq, size_t i) { return static_cast<uint8_t>(seq * 31 + i * 7 + seed); }

template <class End, class Options>
bool open_end(End& end, const std::string& name, Options options) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    end = End::open(name, ec, options);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

template <class Writer, class WriterOptions, class Reader, class ReaderOptions>
int run(int argc, char** argv) {
  std::string mode = argv[1], name = argv[2];
  uint64_t count = std::strtoull(argv[3], nullptr, 10);
  uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  uint64_t extra = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  size_t max_size = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 200000;
  std::vector<uint8_t> buf(max_size);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  if (mode == "write") {
    Writer w;
    if (!open_end(w, name, WriterOptions{})) {
      std::fprintf(stderr, "bridge_probe: cannot open %s\n", name.c_str());
      return 1;
    }
    uint64_t first = extra == 0 ? 1 : extra;
    // PROBE_RATE paces the writer (messages a second), so a test can act mid-stream.
    const char* rate_text = std::getenv("PROBE_RATE");
    double rate = rate_text != nullptr ? std::strtod(rate_text, nullptr) : 0;
    auto begin = std::chrono::steady_clock::now();
    for (uint64_t seq = first; seq <= count; ++seq) {
      if (rate > 0 && seq % 100 == 0) {
        std::this_thread::sleep_until(begin + std::chrono::duration<double>((seq - first) / rate));
      }
      size_t n = size_of(seed, seq, max_size);
      std::memcpy(buf.data(), &seq, 8);
      for (size_t i = 8; i < n; ++i) buf[i] = byte_of(seed, seq, i);
      while (true) {
        std::error_code ec;
        w.send({reinterpret_cast<const std::byte*>(buf.data()), n}, 100ms, ec);
        if (!ec) break;
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "bridge_probe: no room for message %llu: %s\n", static_cast<unsigned long long>(seq),
                       ec.message().c_str());
          return 1;
        }
        if (ec != ipc::errc::timed_out && ec != ipc::errc::peer_gone) {
          std::fprintf(stderr, "bridge_probe: send: %s\n", ec.message().c_str());
          return 1;
        }
        if (ec == ipc::errc::peer_gone) std::this_thread::sleep_for(10ms);
      }
    }
    std::printf("Written: %llu\n", static_cast<unsigned long long>(count - first + 1));
    return 0;
  }
  if (mode != "read") return 2;
  auto idle = std::chrono::milliseconds(extra == 0 ? 10000 : extra);
  Reader r;
  ReaderOptions ro;
  ro.max_message = max_size;
  if (!open_end(r, name, ro)) {
    std::fprintf(stderr, "bridge_probe: cannot open %s\n", name.c_str());
    return 1;
  }
  uint64_t last = 0, received = 0, missing = 0, bad = 0, start = 0;
  auto last_message = std::chrono::steady_clock::now();
  while (last < count && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - last_message < idle) {
    std::error_code ec;
    auto v = r.receive(50ms, ec);
    if (ec) {
      if (ec != ipc::errc::timed_out && ec != ipc::errc::peer_gone) {
        std::fprintf(stderr, "bridge_probe: receive: %s\n", ec.message().c_str());
        ++bad;
      }
      continue;
    }
    last_message = std::chrono::steady_clock::now();
    uint64_t seq = 0;
    if (v.size() >= 8) std::memcpy(&seq, v.data(), 8);
    if (start == 0) start = seq;
    bool ok = v.size() >= 8 && v.size() == size_of(seed, seq, max_size);
    for (size_t i = 8; ok && i < v.size(); ++i) ok = static_cast<uint8_t>(v[i]) == byte_of(seed, seq, i);
    ok = ok && seq > last;
    if (!ok) {
      if (bad < 5) {
        std::fprintf(stderr, "bridge_probe: bad message after %llu: number %llu, %zu bytes\n",
                     static_cast<unsigned long long>(last), static_cast<unsigned long long>(seq), v.size());
      }
      ++bad;
      continue;
    }
    missing += seq - last - 1;
    last = seq;
    ++received;
  }
  missing += count - last;
  std::printf("Received: %llu\tMissing: %llu\tFirst: %llu\tLast: %llu\tBad: %llu\n",
              static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(last), static_cast<unsigned long long>(bad));
  return bad == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bridge_probe write|read NAME COUNT SEED [FIRST|IDLE_MS] [MAX_SIZE]\n");
    return 2;
  }
  if (std::getenv("PROBE_TOPIC") != nullptr) {
    return run<ipc::publisher, ipc::publisher_options, ipc::subscriber, ipc::subscriber_options>(argc, argv);
  }
  return run<ipc::writer, ipc::writer_options, ipc::reader, ipc::reader_options>(argc, argv);
}
