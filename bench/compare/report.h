#pragma once
// What a benchmark run found: every run's figures, the medians and ranges per transport and
// size, and the ways of showing them (table, JSON, CSV, plot).

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fanout.h"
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

// One fan-out run.
struct fanout_record {
  int entry;  // index into fanout_entries()
  uint32_t size;
  int subscribers;
  int round;
  double handoff_ns;  // from the publisher's CPU to the farthest subscriber CPU in use
  placement place;
  fanout_result result;
};

// One fan-out row at one size and subscriber count in one placement.
struct fanout_row {
  int entry;
  uint32_t size;
  int subscribers;
  placement place;
  int runs;
  spread handoff_ns, slowest_per_s, aggregate_bytes_per_s, publisher_cpu_ns, subscriber_cpu_ns;
  spread p50_us, p99_us, p999_us, max_us;
  // Throughput: the slowest subscriber's messages/s over the one-to-one messages API's (the
  // N-channel row with 1 subscriber) at this size and place; latency: p50 over its p50 (of
  // the one-to-one row that waits the same way). Negative when that one did not run.
  double vs_one_to_one;
};

// A ratio the fan-out rows are held to, from one run's medians in one placement.
struct fanout_target {
  char what[160];
  placement place;
  double value;  // negative when a row it needs did not run
  double goal;
  bool at_least;  // value >= goal passes, else value <= goal
  char missing[160];
};

struct fanout_skip {
  int entry;
  uint32_t size;
  int subscribers;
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
  char load_start[64];          // /proc/loadavg's first three figures when the run began
  char load_end[64];
  std::vector<fanout_record> fanout_runs;
  std::vector<fanout_row> fanout_rows;
  std::vector<fanout_target> fanout_targets;
  std::vector<fanout_skip> fanout_skipped;
  std::vector<int> fanout_left_out;
};

// main, before the first run: the command line and the machine.
void report_start(benchmark_report* r, const options* o, int argc, char** argv);
void report_run(benchmark_report* r, int entry, uint32_t size, int round, double handoff_ns,
                const run_result* result);
void report_fanout_run(benchmark_report* r, int entry, uint32_t size, int subscribers, int round, double handoff_ns,
                       const fanout_result* result);
// After the last run: fills r->rows, r->fanout_rows and r->fanout_targets.
void report_summarize(benchmark_report* r);
// The fan-out part of print_table and write_json.
void print_fanout_table(const benchmark_report* r);
void write_fanout_json(const benchmark_report* r, FILE* f);

void print_table(const benchmark_report* r);
// Each writes FILE; false after a line on standard error.
bool write_json(const benchmark_report* r, const char* path);
bool write_csv(const benchmark_report* r, const char* path);
bool write_plot(const benchmark_report* r, const char* path);
// Latency and round-trip modes: latency against CPU time per message.
bool write_cpu_plot(const benchmark_report* r, const char* path);
