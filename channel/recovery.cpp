#include "recovery.h"

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "presence.h"
#include "ring.h"

namespace ipc::detail {

using namespace platform;

namespace {

// By the party that now holds the mark of a role whose previous party is gone: settles every
// block that party held, from its tail to its head, as the ring's rules allow. A writer's
// blocks are all emptied, the ones it released ahead of an unreleased one too: what the reader
// is handed stays exactly the writer's committed stream, cut where its tail stood, with no
// hole in it (a block whose release was under way, flag cleared and tail not yet moved, looks
// the same as one never released). A reader's blocks are retired: it may have used them, and
// handing them out again would give them twice.
template <const ring_role& role>
void release_for_gone(channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  // Acquire: pairs with the gone party's seq_cst moves of these cursors, bringing its flags.
  int32_t b = (control.*role.tail).load(std::memory_order_acquire);
  int32_t head = (control.*role.head).load(std::memory_order_acquire);
  for (int32_t steps = 0; b != head && block_index_valid(b) && steps < BLOCK_COUNT; ++steps) {
    ring_block& block = region->blocks[b];
    if (role.self == channel_role::writer) {
      block.size = 0;
    }
    // Acquire: pairs with the gone party's release store of the flag. Only this thread writes
    // the role's flags now.
    if ((block.*role.done).load(std::memory_order_acquire) == 0) {
      flag<role>(&block);
    }
    b = block.next;
  }
  carry<role>(endpoint);
}

// The size of the held-back block, which a writer may be appending to (the messages layer
// stores it through an atomic_ref). Acquire, pairing with that release store: the bytes below it
// are written.
uint32_t held_back_size(ring_block& block) { return std::atomic_ref<uint32_t>(block.size).load(std::memory_order_acquire); }

// One free block for a writer that is gone, taken by the reader holding the writer's mark, or
// null when the ring has none to spare.
ring_block* take_free_block(channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  // Relaxed: nobody else moves the writer's head while the mark is held here.
  int32_t h = control.write_head.load(std::memory_order_relaxed);
  // seq_cst, as the limit load in acquire.
  int32_t limit = control.read_tail.load(std::memory_order_seq_cst);
  if (!block_index_valid(h) || !block_index_valid(limit)) {
    return nullptr;
  }
  int32_t n = region->blocks[h].next;
  if (!link_sound(region, h, n) || n == limit) {
    return nullptr;
  }
  // seq_cst like every move of a head (acquire's compare-exchange): the other half of the
  // pattern at the limit load there, for the reader, which is this thread.
  control.write_head.store(n, std::memory_order_seq_cst);
  return &region->blocks[h];
}

}  // namespace

settled settle_gone_writer(channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  int32_t head = control.read_head.load(std::memory_order_relaxed);
  if (!block_index_valid(head)) {
    return settled::nothing;
  }
  // seq_cst, as the limit load in acquire: the writer may have committed more between the load
  // that sent this acquire towards a sleep and its death, and this load comes after the look
  // that found it gone.
  if (region->blocks[head].next != control.write_tail.load(std::memory_order_seq_cst)) {
    return settled::ready;
  }
  // Acquire, pairing with the gone writer's last moves and stores: a cheap look without a
  // system call when there is nothing to settle, as on every look after the first.
  if (control.write_head.load(std::memory_order_acquire) == control.write_tail.load(std::memory_order_acquire) &&
      held_back_size(region->blocks[head]) == 0) {
    return settled::nothing;
  }
  os_handle mark = nullptr;
  switch (presence_role_take(endpoint, channel_role::writer, &mark)) {
    case presence_take_result::taken:
      break;
    case presence_take_result::held:
      return settled::writer_back;
    case presence_take_result::failed:
      return settled::nothing;
  }
  release_for_gone<CLIENT>(endpoint);
  head = control.read_head.load(std::memory_order_relaxed);
  int32_t tail = control.write_tail.load(std::memory_order_seq_cst);
  bool ready = block_index_valid(head) && region->blocks[head].next != tail;
  if (!ready && block_index_valid(head) && held_back_size(region->blocks[head]) != 0) {
    ring_block* empty = take_free_block(endpoint);
    if (empty != nullptr) {
      empty->size = 0;
      release<CLIENT>(empty, endpoint);
      ready = true;
    }
  }
  presence_role_drop(endpoint, channel_role::writer, mark);
  return ready ? settled::ready : settled::nothing;
}

void ring_take_over(channel_endpoint* endpoint, channel_role role) {
  if (role == channel_role::reader) {
    release_for_gone<SERVER>(endpoint);
  } else {
    release_for_gone<CLIENT>(endpoint);
  }
}

}  // namespace ipc::detail
