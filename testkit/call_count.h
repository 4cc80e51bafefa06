#pragma once
// Counts of the kernel services the ring asks for, for a benchmark that reports how often a
// side slept and signalled. Counting goes through the platform's test seam, kept behind these
// calls so the benchmark itself reaches nothing of the seam.

#include <cstdint>

// The benchmark's thread, with no other hook set. Starts counting; until call_count_stop,
// every thread's calls are counted.
void call_count_start();
// The caller of call_count_start, once. Stops counting.
void call_count_stop();

// Any thread. The kernel sleeps of event waits counted so far.
uint64_t call_count_sleeps();
// Any thread. The event signals counted so far.
uint64_t call_count_sets();
