#pragma once
// The numbered stream the topic tests publish and check: message n has a size that n decides
// (mostly packed small ones, every 97th split over several blocks) and bytes that n decides, so
// a lost, repeated, reordered, torn or overwritten message is caught.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ipc_channel/topic.h>

namespace topic_stream {

// A text message and back, for the tests that send words rather than the numbered stream.
inline std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span<const char>(text.data(), text.size())); }
inline std::string text_of(std::span<const std::byte> view) {
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

inline size_t size_of(uint64_t n, bool large) {
  if (large && n % 97 == 0) return 5000 + (n % 13) * 3001;
  return 8 + (n * 7) % 300;
}

inline std::vector<std::byte> message(uint64_t n, bool large) {
  std::vector<std::byte> m(size_of(n, large));
  std::memcpy(m.data(), &n, 8);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<std::byte>((n * 31 + i) & 0xFF);
  return m;
}

// The number of a received message, or UINT64_MAX when its size or bytes are not message n's.
inline uint64_t number_of(std::span<const std::byte> got, bool large) {
  if (got.size() < 8) return UINT64_MAX;
  uint64_t n = 0;
  std::memcpy(&n, got.data(), 8);
  if (got.size() != size_of(n, large)) return UINT64_MAX;
  for (size_t i = 8; i < got.size(); ++i) {
    if (got[i] != static_cast<std::byte>((n * 31 + i) & 0xFF)) return UINT64_MAX;
  }
  return n;
}

// What a subscriber saw of the stream: messages in order, each one after the last, the gaps
// between them (lost under drop) added up.
struct tally {
  uint64_t received = 0;
  uint64_t gaps = 0;  // numbers skipped between consecutive messages
  uint64_t first = UINT64_MAX;
  uint64_t last = UINT64_MAX;
  uint64_t bad = 0;    // torn, or not after the last one
  std::string fault;   // the first fault, said

  void take(uint64_t n) {
    if (n == UINT64_MAX || (last != UINT64_MAX && n <= last)) {
      if (fault.empty()) {
        fault = n == UINT64_MAX ? "a torn message after " + std::to_string(last)
                                : "message " + std::to_string(n) + " after " + std::to_string(last);
      }
      ++bad;
      return;
    }
    if (first == UINT64_MAX) first = n;
    if (last != UINT64_MAX) gaps += n - last - 1;
    last = n;
    ++received;
  }
};

}  // namespace topic_stream
