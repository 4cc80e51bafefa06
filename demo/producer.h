#pragma once
// The producer thread: joins the channel named by channel_name and fills blocks as fast as
// the ring lets it.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t MESSAGE_SIZE = IPC_MESSAGE_SIZE;
constexpr size_t SCRATCH_SIZE = 16000;

// The size of a cache line on the machines the programs run on.
constexpr size_t DEMO_LINE_SIZE = 64;

// Passes the producers have made, a block obtained or not. Raised by the producers, read by
// the consumer's report. On a line of its own: a word the consumer reads on every pass in
// the same line (its stop flag once was) turned each raise into a line taken from the
// consumer, and IPC_byte ran at about half its rate.
alignas(DEMO_LINE_SIZE) extern std::atomic<int64_t> client_count;

// How the producers' joins went: each producer raises `producers_settled` once, after it has
// joined or failed to; one that failed has raised `producers_failed` and torn down first.
// Written by the producers, read by the entry function, which waits for every producer it
// started to settle before it goes on or tears down.
extern std::atomic<uint32_t> producers_settled;
extern std::atomic<uint32_t> producers_failed;
// The entry function. Waits until producers_settled has moved `started` past `settled_before`.
void producers_wait_settled(uint32_t settled_before, uint32_t started);

// Raised by a producer whose acquire found the region corrupt, or that holds no block while the
// region says it holds some (a ring that cannot move again); it stops filling blocks then.
// Read by the entry function, which ends the program.
extern std::atomic<bool> producer_saw_corrupt;

// Started by the entry function after channel_name is set. Once joined it returns only on a
// corrupt region; if the channel cannot be joined it tears its endpoint down, counts the
// failure and returns. Either way the report and the exit are left to the entry function.
// Prints nothing.
void producer_main();
