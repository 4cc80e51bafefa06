/*
 * Pins threads, meters time and context switches, and carries out the start and end handshakes
 * between the two sides of a run. The handshakes poll atomics in run_shared: the producer stores
 * SIDE_READY and waits for go, the consumer sees that state and then sets go, and all_received
 * marks the end. These waits have no time limit of their own. Failures become text in side_figures
 * and a false return.
 */
#include "side.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace {

cpu_set_t saved_affinity;

uint64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t voluntary_switches(bool process) {
  rusage usage{};
  getrusage(process ? RUSAGE_SELF : RUSAGE_THREAD, &usage);
  return static_cast<uint64_t>(usage.ru_nvcsw);
}

// Sleeps 50 microseconds. A signal may cut this short, which is harmless because callers test
// their condition again.
void pause_briefly() {
  timespec ts{0, 50000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void affinity_save() {
  CPU_ZERO(&saved_affinity);
  sched_getaffinity(0, sizeof saved_affinity, &saved_affinity);
}

bool affinity_pin(int cpu, side_figures* out) {
  if (cpu < 0) {
    return true;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  int error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  // The pthread call returns its error number instead of setting errno.
  if (error != 0) {
    return side_fail(out, "cannot run on CPU %d: %s", cpu, std::strerror(error));
  }
  return true;
}

// Needs affinity_save first: until then the mask is all zero and names no CPU.
void affinity_restore() { pthread_setaffinity_np(pthread_self(), sizeof saved_affinity, &saved_affinity); }

uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// The wall clock is read last here and first in meter_stop, which keeps the other system calls out
// of the wall time. With process false the CPU and switch counts are the calling thread's, so both
// calls must come from the same thread.
void meter_start(side_meter* meter, bool process) {
  meter->process = process;
  meter->switches_start = voluntary_switches(process);
  meter->cpu_start = clock_ns(process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID);
  meter->wall_start = monotonic_ns();
}

void meter_stop(const side_meter* meter, uint64_t messages, side_figures* out) {
  out->wall_ns = monotonic_ns() - meter->wall_start;
  out->cpu_ns = clock_ns(meter->process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID) - meter->cpu_start;
  out->voluntary_switches = voluntary_switches(meter->process) - meter->switches_start;
  out->messages = messages;
}

bool side_fail(side_figures* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Text too long for out->error is cut but still terminated.
  std::vsnprintf(out->error, sizeof out->error, format, args);
  va_end(args);
  out->failed = true;
  return false;
}

void producer_ready_wait(run_shared* shared) {
  // Release/acquire with the consumer's loads and store below: what each side set up before
  // saying so is visible to the other once it sees the word.
  shared->producer_state.store(SIDE_READY, std::memory_order_release);
  while (shared->go.load(std::memory_order_acquire) == 0) {
    pause_briefly();
  }
}

bool consumer_wait_producer(run_shared* shared, side_figures* out) {
  for (;;) {
    // Acquire: see producer_ready_wait.
    uint32_t state = shared->producer_state.load(std::memory_order_acquire);
    if (state == SIDE_READY) {
      break;
    }
    if (state == SIDE_FAILED) {
      return side_fail(out, "producer: %s", shared->producer.error);
    }
    pause_briefly();
  }
  return true;
}

void consumer_let_go(run_shared* shared) {
  // Release: see producer_ready_wait.
  shared->go.store(1, std::memory_order_release);
}

void producer_wait_all_received(run_shared* shared) {
  // Acquire: pairs with the release in consume_messages (or ping_messages); only a flag.
  while (shared->all_received.load(std::memory_order_acquire) == 0) {
    pause_briefly();
  }
}

uint64_t latency_message_count(const run_plan* plan) {
  // Rounds to the nearest count: a product of 2.5 gives 3, while 0.4 gives 0, which is raised to 1
  // so that there is a message to measure.
  auto count = static_cast<uint64_t>(std::llround(plan->rate * plan->seconds));
  return count == 0 ? 1 : count;
}

bool fits_slot(uint32_t size, char* why, size_t why_size) {
  if (size <= SLOT_MESSAGE_SIZE) {
    return true;
  }
  std::snprintf(why, why_size, "carries at most %u bytes, one slot, per message", SLOT_MESSAGE_SIZE);
  return false;
}
