/*
 * Lays out a region over memory filled with 0xAB and checks the resulting ring. The four control
 * indices cut it into arcs, which the first test measures by walking `next`; the second checks the
 * links and the zeroed fields block by block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// Walks `next` from `from` up to (not including) `to` and returns the blocks passed.
std::vector<int32_t> arc(const channel_region& region, int32_t from, int32_t to) {
  std::vector<int32_t> blocks;
  // Equal ends give an empty arc, not a full circle. The size bound ends the walk when broken
  // links never reach `to`.
  for (int32_t i = from; i != to && blocks.size() <= BLOCK_COUNT; i = region.blocks[i].next) {
    blocks.push_back(i);
  }
  return blocks;
}

TEST(Region, FreshRingHasOneCommittedEmptyBlockAndTheRestFree) {
  auto region = std::make_unique<channel_region>();
  // Nonzero filler, so that a field the layout leaves unwritten can't pass for a zeroed one.
  std::memset(static_cast<void*>(region.get()), 0xAB, REGION_SIZE);
  region_lay_out(region.get());
  const ring_control& c = region->control;
  EXPECT_EQ(peek(c.read_tail), 0);
  EXPECT_EQ(peek(c.read_head), 0);
  EXPECT_EQ(peek(c.write_tail), 1);
  EXPECT_EQ(peek(c.write_head), 1);

  EXPECT_TRUE(arc(*region, peek(c.read_tail), peek(c.read_head)).empty());
  EXPECT_EQ(arc(*region, peek(c.read_head), peek(c.write_tail)), std::vector<int32_t>{0});
  EXPECT_TRUE(arc(*region, peek(c.write_tail), peek(c.write_head)).empty());
  // From 1 through 511 and round to 0, which is excluded: 511 blocks.
  std::vector<int32_t> free_blocks = arc(*region, peek(c.write_head), peek(c.read_tail));
  ASSERT_EQ(free_blocks.size(), 511u);
  for (int32_t i = 0; i < 511; ++i) {
    EXPECT_EQ(free_blocks[static_cast<size_t>(i)], i + 1);
  }
}

TEST(Region, LinksCloseTheRingBothWaysAndEveryOtherByteIsZero) {
  auto region = std::make_unique<channel_region>();
  std::memset(static_cast<void*>(region.get()), 0xAB, REGION_SIZE);
  region_lay_out(region.get());
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    const ring_block& b = region->blocks[i];
    EXPECT_EQ(b.next, (i + 1) % BLOCK_COUNT) << i;
    // Adding BLOCK_COUNT - 1 avoids a negative remainder: block 0 gets 511.
    EXPECT_EQ(b.prev, (i + BLOCK_COUNT - 1) % BLOCK_COUNT) << i;
    EXPECT_EQ(peek(b.read_done), 0);
    EXPECT_EQ(peek(b.write_done), 0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.reserved, 0);
    for (unsigned char byte : b.data) {
      ASSERT_EQ(byte, 0) << "block " << i;
    }
  }
}

}  // namespace
