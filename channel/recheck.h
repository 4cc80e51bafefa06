#pragma once
// The re-check interval: how long a sleeping acquire goes without looking at the ring and at the
// other party's mark again, and so how soon a block whose signal was lost is delivered and a
// dead peer is noticed. ACQUIRE_RECHECK_MS (100 ms) unless set here. Private to the tree: a
// user cannot change it (a shorter one costs an idle side more wake-ups, a longer one delays
// the news of a death); the tests shorten it to run their trials of deaths faster.

#include <cstdint>

namespace ipc::detail {

// Any thread, never fails.
uint32_t recheck_interval_ms();

// Tests only, before the process opens a channel (its forked peers inherit the value): sets the
// interval to ms, or back to ACQUIRE_RECHECK_MS when ms is 0.
void recheck_interval_set_ms(uint32_t ms);

}  // namespace ipc::detail
