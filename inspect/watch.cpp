/*
 * Measures how fast each cursor moves: it samples them until the interval ends, adds up the ring
 * distances between looks and divides by the time that really passed.
 */
#include "watch.h"

#include <chrono>
#include <thread>

#include "snapshot.h"

using namespace ipc;

namespace {
// A move this long between two looks may have been one more time round the ring.
constexpr int32_t SHORT_STEP = BLOCK_COUNT * 3 / 4;
}  // namespace

void cursors_follow(const channel_region* region, const region_report& ring, uint32_t interval_ms,
                    cursor_rates* rates) {
  *rates = cursor_rates{};
  using clock = std::chrono::steady_clock;
  clock::time_point start = clock::now();
  clock::time_point end = start + std::chrono::milliseconds(interval_ms);
  // Distances follow the links, so they need one whole cycle. The interval is still waited out,
  // and the rates stay unknown.
  if (ring.rules[RULE_LINKS_ONE_CYCLE].state != rule_state::kept) {
    std::this_thread::sleep_until(end);
    return;
  }
  int64_t steps[CURSOR_COUNT] = {};
  int32_t last[CURSOR_COUNT];
  bool have_last = false;
  clock::time_point now = start;
  for (;;) {
    int32_t cursors[CURSOR_COUNT];
    bool usable = region_cursors_read(region, cursors);
    for (int k = 0; usable && k < CURSOR_COUNT; ++k) {
      usable = block_index_valid(cursors[k]);
    }
    // An unusable look is skipped and `last` kept, so the next good one covers the gap.
    if (usable) {
      for (int k = 0; have_last && k < CURSOR_COUNT; ++k) {
        int32_t moved = ring_distance(ring, last[k], cursors[k]);
        steps[k] += moved;
        // A distance cannot show full laps: in a ring of 512, a move of 400 may have been 912.
        rates->may_be_short = rates->may_be_short || moved >= SHORT_STEP;
      }
      for (int k = 0; k < CURSOR_COUNT; ++k) {
        last[k] = cursors[k];
      }
      have_last = true;
    }
    now = clock::now();
    if (now >= end) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(FOLLOW_SAMPLE_US));
  }
  double seconds = std::chrono::duration<double>(now - start).count();
  // Without one usable look, nothing was measured.
  rates->known = have_last && seconds > 0;
  for (int k = 0; rates->known && k < CURSOR_COUNT; ++k) {
    rates->steps_per_second[k] = static_cast<double>(steps[k]) / seconds;
  }
}
