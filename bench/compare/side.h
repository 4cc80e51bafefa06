#pragma once
// What every side of every transport does the same way: pinning, clocks, the start barrier,
// sequence numbers in messages, failure text.

#include <sched.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "transport.h"

// The producer checks its clock and the consumer the end count once per this many messages:
// 1024, fewer for large messages so that the batch after the deadline stays near 64 MiB.
inline uint64_t batch_of(uint32_t size) {
  constexpr uint64_t MOST = 1024;
  uint64_t fit = (uint64_t{64} << 20) / size;
  return fit < 1 ? 1 : fit < MOST ? fit : MOST;
}

// main, once, before any thread starts: remembers the CPUs the benchmark may use.
void affinity_save();
// The calling thread: pins it to `cpu` (none when -1). False with out->error set.
bool affinity_pin(int cpu, side_figures* out);
// The calling thread: back on every CPU affinity_save saw.
void affinity_restore();

uint64_t monotonic_ns();

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One round of a spinning side's wait: a pause, and every SPINS_PER_YIELD rounds the CPU
// given up, so that two sides sharing one CPU still make progress. `spins` counts the rounds.
constexpr int SPINS_PER_YIELD = 4096;
inline void spin_yielding(int* spins) {
  cpu_relax();
  if (++*spins % SPINS_PER_YIELD == 0) {
    sched_yield();
  }
}

// CPU time and voluntary switches of one side, from the start of its loop to the end.
struct side_meter {
  bool process;
  uint64_t wall_start;
  uint64_t cpu_start;
  uint64_t switches_start;
};
void meter_start(side_meter* meter, bool process);
void meter_stop(const side_meter* meter, uint64_t messages, side_figures* out);

// Formats out->error and marks the side failed; returns false for `return side_fail(...)`.
bool side_fail(side_figures* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The producer, once its transport is open: says it is ready and waits until the consumer is.
void producer_ready_wait(run_shared* shared);
// The consumer, once its transport is open: waits for the producer. False with out->error
// set when the producer failed to start.
bool consumer_wait_producer(run_shared* shared, side_figures* out);
// The consumer, after consumer_wait_producer: lets the producer go.
void consumer_let_go(run_shared* shared);

// The producer, after its last send, for a transport that may lose what is in flight when
// it closes: waits until the consumer says it has taken every message. In a round trip the
// consumer, after its last echo, waits the same way until the producer has that echo.
void producer_wait_all_received(run_shared* shared);

// Messages in a latency run.
uint64_t latency_message_count(const run_plan* plan);

// A message carries the low bytes of its 64-bit sequence number in its first min(size, 8)
// bytes, so a 1-byte message carries the sequence modulo 256.
inline uint32_t sequence_width(uint32_t size) { return size < 8 ? size : 8; }
inline uint64_t sequence_mask(uint32_t size) {
  return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}
inline void sequence_write(unsigned char* message, uint32_t size, uint64_t sequence) {
  std::memcpy(message, &sequence, sequence_width(size));
}
inline uint64_t sequence_read(const unsigned char* message, uint32_t size) {
  uint64_t sequence = 0;
  std::memcpy(&sequence, message, sequence_width(size));
  return sequence;
}
