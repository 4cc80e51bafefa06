#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "demo/report.h"

namespace {

TEST(Report, DueOnlyAfterMoreThanOneIntervalAlsoAcrossTheTickWrap) {
  struct due_case {
    uint32_t t0, now;
    bool due;
  };
  const due_case cases[] = {
      {5000, 5000, false},
      {5000, 6000, false},
      {5000, 6001, true},
      {0xFFFFFF00u, 0xFFFFFF00u + 1000u, false},  // 0xE8 after the wrap
      {0xFFFFFF00u, 0xFFFFFF00u + 1001u, true},
      {0xFFFFFFFFu, 999u, false},
      {0xFFFFFFFFu, 1000u, true},
  };
  for (const due_case& c : cases) {
    EXPECT_EQ(report_due(c.now, c.t0), c.due) << c.t0 << " -> " << c.now;
  }
}

// One scripted pass: the block's size (or none), then the tick read at the end of the pass.
struct pass {
  int64_t size;  // -1: no block this pass
  uint32_t now;
};

std::vector<report_line> run(const std::vector<pass>& passes, uint32_t start, int64_t client) {
  std::atomic<int64_t> client_count{client};
  consumer_tally tally{};
  tally_start(&tally, start);
  std::vector<report_line> lines;
  for (const pass& p : passes) {
    if (p.size >= 0) {
      tally_block(&tally, static_cast<uint32_t>(p.size));
    }
    report_line line{};
    if (tally_pass_end(&tally, p.now, &client_count, &line)) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(Report, TheFirstEmptyBlockCountsInRateOnlyAndEachLineCoversItsOwnInterval) {
  // Block 0 (empty), then 4000-byte blocks; reports fall due on the 4th and 7th passes.
  std::vector<report_line> lines = run({{0, 100},
                                        {4000, 200},
                                        {4000, 900},
                                        {4000, 1101},
                                        {4000, 1500},
                                        {-1, 1600},
                                        {4000, 2102}},
                                       100, 77);
  ASSERT_EQ(lines.size(), 2u);
  // Passes before the reporting one: 3, block 0's included. Bytes: the reporting pass's too.
  EXPECT_EQ(lines[0].server, 3);
  EXPECT_EQ(lines[0].rate, 3u);
  EXPECT_EQ(lines[0].amount, 12000u);
  EXPECT_EQ(lines[0].client, 77);
  // From the previous reporting pass (included) to this one (excluded): 3 passes, one of them
  // without a block; the bytes of the two blocks taken since.
  EXPECT_EQ(lines[1].server, 5);
  EXPECT_EQ(lines[1].rate, 3u);
  EXPECT_EQ(lines[1].amount, 8000u);
}

TEST(Report, CountersAndAmountPrintInFullBeyondThirtyTwoBits) {
  char text[REPORT_LINE_SIZE];
  struct format_case {
    report_line line;
    const char* expected;
  };
  const format_case cases[] = {
      {{3, 5, 3, 12000}, "Server:3\tClient5\tRate: 3\tAmount: 12000\n"},
      {{0, 0, 0, 0}, "Server:0\tClient0\tRate: 0\tAmount: 0\n"},
      {{5000000000, 5000000001, 4294967296u, 13093728000u},
       "Server:5000000000\tClient5000000001\tRate: 4294967296\tAmount: 13093728000\n"},
  };
  for (const format_case& c : cases) {
    int length = report_format(text, sizeof text, c.line);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.expected);
  }
}

}  // namespace
