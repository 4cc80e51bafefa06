#pragma once
// The command line of ipc_compare.

#include <cstdint>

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
  bool chosen[MAX_TRANSPORTS];  // by index into transport_entries()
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
