#pragma once
// What the POSIX sources share: the record behind a handle, the event's shared words, and the
// helpers more than one concern uses. Private to the POSIX platform sources.

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "hook.h"

namespace ipc::platform {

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

// What a spin over event words found: the index of the word whose signal it took, or one of
// these.
constexpr int SPIN_NOTHING = -1;
constexpr int SPIN_CORRUPT = -2;  // a word outside 0 and 1: no signal will ever be taken from it

// The object's path, "/" + name, in `path` (OBJECT_NAME_SIZE bytes); false, with the failure
// recorded, for a name no object can have.
bool object_path(const char* name, char* path);
// Records `error` as the calling thread's failure, of the kind a caller acts on; returns false.
bool fail_errno(int error);
// shm_open, close-on-exec and above the standard descriptors; -1 with the failure recorded and
// errno kept.
int object_open(const char* path, int flags, mode_t mode);
// An object that must already exist, opened without waiting and without following a link:
// only a regular file is a shared memory object, and opening a FIFO for reading would wait for
// a writer for ever. -1 when it cannot be opened or is not a regular file, errno saying why
// (ENOENT: there is none) and the failure text naming what stands there instead.
int object_open_existing(const char* path, int flags);
// The object under `name` opened read-only for a look that changes nothing, its path left in
// `path`: -1 when it cannot be opened, errno saying why (ENOENT for a name no object can have).
int object_open_for_look(const char* name, char* path);
// True while `path` still names the object open on fd, and not a later one of the same name.
bool names_object(const char* path, int fd);
// A lock on `count` bytes from `first` held by the open file description, not the process: two
// descriptions in one process conflict like two processes, and the lock goes with the last
// descriptor of its description or with the process.
bool byte_lock(int fd, int command, short type, int32_t first, int32_t count);
// Makes `path` anew with `size` bytes whose pages are reserved (a full filesystem refuses here,
// not with SIGBUS on a later write), and takes the creator's lock, which the kernel drops when
// this process dies: that lock, not the pid in the name, tells a sweep whether the creator
// lives. A sweep that opens the object between its creation and the lock sees it unlocked and
// removes it; the name is checked once the lock is held, and the object made again. With
// `making`, the PRESENCE_MAKING mark is taken before the object has its size, so a joiner that
// finds it full-sized and unmarked finds it laid out.
int create_locked(const char* path, off_t size, bool making, mode_t mode);
// The record behind a handle, owning fd; null, with the failure recorded, without memory.
posix_object* object_new(int fd, bool created, const char* path);
// The name goes first: the creator's lock, dropped with the descriptor, guards it until then.
void object_abandon(int fd, bool created, const char* path);
// Records a mapping this layer made, and forgets it before it is unmapped: a SIGBUS inside
// one is an object truncated under it (see truncation_faults_absorb).
void mapping_record(const void* map, size_t length, int protection);
void mapping_forget(const void* map);
// Takes the event's signal if it is set; true when this call took it.
bool take_signal(event_word* word);
// A sound event's signal word holds 0 or 1. Any other value was written from outside: the
// futex refuses every sleep on it (the word is not 0) and take_signal never succeeds (it is
// not 1), so a wait that went on would spin at full speed. Read only after a sleep returned,
// never on the way to one. Relaxed: the value alone is the answer.
bool signal_word_corrupt(const event_word* word);
// Unmaps an event's words mapped by an open or a create.
void event_unmap(event_word* map);
// The words of a present event.
event_word* event_word_of(os_handle event);
// now + span, where a span of EVENT_FOREVER_NS (or one that would wrap) never ends.
uint64_t time_after(uint64_t now, uint64_t span);
// The time left until `deadline` as a relative futex timeout; null (no limit) for ever.
timespec* time_left(uint64_t now, uint64_t deadline, timespec* remaining);
// Spins until spin_end on the words for a signal to take. The other side usually answers within
// a few microseconds, so a short spin avoids nearly every sleep and the two system calls it
// costs; how long is the caller's choice (the channel's wait policy). The clock is read every
// few pauses near the end, so the bound is kept to a fraction of a microsecond.
int spin_for_signal(event_word* const* words, int count, uint64_t now, uint64_t spin_end);
// `rounds` looks at the words with a pause after each, and no clock: what spin_for_signal does
// between two reads of it.
int spin_rounds(event_word* const* words, int count, int rounds);
// A wait that may spin this long first spins a few rounds before it reads the clock at all: a
// spinning other side usually answers within them, and on some machines one read of the clock
// costs as much as those pauses.
constexpr uint64_t LONG_SPIN_NS = 1000000;
constexpr int ROUNDS_BEFORE_CLOCK = 8;
// One sleep in the kernel on a single word until it may be signalled, woken or timed out; the
// errno of the futex call (0, or EAGAIN, EINTR, ETIMEDOUT for the usual returns).
int sleep_on(event_word* word, const timespec* timeout);
// True for the errno of a futex sleep that returned as sleeps do: woken, timed out, interrupted.
bool usual_futex_return(int error);

}  // namespace ipc::platform
