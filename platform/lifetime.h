#pragma once
// The process's own lifetime, for the programs; the channel uses none of this, and nothing here
// is installed.

namespace ipc {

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

}  // namespace ipc
