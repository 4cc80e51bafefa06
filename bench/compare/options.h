#pragma once
// The command line of ipc_compare.

#include <cstdint>

constexpr int MAX_SIZES = 16;
constexpr int MAX_TRANSPORTS = 32;

struct options {
  uint32_t sizes[MAX_SIZES];
  int size_count;
  double seconds;
  int repeats;
  bool latency;
  double rate;
  int producer_cpu;  // -1: not pinned
  int consumer_cpu;
  bool chosen[MAX_TRANSPORTS];  // by index into transport_entries()
  const char* json_path;
  const char* csv_path;
  const char* plot_path;
};

// main. Fills *o from the arguments. Returns -1 to go on, or the exit status to end with
// after --help (0) or a bad argument (2, after a line on standard error).
int options_parse(int argc, char** argv, options* o);
