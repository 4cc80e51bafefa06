// Runs of blocks: what one head move and one tail move hand out and give back, against the
// single steps they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ring_fixture.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// A fresh ring with the platform hook counting calls.
class Runs : public ring_fixture {};

struct limit_case {
  const char* name;
  bool writer;
  int commits;  // blocks committed before the run is asked for
  int32_t max_blocks;
  int32_t first;  // the run handed out: first block and count; count 0 for none
  int32_t count;
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

class RunLimit : public Runs, public testing::WithParamInterface<limit_case> {};

// A run stops where single steps would have to wait: before the last free block, before the
// held-back block. One more acquire finds nothing.
TEST_P(RunLimit, ARunTakesWhatSingleStepsCouldAndNoMore) {
  const limit_case& c = GetParam();
  commit_blocks(c.commits);
  int32_t count = -1;
  acquire_result why = acquire_result::ok;
  ring_block* first = c.writer ? client_acquire_run(ep(), c.max_blocks, &count, 0, WAIT_DEFAULT, &why)
                               : server_acquire_run(ep(), c.max_blocks, &count, 0, WAIT_DEFAULT, &why);
  if (c.count == 0) {
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(why, acquire_result::timed_out);
    return;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index(first), c.first);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(peek(c.writer ? control().write_head : control().read_head), (c.first + c.count) % BLOCK_COUNT);
  if (c.count < c.max_blocks) {
    int32_t more = 0;
    EXPECT_EQ(c.writer ? client_acquire_run(ep(), 1, &more, 0, WAIT_DEFAULT, &why)
                       : server_acquire_run(ep(), 1, &more, 0, WAIT_DEFAULT, &why),
              nullptr);
    EXPECT_EQ(why, acquire_result::timed_out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunLimit,
    testing::Values(limit_case{"writer_fresh_ring_all_but_the_last_free", true, 0, BLOCK_COUNT, 1, 510},
                    limit_case{"writer_asks_for_fewer", true, 0, 100, 1, 100},
                    limit_case{"writer_more_than_a_ring", true, 0, 100000, 1, 510},
                    limit_case{"writer_max_below_one_takes_one", true, 0, 0, 1, 1},
                    limit_case{"writer_after_commits", true, 300, BLOCK_COUNT, 301, 210},
                    limit_case{"reader_all_but_the_held_back_block", false, 5, BLOCK_COUNT, 0, 5},
                    limit_case{"reader_asks_for_fewer", false, 5, 3, 0, 3},
                    limit_case{"reader_only_the_held_back_block", false, 0, BLOCK_COUNT, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// After a writer run over the wrap, the run's blocks follow `next`, and block_after walks them.
TEST_F(Runs, ARunFollowsTheLinksOverTheWrap) {
  commit_blocks(505);
  for (int i = 0; i < 505; ++i) {
    server_release(server_acquire(ep()), ep());
  }
  // Writer head on 506, read tail on 505: the free blocks are 506..511, 0..504.
  int32_t count = 0;
  ring_block* first = take(true, 20, &count);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index(first), 506);
  EXPECT_EQ(count, 20);
  ring_block* b = first;
  for (int32_t i = 1; i < count; ++i) {
    b = block_after(ep(), b);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(index(b), (506 + i) % BLOCK_COUNT);
  }
  client_release_run(first, count, ep());
  EXPECT_EQ(peek(control().write_tail), (506 + 20) % BLOCK_COUNT);
}

TEST_F(Runs, BlockAfterRefusesABrokenLinkAndABlockOutsideTheRegion) {
  ring_block* b0 = &ep()->view->blocks[0];
  EXPECT_EQ(block_after(ep(), b0), &ep()->view->blocks[1]);
  EXPECT_EQ(block_after(ep(), &ep()->view->blocks[511]), b0);
  ep()->view->blocks[3].next = 9;  // block 9 does not link back
  EXPECT_EQ(block_after(ep(), &ep()->view->blocks[3]), nullptr);
  ring_block stray{};
  EXPECT_EQ(block_after(ep(), &stray), nullptr);
  EXPECT_EQ(block_after(ep(), reinterpret_cast<ring_block*>(reinterpret_cast<char*>(b0) + 8)), nullptr);
}

// A run that starts at the tail is carried over in one move, and the blocks released ahead of
// it with it; a run behind an older held block only flags its blocks, and the older block's
// release carries the tail over all of them.
TEST_F(Runs, RunReleasesInOrderAndOutOfOrder) {
  // Writer: block 1 single, run 2..4, block 5 single.
  ring_block* one = client_acquire(ep());
  int32_t count = 0;
  ring_block* run = take(true, 3, &count);
  ASSERT_EQ(count, 3);
  ring_block* five = client_acquire(ep());
  ASSERT_EQ(index(one), 1);
  ASSERT_EQ(index(run), 2);
  ASSERT_EQ(index(five), 5);

  client_release(five, ep());
  client_release_run(run, count, ep());
  EXPECT_EQ(peek(control().write_tail), 1);
  for (int32_t i = 2; i <= 5; ++i) {
    EXPECT_EQ(peek(ep()->view->blocks[i].write_done), 1) << i;
  }
  EXPECT_EQ(signals(), 0u);

  client_release(one, ep());
  EXPECT_EQ(peek(control().write_tail), 6);
  for (int32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(peek(ep()->view->blocks[i].write_done), 0) << i;
  }
  EXPECT_EQ(signals(), 1u);  // the reader's head on block 0, the prev of block 1

  // Reader: run 0..2, block 3 single; the single goes first, the run carries the tail over both.
  ring_block* read = take(false, 3, &count);
  ASSERT_EQ(count, 3);
  ring_block* three = server_acquire(ep());
  ASSERT_EQ(index(three), 3);
  server_release(three, ep());
  EXPECT_EQ(peek(control().read_tail), 0);
  server_release_run(read, count, ep());
  EXPECT_EQ(peek(control().read_tail), 4);
  EXPECT_EQ(peek(ep()->view->blocks[3].read_done), 0);
  // The writer's head on block 6 is nowhere near the reader's old tail: nothing to wake.
  EXPECT_EQ(signals(), 1u);
}

// Part of a run as a run, the rest block by block: the run's blocks are the caller's to give
// back in any grouping.
TEST_F(Runs, ARunGivenBackInPartsEndsWhereItsWholeReleaseWould) {
  int32_t count = 0;
  ring_block* run = take(true, 6, &count);
  ASSERT_EQ(count, 6);
  std::vector<ring_block*> blocks{run};
  while (blocks.size() < 6) {
    blocks.push_back(block_after(ep(), blocks.back()));
  }
  client_release(blocks[5], ep());
  client_release_run(blocks[3], 2, ep());
  EXPECT_EQ(peek(control().write_tail), 1);
  client_release_run(blocks[0], 3, ep());
  EXPECT_EQ(peek(control().write_tail), 7);
}

struct run_wake_case {
  const char* name;
  int32_t reader_head;  // where the reader's head stands when the run 1..3 is committed
  uint32_t signals;
};

void PrintTo(const run_wake_case& c, std::ostream* os) { *os << c.name; }

class RunWake : public Runs, public testing::WithParamInterface<run_wake_case> {};

// One wake test, against the prev of the run's first block: the only place where the other
// side can wait for this tail. Heads inside the run stand where the run's single releases
// would test; the run does not.
TEST_P(RunWake, ARunCommitSignalsOnlyWhenTheReaderHeadIsOnThePrevOfTheOldTail) {
  int32_t count = 0;
  ring_block* run = take(true, 3, &count);
  ASSERT_EQ(index(run), 1);
  ASSERT_EQ(count, 3);
  poke(control().read_head, GetParam().reader_head);
  client_release_run(run, count, ep());
  EXPECT_EQ(peek(control().write_tail), 4);
  EXPECT_EQ(signals(), GetParam().signals);
  EXPECT_EQ(event_wait(ep()->filled_event, 0) == event_wait_result::signalled, GetParam().signals == 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunWake,
                         testing::Values(run_wake_case{"head_on_prev_of_first", 0, 1},
                                         run_wake_case{"head_on_first", 1, 0},
                                         run_wake_case{"head_inside_run", 2, 0},
                                         run_wake_case{"head_on_last", 3, 0},
                                         run_wake_case{"head_far_away", 300, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runs, ARunReleaseNeverCarriesTheTailPastTheHead) {
  int32_t count = 0;
  ring_block* run = take(true, 4, &count);
  ASSERT_EQ(count, 4);
  // A region written from outside: the head pulled back into the run.
  poke(control().write_head, 3);
  client_release_run(run, count, ep());
  EXPECT_EQ(peek(control().write_tail), 3);
  EXPECT_EQ(peek(ep()->view->blocks[3].write_done), 1);
  EXPECT_EQ(peek(ep()->view->blocks[4].write_done), 1);
}

// The ring state both rings are compared by: cursors, flags and whether each event is set
// (which the comparison takes).
struct ring_state {
  int32_t cursors[4];
  std::vector<int32_t> flags;
  bool filled_set;
  bool avail_set;
  bool operator==(const ring_state& other) const {
    return std::equal(cursors, cursors + 4, other.cursors) && flags == other.flags &&
           filled_set == other.filled_set && avail_set == other.avail_set;
  }
};

ring_state state_of(channel_endpoint* ep) {
  ring_control& c = ep->view->control;
  ring_state s{{peek(c.read_tail), peek(c.read_head), peek(c.write_tail), peek(c.write_head)}, {}, false, false};
  for (const ring_block& b : ep->view->blocks) {
    s.flags.push_back(peek(b.read_done) * 2 + peek(b.write_done));
  }
  s.filled_set = event_wait(ep->filled_event, 0) == event_wait_result::signalled;
  s.avail_set = event_wait(ep->avail_event, 0) == event_wait_result::signalled;
  return s;
}

struct held {
  int32_t first;
  int32_t count;
};

// Two rings, linked in the same shuffled order, driven by one random sequence of operations:
// one with runs, the other with the single steps each run stands for (a run's release is its
// blocks' releases in ring order). After every operation both rings are in the same state,
// signals included: a run is exactly what its single steps could have produced.
TEST(RunsAgainstSingleSteps, TwoRingsStayInStepAcrossManyWraps) {
  uint64_t seed = test_seed("IPC_RUNS_SEED");
  std::mt19937_64 choose(seed);
  heap_ring rings[2];
  heap_ring_open(&rings[0]);
  heap_ring_open(&rings[1]);
  channel_endpoint* runs = &rings[0].endpoint;
  channel_endpoint* steps = &rings[1].endpoint;
  std::vector<int32_t> order(BLOCK_COUNT);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin() + 2, order.end(), std::mt19937(static_cast<uint32_t>(seed)));
  for (channel_endpoint* ep : {runs, steps}) {
    for (size_t i = 0; i < order.size(); ++i) {
      ep->view->blocks[order[i]].next = order[(i + 1) % order.size()];
      ep->view->blocks[order[i]].prev = order[(i + order.size() - 1) % order.size()];
    }
  }
  std::vector<int32_t> position(BLOCK_COUNT);
  for (size_t i = 0; i < order.size(); ++i) {
    position[order[i]] = static_cast<int32_t>(i);
  }
  std::vector<held> holds[2];  // [0] the writer's, [1] the reader's
  uint64_t handed = 0;
  for (int step = 0; step < 20000 && !testing::Test::HasFailure(); ++step) {
    int side = static_cast<int>(choose() % 2);
    bool writer = side == 0;
    std::vector<held>& mine = holds[side];
    bool release = !mine.empty() && (mine.size() >= 4 || choose() % 2 == 0);
    if (release) {
      size_t pick = choose() % mine.size();
      held h = mine[pick];
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
      ring_block* first = &runs->view->blocks[h.first];
      writer ? client_release_run(first, h.count, runs) : server_release_run(first, h.count, runs);
      for (int32_t i = 0, b = h.first; i < h.count; ++i, b = steps->view->blocks[b].next) {
        writer ? client_release(&steps->view->blocks[b], steps) : server_release(&steps->view->blocks[b], steps);
      }
    } else {
      int32_t most = 1 + static_cast<int32_t>(choose() % 40);
      int32_t count = 0;
      acquire_result why = acquire_result::ok;
      ring_block* first = writer ? client_acquire_run(runs, most, &count, 0, WAIT_DEFAULT, &why)
                                 : server_acquire_run(runs, most, &count, 0, WAIT_DEFAULT, &why);
      int32_t taken = 0;
      for (; taken < most; ++taken) {
        ring_block* b = writer ? client_acquire_for(steps, 0, nullptr) : server_acquire_for(steps, 0, nullptr);
        if (b == nullptr) {
          break;
        }
        ASSERT_NE(first, nullptr) << "step " << step;
        ASSERT_EQ(block_index(steps, b), order[(position[block_index(runs, first)] + taken) % BLOCK_COUNT])
            << "step " << step;
      }
      if (first == nullptr) {
        ASSERT_EQ(why, acquire_result::timed_out) << "step " << step;
        ASSERT_EQ(taken, 0) << "step " << step;
      } else {
        ASSERT_EQ(count, taken) << "step " << step;
        mine.push_back(held{block_index(runs, first), count});
        handed += static_cast<uint64_t>(count);
      }
    }
    ASSERT_TRUE(state_of(runs) == state_of(steps)) << "step " << step << (release ? " release" : " acquire")
                                                    << (writer ? " by the writer" : " by the reader");
  }
  EXPECT_GT(handed, 20u * BLOCK_COUNT);  // the cursors went round the ring many times
  heap_ring_close(&rings[0]);
  heap_ring_close(&rings[1]);
}

}  // namespace
