// POSIX backend: shared memory objects for sections and events, futexes for waiting.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hook.h"
#include "lifetime.h"

namespace ipc::platform {

// The vectored futex wait of kernels 5.16 and later, for headers older than that.
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace {

// Objects live in the shared memory filesystem under "/" + name; NAME_MAX bounds the name.
constexpr size_t OBJECT_NAME_SIZE = NAME_MAX + 2;

// What an os_handle points to. `created` marks the one handle whose close removes the name,
// so an orderly teardown leaves nothing behind.
struct posix_object {
  int fd;
  bool created;
  void* map;  // the event's word; null for a section, whose views are mapped separately
  char name[OBJECT_NAME_SIZE];
};

// The shared state of a named event. `signalled` is 1 while a signal waits to be taken;
// `sleepers` counts waiters that may be inside futex_wait.
struct event_word {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> sleepers;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "event words are shared between processes");
static_assert(sizeof(event_word) == 8, "the event object holds exactly its two words");

// Where the system keeps shared memory objects, for the calls that need their file names.
constexpr const char* SHM_DIR = "/dev/shm";

bool object_path(const char* name, char* path) {
  int n = std::snprintf(path, OBJECT_NAME_SIZE, "/%s", name);
  if (n > 1 && static_cast<size_t>(n) < OBJECT_NAME_SIZE && std::strchr(name, '/') == nullptr) {
    return true;
  }
  return platform_fail("not a usable object name");
}

platform_failure failure_of(int error) {
  switch (error) {
    case EEXIST:
      return platform_failure::exists;
    case ENOENT:
      return platform_failure::not_found;
    case ENOSPC:
    case EFBIG:
      return platform_failure::no_space;
    case EACCES:
    case EPERM:
      return platform_failure::permission;
    case EMFILE:
    case ENFILE:
      return platform_failure::too_many_files;
    case ENOMEM:
      return platform_failure::no_memory;
    default:
      return platform_failure::other;
  }
}

bool fail_errno(int error) {
  char text[128];
  return platform_fail_as(failure_of(error), strerror_r(error, text, sizeof text));
}

// Descriptors 0 to 2 are the standard streams: an object opened there while one of them is
// closed would receive whatever the program prints. Moved to 3 or above, still close-on-exec.
int keep_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

int object_open(const char* path, int flags, mode_t mode) {
  int fd = keep_above_stdio(shm_open(path, flags | O_CLOEXEC, mode));
  if (fd < 0) {
    // Callers still ask errno why (EEXIST: create-or-open goes on to open).
    int error = errno;
    fail_errno(error);
    errno = error;
  }
  return fd;
}

// What a file of this mode is, for a failure text; null for a regular file, the only kind
// that is a shared memory object.
const char* file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFDIR: return "a directory, not a shared memory object";
    case S_IFIFO: return "a FIFO, not a shared memory object";
    case S_IFLNK: return "a symbolic link, not a shared memory object";
    case S_IFSOCK: return "a socket, not a shared memory object";
    default: return "a device, not a shared memory object";
  }
}

// Refuses what is not a regular file, naming what it is: -1 with errno EISDIR for a directory,
// ELOOP for a symbolic link, ENODEV for anything else.
bool refuse_kind(mode_t mode) {
  errno = S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : ENODEV;
  int error = errno;
  platform_fail_as(platform_failure::wrong_kind, file_kind(mode));
  errno = error;
  return false;
}

// An object that must already exist, opened without waiting and without following a link:
// only a regular file is a shared memory object, and opening a FIFO for reading would wait for
// a writer for ever. -1 when it cannot be opened or is not a regular file, errno saying why
// (ENOENT: there is none) and the failure text naming what stands there instead.
int object_open_existing(const char* path, int flags) {
  int fd = object_open(path, flags | O_NONBLOCK | O_NOFOLLOW, 0);
  struct stat st{};
  if (fd < 0) {
    int error = errno;
    char file[OBJECT_NAME_SIZE + 16];
    std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
    // A symbolic link (ELOOP) or a directory opened for writing (EISDIR) is named for what it is.
    if (error != ENOENT && lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      refuse_kind(st.st_mode);
    } else {
      errno = error;
    }
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    fail_errno(error);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    refuse_kind(st.st_mode);
    return -1;
  }
  return fd;
}

// The object under `name` opened read-only for a look that changes nothing, its path left in
// `path`: -1 when it cannot be opened, errno saying why (ENOENT for a name no object can have).
int object_open_for_look(const char* name, char* path) {
  if (!object_path(name, path)) {
    errno = ENOENT;
    return -1;
  }
  return object_open_existing(path, O_RDONLY);
}

// An object someone else made under our name is never used: with owner-only permissions on
// ours, a foreign owner means it is not ours.
bool owned_by_us(int fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
    return true;
  }
  return platform_fail_as(platform_failure::permission, "owned by another user");
}

// True while `path` still names the object open on fd, and not a later one of the same name.
bool names_object(const char* path, int fd) {
  char file[OBJECT_NAME_SIZE + 16];
  std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
  struct stat by_name{};
  struct stat open{};
  return stat(file, &by_name) == 0 && fstat(fd, &open) == 0 && by_name.st_dev == open.st_dev &&
         by_name.st_ino == open.st_ino;
}

// A lock on `count` bytes from `first` held by the open file description, not the process: two
// descriptions in one process conflict like two processes, and the lock goes with the last
// descriptor of its description or with the process.
bool byte_lock(int fd, int command, short type, int32_t first, int32_t count) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = count;
  lock.l_pid = 0;
  return fcntl(fd, command, &lock) == 0;
}

// Makes `path` anew with `size` bytes whose pages are reserved (a full filesystem refuses here,
// not with SIGBUS on a later write), and takes the creator's lock, which the kernel drops when
// this process dies: that lock, not the pid in the name, tells a sweep whether the creator
// lives. A sweep that opens the object between its creation and the lock sees it unlocked and
// removes it; the name is checked once the lock is held, and the object made again. With
// `making`, the PRESENCE_MAKING mark is taken before the object has its size, so a joiner that
// finds it full-sized and unmarked finds it laid out.
int create_locked(const char* path, off_t size, bool making) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = object_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      return -1;
    }
    int error = 0;
    if (making && !byte_lock(fd, F_OFD_SETLK, F_WRLCK, PRESENCE_MAKING, 1)) {
      error = errno;
    }
    if (error == 0) {
      error = posix_fallocate(fd, 0, size);
    }
    if (error == 0 && flock(fd, LOCK_EX) != 0) {
      error = errno;
    }
    if (error != 0) {
      fail_errno(error);
      shm_unlink(path);
      close(fd);
      return -1;
    }
    if (names_object(path, fd)) {
      return fd;
    }
    close(fd);
  }
  platform_fail("removed by another process while being created");
  return -1;
}

posix_object* object_new(int fd, bool created, const char* path) {
  auto* object = static_cast<posix_object*>(std::calloc(1, sizeof(posix_object)));
  if (object == nullptr) {
    platform_fail_as(platform_failure::no_memory, "out of memory");
    return nullptr;
  }
  object->fd = fd;
  object->created = created;
  std::snprintf(object->name, sizeof object->name, "%s", path);
  return object;
}

// The name goes first: the creator's lock, dropped with the descriptor, guards it until then.
void object_abandon(int fd, bool created, const char* path) {
  if (created) {
    shm_unlink(path);
  }
  close(fd);
}

// The mappings of objects this layer made, so that a fault in one can be told from any other.
// Another process of the user may truncate a section or an event under us, and the next touch
// of a page past its new end raises SIGBUS; truncation_faults_absorb answers that fault only
// inside these ranges. A slot is free while `length` is 0: recorded by claiming `start`, then
// publishing `length`, and freed the other way round. Read inside a signal handler, so only
// lock-free atomics. A mapping made while every slot is taken is not recorded, and a fault in
// it ends the process as before.
struct mapping_slot {
  std::atomic<uintptr_t> start;
  std::atomic<uintptr_t> length;
  std::atomic<int> protection;
};
constexpr int MAPPING_SLOTS = 1024;
mapping_slot mappings[MAPPING_SLOTS];
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "read inside a signal handler");

void mapping_record(const void* map, size_t length, int protection) {
  auto address = reinterpret_cast<uintptr_t>(map);
  for (mapping_slot& slot : mappings) {
    uintptr_t none = 0;
    // Relaxed claim: the slot is published by the release store of `length` below.
    if (slot.start.compare_exchange_strong(none, address, std::memory_order_relaxed, std::memory_order_relaxed)) {
      slot.protection.store(protection, std::memory_order_relaxed);
      // Release, pairing with the acquire load in mapping_find: a handler that sees the length
      // sees the start and protection stored before it.
      slot.length.store(length, std::memory_order_release);
      return;
    }
  }
}

void mapping_forget(const void* map) {
  auto address = reinterpret_cast<uintptr_t>(map);
  for (mapping_slot& slot : mappings) {
    if (slot.start.load(std::memory_order_relaxed) == address && slot.length.load(std::memory_order_relaxed) != 0) {
      slot.length.store(0, std::memory_order_relaxed);
      // Release: the slot is claimed again only after the length above is cleared.
      slot.start.store(0, std::memory_order_release);
      return;
    }
  }
}

// The protection of the recorded mapping that holds `address`; false when none does.
bool mapping_find(uintptr_t address, int* protection) {
  for (const mapping_slot& slot : mappings) {
    uintptr_t length = slot.length.load(std::memory_order_acquire);
    uintptr_t start = slot.start.load(std::memory_order_relaxed);
    if (length != 0 && address - start < length) {
      *protection = slot.protection.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Not the private futex variant: waiter and waker may be in different processes.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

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

// A sound event's signal word holds 0 or 1. Any other value was written from outside: the
// futex refuses every sleep on it (the word is not 0) and take_signal never succeeds (it is
// not 1), so a wait that went on would spin at full speed. Read only after a sleep returned,
// never on the way to one. Relaxed: the value alone is the answer.
bool signal_word_corrupt(const event_word* word) { return word->signalled.load(std::memory_order_relaxed) > 1; }

}  // namespace

namespace {

os_handle section_create_with(const char* name, uint32_t size, bool making) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_create) || !object_path(name, path)) {
    return nullptr;
  }
  // Exclusive: a name that already exists belongs to someone else and is never adopted.
  int fd = create_locked(path, size, making);
  if (fd < 0) {
    return nullptr;
  }
  posix_object* object = object_new(fd, true, path);
  if (object == nullptr) {
    object_abandon(fd, true, path);
  }
  return object;
}

}  // namespace

os_handle section_create(const char* name, uint32_t size) { return section_create_with(name, size, false); }

os_handle section_create_making(const char* name, uint32_t size) { return section_create_with(name, size, true); }

namespace {

os_handle section_open_with(const char* name, int flags) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_open) || !object_path(name, path)) {
    return nullptr;
  }
  int fd = object_open_existing(path, flags);
  if (fd < 0) {
    return nullptr;
  }
  posix_object* object = owned_by_us(fd) ? object_new(fd, false, path) : nullptr;
  if (object == nullptr) {
    close(fd);
  }
  return object;
}

void* view_map_with(os_handle section, uint32_t size, int protection) {
  if (platform_hook_fails(platform_call::view_map)) {
    return nullptr;
  }
  if (!handle_present(section)) {
    platform_fail("no section");
    return nullptr;
  }
  auto* object = static_cast<posix_object*>(section);
  // A view past the end of the object would fault on first touch instead of failing here.
  struct stat st{};
  if (fstat(object->fd, &st) != 0) {
    fail_errno(errno);
    return nullptr;
  }
  if (st.st_size < static_cast<off_t>(size)) {
    char text[96];
    std::snprintf(text, sizeof text, "a section of %lld bytes, smaller than the region's %u",
                  static_cast<long long>(st.st_size), static_cast<unsigned>(size));
    platform_fail_as(platform_failure::wrong_kind, text);
    return nullptr;
  }
  void* view = mmap(nullptr, size, protection, MAP_SHARED, object->fd, 0);
  if (view == MAP_FAILED) {
    fail_errno(errno);
    return nullptr;
  }
  mapping_record(view, size, protection);
  return view;
}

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

void event_unmap(event_word* map) {
  mapping_forget(map);
  munmap(map, sizeof(event_word));
}

os_handle event_from(int fd, bool created, const char* path) {
  event_word* map = owned_by_us(fd) ? event_map(fd, PROT_READ | PROT_WRITE) : nullptr;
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

os_handle section_open(const char* name) { return section_open_with(name, O_RDWR); }

os_handle section_open_readonly(const char* name) { return section_open_with(name, O_RDONLY); }

void* view_map(os_handle section, uint32_t size) {
  return view_map_with(section, size, PROT_READ | PROT_WRITE);
}

const void* view_map_readonly(os_handle section, uint32_t size) {
  return view_map_with(section, size, PROT_READ);
}

void view_unmap(const void* view, uint32_t size) {
  if (view != nullptr) {
    mapping_forget(view);
    munmap(const_cast<void*>(view), size);
  }
}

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

os_handle event_create_new(const char* name) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::event_create) || !object_path(name, path)) {
    return nullptr;
  }
  int fd = create_locked(path, sizeof(event_word), false);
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

namespace {

event_word* event_word_of(os_handle event) {
  return static_cast<event_word*>(static_cast<posix_object*>(event)->map);
}

// now + span, where a span of EVENT_FOREVER_NS (or one that would wrap) never ends.
uint64_t time_after(uint64_t now, uint64_t span) {
  return span >= EVENT_FOREVER_NS - now ? EVENT_FOREVER_NS : now + span;
}

// The time left until `deadline` as a relative futex timeout; null (no limit) for ever.
timespec* time_left(uint64_t now, uint64_t deadline, timespec* remaining) {
  if (deadline == EVENT_FOREVER_NS) {
    return nullptr;
  }
  remaining->tv_sec = static_cast<time_t>((deadline - now) / 1000000000u);
  remaining->tv_nsec = static_cast<long>((deadline - now) % 1000000000u);
  return remaining;
}

// The first of `count` event words whose signal this call takes, or -1.
int take_any(event_word* const* words, int count) {
  for (int i = 0; i < count; ++i) {
    if (take_signal(words[i])) {
      return i;
    }
  }
  return -1;
}

// What a spin over event words found: the index of the word whose signal it took, or one of
// these.
constexpr int SPIN_NOTHING = -1;
constexpr int SPIN_CORRUPT = -2;  // a word outside 0 and 1: no signal will ever be taken from it

// Spins until spin_end on the words for a signal to take. The other side usually answers within
// a few microseconds, so a short spin avoids nearly every sleep and the two system calls it
// costs; how long is the caller's choice (the channel's wait policy). The clock is read every
// few pauses, so the bound is kept to a fraction of a microsecond.
int spin_for_signal(event_word* const* words, int count, uint64_t now, uint64_t spin_end) {
  for (; now < spin_end; now = monotonic_time_ns()) {
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < count; ++i) {
        // Relaxed: only a hint that take_signal may now succeed; take_signal does the ordering.
        uint32_t value = words[i]->signalled.load(std::memory_order_relaxed);
        if (value > 1) {
          // A spin that never sleeps would otherwise never notice: see signal_word_corrupt.
          return SPIN_CORRUPT;
        }
        if (value != 0 && take_signal(words[i])) {
          return i;
        }
      }
      cpu_relax();
    }
  }
  return SPIN_NOTHING;
}

// One sleep in the kernel on a single word until it may be signalled, woken or timed out; the
// errno of the futex call (0, or EAGAIN, EINTR, ETIMEDOUT for the usual returns).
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
  futex_wait_entry entries[EVENT_WAIT_ANY_MAX];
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

// Without futex_waitv a thread can sleep on one word only. It sleeps on each word in turn for
// at most this long and looks at all of them between sleeps: a signal of the word it sleeps on
// wakes it at once, any other is taken within about this time.
constexpr uint64_t ONE_AT_A_TIME_SLICE_NS = 1000000;

}  // namespace

event_wait_result event_wait_ns(os_handle event, uint64_t timeout_ns, uint64_t spin_ns) {
  if (!handle_present(event)) {
    return event_wait_result::failed;
  }
  event_word* word = event_word_of(event);
  if (take_signal(word)) {
    return event_wait_result::signalled;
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

event_wait_result event_wait_any(const os_handle* events, int count, uint64_t timeout_ns, uint64_t spin_ns,
                                 int* index) {
  event_word* words[EVENT_WAIT_ANY_MAX];
  if (count < 1 || count > EVENT_WAIT_ANY_MAX) {
    platform_fail("not 1 to 64 events");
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
  uint64_t start = monotonic_time_ns();
  uint64_t deadline = time_after(start, timeout_ns);
  *index = spin_for_signal(words, count, start, std::min(time_after(start, spin_ns), deadline));
  if (*index != SPIN_NOTHING) {
    return *index == SPIN_CORRUPT ? corrupt_of(words, count, index) : event_wait_result::signalled;
  }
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
      error = sleep_on_all(words, count, deadline);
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

void handle_close(os_handle h) {
  if (!handle_present(h)) {
    return;
  }
  auto* object = static_cast<posix_object*>(h);
  if (object->map != nullptr) {
    event_unmap(static_cast<event_word*>(object->map));
  }
  object_abandon(object->fd, object->created, object->name);
  std::free(object);
}

namespace {
void* thread_trampoline(void* routine) {
  reinterpret_cast<void (*)()>(routine)();
  return nullptr;
}
}  // namespace

bool thread_start(void (*routine)()) {
  if (platform_hook_fails(platform_call::thread_start)) {
    return false;
  }
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, thread_trampoline, reinterpret_cast<void*>(routine)) != 0) {
    return false;
  }
  pthread_detach(thread);
  return true;
}

uint32_t tick_count() {
  // The coarse clock: the consumer loop reads the tick on every pass, and on this kind of
  // machine it costs about 10 ns against 33 ns for the fine one, a tenth of a 1-byte block.
  // It moves in steps of a few milliseconds (the kernel's tick), finer than the 10 to 16 ms
  // steps of the Windows tick, which is all a once-a-second report and the acquire's
  // time-outs ask of it.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t monotonic_time_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

uint32_t thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void named_objects_visit(void (*visit)(const char* name, void* context), void* context) {
  DIR* dir = opendir(SHM_DIR);
  if (dir == nullptr) {
    return;
  }
  uid_t me = geteuid();
  while (dirent* entry = readdir(dir)) {
    struct stat st{};
    if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == me) {
      visit(entry->d_name, context);
    }
  }
  closedir(dir);
}

bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    return false;
  }
  // EPERM means it exists but belongs to someone else.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool named_object_remove(const char* name) {
  char path[OBJECT_NAME_SIZE];
  return object_path(name, path) && shm_unlink(path) == 0;
}

bool named_object_remove_if_abandoned(const char* name, const char* section_name) {
  char section_path[OBJECT_NAME_SIZE];
  int section = -1;
  if (section_name != nullptr) {
    section = object_open_for_look(section_name, section_path);
    // A section that is not there has no parties; one that cannot be opened is not known empty.
    if (section < 0 && errno != ENOENT) {
      return false;
    }
    // A read lock over both parties' marks, refused while either is held, and held here until
    // the name is gone: a party that joins meanwhile takes its mark only after it, finds the
    // name removed and gives up, so no party is left on a channel nobody can find.
    if (section >= 0 && !byte_lock(section, F_OFD_SETLK, F_RDLCK, 0, 2)) {
      close(section);
      return false;
    }
  }
  char path[OBJECT_NAME_SIZE];
  int fd = object_open_for_look(name, path);
  bool abandoned = false;
  if (fd >= 0) {
    // The lock is free only when its creator's process is gone (or it was never a creator's,
    // like the events a joiner made for a channel that did not exist). Held or unreadable:
    // kept. The name is checked again under the lock: it may have been removed and made anew
    // since it was opened.
    abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0 && names_object(path, fd);
    if (abandoned) {
      shm_unlink(path);
    }
    close(fd);
  }
  if (section >= 0) {
    close(section);
  }
  return abandoned;
}

presence_take_result presence_take(os_handle section, const char* /*name*/, int32_t slot, os_handle* mark) {
  *mark = nullptr;
  if (!handle_present(section)) {
    platform_fail("no section");
    return presence_take_result::failed;
  }
  auto* object = static_cast<posix_object*>(section);
  // A sweep holds a read lock over the marks for the moment it takes to remove the names, and a
  // reader settling what a dead writer left holds the writer's mark for some microseconds: a
  // refusal that lasts across ten looks, 2 ms, is a party's.
  for (int look = 0; look < 10; ++look) {
    if (look > 0) {
      usleep(200);
    }
    if (byte_lock(object->fd, F_OFD_SETLK, F_WRLCK, slot, 1)) {
      return presence_take_result::taken;
    }
    if (errno != EAGAIN && errno != EACCES) {
      fail_errno(errno);
      return presence_take_result::failed;
    }
  }
  return presence_take_result::held;
}

void presence_drop(os_handle section, int32_t slot) {
  if (handle_present(section)) {
    byte_lock(static_cast<posix_object*>(section)->fd, F_OFD_SETLK, F_UNLCK, slot, 1);
  }
}

bool section_still_named(os_handle section) {
  auto* object = static_cast<posix_object*>(section);
  return handle_present(section) && names_object(object->name, object->fd);
}

presence_state presence_look(os_handle section, const char* /*name*/, int32_t slot) {
  if (!handle_present(section)) {
    return presence_state::unknown;
  }
  // A read lock meets only write locks: the parties' marks, not a sweep's look.
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  lock.l_pid = 0;
  if (fcntl(static_cast<posix_object*>(section)->fd, F_OFD_GETLK, &lock) != 0) {
    fail_errno(errno);
    return presence_state::unknown;
  }
  return lock.l_type == F_UNLCK ? presence_state::free : presence_state::held;
}

bool section_wait_made(os_handle section, uint32_t timeout_ms) {
  if (!handle_present(section)) {
    return false;
  }
  int fd = static_cast<posix_object*>(section)->fd;
  // A creator takes the mark right after making the name, before the size: an empty section
  // with no mark is caught in that moment, and a few looks see it through.
  uint64_t deadline = monotonic_time_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
  for (int empty_looks = 0;;) {
    presence_state making = presence_look(section, nullptr, PRESENCE_MAKING);
    struct stat st{};
    bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
    if (making == presence_state::free && (!empty || ++empty_looks > 3)) {
      return true;
    }
    if (making == presence_state::unknown || monotonic_time_ns() >= deadline) {
      return making == presence_state::unknown;
    }
    usleep(200);
  }
}

bool section_creator_alive(const char* name, uint32_t /*creator_pid*/) {
  char path[OBJECT_NAME_SIZE];
  int fd = object_open_for_look(name, path);
  if (fd < 0) {
    // Only a section that is not there has no creator; one we may not open is not known dead.
    return errno != ENOENT;
  }
  // A shared lock is refused while the creator holds its exclusive one, and for a moment while
  // another process's sweep holds one to remove the object: a refusal that lasts across a few
  // looks is the creator's. The pid is not asked: it may have been reused, or belong to another
  // pid namespace.
  bool alive = true;
  for (int look = 0; look < 3 && alive; ++look) {
    if (look > 0) {
      usleep(200);  // a sweep holds the lock for two stats and an unlink
    }
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      alive = false;
    } else if (errno != EWOULDBLOCK) {
      break;  // the lock cannot be read: not known dead
    }
  }
  close(fd);
  return alive;
}

bool named_object_size(const char* name, uint64_t* size) {
  char path[OBJECT_NAME_SIZE];
  char file[OBJECT_NAME_SIZE + 16];
  struct stat st{};
  if (!object_path(name, path)) {
    return false;
  }
  std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
  // Not followed: a symbolic link is not the object it points to.
  if (lstat(file, &st) != 0) {
    return fail_errno(errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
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

// ---------------------------------------------------------------------------------------------
// The process's own lifetime.

void standard_descriptors_fill() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free number: this one, since every lower one is open by now.
      // Read-only, so the program's writes to it fail as they would have when it was closed.
      open("/dev/null", O_RDONLY);
    }
  }
}

namespace {

void (*stop_callback)(int signal) = nullptr;

void stop_signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGPIPE);
}

void* stop_watch(void*) {
  sigset_t set;
  stop_signal_set(&set);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) {
      stop_callback(signal);
    }
  }
}

}  // namespace

bool stop_signals_watch(void (*on_stop)(int signal)) {
  stop_callback = on_stop;
  sigset_t set, previous;
  stop_signal_set(&set);
  // Blocked in every thread, so the kernel leaves each signal pending until the watcher takes
  // it: no handler runs, and the callback may do anything a thread may.
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
    return false;
  }
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, stop_watch, nullptr) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  pthread_detach(thread);
  return true;
}

namespace {

void (*truncated_callback)() = nullptr;
uintptr_t page_size = 4096;

// A SIGBUS in a recorded mapping, at an address past its object's end (BUS_ADRERR), is an
// object truncated under us: a zero-filled page in its place lets the faulting access finish,
// and zeroes make a region or an event that the channel's checks refuse. mmap is a plain
// system call here, safe in a handler on Linux though POSIX does not list it. Any other SIGBUS
// gets the default action back and the access faults again, ending the process as before.
void bus_fault(int, siginfo_t* info, void*) {
  int saved_errno = errno;
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  int protection = 0;
  if (info->si_code == BUS_ADRERR && mapping_find(address, &protection)) {
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (mmap(page, page_size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      truncated_callback();
      errno = saved_errno;
      return;
    }
  }
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  errno = saved_errno;
}

}  // namespace

bool truncation_faults_absorb(void (*on_truncated)()) {
  truncated_callback = on_truncated;
  page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action{};
  action.sa_sigaction = bus_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

const char* program_name() { return program_invocation_short_name; }

// ---------------------------------------------------------------------------------------------
// For tools that look at channels from outside.

bool named_objects_listable() { return true; }

}  // namespace ipc::platform
