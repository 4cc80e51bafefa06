#pragma once
// The test seam, for the tests and the per-system sources; never installed, never reached
// from the channel's headers.
#include "platform.h"

namespace ipc::platform {

// While a hook is set, each of these calls asks it first; a true answer makes the
// call fail the way the real service fails. Not for production code.
enum class platform_call {
  heap_alloc,
  section_create,
  section_open,
  view_map,
  event_create,
  event_open,
  event_set,
  event_sleep,  // the waiter is about to sleep in the kernel; failing it fails that sleep
  event_sleep_any,  // Linux: failing it makes futex_waitv look missing, as on kernels before
                    // 5.16, for one sleep of event_wait_any; Windows: asked, never failed
  thread_start,
  wake_signal,  // POSIX: a byte written to fire the other side's wait handle (never failed)
  event_yield,  // Windows: a waiter past its spin with under a millisecond left, which it
                // polls, yields the processor (never failed); where POSIX would sleep
  asymmetric_fence,  // Linux: failing it refuses the fence, as a seccomp filter may
};
// How many kinds of call there are: new kinds go before this line's reference, at the end.
constexpr int PLATFORM_CALL_KINDS = static_cast<int>(platform_call::asymmetric_fence) + 1;
using platform_hook = bool (*)(platform_call call);
// Any thread; the hook must be safe to call from every thread.
void platform_set_hook(platform_hook hook);

// For the per-system sources: the test hook and the failure text of the calling thread.

// Asks the test hook, if one is set, whether a call fails; a failure it asks for carries its
// own reason in platform_error_text.
bool platform_hook_fails(platform_call call);

// Records why the calling thread's current platform call failed; returns false, so a failing
// path can end with `return platform_fail(...)` where that reads well.
bool platform_fail(const char* reason);
// The same, with the kind of failure a caller may act on (platform_fail records `other`).
bool platform_fail_as(platform_failure kind, const char* reason);

}  // namespace ipc::platform
