#pragma once
// The process's own lifetime, for the programs; the channel uses none of this, and nothing here
// is installed.

namespace ipc::platform {

// The main thread, before it opens anything. Each of descriptors 0, 1 and 2 that is closed is
// opened read-only on the null device, so no object opened later takes its number, while a
// write to it still fails (EBADF) as on a closed one. Windows: nothing to do.
void standard_descriptors_fill();

// The main thread, once, before it starts any other thread. Blocks SIGINT, SIGTERM, SIGHUP
// and SIGPIPE in the calling thread, and so in every thread it starts later, and starts a
// thread that takes them with sigwait and calls on_stop(signal number) for each, on that
// thread, outside any signal handler. A SIGPIPE raised by a failed write stays blocked in the
// writing thread, so the write returns EPIPE instead of ending the process. False, with the
// signals unblocked again, when the thread cannot start. Windows: a console interrupt ends
// the process and the kernel removes its objects with it, so nothing is watched; true.
bool stop_signals_watch(void (*on_stop)(int signal));

// A program, once, before it maps any object (the library installs no signal handler itself).
// From then on, when another process truncates a section or an event under a view or an event
// this layer mapped, the touch of a page past the object's new end finds a zero-filled page in
// its place instead of ending the process with SIGBUS, and on_truncated is called, inside the
// signal handler: it may only store to a lock-free atomic. Zeroes make a corrupt region or
// event, which the channel's checks refuse. A SIGBUS anywhere else ends the process as before.
// False when the handler cannot be installed. Windows: a view keeps its pages for its life, so
// there is nothing to absorb; true.
bool truncation_faults_absorb(void (*on_truncated)());

}  // namespace ipc::platform
