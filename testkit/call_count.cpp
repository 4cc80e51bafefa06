#include "testkit/call_count.h"

#include <atomic>

#include "platform/hook.h"

using namespace ipc::platform;

namespace {

constexpr int CALL_KINDS = PLATFORM_CALL_KINDS;
std::atomic<uint64_t> call_counts[CALL_KINDS];

// The hook only counts; it never fails a call.
bool count_call(platform_call call) {
  // Relaxed: a tally that publishes nothing. It is read while the writer runs, so either
  // edge of the timed loop may be off by a call or two, which a rate per thousand hides.
  call_counts[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
  return false;
}

uint64_t calls(platform_call call) {
  // Relaxed: see count_call.
  return call_counts[static_cast<int>(call)].load(std::memory_order_relaxed);
}

}  // namespace

void call_count_start() { platform_set_hook(count_call); }

void call_count_stop() { platform_set_hook(nullptr); }

uint64_t call_count_sleeps() { return calls(platform_call::event_sleep); }

uint64_t call_count_sets() { return calls(platform_call::event_set); }
