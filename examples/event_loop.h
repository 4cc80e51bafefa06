#pragma once
// What the event-loop examples share: the channels' names, the numbered messages, the counts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include <ipc_channel/exchange.h>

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

// How long a loop spins on its channels before it sleeps in the kernel, by the rule of the
// channel's own default wait (exchange.h): twice how soon something came after the recent
// spins began, between a floor and a ceiling. A loop asleep pays the kernel's wake-up whatever
// wakes it; one that spins through the gaps of a steady stream does not, and an idle one
// spins only the floor.
class spin_budget {
 public:
  std::chrono::nanoseconds next() const { return std::chrono::nanoseconds(ipc::adaptive_spin(answer_ns_)); }
  // After a spell that began idle at `since` and ended now, something having come.
  void learn(std::chrono::steady_clock::time_point since) {
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    answer_ns_ = ipc::adaptive_learn(answer_ns_, static_cast<uint64_t>(took.count()));
  }

 private:
  uint32_t answer_ns_ = 0;
};

}  // namespace example
