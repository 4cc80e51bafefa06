#pragma once
// The re-check interval: how long a sleeping acquire goes without looking at the ring and at the
// other party's mark again, and so how soon a block whose signal was lost is delivered and a
// dead peer is noticed. ACQUIRE_RECHECK_MS (100 ms) unless set here. Private to the tree: a
// user cannot change it (a shorter one costs an idle side more wake-ups, a longer one delays
// the news of a death); the tests shorten it to run their trials of deaths faster.
// Defined here, not in one library's objects: the channel and the topics both read it, and the
// installed libraries keep their names to themselves, so each image holds one copy of its own
// (the tree's static libraries, which the tests link, share one).

#include <atomic>
#include <cstdint>

#include <ipc_channel/exchange.h>

namespace ipc::detail {

// Relaxed: the tests set it before any channel or topic is opened, and a wait that read an old
// value only looks again at the old interval.
inline std::atomic<uint32_t> recheck_ms{ACQUIRE_RECHECK_MS};

// Any thread, never fails.
inline uint32_t recheck_interval_ms() { return recheck_ms.load(std::memory_order_relaxed); }

// Tests only, before the process opens a channel (its forked peers inherit the value): sets the
// interval to ms, or back to ACQUIRE_RECHECK_MS when ms is 0.
inline void recheck_interval_set_ms(uint32_t ms) {
  recheck_ms.store(ms != 0 ? ms : ACQUIRE_RECHECK_MS, std::memory_order_relaxed);
}

}  // namespace ipc::detail
