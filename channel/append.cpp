#include <ipc_channel/append.h>

#include "platform/platform.h"
#include "ring.h"

namespace ipc {

using namespace platform;
using namespace detail;

namespace {

static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(ring_block));
static_assert(offsetof(ring_block, size) % std::atomic_ref<uint32_t>::required_alignment == 0);

std::atomic_ref<uint32_t> size_word(ring_block* block) { return std::atomic_ref<uint32_t>(block->size); }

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
  channel_region* region = endpoint->view;
  if (quiet_appends(endpoint)) {
    // Release, pairing with the reader's loads of the size: the bytes below it are written.
    size_word(held_back).store(size, std::memory_order_release);
    // The loads below may pass the store in the CPU (the compiler is kept from it here): the
    // reader's asymmetric fence, between its announcement or arm and its last look, stands in
    // for the fence this side leaves out (model/append.pml, QUIET). Relaxed, for that reason.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const channel_extension* page = extension_of(endpoint);
    if (page->sleep.announced.load(std::memory_order_relaxed) == 0 &&
        (endpoint->peer_armed == nullptr || endpoint->peer_armed->load(std::memory_order_relaxed) == 0)) {
      return;
    }
    // The reader is about to sleep: the wake test as below, the store first.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } else {
    // seq_cst: the store half of the wake test (see reader_head_look). A release store would
    // publish the bytes, but could pass the head load below, and the reader could then sleep
    // on them.
    size_word(held_back).store(size, std::memory_order_seq_cst);
  }
  int32_t index = static_cast<int32_t>(held_back - region->blocks);
  // seq_cst after the store: the reader sleeps only with its head on this block.
  if (region->control.read_head.load(std::memory_order_seq_cst) == index) {
    event_set(endpoint->filled_event);
    wake_peer_handle(endpoint);
  }
}

void client_append_quiet(ring_block* held_back, uint32_t size) {
  // Release, pairing with the reader's load of the size: the bytes below it are written.
  size_word(held_back).store(size, std::memory_order_release);
}

ring_block* server_peek(channel_endpoint* endpoint, uint32_t* size) {
  ring_block* block = nullptr;
  return reader_head_look(endpoint, &block, size) == head_look::held_back ? block : nullptr;
}

ring_block* server_look(channel_endpoint* endpoint, uint32_t* size, bool* final) {
  ring_block* block = nullptr;
  head_look found = reader_head_look(endpoint, &block, size);
  *final = found == head_look::block_ready;
  if (found == head_look::block_ready) {
    // Relaxed: only the reader's one thread, the caller, moves its head.
    block = &endpoint->view->blocks[endpoint->view->control.read_head.load(std::memory_order_relaxed)];
    // Acquire, pairing with the writer's commits: the look's limit load saw the writer's tail
    // past the block after this one, and the writer stored this block's last size before it
    // committed that block. The size is final and the bytes below it written.
    *size = size_word(block).load(std::memory_order_acquire);
  }
  return found == head_look::corrupt ? nullptr : block;
}

}  // namespace ipc
