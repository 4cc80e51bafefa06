#pragma once
// Kernel services the channel stands on: named shared sections and their views, named
// auto-reset events, threads, the millisecond tick, process and thread ids, heap buffers.
// One source file per operating system implements this header and CMake picks it, so no
// caller ever tests which system it runs on.

#include <cstddef>
#include <cstdint>

namespace ipc::platform {

// A kernel object: a section or an event. Windows hands out HANDLEs; POSIX hands out a
// pointer to a small record of its own.
using os_handle = void*;

// Any caller. True when h names an object; null and all-bits-set both count as absent.
bool handle_present(os_handle h);

// Any caller. A buffer from the heap, or null when there is no memory.
char* heap_alloc(size_t size);
// Any caller, with a buffer from heap_alloc or null.
void heap_free(char* buffer);

// Any caller. Makes a new section of `size` bytes named `name`, its pages reserved, so a system
// without room refuses here instead of faulting on a later write. Absent when the name is
// already taken (an existing object is never adopted) or the system refuses. Where named
// objects outlive their creator, the creator holds a lock on the object that the kernel drops
// when its process dies (see section_creator_alive).
os_handle section_create(const char* name, uint32_t size);
// The permission bits of a channel's objects unless its creator gives others: its owner only.
constexpr uint32_t OBJECT_MODE_DEFAULT = 0600;

// Any caller. section_create for a channel's creator, which also holds the PRESENCE_MAKING mark
// from before the section has its size until it drops it (presence_drop) once the region is
// laid out. POSIX: the object gets exactly the permission bits `mode` (the umask is not
// applied). Windows: the default security of the process; `mode` is not used.
os_handle section_create_making(const char* name, uint32_t size, uint32_t mode = OBJECT_MODE_DEFAULT);
// Any caller. Opens the existing section `name` for reading and writing; absent when there
// is none. Never creates.
os_handle section_open(const char* name);
// Any caller. Opens the existing section `name` for reading only; absent when there is none.
os_handle section_open_readonly(const char* name);
// Any caller, with a present section. Maps its first `size` bytes read-write and shared; null
// on failure, including a section smaller than `size`. Every view shows the same bytes.
void* view_map(os_handle section, uint32_t size);
// Any caller, with a present section from either open. Maps its first `size` bytes read-only:
// a write through the view faults. Null on failure, including a section smaller than `size`.
const void* view_map_readonly(os_handle section, uint32_t size);
// The owner of a view from view_map or view_map_readonly, once. Unmaps it.
void view_unmap(const void* view, uint32_t size);

// Any caller. Creates the auto-reset event `name`, not signalled, or opens it if it exists
// (then its state stays as it is). Absent on failure.
os_handle event_create(const char* name);
// Any caller. Opens the existing auto-reset event `name`, its state as it is; absent when there
// is none (the failure text then says so) or the system refuses. Never creates.
os_handle event_open(const char* name);
// Any caller. Creates the auto-reset event `name`, not signalled; absent when an object of
// that name already exists (it is never adopted) or the system refuses. Holds the creator's
// lock like section_create. `mode` as for section_create_making.
os_handle event_create_new(const char* name, uint32_t mode = OBJECT_MODE_DEFAULT);
// The maker of a present section or event from a create call. From now on its close leaves
// the name, as a joiner's does: whoever leaves a channel last removes it
// (named_objects_remove_if_abandoned). Windows: nothing to do, a name lives with its handles.
void handle_keep_name(os_handle h);
// Any holder of a present section. Its size in bytes (POSIX: the object's; Windows: the whole
// view's, in pages); false when the system cannot tell.
bool section_size(os_handle section, uint64_t* size);
// Any holder of a present event. Signals it: the signal stays until one wait takes it, and
// signals sent while it is already set add nothing. False on failure.
bool event_set(os_handle event);

// corrupt: the event's shared state holds a value no event has (written from outside); no wait
// on it can succeed, so none is tried again.
enum class event_wait_result { signalled, timed_out, failed, corrupt };
// Waits without a limit.
constexpr uint32_t EVENT_WAIT_FOREVER = 0xFFFFFFFFu;
// Any holder of a present event. Takes the signal, waiting up to timeout_ms for it (0 only
// polls) without spinning; a taken signal leaves the event reset. Corrupt where the event is
// shared memory that another process wrote out of its states.
event_wait_result event_wait(os_handle event, uint32_t timeout_ms);

// As a timeout: no limit. As a spin bound: spin until the signal or the timeout, never sleep.
constexpr uint64_t EVENT_FOREVER_NS = UINT64_MAX;
// Any holder of a present event. Takes the signal, waiting up to timeout_ns for it (0 only
// polls): first by looking at the event for up to spin_ns, then asleep in the kernel. Linux
// keeps the timeout to the nanosecond (plus the kernel's timer slack, 50 us by default); the
// Windows kernel waits in whole milliseconds, so a remainder under one is spent polling the
// event with the processor yielded between looks. Failed for an absent event or a failed
// system wait; corrupt as for event_wait.
event_wait_result event_wait_ns(os_handle event, uint64_t timeout_ns, uint64_t spin_ns);

// The most events one system wait takes on every system: Windows' WaitForMultipleObjects.
constexpr int EVENT_WAIT_ANY_MAX = 64;
// The most events one futex_waitv takes (Linux).
constexpr int EVENT_WAITV_MAX = 128;
// Any holder of `count` (1 or more) present events. Takes the signal of one of them, the lowest
// index among those signalled, and sets *index to it; waits as event_wait_ns does, for all of
// them at once: on Linux 5.16 and later one futex_waitv over up to EVENT_WAITV_MAX events, on
// Windows one WaitForMultipleObjects over up to EVENT_WAIT_ANY_MAX. More events than one wait
// takes (and on a Linux kernel without futex_waitv, any count) are slept on a group (one event
// without futex_waitv) at a time, at most a millisecond each, in turn, with every event looked
// at between sleeps: a signal on the group asleep wakes the wait at once, any other is taken
// within about a millisecond per group. Failed for a bad count, an absent event or a failed
// system wait; corrupt, with *index on it, when one of the events is as for event_wait.
event_wait_result event_wait_any(const os_handle* events, int count, uint64_t timeout_ns, uint64_t spin_ns,
                                 int* index);

// ---------------------------------------------------------------------------------------------
// Wait handles: what a side of a channel gives an event loop to wait on. POSIX: a FIFO per side
// beside the channel's objects; the other party holds its write end from its join on and writes
// one byte to fire the handle, and its end closing with its process fires it too. The handle
// is an epoll set of the side's own holding the FIFO's read end. Windows: the side's own event,
// which the other side already sets; nothing here makes or writes anything.

// Any caller. True where wait handles are FIFOs that the other side writes (POSIX); false where
// the handle is the side's event (Windows).
bool wake_fifos_used();
// Any caller. Makes the FIFO `name` with exactly the permission bits `mode` unless one is
// there; true when one stands under the name now. Windows: true, nothing made.
bool wake_fifo_make(const char* name, uint32_t mode = OBJECT_MODE_DEFAULT);
// Any caller. Opens the write end of FIFO `name`, without waiting, to be held for as long as the
// party is joined; absent on failure (a name that is no FIFO of this user included). Windows:
// absent, not a failure.
os_handle wake_fifo_open(const char* name);
// The holder of a write end. One byte in, so that the other side's handle fires; never blocks
// (a full FIFO fires it already). Closed with handle_close.
void wake_fifo_signal(os_handle fifo);
// Any caller. Removes the FIFO `name`; false when there was none or it could not be removed.
bool wake_fifo_remove(const char* name);
// The side's owner. Its wait handle over its own FIFO `fifo_name` (POSIX) or `event` (Windows,
// which the handle does not own); absent on failure.
os_handle wait_handle_open(const char* fifo_name, os_handle event);
// The owner, with a present handle. The hang-up of FIFO `fifo_name`'s last write end fires the
// handle too, and from now on the drain's writer_gone is judged by that FIFO alone: for a
// party whose writer is one of many (a topic's publisher, which opens a place's FIFO only when
// it first has a byte for it) and whose leaving is told by a FIFO of its own. Renewed with the
// handle. False when the system refused. Windows: true, nothing watched.
bool wait_handle_watch(os_handle handle, const char* fifo_name);
// Any caller, with a present handle. What an event loop waits on: the descriptor (POSIX) or
// the HANDLE (Windows), as an integer.
intptr_t wait_handle_native(os_handle handle);
enum class wait_handle_drained {
  nothing,      // no byte was there
  drained,      // bytes the other side wrote were taken
  writer_gone,  // no write end is open: the other party left or its process died
};
// The owner, with a present handle. Takes every byte written so far, so that the handle stops
// being readable for them; says whether the other party's end is still open. Windows: nothing.
wait_handle_drained wait_handle_drain(os_handle handle);
// The owner, after the other party's leaving was reported: the handle stops firing for it (a
// read end that never saw a writer reports no hang-up) until a party came and went again. The
// handle the caller holds stays the same. False when the system refused (then it keeps firing).
bool wait_handle_renew(os_handle handle);
// The owner, with a present handle. Makes the handle readable now, as the other side's byte
// would (a firing with nothing to take, which the handle's contract allows): for an arm that
// cannot be sure the other side will see it. Windows: sets the event.
void wait_handle_fire(os_handle handle);
// The owner, with a present handle, where a party's going closes nothing the handle sees
// (Windows): from now on the handle also fires when process `pid` ends (pid 0: no party yet).
// `party` tells the role's parties apart (its count of joins): a new one replaces the watch,
// the same one keeps it. POSIX (Linux 5.3 and later): a pidfd of the process inside the
// handle's set, for a party whose going closes no FIFO end of its own (a subscriber holding a
// publisher back); it keeps the handle readable once the process ended, until a call with
// another party (pid 0 ends the watch). A channel's FIFO end closing fires its handle without.
void wait_handle_watch_process(os_handle handle, uint32_t pid, uint32_t party);
// The owner, once. Closes a handle from wait_handle_open and ends its watch (Windows: the
// event is not closed).
void wait_handle_close(os_handle handle);

// The owner of a present section or event, once. Closes it; on systems where named objects
// outlive their handles, the creator's close also removes the name.
void handle_close(os_handle h);

// Any caller. Starts routine on a new thread with the default stack size, detached. False
// when no thread could be started.
bool thread_start(void (*routine)());

// Any caller, never fails. Milliseconds from a monotonic clock, unsigned 32-bit, wrapping; it
// may move in steps of up to 16 ms.
uint32_t tick_count();
// Any caller, never fails. Nanoseconds from a monotonic clock, the one timeouts are kept on.
uint64_t monotonic_time_ns();
// The asymmetric fence: one side pays a system call that runs a full memory barrier on every
// CPU running a thread of a process that asked for it, so that the other side's hot path
// needs none. Linux: membarrier's global expedited command. Windows has only a per-process
// form (FlushProcessWriteBuffers), of no use between processes: there it is never ready.
// Any caller, never fails. True when this process takes part: asked for the fence (done once,
// on the first call) and the system agreed.
bool asymmetric_fence_ready();
// Any caller, never fails. True when the system has the fence, so that some process may take
// part whether or not this one could: a reader announces its sleeps wherever a writer may
// append quietly, which it cannot tell from its own answer.
bool asymmetric_fence_possible();
// Any caller. Runs the fence: when it returns, each
// thread of a process taking part has passed a full barrier since the call began. False when
// the system refused (then nothing is ordered).
bool asymmetric_fence();

// Any caller, never fails. The ids of the calling process and thread.
uint32_t process_id();
uint32_t thread_id();

// Any caller. Calls visit once for each named object of this user that outlives its
// creator's process, by the name it was created with. Systems that remove a named object
// with its last handle have none to visit.
void named_objects_visit(void (*visit)(const char* name, void* context), void* context);
// Any caller. False only when no process with this id exists.
bool process_exists(uint32_t pid);
// Any caller. Removes the name of a named object; false if it could not be removed.
bool named_object_remove(const char* name);
// Any caller. Removes the named object `name` only when the lock its creator held is free, so
// its creator is gone whatever its pid now names, and no party holds a presence mark on
// section `section_name` (the section of the same channel; null when the object belongs to
// none); true when removed. Leaves it when a lock or mark is held or cannot be read. Systems
// whose objects die with their last handle remove nothing.
bool named_object_remove_if_abandoned(const char* name, const char* section_name);
// Any caller. named_object_remove_if_abandoned for each of `count` objects of one channel, its
// section's marks judged once and kept from being taken until all are removed; the number
// removed.
int named_objects_remove_if_abandoned(const char* const* names, int count, const char* section_name);
// Any caller. True where a creator's PRESENCE_MAKING mark tells a joiner when the making is
// over (POSIX); false where a joiner can only watch the region for its creator's last store.
bool section_making_marked();
// Any caller. True while the creator of section `name` lives: where the creator holds a lock,
// while that lock is held; elsewhere while the section exists and process `creator_pid` runs.
// False when there is no such section.
bool section_creator_alive(const char* name, uint32_t creator_pid);
// Any caller. The size in bytes of the named object `name` (of the link itself for a symbolic
// link); false where the system cannot tell or there is none. Reads nothing else.
bool named_object_size(const char* name, uint64_t* size);
// Any caller. Reads the state of the event `name` without taking or giving a signal; false
// where the system cannot show it or there is none.
bool event_peek(const char* name, uint32_t* signalled, uint32_t* sleepers);
// Any caller, never fails. Whether an event's signal word as event_peek shows it is one a sound
// event holds: 0 or 1. The event's own waits refuse any other value as corrupt, and the
// inspector judges the word by this same test.
constexpr bool event_signal_sound(uint32_t signalled) { return signalled <= 1; }

// Any caller, never fails. The name this program was started under, without its folder (or
// ".exe"): how each line the process prints names it.
const char* program_name();

// ---------------------------------------------------------------------------------------------
// Presence marks. Each party of a channel holds one for as long as it is joined, and the system
// drops it when the party's process dies, whatever its pid. POSIX: an open-file-description
// lock on one byte of the channel's section, so two parties in one process are told apart
// (the creator's whole-object lock is of another kind and does not meet these). Windows: a
// named object made anew by the party, which lives exactly as long as the party's handle.

// The mark the creator of a section holds until the region in it is laid out (POSIX).
constexpr int32_t PRESENCE_MAKING = 2;

enum class presence_take_result {
  taken,   // held now, until the section (POSIX) or *mark (Windows) is closed
  held,    // another holder has it, still after a few looks
  failed,  // the system refused; platform_error_text says why
};
// A party, with its section opened read-write. Takes mark `slot` on `section` (POSIX) or makes
// the object `name` (Windows, which puts its handle in *mark; POSIX leaves *mark null).
presence_take_result presence_take(os_handle section, const char* name, int32_t slot, os_handle* mark);
// The holder of mark `slot` on `section` (POSIX; elsewhere nothing). Drops it.
void presence_drop(os_handle section, int32_t slot);

enum class presence_state { held, free, unknown };
// Any caller, with a present section (POSIX) or the mark's name (Windows). Whether a holder
// other than the caller's own hold on `section` has mark `slot`; unknown when the system
// cannot tell (an absent section on POSIX, a name taken by another kind of object).
presence_state presence_look(os_handle section, const char* name, int32_t slot);
// Any holder of a present section. False when its name has been removed or now names another
// object since it was opened (a sweep took the channel away); true where names cannot outlive
// their objects.
bool section_still_named(os_handle section);
// Any caller, with a section just opened. Waits up to timeout_ms while its creator is still
// laying it out (holds PRESENCE_MAKING or has not yet given it its size). False when that
// outlasts the wait.
bool section_wait_made(os_handle section, uint32_t timeout_ms);

// The calling thread, right after a call above failed. The system's reason for that failure,
// as text; stays valid until the thread's next failed call.
const char* platform_error_text();

// What kind of failure that was, for a caller that answers each kind differently.
enum class platform_failure {
  exists,          // an object of that name is already there
  not_found,       // no object of that name
  no_space,        // the system has no room for the object's memory
  permission,      // the object is someone else's or may not be opened so
  too_many_files,  // the process or the system has no handle left
  wrong_kind,      // the object is not what was asked for (another kind, too small)
  no_memory,       // no memory for the call's own needs
  other,
};
// The calling thread, right after a call above failed; valid as long as platform_error_text.
platform_failure platform_error_kind();

// ---------------------------------------------------------------------------------------------
// For tools that look at channels from outside.

// Any caller. True where named_objects_visit shows every object of this user that a channel
// leaves, so a visit that finds none means there are none; false where named objects cannot
// be listed at all.
bool named_objects_listable();

}  // namespace ipc::platform
