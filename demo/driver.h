#pragma once
// The entry function of IPC and IPC_byte: creates a channel, starts the producer, and consumes
// blocks until it is stopped, printing one report line a second.

// The main thread, once. Returns, with the server endpoint torn down (the channel's objects
// removed) and one line on standard error, when:
// - start-up fails: after a numbered server_create line; or when the producer thread cannot
//   start or cannot join the channel; status 1;
// - a report line cannot be written (a full disk, a closed descriptor, a pipe nobody reads);
//   status 1;
// - the consumer or the producer finds the region corrupt (a block's size above
//   BLOCK_DATA_SIZE, or a ring that cannot move again, among the rest); status 1;
// - an object of the channel was truncated under it (driver_object_truncated); status 1;
// - driver_stop was called: status 128 + its signal, as a shell shows for a process that the
//   signal ended.
int run_driver();

// Any thread, at any time, also before run_driver starts. Asks run_driver to stop at its next
// pass (or once start-up is done); the first request counts.
void driver_stop(int signal);

// Any thread, also inside a signal handler (it only stores to a lock-free atomic). Tells
// run_driver that an object of its channel was truncated under it, to stop at its next pass
// unless a stop was asked first.
void driver_object_truncated();
