// One wait on several events: futex_waitv, or one event at a time on older kernels.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "posix.h"

// The vectored futex wait of kernels 5.16 and later, for headers older than that.
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace ipc::platform {

namespace {

// The first of `count` event words whose signal this call takes, or -1.
int take_any(event_word* const* words, int count) {
  for (int i = 0; i < count; ++i) {
    if (take_signal(words[i])) {
      return i;
    }
  }
  return -1;
}

// The layout futex_waitv reads: one entry per word, 32-bit, shared between processes (no
// FUTEX_PRIVATE_FLAG), each with the value it must still hold for the caller to sleep.
struct futex_wait_entry {
  uint64_t value;
  uint64_t address;
  uint32_t flags;
  uint32_t reserved;
};
constexpr uint32_t FUTEX_SIZE_32 = 2;

// Cleared on the first ENOSYS: a kernel without futex_waitv keeps lacking it.
std::atomic<bool> futex_waitv_present{true};

// One sleep on all the words at once with futex_waitv, until one of them may be signalled or
// the deadline (absolute, on CLOCK_MONOTONIC) passes; the call's errno, ENOSYS on kernels
// before 5.16.
int sleep_on_all(event_word* const* words, int count, uint64_t deadline) {
  futex_wait_entry entries[EVENT_WAITV_MAX];
  for (int i = 0; i < count; ++i) {
    entries[i] = futex_wait_entry{0, reinterpret_cast<uintptr_t>(&words[i]->signalled), FUTEX_SIZE_32, 0};
  }
  timespec until{};
  if (deadline != EVENT_FOREVER_NS) {
    until.tv_sec = static_cast<time_t>(deadline / 1000000000u);
    until.tv_nsec = static_cast<long>(deadline % 1000000000u);
  }
  if (platform_hook_fails(platform_call::event_sleep)) {
    return EINVAL;  // as sleep_on
  }
  // Each word's sleeper is announced before the kernel compares any of them with 0, as a single
  // wait does: a set of any one either is seen by that compare or sees the sleeper and wakes us.
  for (int i = 0; i < count; ++i) {
    words[i]->sleepers.fetch_add(1, std::memory_order_seq_cst);
  }
  long rc = syscall(SYS_futex_waitv, entries, static_cast<unsigned>(count), 0u,
                    deadline == EVENT_FOREVER_NS ? nullptr : &until, CLOCK_MONOTONIC);
  int error = rc >= 0 ? 0 : errno;
  for (int i = 0; i < count; ++i) {
    words[i]->sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
  return error;
}

// Corrupt, with *index on the first corrupt word, when one of the words is; else timed_out.
event_wait_result corrupt_of(event_word* const* words, int count, int* index) {
  for (int i = 0; i < count; ++i) {
    if (signal_word_corrupt(words[i])) {
      *index = i;
      return event_wait_result::corrupt;
    }
  }
  *index = -1;
  return event_wait_result::timed_out;
}

// Without futex_waitv a thread can sleep on one word only, and with it on EVENT_WAITV_MAX. It
// sleeps on each word (group of words) in turn for at most this long and looks at all of them
// between sleeps: a signal of one it sleeps on wakes it at once, any other is taken within
// about this time per word (group).
constexpr uint64_t ONE_AT_A_TIME_SLICE_NS = 1000000;

// The words of the events, in a buffer of the call's own: on the stack up to what one
// futex_waitv takes, from the heap beyond.
class word_list {
 public:
  explicit word_list(int count)
      : heap_(count > EVENT_WAITV_MAX ? static_cast<event_word**>(std::malloc(sizeof(event_word*) * count)) : nullptr),
        words_(count > EVENT_WAITV_MAX ? heap_ : stack_) {}
  ~word_list() { std::free(heap_); }
  word_list(const word_list&) = delete;
  word_list& operator=(const word_list&) = delete;
  event_word** get() const { return words_; }

 private:
  event_word* stack_[EVENT_WAITV_MAX];
  event_word** heap_;
  event_word** words_;
};

}  // namespace

event_wait_result event_wait_any(const os_handle* events, int count, uint64_t timeout_ns, uint64_t spin_ns,
                                 int* index) {
  if (count < 1) {
    platform_fail("no events");
    return event_wait_result::failed;
  }
  word_list list(count);
  event_word** words = list.get();
  if (words == nullptr) {
    platform_fail_as(platform_failure::no_memory, "out of memory");
    return event_wait_result::failed;
  }
  for (int i = 0; i < count; ++i) {
    if (!handle_present(events[i])) {
      platform_fail("no event");
      return event_wait_result::failed;
    }
    words[i] = event_word_of(events[i]);
  }
  if ((*index = take_any(words, count)) >= 0) {
    return event_wait_result::signalled;
  }
  if (spin_ns >= LONG_SPIN_NS && timeout_ns >= LONG_SPIN_NS) {
    *index = spin_rounds(words, count, ROUNDS_BEFORE_CLOCK);
    if (*index != SPIN_NOTHING) {
      return *index == SPIN_CORRUPT ? corrupt_of(words, count, index) : event_wait_result::signalled;
    }
  }
  uint64_t start = monotonic_time_ns();
  uint64_t deadline = time_after(start, timeout_ns);
  *index = spin_for_signal(words, count, start, std::min(time_after(start, spin_ns), deadline));
  if (*index != SPIN_NOTHING) {
    return *index == SPIN_CORRUPT ? corrupt_of(words, count, index) : event_wait_result::signalled;
  }
  const int groups = (count + EVENT_WAITV_MAX - 1) / EVENT_WAITV_MAX;
  for (int turn = 0;; ++turn) {
    uint64_t now = monotonic_time_ns();
    if (now >= deadline) {
      *index = take_any(words, count);
      return *index >= 0 ? event_wait_result::signalled : event_wait_result::timed_out;
    }
    int error = ENOSYS;
    // Relaxed: a cached answer of the kernel's; a stale true costs one more ENOSYS.
    if (futex_waitv_present.load(std::memory_order_relaxed) &&
        !platform_hook_fails(platform_call::event_sleep_any)) {
      int group = turn % groups;
      int first = group * EVENT_WAITV_MAX;
      error = sleep_on_all(words + first, std::min(EVENT_WAITV_MAX, count - first),
                           groups == 1 ? deadline : std::min(deadline, now + ONE_AT_A_TIME_SLICE_NS));
      if (error == ENOSYS) {
        futex_waitv_present.store(false, std::memory_order_relaxed);
      }
    }
    if (error == ENOSYS) {
      timespec slice{};
      error = sleep_on(words[turn % count], time_left(now, std::min(deadline, now + ONE_AT_A_TIME_SLICE_NS), &slice));
    }
    if ((*index = take_any(words, count)) >= 0) {
      return event_wait_result::signalled;
    }
    if (event_wait_result corrupt = corrupt_of(words, count, index); corrupt == event_wait_result::corrupt) {
      return corrupt;
    }
    if (!usual_futex_return(error)) {
      platform_fail("the wait on several events failed");
      return event_wait_result::failed;
    }
  }
}

}  // namespace ipc::platform
