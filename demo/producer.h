#pragma once
// The producer thread: joins the channel named by channel_name and fills blocks as fast as
// the ring lets it.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t MESSAGE_SIZE = IPC_MESSAGE_SIZE;
constexpr size_t SCRATCH_SIZE = 16000;

// Passes the producers have made, a block obtained or not. Raised by the producers, read by
// the consumer's report.
extern std::atomic<int64_t> client_count;

// How the producers' joins went: each producer raises `producers_settled` once, after it has
// joined or failed to; one that failed has raised `producers_failed` and torn down first.
// Written by the producers, read by the entry function, which waits for every producer it
// started to settle before it goes on or tears down.
extern std::atomic<uint32_t> producers_settled;
extern std::atomic<uint32_t> producers_failed;

// Started by the entry function after channel_name is set. Once joined it never returns; if
// the channel cannot be joined it tears its endpoint down, counts the failure and returns,
// leaving the report and the exit to the entry function. Prints nothing.
void producer_main();
