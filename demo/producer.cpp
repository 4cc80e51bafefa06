#include "producer.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <ipc_channel/channel.h>

#include "server.h"

using namespace ipc;
using namespace demo;

static_assert(MESSAGE_SIZE <= BLOCK_DATA_SIZE && MESSAGE_SIZE <= SCRATCH_SIZE);
// A 64-bit counter shared by two threads must not need a lock, also on 32-bit targets.
static_assert(std::atomic<int64_t>::is_always_lock_free);

alignas(DEMO_LINE_SIZE) std::atomic<int64_t> client_count{0};
// The next line, away from client_count's.
alignas(DEMO_LINE_SIZE) std::atomic<uint32_t> producers_settled{0};
std::atomic<uint32_t> producers_failed{0};
std::atomic<bool> producer_saw_corrupt{false};

namespace {

// Not std::atomic::wait: the C++ library of the Windows build (libstdc++ without a platform
// wait) notifies its waiters without taking the mutex they wait under, so a waiter between its
// look at the value and its sleep misses the wake-up and sleeps for ever. Under the mutex here
// the raise and the look cannot interleave that way.
std::mutex settle_mutex;
std::condition_variable settle_changed;

// Release pairs with the entry function's acquire load of producers_settled: everything this
// producer did with channel_name and its own endpoint comes before the entry function frees
// the name or tears the channel down. Without it that teardown could overlap the producer's.
void settle(bool joined) {
  if (!joined) {
    producers_failed.fetch_add(1, std::memory_order_relaxed);
  }
  // The notify too is under the mutex: the entry function may return and the program exit,
  // destroying the condition variable, as soon as it sees the count, while this thread runs on.
  std::lock_guard<std::mutex> hold(settle_mutex);
  producers_settled.fetch_add(1, std::memory_order_release);
  settle_changed.notify_all();
}

}  // namespace

void producers_wait_settled(uint32_t settled_before, uint32_t started) {
  std::unique_lock<std::mutex> hold(settle_mutex);
  // Acquire: see settle().
  settle_changed.wait(hold, [&] { return producers_settled.load(std::memory_order_acquire) - settled_before >= started; });
}

void producer_main() {
  channel_endpoint endpoint{};
  client_open(&endpoint);
  if (endpoint.view == nullptr) {
    endpoint_teardown(&endpoint);
    settle(false);
    return;
  }
  settle(true);
  // Each producer's own, on its stack. Nobody reads the payload; a constant source keeps the
  // copy's cost honest and defined.
  unsigned char scratch[SCRATCH_SIZE];
  std::memset(scratch, 'x', sizeof scratch);
  for (;;) {
    acquire_result why = acquire_result::ok;
    // Back at every re-check while no block comes, to ask whether the ring can move at all.
    ring_block* block = client_acquire_for(&endpoint, ACQUIRE_RECHECK_MS, &why);
    if (block != nullptr) {
      std::memcpy(block->data, scratch, MESSAGE_SIZE);
      block->size = MESSAGE_SIZE;
      client_release(block, &endpoint);
    } else if (why == acquire_result::corrupt ||
               (why == acquire_result::timed_out && !client_holds_none(&endpoint))) {
      // Holding no block, a writer arc left behind is a ring that cannot move again (see
      // client_holds_none). Nothing more will come of this region; the consumer ends the
      // program. The teardown closes only what this joiner opened (the consumer's removes the
      // names). Release, pairing with the consumer's acquire load of the flag: a truncation
      // this thread met on the way here (driver_object_truncated) is seen with it, and the
      // consumer's line names it.
      endpoint_teardown(&endpoint);
      producer_saw_corrupt.store(true, std::memory_order_release);
      return;
    }
    // Relaxed: a statistic. The consumer still never sees fewer passes than blocks it took,
    // because each pass's increment comes before the commit of the block after it.
    client_count.fetch_add(1, std::memory_order_relaxed);
  }
}
