#include <ipc_channel/append.h>

#include "platform/platform.h"

namespace ipc {

using namespace platform;

namespace {

static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(ring_block));
static_assert(offsetof(ring_block, size) % std::atomic_ref<uint32_t>::required_alignment == 0);

std::atomic_ref<uint32_t> size_word(ring_block* block) { return std::atomic_ref<uint32_t>(block->size); }

enum class look { block_ready, held_back, corrupt };

// What the reader's head stands on. The two loads are those of an acquire's wait test, and the
// size load is the reader's half of the wake test in client_append.
look reader_look(channel_endpoint* endpoint, ring_block** held_back, uint32_t* size) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  // Relaxed: only the reader's one thread moves its head.
  int32_t h = control.read_head.load(std::memory_order_relaxed);
  // seq_cst, as in acquire: pairs with the writer's tail compare-exchange in its commit.
  int32_t limit = control.write_tail.load(std::memory_order_seq_cst);
  if (!block_index_valid(h) || !block_index_valid(limit)) {
    return look::corrupt;
  }
  ring_block& block = region->blocks[h];
  int32_t n = block.next;
  if (!block_index_valid(n) || n == h || region->blocks[n].prev != h) {
    return look::corrupt;
  }
  if (n != limit) {
    return look::block_ready;
  }
  // seq_cst, pairing with the writer's seq_cst store of the size in client_append. The reader
  // moved its head onto this block (a seq_cst compare-exchange) and now reads the size to decide
  // whether to sleep; the writer stores the size and then reads the reader's head to decide
  // whether to wake it. With weaker orders both may read the old value: the writer skips the
  // signal and the reader sleeps past the message. As an acquire it also makes the appended
  // bytes below the size visible.
  *size = size_word(&block).load(std::memory_order_seq_cst);
  *held_back = &block;
  return look::held_back;
}

}  // namespace

ring_block* client_held_back(channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  // Relaxed: only the writer's one thread moves its tail.
  int32_t t = region->control.write_tail.load(std::memory_order_relaxed);
  if (!block_index_valid(t)) {
    return nullptr;
  }
  int32_t p = region->blocks[t].prev;
  if (!block_index_valid(p) || p == t || region->blocks[p].next != t) {
    return nullptr;
  }
  return &region->blocks[p];
}

void client_append(channel_endpoint* endpoint, ring_block* held_back, uint32_t size) {
  // seq_cst: the store half of the wake test (see reader_look). A release store would publish
  // the bytes, but could pass the head load below, and the reader could then sleep on them.
  size_word(held_back).store(size, std::memory_order_seq_cst);
  channel_region* region = endpoint->view;
  int32_t index = static_cast<int32_t>(held_back - region->blocks);
  // seq_cst after the store: the reader sleeps only with its head on this block.
  if (region->control.read_head.load(std::memory_order_seq_cst) == index) {
    event_set(endpoint->filled_event);
  }
}

void client_append_quiet(ring_block* held_back, uint32_t size) {
  // Release, pairing with the reader's load of the size: the bytes below it are written.
  size_word(held_back).store(size, std::memory_order_release);
}

ring_block* server_peek(channel_endpoint* endpoint, uint32_t* size) {
  ring_block* block = nullptr;
  return reader_look(endpoint, &block, size) == look::held_back ? block : nullptr;
}

}  // namespace ipc
