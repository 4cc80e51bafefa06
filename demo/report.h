#pragma once
// The consumer's tally and its once-a-second report line, kept free of the channel and the
// clock so the arithmetic can be tested pass by pass.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t REPORT_INTERVAL_MS = 1000;

// Any caller. A report is due once more than REPORT_INTERVAL_MS have passed since t0; the
// unsigned 32-bit difference stays right when the tick wraps.
inline bool report_due(uint32_t now, uint32_t t0) { return static_cast<uint32_t>(now - t0) > REPORT_INTERVAL_MS; }

// The consumer loop's state, owned by the consumer thread.
struct consumer_tally {
  uint32_t t0;            // tick at the start of the current interval
  uint64_t count;         // passes completed
  uint64_t last;          // `count` at the previous report
  uint64_t amount;        // payload bytes since the previous report
  int64_t server_count;   // nonempty blocks consumed
};

struct report_line {
  int64_t server;
  int64_t client;
  uint64_t rate;    // passes since the previous reporting pass
  uint64_t amount;  // bytes since the previous report, this pass included
};

// The consumer thread, once, before its first pass.
void tally_start(consumer_tally* tally, uint32_t now);
// The consumer thread, for each block it takes. Empty blocks count as passes only.
void tally_block(consumer_tally* tally, uint32_t size);
// The consumer thread, at the end of every pass. When a report is due, fills *line (reading
// the producers' counter only then), starts a new interval at `now` and returns true; counts
// the pass either way.
bool tally_pass_end(consumer_tally* tally, uint32_t now, const std::atomic<int64_t>* client_count,
                    report_line* line);

// Any caller. Formats the line, newline included, into out (at least REPORT_LINE_SIZE bytes)
// and returns its length.
constexpr size_t REPORT_LINE_SIZE = 128;
int report_format(char* out, size_t size, const report_line& line);
