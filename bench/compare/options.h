#pragma once
// The command line of ipc_compare.

#include <cstdint>

#include "fanout.h"
#include "transport.h"

constexpr int MAX_SIZES = 16;
constexpr int MAX_TRANSPORTS = 32;

struct options {
  uint32_t sizes[MAX_SIZES];
  int size_count;
  double seconds;
  int repeats;
  run_mode mode;
  double rate;
  int producer_cpu;  // -1: not pinned
  int consumer_cpu;
  // Every CPU --cpus named: the producer's (the publisher's), then the consumers' (the
  // subscribers', in turn); 0 when not pinned.
  int cpus[FANOUT_SUBSCRIBERS_MAX + 1];
  int cpu_count;
  bool chosen[MAX_TRANSPORTS];  // by index into transport_entries()
  // With --subscribers: the counts to run, and the fan-out rows, by index into fanout_entries().
  int subscriber_counts[MAX_SIZES];
  int subscriber_count_n;
  bool fanout_chosen[MAX_TRANSPORTS];
  const char* json_path;
  const char* csv_path;
  const char* plot_path;
  const char* cpu_plot_path;
};

// "throughput", "latency" or "round-trip", as the command line and the files name it.
const char* mode_name(run_mode mode);

// main. Fills *o from the arguments. Returns -1 to go on, or the exit status to end with
// after --help (0) or a bad argument (2, after a line on standard error).
int options_parse(int argc, char** argv, options* o);
