/*
 * Drives the writer and reader sides of a ring of 512 linked blocks through one endpoint. An
 * acquire hands out the block at that side's head and moves the head on; a release flags the block
 * done and moves the tail over finished blocks in ring order. The tests check when each side
 * sleeps and is woken, how releases out of order are held back, and that damaged indexes, links or
 * flags yield an error instead of a block. They read and overwrite the shared control fields
 * directly, so their numbers depend on the starting state: the reader at block 0, the writer at
 * block 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <random>
#include <vector>

#include "ring_fixture.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

class Exchange : public ring_fixture {};

TEST_F(Exchange, FirstReadWaitsForBlockOneThenYieldsEmptyBlockZero) {
  auto reader = std::async(std::launch::async, [this] { return server_acquire(ep()); });
  ASSERT_TRUE(wait_until([this] { return sleeps() >= 1; })) << "reader never slept";
  // The reader may take a block only once the tail has passed the one after it. This commit fills
  // block 1 and moves the write tail from 1 to 2, which frees block 0, never written and so of
  // size 0.
  commit(7);
  ring_block* first = reader.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index(first), 0);
  EXPECT_EQ(first->size, 0u);
  server_release(first, ep());

  // Block 1 is committed but is the newest: the reader waits again for block 2.
  uint32_t slept = sleeps();
  auto second = std::async(std::launch::async, [this] { return server_acquire(ep()); });
  // The sleep count keeps growing through the test, so the second sleep is told by comparing with
  // the count taken before it.
  ASSERT_TRUE(wait_until([&] { return sleeps() > slept; }));
  commit(9);
  ring_block* b = second.get();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(index(b), 1);
  EXPECT_EQ(b->size, 7u);
}

TEST_F(Exchange, WriterTakes510BlocksWithoutWaitingThenSleepsUntilReadTailMoves) {
  std::vector<ring_block*> held;
  // The writer starts at block 1 and may not take a block whose next is the read tail. Block 511
  // links to block 0, where the read tail still stands, so blocks 1 to 510 are free to take and
  // 511 must wait.
  for (int32_t i = 1; i <= 510; ++i) {
    ring_block* b = client_acquire(ep());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(index(b), i);
    held.push_back(b);
  }
  EXPECT_EQ(sleeps(), 0u);
  for (ring_block* b : held) {
    client_release(b, ep());
  }
  EXPECT_EQ(peek(control().write_tail), 511);

  auto writer = std::async(std::launch::async, [this] { return client_acquire(ep()); });
  ASSERT_TRUE(wait_until([this] { return sleeps() >= 1; })) << "writer took the last free block";
  ring_block* first = server_acquire(ep());
  ASSERT_EQ(index(first), 0);
  // Retiring block 0 moves the read tail to 1, so the block after 511 is no longer the tail and
  // the sleeping writer can go on.
  server_release(first, ep());
  EXPECT_EQ(peek(control().read_tail), 1);
  ring_block* last = writer.get();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(index(last), 511);
}

TEST_F(Exchange, OutOfOrderReleaseCommitsNothingUntilTheOlderBlockThenBoth) {
  ring_block* k = client_acquire(ep());
  ring_block* k1 = client_acquire(ep());
  ASSERT_EQ(index(k), 1);
  ASSERT_EQ(index(k1), 2);

  // Block 1 is still held, so releasing block 2 leaves only its done flag: the tail stays at 1 and
  // the reader is not signalled.
  client_release(k1, ep());
  EXPECT_EQ(peek(control().write_tail), 1);
  EXPECT_EQ(peek(k1->write_done), 1);
  EXPECT_EQ(signals(), 0u);

  // The reader's head stands on block 0, the prev of block 1: the commit of block 1 signals,
  // the carry-over to block 2 tests again and finds the head elsewhere.
  client_release(k, ep());
  EXPECT_EQ(peek(control().write_tail), 3);
  EXPECT_EQ(peek(k->write_done), 0);
  EXPECT_EQ(peek(k1->write_done), 0);
  EXPECT_EQ(signals(), 1u);

  // With the tail at 3, blocks 0 and 1 can be read without waiting; block 2 could not, as its next
  // is the tail.
  EXPECT_EQ(index(server_acquire(ep())), 0);
  EXPECT_EQ(index(server_acquire(ep())), 1);
}

TEST_F(Exchange, ReaderReleasesOutOfOrderAndRetiresInRingOrder) {
  for (int i = 0; i < 4; ++i) {
    commit(1);
  }
  ring_block* b0 = server_acquire(ep());
  ring_block* b1 = server_acquire(ep());
  // The read side keeps the same order: block 1 is only flagged while block 0 is held. Releasing
  // block 0 then carries the read tail from 0 over both, to 2.
  server_release(b1, ep());
  EXPECT_EQ(peek(control().read_tail), 0);
  server_release(b0, ep());
  EXPECT_EQ(peek(control().read_tail), 2);
}

struct wake_case {
  const char* name;
  int32_t other_head;  // where the reader's head stands when block 1 is committed
  uint32_t signals;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; failures then show the case name instead of raw bytes.
void PrintTo(const wake_case& c, std::ostream* os) { *os << c.name; }

class WakeTest : public Exchange, public testing::WithParamInterface<wake_case> {};

// A reader that has to wait has its head on the block before the write tail. For the commit of
// block 1 that is block 0, so a head at 0 gets a signal, while heads at 1 and 300 do not.
TEST_P(WakeTest, CommitSignalsOnlyWhenTheReaderHeadIsOnThePrevOfTheTail) {
  ring_block* b = client_acquire(ep());
  ASSERT_EQ(index(b), 1);
  // The head is set after the acquire and before the release, because the release is what reads it
  // to decide on the signal.
  poke(control().read_head, GetParam().other_head);
  client_release(b, ep());
  EXPECT_EQ(signals(), GetParam().signals);
  // Polling the event confirms that the counted signal really reached it, and that it stays reset
  // in the other cases.
  EXPECT_EQ(event_wait(ep()->filled_event, 0) == event_wait_result::signalled,
            GetParam().signals == 1);
}

INSTANTIATE_TEST_SUITE_P(Exchange, WakeTest,
                         testing::Values(wake_case{"head_on_prev", 0, 1}, wake_case{"head_on_tail", 1, 0},
                                         wake_case{"head_far_away", 300, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, BlocksFollowTheLinksAroundTheRingAndWrap) {
  // Relink blocks 2..511 in a shuffled order: hand-outs must follow `next`, not i + 1.
  std::vector<int32_t> order(BLOCK_COUNT);
  std::iota(order.begin(), order.end(), 0);
  // Places 0 and 1 are left alone because the reader and writer of a new ring already stand on
  // those blocks. The fixed seed makes a failing order repeatable.
  std::shuffle(order.begin() + 2, order.end(), std::mt19937(12345));
  for (size_t i = 0; i < order.size(); ++i) {
    ep()->view->blocks[order[i]].next = order[(i + 1) % order.size()];
    // Both links must agree, since an acquire rejects a next that is not linked back. Adding the
    // size before taking 1 keeps the index from going below zero: place 0 gets the block at place
    // 511 as its prev.
    ep()->view->blocks[order[i]].prev = order[(i + order.size() - 1) % order.size()];
  }
  // Three times around, writer one block ahead of the reader.
  for (size_t step = 0; step < 3 * order.size(); ++step) {
    // The writer goes first, as the reader would otherwise wait for a commit. At step 511 the
    // writer is handed order[0] again while the reader takes order[511], so both cross the wrap.
    ring_block* w = client_acquire(ep());
    ASSERT_EQ(index(w), order[(step + 1) % order.size()]) << step;
    client_release(w, ep());
    ring_block* r = server_acquire(ep());
    ASSERT_EQ(index(r), order[step % order.size()]) << step;
    server_release(r, ep());
  }
}

struct corruption_case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and work on the
  // region they are given.
  void (*corrupt)(channel_region*);
  bool server;  // which acquire meets it
};

// Each case is applied after one commit, when the reader's next block is 0 and the writer's is 2.
// That is why the reader cases damage block 0 and the writer cases block 2: damage elsewhere would
// not be met by the next acquire.
const corruption_case CORRUPTIONS[] = {
    {"read_head_past_end", [](channel_region* r) { poke(r->control.read_head, 512); }, true},
    {"read_head_negative", [](channel_region* r) { poke(r->control.read_head, -1); }, true},
    {"write_tail_out_of_range", [](channel_region* r) { poke(r->control.write_tail, 100000); }, true},
    {"next_out_of_range", [](channel_region* r) { r->blocks[0].next = 4096; }, true},
    {"write_head_out_of_range", [](channel_region* r) { poke(r->control.write_head, INT32_MIN); }, false},
    {"read_tail_out_of_range", [](channel_region* r) { poke(r->control.read_tail, 513); }, false},
    {"next_negative", [](channel_region* r) { r->blocks[2].next = -7; }, false},
    // Indexes in range that break the ring: each would hand out a block that is not the next.
    {"self_linked_block", [](channel_region* r) { r->blocks[0].next = 0; }, true},
    {"next_not_linked_back", [](channel_region* r) { r->blocks[0].next = 5; }, true},
    {"free_block_self_linked", [](channel_region* r) { r->blocks[2].next = 2; }, false},
    {"committed_block_flagged_by_reader", [](channel_region* r) { poke(r->blocks[0].read_done, 1); }, true},
    {"committed_block_flagged_by_writer", [](channel_region* r) { poke(r->blocks[0].write_done, 1); }, true},
    {"free_block_flagged_by_reader", [](channel_region* r) { poke(r->blocks[2].read_done, 1); }, false},
    {"free_block_flagged_by_writer", [](channel_region* r) { poke(r->blocks[2].write_done, 1); }, false},
};

void PrintTo(const corruption_case& c, std::ostream* os) { *os << c.name; }

class Corruption : public Exchange, public testing::WithParamInterface<corruption_case> {};

TEST_P(Corruption, AcquireReturnsNoBlockSaysWhyAndTouchesNothingOutsideTheRegion) {
  commit(1);
  GetParam().corrupt(ep()->view);
  // Again and again: a corrupt ring never hands out a block, however often it is asked.
  for (int i = 0; i < 6; ++i) {
    // Starts as ok, so the expected corrupt can only come from the call. With no time limit, a
    // timeout cannot pass for a detection.
    acquire_result why = acquire_result::ok;
    ring_block* b = GetParam().server ? server_acquire_for(ep(), ACQUIRE_FOREVER, &why)
                                      : client_acquire_for(ep(), ACQUIRE_FOREVER, &why);
    EXPECT_EQ(b, nullptr) << i;
    EXPECT_EQ(why, acquire_result::corrupt) << i;
  }
}

// The acquire of a run meets the same checks on its first block.
TEST_P(Corruption, AnAcquireOfARunSaysCorruptToo) {
  commit(1);
  GetParam().corrupt(ep()->view);
  int32_t count = 0;
  acquire_result why = acquire_result::ok;
  ring_block* b = GetParam().server ? server_acquire_run(ep(), 8, &count, TIMEOUT_FOREVER_NS, WAIT_DEFAULT, &why)
                                    : client_acquire_run(ep(), 8, &count, TIMEOUT_FOREVER_NS, WAIT_DEFAULT, &why);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(why, acquire_result::corrupt);
}

INSTANTIATE_TEST_SUITE_P(Exchange, Corruption, testing::ValuesIn(CORRUPTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, ReleaseStopsAtACorruptTail) {
  ring_block* b = client_acquire(ep());
  poke(control().write_tail, -3);
  // The release flags the block before it looks at the tail. It then finds -3, which is no block
  // index, and leaves the tail as it is, so the flag stays set.
  client_release(b, ep());
  EXPECT_EQ(peek(control().write_tail), -3);
  EXPECT_EQ(peek(b->write_done), 1);
}

TEST_F(Exchange, StrayFlagsBeyondTheHeadNeverCarryTheTailPastIt) {
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    // Each side gets a new ring, so the flags planted for the writer are not there for the reader.
    heap_ring_close(&ring_);
    heap_ring_open(&ring_);
    if (!writer) {
      commit(1);
      commit(1);
    }
    ring_block* b = writer ? client_acquire(ep()) : server_acquire(ep());
    ASSERT_NE(b, nullptr);
    // Pointers to members let one body check either side's own head and tail.
    std::atomic<int32_t> ring_control::*head = writer ? &ring_control::write_head : &ring_control::read_head;
    std::atomic<int32_t> ring_control::*tail = writer ? &ring_control::write_tail : &ring_control::read_tail;
    int32_t head_before = peek(control().*head);
    // Flags left on blocks this side does not hold, as a corrupt or hostile region may have.
    for (int32_t i = head_before; i < head_before + 4; ++i) {
      // The flags start at the head, the first block this side has not taken. For the writer,
      // block 1 is held and the head is 2, so blocks 2 to 5 are flagged.
      poke(writer ? ep()->view->blocks[i].write_done : ep()->view->blocks[i].read_done, 1);
    }
    writer ? client_release(b, ep()) : server_release(b, ep());
    // The release moves the tail over the held block and must stop at the head although the next
    // block looks finished: from 1 to 2 for the writer, from 0 to 1 for the reader.
    EXPECT_EQ(peek(control().*tail), head_before);
    EXPECT_EQ(peek(control().*head), head_before);
  }
}

TEST_F(Exchange, FailedWaitReturnsNoBlock) {
  // An endpoint whose event is gone: the wait fails instead of sleeping for ever.
  channel_endpoint broken = *ep();
  broken.filled_event = nullptr;
  // Nothing has been committed, so the acquire has to wait and so reaches the missing event.
  EXPECT_EQ(server_acquire(&broken), nullptr);
}

}  // namespace
