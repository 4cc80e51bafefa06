#include "topic/region.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ipc::topic {

void lay_out(void* base) {
  region_view r = view_of(base);
  header* h = r.head;
  h->version = LAYOUT_VERSION;
  h->slots = SLOTS;
  h->blocks = BLOCKS;
  h->block_bytes = BLOCK_BYTES;
  h->head.store(head_of(0, 0), std::memory_order_relaxed);
  r.blocks[0].stamp.store(0, std::memory_order_relaxed);
  // Every other block holds "no block yet": a stamp no block number reaches, so a subscriber
  // looking for an old block there sees it overwritten rather than block 0's bytes.
  for (uint32_t i = 1; i < BLOCKS; ++i) {
    r.blocks[i].stamp.store(STAMP_WRITING, std::memory_order_relaxed);
  }
  // Release, pairing with the acquire of every joiner's look at magic: the layout above is seen
  // by whoever sees the magic.
  h->magic.store(MAGIC, std::memory_order_release);
}

const char* judge(const void* base) {
  region_view r = view_of(const_cast<void*>(base));
  const header* h = r.head;
  if (h->magic.load(std::memory_order_acquire) != MAGIC) return "the magic is not IPT1";
  if (h->version != LAYOUT_VERSION || h->slots != SLOTS || h->blocks != BLOCKS || h->block_bytes != BLOCK_BYTES) {
    return "the geometry is not this build's";
  }
  // Positions before head: each was at most head when read, and head only grows, so a live
  // region never shows one past it.
  uint64_t furthest = 0;
  for (int i = 0; i < SLOTS; ++i) {
    uint64_t control = r.places[i].control.load(std::memory_order_acquire);
    if (control_state(control) > gone) return "a place's state is none of free, joining, live, gone";
    if (r.places[i].handle_armed.load(std::memory_order_relaxed) > 1) return "a place's armed word is neither 0 nor 1";
    if (control_state(control) == live) {
      furthest = std::max(furthest, r.places[i].position.load(std::memory_order_acquire));
    }
  }
  uint64_t head = h->head.load(std::memory_order_acquire);
  if (furthest > head_block(head)) return "a live place stands past head";
  if (head_fill(head) > DATA_BYTES) return "head's fill is past the block's end";
  if (h->room_armed.load(std::memory_order_relaxed) > 1) return "the publisher's armed word is neither 0 nor 1";
  uint32_t policy = h->policy.load(std::memory_order_relaxed);
  if (policy > 2) return "the policy is neither block nor drop";
  uint64_t current = head_block(head);
  const block& b = r.blocks[current % BLOCKS];
  uint64_t stamp = b.stamp.load(std::memory_order_acquire);
  // The publisher may have gone round since head was read: a later lap's number is as good.
  uint64_t number = stamp & ~STAMP_WRITING;
  if (number < current || number % BLOCKS != current % BLOCKS) return "the block head stands on holds another number";
  return nullptr;
}

bool object_name(char* out, const char* base_name, topic_object kind, int place) {
  int n = 0;
  switch (kind) {
    case topic_object::section:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_topic", base_name);
      break;
    case topic_object::publisher_event:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tpev", base_name);
      break;
    case topic_object::publisher_mark:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tpub", base_name);
      break;
    case topic_object::place_event:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tsev%02d", base_name, place);
      break;
    case topic_object::place_mark:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tsub%02d", base_name, place);
      break;
    case topic_object::place_fifo:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tsfd%02d", base_name, place);
      break;
    case topic_object::publisher_fifo:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tpfd", base_name);
      break;
    case topic_object::room_fifo:
      n = std::snprintf(out, NAME_BUFFER_SIZE, "%s_tprm", base_name);
      break;
  }
  return n > 0 && static_cast<size_t>(n) < NAME_BUFFER_SIZE;
}

}  // namespace ipc::topic
