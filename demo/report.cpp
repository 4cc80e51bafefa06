#include "report.h"

#include <cinttypes>
#include <cstdio>

void tally_start(consumer_tally* tally, uint32_t now) { *tally = consumer_tally{now, 0, 0, 0, 0}; }

void tally_block(consumer_tally* tally, uint32_t size) {
  if (size != 0) {
    tally->server_count += 1;
    tally->amount += size;
  }
}

bool tally_pass_end(consumer_tally* tally, uint32_t now, const std::atomic<int64_t>* client_count,
                    report_line* line) {
  bool due = report_due(now, tally->t0);
  if (due) {
    // Only here, once a second: the producer writes this word on every pass, so loading it on
    // every pass would pull its cache line across on every block. Relaxed: a statistic; the
    // producer's count still never falls behind the blocks consumed (see client_count).
    int64_t client = client_count->load(std::memory_order_relaxed);
    *line = report_line{tally->server_count, client, tally->count - tally->last, tally->amount};
    tally->amount = 0;
    tally->t0 = now;
    tally->last = tally->count;
  }
  // Counted after the report test: a report's Rate covers the passes before its own.
  tally->count += 1;
  return due;
}

int report_format(char* out, size_t size, const report_line& line) {
  return std::snprintf(out, size, "Server:%" PRId64 "\tClient%" PRId64 "\tRate: %" PRIu64 "\tAmount: %" PRIu64 "\n",
                       line.server, line.client, line.rate, line.amount);
}
