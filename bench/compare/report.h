#pragma once
// What a benchmark run found: every run's figures, the medians and ranges per transport and
// size, and the ways of showing them (table, JSON, CSV, plot).

#include <cstdint>
#include <vector>

#include "handoff.h"
#include "options.h"
#include "run.h"
#include "transport.h"

struct run_record {
  int entry;  // index into transport_entries()
  uint32_t size;
  int round;
  double handoff_ns;  // measured just before the run, between the two sides' CPUs
  placement place;
  uint64_t messages;
  double seconds;  // the consumer's time from the start to the last message
  double messages_per_s;
  double bytes_per_s;
  double cpu_ns_per_message;  // both sides
  double producer_cpu_ns_per_message;
  double consumer_cpu_ns_per_message;
  double switches_per_1k;     // voluntary context switches of both sides per 1000 messages
  double p50_us, p99_us, p999_us, max_us;
};

struct spread {
  double median, low, high;
};

// One transport at one size in one placement: runs in different placements are never mixed.
struct summary_row {
  int entry;
  uint32_t size;
  placement place;
  int runs;
  spread handoff_ns;
  spread messages_per_s, bytes_per_s, cpu_ns_per_message, switches_per_1k;
  spread p50_us, p99_us, p999_us, max_us;
  spread consumer_cpu_ns_per_message;
  // Median messages per second over the pipe's, the two-thread channel's, the packed loop's
  // and the copy ceiling's at this size and placement; negative when that one did not run.
  double vs_pipe, vs_channel, vs_packed, vs_copy;
};

struct skipped_size {
  int entry;
  uint32_t size;
  char reason[TEXT_SIZE];
};

struct benchmark_report {
  const options* o;
  char command[2048];
  char cpu_model[256];
  long cpus;
  std::vector<run_record> runs;
  std::vector<summary_row> rows;
  std::vector<skipped_size> skipped;
  std::vector<int> left_out;  // chosen transports that have no figure in this mode
};

// main, before the first run: the command line and the machine.
void report_start(benchmark_report* r, const options* o, int argc, char** argv);
void report_run(benchmark_report* r, int entry, uint32_t size, int round, double handoff_ns,
                const run_result* result);
// After the last run: fills r->rows.
void report_summarize(benchmark_report* r);

void print_table(const benchmark_report* r);
// Each writes FILE; false after a line on standard error.
bool write_json(const benchmark_report* r, const char* path);
bool write_csv(const benchmark_report* r, const char* path);
bool write_plot(const benchmark_report* r, const char* path);
// Latency and round-trip modes: latency against CPU time per message.
bool write_cpu_plot(const benchmark_report* r, const char* path);
