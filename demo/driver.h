#pragma once
// The entry function of IPC and IPC_byte: creates a channel, starts the producer, and consumes
// blocks for ever, printing one report line a second.

// The main thread, once. Returns only when start-up fails: after a numbered server_create
// line, or a line on standard error when the producer thread cannot start; the endpoint is
// torn down and the status is non-zero.
int run_driver();
