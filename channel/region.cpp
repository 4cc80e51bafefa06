#include <ipc_channel/region.h>

#include <cstring>

namespace ipc {

void region_lay_out(channel_region* region) {
  std::memset(static_cast<void*>(region), 0, REGION_SIZE);
  ring_block* blocks = region->blocks;
  blocks[0].next = 1;
  blocks[0].prev = BLOCK_COUNT - 1;
  for (int32_t i = 1; i < BLOCK_COUNT - 1; ++i) {
    blocks[i].next = i + 1;
    blocks[i].prev = i - 1;
  }
  blocks[BLOCK_COUNT - 1].next = 0;
  blocks[BLOCK_COUNT - 1].prev = BLOCK_COUNT - 2;
  // Relaxed: nobody else uses the region yet. Other threads learn of it through the thread
  // start, other processes through opening the section, and both order these stores first.
  ring_control& control = region->control;
  control.read_tail.store(0, std::memory_order_relaxed);
  control.read_head.store(0, std::memory_order_relaxed);
  control.write_tail.store(1, std::memory_order_relaxed);
  control.write_head.store(1, std::memory_order_relaxed);
}

bool region_fresh(const channel_region* region) {
  // Acquire, pairing with each side's seq_cst moves of its cursors: a cursor seen moved brings
  // what was written before the move. A snapshot: the caller only asks whether anyone has been
  // here, never decides a hand-out on it.
  const ring_control& control = region->control;
  return control.read_tail.load(std::memory_order_acquire) == 0 &&
         control.read_head.load(std::memory_order_acquire) == 0 &&
         control.write_tail.load(std::memory_order_acquire) == 1 &&
         control.write_head.load(std::memory_order_acquire) == 1 &&
         // Acquire, like the messages layer's loads of a held-back block's size, which its
         // writer may be appending to.
         std::atomic_ref<uint32_t>(const_cast<uint32_t&>(region->blocks[0].size)).load(std::memory_order_acquire) == 0;
}

}  // namespace ipc
