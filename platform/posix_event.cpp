// Named auto-reset events: a word pair in a shared object, waited on with a futex.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "posix.h"

namespace ipc::platform {

namespace {

// Not the private futex variant: waiter and waker may be in different processes.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool take_signal(event_word* word) {
  // seq_cst: pairs with event_set's seq_cst store and with its seq_cst load that skips the
  // store when the event is already set. As an acquire, what the setter wrote before signalling
  // is visible to the waiter it wakes; in the single order of seq_cst operations, a setter that
  // skipped on seeing 1 comes before this take, so the waiter's next look at the ring sees what
  // that setter did. With acquire alone the skip could lose the wake-up.
  uint32_t expected = 1;
  return word->signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed);
}

bool signal_word_corrupt(const event_word* word) {
  return !event_signal_sound(word->signalled.load(std::memory_order_relaxed));
}

namespace {

// Maps an event's two words from a descriptor open on it, if the object is big enough.
event_word* event_map(int fd, int protection) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    fail_errno(errno);
    return nullptr;
  }
  if (st.st_size < static_cast<off_t>(sizeof(event_word))) {
    char text[96];
    std::snprintf(text, sizeof text, "an object of %lld bytes, too small for an event's %u",
                  static_cast<long long>(st.st_size), static_cast<unsigned>(sizeof(event_word)));
    platform_fail_as(platform_failure::wrong_kind, text);
    return nullptr;
  }
  void* map = mmap(nullptr, sizeof(event_word), protection, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    fail_errno(errno);
    return nullptr;
  }
  mapping_record(map, sizeof(event_word), protection);
  return static_cast<event_word*>(map);
}

}  // namespace

void event_unmap(event_word* map) {
  mapping_forget(map);
  munmap(map, sizeof(event_word));
}

namespace {

os_handle event_from(int fd, bool created, const char* path) {
  event_word* map = event_map(fd, PROT_READ | PROT_WRITE);
  posix_object* object = map != nullptr ? object_new(fd, created, path) : nullptr;
  if (object == nullptr) {
    if (map != nullptr) {
      event_unmap(map);
    }
    object_abandon(fd, created, path);
    return nullptr;
  }
  object->map = map;
  return object;
}

}  // namespace

os_handle event_create(const char* name) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::event_create) || !object_path(name, path)) {
    return nullptr;
  }
  // Create-or-open, remembering which one happened: only the creator removes the name. The
  // creator takes no lock, so a sweep may remove what it made and a server can still take the
  // name.
  bool created = true;
  int fd = object_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = object_open_existing(path, O_RDWR);
  }
  if (fd < 0) {
    return nullptr;
  }
  // A new object is zero-filled, which is the reset state. Reserving its page also completes
  // one that another joiner has just created, and keeps an existing one's words, so a second
  // opener never clears a pending signal.
  int error = posix_fallocate(fd, 0, sizeof(event_word));
  if (error != 0) {
    fail_errno(error);
    object_abandon(fd, created, path);
    return nullptr;
  }
  return event_from(fd, created, path);
}

os_handle event_open(const char* name) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::event_open) || !object_path(name, path)) {
    return nullptr;
  }
  int fd = object_open_existing(path, O_RDWR);
  return fd < 0 ? nullptr : event_from(fd, false, path);
}

os_handle event_create_new(const char* name, uint32_t mode) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::event_create) || !object_path(name, path)) {
    return nullptr;
  }
  int fd = create_locked(path, sizeof(event_word), false, static_cast<mode_t>(mode));
  return fd < 0 ? nullptr : event_from(fd, true, path);
}

bool event_set(os_handle event) {
  if (platform_hook_fails(platform_call::event_set) || !handle_present(event)) {
    return false;
  }
  auto* word = static_cast<event_word*>(static_cast<posix_object*>(event)->map);
  // A set event stays set until a wait takes it, and a second signal adds nothing: no store,
  // so the line the waiter polls stays where it is. seq_cst, like the store below: it stands
  // for that store in the waiter's order. If this load sees 1 taken later by a waiter, that
  // waiter's seq_cst take comes after it and so after whatever the caller did before setting,
  // and it looks at the ring again then. A weaker load could read 1 when the signal is already
  // gone and leave the waiter asleep.
  if (word->signalled.load(std::memory_order_seq_cst) != 0) {
    return true;
  }
  // seq_cst store, then seq_cst load of `sleepers`: pairs with the waiter's seq_cst increment
  // of `sleepers` before it re-checks `signalled` inside futex_wait. Either the waiter sees
  // the signal, or this load sees the sleeper and wakes it; weaker orders allow both to miss
  // and the waiter to sleep on a set event.
  word->signalled.store(1, std::memory_order_seq_cst);
  if (word->sleepers.load(std::memory_order_seq_cst) != 0) {
    futex(&word->signalled, FUTEX_WAKE, 1, nullptr);
  }
  return true;
}

event_word* event_word_of(os_handle event) {
  return static_cast<event_word*>(static_cast<posix_object*>(event)->map);
}

uint64_t time_after(uint64_t now, uint64_t span) {
  return span >= EVENT_FOREVER_NS - now ? EVENT_FOREVER_NS : now + span;
}

timespec* time_left(uint64_t now, uint64_t deadline, timespec* remaining) {
  if (deadline == EVENT_FOREVER_NS) {
    return nullptr;
  }
  remaining->tv_sec = static_cast<time_t>((deadline - now) / 1000000000u);
  remaining->tv_nsec = static_cast<long>((deadline - now) % 1000000000u);
  return remaining;
}

int spin_rounds(event_word* const* words, int count, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < count; ++i) {
      // Relaxed: only a hint that take_signal may now succeed; take_signal does the ordering.
      uint32_t value = words[i]->signalled.load(std::memory_order_relaxed);
      if (!event_signal_sound(value)) {
        // A spin that never sleeps would otherwise never notice: see signal_word_corrupt.
        return SPIN_CORRUPT;
      }
      if (value != 0 && take_signal(words[i])) {
        return i;
      }
    }
    cpu_relax();
  }
  return SPIN_NOTHING;
}

int spin_for_signal(event_word* const* words, int count, uint64_t now, uint64_t spin_end) {
  // Pauses between clock reads: a few near the end, where the bound must be kept to a fraction
  // of a microsecond; many while the end is far (a spin that never sleeps is bounded only by
  // the next re-check), where a read every few pauses cost a third of a spinning round trip.
  for (; now < spin_end; now = monotonic_time_ns()) {
    int spun = spin_rounds(words, count, spin_end - now > LONG_SPIN_NS ? 1024 : ROUNDS_BEFORE_CLOCK);
    if (spun != SPIN_NOTHING) {
      return spun;
    }
  }
  return SPIN_NOTHING;
}

int sleep_on(event_word* word, const timespec* timeout) {
  if (platform_hook_fails(platform_call::event_sleep)) {
    return EINVAL;  // as a futex call refused by the kernel; the hook recorded the reason
  }
  // Announce the sleep before the kernel re-checks `signalled`: see event_set.
  word->sleepers.fetch_add(1, std::memory_order_seq_cst);
  long rc = futex(&word->signalled, FUTEX_WAIT, 0, timeout);
  int error = rc == 0 ? 0 : errno;
  word->sleepers.fetch_sub(1, std::memory_order_relaxed);
  return error;
}

bool usual_futex_return(int error) { return error == 0 || error == EAGAIN || error == EINTR || error == ETIMEDOUT; }

event_wait_result event_wait_ns(os_handle event, uint64_t timeout_ns, uint64_t spin_ns) {
  if (!handle_present(event)) {
    return event_wait_result::failed;
  }
  event_word* word = event_word_of(event);
  if (take_signal(word)) {
    return event_wait_result::signalled;
  }
  if (spin_ns >= LONG_SPIN_NS && timeout_ns >= LONG_SPIN_NS) {
    int early = spin_rounds(&word, 1, ROUNDS_BEFORE_CLOCK);
    if (early != SPIN_NOTHING) {
      return early == SPIN_CORRUPT ? event_wait_result::corrupt : event_wait_result::signalled;
    }
  }
  uint64_t start = monotonic_time_ns();
  uint64_t deadline = time_after(start, timeout_ns);
  int spun = spin_for_signal(&word, 1, start, std::min(time_after(start, spin_ns), deadline));
  if (spun != SPIN_NOTHING) {
    return spun == SPIN_CORRUPT ? event_wait_result::corrupt : event_wait_result::signalled;
  }
  for (;;) {
    uint64_t now = monotonic_time_ns();
    if (now >= deadline) {
      return take_signal(word) ? event_wait_result::signalled : event_wait_result::timed_out;
    }
    timespec remaining{};
    int error = sleep_on(word, time_left(now, deadline, &remaining));
    // Every return may be spurious (a wake meant for another waiter, a signal, a value that
    // changed before the kernel looked): always try to take the signal again.
    if (take_signal(word)) {
      return event_wait_result::signalled;
    }
    if (signal_word_corrupt(word)) {
      return event_wait_result::corrupt;
    }
    if (!usual_futex_return(error)) {
      return event_wait_result::failed;
    }
  }
}

event_wait_result event_wait(os_handle event, uint32_t timeout_ms) {
  return event_wait_ns(event, timeout_ms == EVENT_WAIT_FOREVER ? EVENT_FOREVER_NS : timeout_ms * uint64_t{1000000}, 0);
}

bool event_peek(const char* name, uint32_t* signalled, uint32_t* sleepers) {
  char path[OBJECT_NAME_SIZE];
  int fd = object_open_for_look(name, path);
  if (fd < 0) {
    return false;
  }
  // Read through the descriptor, not a mapping: an object truncated meanwhile gives a short
  // read here, where a mapping would fault. A snapshot for a person to read; it orders nothing.
  uint32_t words[2] = {};
  ssize_t got = pread(fd, words, sizeof words, 0);
  int error = errno;
  close(fd);
  if (got != static_cast<ssize_t>(sizeof words)) {
    if (got < 0) {
      return fail_errno(error);
    }
    char text[96];
    std::snprintf(text, sizeof text, "an object of %lld bytes, too small for an event's %u",
                  static_cast<long long>(got), static_cast<unsigned>(sizeof words));
    return platform_fail(text);
  }
  static_assert(offsetof(event_word, signalled) == 0 && offsetof(event_word, sleepers) == 4);
  *signalled = words[0];
  *sleepers = words[1];
  return true;
}

}  // namespace ipc::platform
