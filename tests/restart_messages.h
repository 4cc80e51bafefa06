#pragma once
// Numbered messages for the restart tests: the number in the first 8 bytes, the size a function
// of the number and the case, bytes spread over the rest a function of both, so that a message read from
// a channel tells which it is and whether it arrived whole. And the counters of a channel, as a
// test reads them from its extension page.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "channel/extension.h"

namespace restart {

// The sizes a case sends: [low, high], spread by the number.
struct size_range {
  size_t low;
  size_t high;
};

inline size_t size_of(uint64_t seq, size_range range) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  return range.low + static_cast<size_t>(x % (range.high - range.low + 1));
}

inline std::byte fill(uint64_t seq, size_t i) {
  uint64_t x = (seq * 0xBF58476D1CE4E5B9ull) ^ (i * 0x94D049BB133111EBull);
  return static_cast<std::byte>((x >> 29) ^ (x >> 7));
}

// Only the bytes number_of looks at are set (every 61st and the last, the rest zero), so that a
// message of megabytes is made in far less time than it takes to send.
inline std::vector<std::byte> make(uint64_t seq, size_range range) {
  std::vector<std::byte> m(size_of(seq, range));
  std::memcpy(m.data(), &seq, sizeof seq);
  for (size_t i = sizeof seq; i < m.size(); i += 61) m[i] = fill(seq, i);
  if (m.size() > sizeof seq) m.back() = fill(seq, m.size() - 1);
  return m;
}

// The message's number, or 0 when it did not arrive whole.
inline uint64_t number_of(std::span<const std::byte> m, size_range range) {
  uint64_t seq = 0;
  if (m.size() < sizeof seq) return 0;
  std::memcpy(&seq, m.data(), sizeof seq);
  if (seq == 0 || m.size() != size_of(seq, range)) return 0;
  for (size_t i = sizeof seq; i < m.size(); i += 61) {
    if (m[i] != fill(seq, i)) return 0;
  }
  if (m.size() > sizeof seq && m.back() != fill(seq, m.size() - 1)) return 0;
  return seq;
}

// A channel's counters as its page shows them; all zero and `present` false without a page.
struct counters {
  bool present;
  uint64_t sent, sent_bytes, gave_up;
  uint64_t received, received_bytes, too_large, corrupt, lost;
  uint32_t reader_joins, writer_joins;
};

counters counters_of(const std::string& channel);

}  // namespace restart
