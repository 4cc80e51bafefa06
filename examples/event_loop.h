#pragma once
// What the event-loop examples share: the channels' names, the numbered messages, the counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace example {

// Channels one loop serves.
constexpr int CHANNELS = 64;

// Channel i of a run named `base`.
inline std::string channel_name(const std::string& base, int i) { return base + "-" + std::to_string(i); }

// A message is its sequence number, 8 bytes little-endian, starting at 1 on each channel.
inline void put_sequence(std::byte* out, uint64_t n) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::byte>(n >> (8 * i));
  }
}
inline bool sequence_is(std::span<const std::byte> message, uint64_t expected) {
  if (message.size() != 8) {
    return false;
  }
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    n |= static_cast<uint64_t>(message[i]) << (8 * i);
  }
  return n == expected;
}

// COUNT from the command line: 1 to 10^9, digits only; 0 when it is not.
inline unsigned long parse_count(const char* text) {
  unsigned long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 100000000) {
      return 0;
    }
    n = n * 10 + static_cast<unsigned long>(*p - '0');
  }
  return n <= 1000000000 ? n : 0;
}

}  // namespace example
