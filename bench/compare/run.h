#pragma once
// One measurement: a transport's objects made, its two sides started and watched, their
// figures collected, everything removed again.

#include <cstdint>

#include "transport.h"

struct run_result {
  side_figures producer;  // all zero for the one-thread transport
  side_figures consumer;
  // Latency and round-trip modes: from the histogram of every message or trip, in nanoseconds.
  uint64_t p50_ns;
  uint64_t p99_ns;
  uint64_t p999_ns;
  uint64_t max_ns;
};

// The main thread. Runs one measurement into *result. When anything fails (a side, a message
// lost, repeated or out of order, a run that does not end in time) it prints
// "ipc_compare: FAILED: <transport>, <size>-byte messages: <reason>" on standard error,
// removes what the benchmark made and ends the process with status 1.
void run_once(const transport* t, const run_plan* plan, run_result* result);

// The first argument of a side's process: the benchmark started again as one side of a run.
constexpr const char* SIDE_ARGUMENT = "--side";
// The number of arguments a side's process gets, its own name included.
constexpr int SIDE_ARGUMENTS = 15;
// main of a side's process. Returns the exit status: 0 when the side did its part.
int side_process_main(int argc, char** argv);
