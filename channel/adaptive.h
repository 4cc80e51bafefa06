#pragma once
// The adaptive wait's rule (exchange.h, SPIN_ADAPTIVE): how long the next wait spins, from how
// soon the other side answered the recent waits. Private to the channel and its tests.

#include <algorithm>
#include <cstdint>

#include <ipc_channel/exchange.h>

namespace ipc::detail {

// The spin of the next wait of a side whose recent waits took answer_ns on average (0: none
// yet, taken as half the floor): twice that, between the floor and the ceiling; the floor when
// answers came slower than the ceiling, since spinning for them would only burn the processor.
constexpr uint64_t adaptive_spin(uint32_t answer_ns) {
  uint64_t answer = answer_ns == 0 ? SPIN_FLOOR_NS / 2 : answer_ns;
  return answer > SPIN_CEILING_NS ? SPIN_FLOOR_NS : std::clamp(2 * answer, SPIN_FLOOR_NS, SPIN_CEILING_NS);
}

// The mean after a wait that took took_ns until it ended (answered or not): counted up to twice
// the ceiling (an idle spell says only "slower than the ceiling") and joined with a weight of a
// quarter, so a few waits move the mean and one odd wait does not. Never 0.
constexpr uint32_t adaptive_learn(uint32_t answer_ns, uint64_t took_ns) {
  uint64_t took = std::min(took_ns, 2 * SPIN_CEILING_NS);
  uint64_t mean = answer_ns == 0 ? took : (3 * uint64_t{answer_ns} + took) / 4;
  return static_cast<uint32_t>(std::max<uint64_t>(mean, 1));
}

}  // namespace ipc::detail
