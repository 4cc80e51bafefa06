// The block-copy ceiling: the two-core copy in and out through the channel's block layout and
// nothing of its protocol. Each message starts a slot of a ring shaped like a channel's region
// (512 slots of the blocks' 4120 bytes) and goes in 4096-byte pieces at the blocks' data offset,
// one copy a piece; each side publishes its cursor as the packed loop does (once per 16
// messages or 128 slots, whichever is fewer, and early only before it waits). Beside the packed
// loop it shows what the layout itself costs a large message: the packed loop copies it in one
// move, the ring in one move a block.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <ipc_channel/region.h>
#include "loop.h"
#include "transport.h"

namespace {

constexpr uint32_t SLOTS = ipc::BLOCK_COUNT;
constexpr uint32_t PIECE = ipc::BLOCK_DATA_SIZE;
constexpr int CACHE_LINE = 64;

uint64_t slots_of(uint32_t size) { return size == 0 ? 1 : (uint64_t{size} + PIECE - 1) / PIECE; }

uint64_t publish_slots(uint32_t size) { return std::min<uint64_t>(16 * slots_of(size), 128); }

struct block_ring {
  alignas(CACHE_LINE) std::atomic<uint64_t> head;  // slots written, moved by the producer
  alignas(CACHE_LINE) std::atomic<uint64_t> tail;  // slots read, moved by the consumer
  alignas(CACHE_LINE) ipc::ring_block blocks[SLOTS];
};


struct block_sender {
  block_ring* ring;
  uint64_t head;
  uint64_t published;
  uint64_t cached_tail;
  uint64_t every;

  void publish() {
    published = head;
    // Release: pairs with the consumer's acquire of head; the bytes come first.
    ring->head.store(head, std::memory_order_release);
  }
  // The next free slot, waiting for the consumer when the ring is full.
  ipc::ring_block* slot() {
    int spins = 0;
    while (head - cached_tail == SLOTS) {
      if (published != head) {
        publish();
      }
      // Acquire: pairs with the consumer's release of tail; a slot is free to overwrite only
      // once its reads are done.
      cached_tail = ring->tail.load(std::memory_order_acquire);
      if (head - cached_tail == SLOTS) {
        spin_yielding(&spins);
      }
    }
    return &ring->blocks[head % SLOTS];
  }
  bool send(const unsigned char* message, uint32_t size, side_figures*) {
    uint32_t done = 0;
    do {
      ipc::ring_block* block = slot();
      uint32_t piece = std::min(PIECE, size - done);
      block->size = done == 0 ? size : piece;
      std::memcpy(block->data, message + done, piece);
      done += piece;
      ++head;
    } while (done < size);
    if (head - published >= every) {
      publish();
    }
    return true;
  }
  bool finish(side_figures*) {
    publish();
    return true;
  }
};

struct block_receiver {
  block_ring* ring;
  uint64_t tail;
  uint64_t published;
  uint64_t cached_head;
  uint64_t every;

  void publish() {
    published = tail;
    // Release: see block_sender::slot.
    ring->tail.store(tail, std::memory_order_release);
  }
  const ipc::ring_block* slot() {
    int spins = 0;
    while (cached_head == tail) {
      if (published != tail) {
        publish();
      }
      // Acquire: see block_sender::publish.
      cached_head = ring->head.load(std::memory_order_acquire);
      if (cached_head == tail) {
        spin_yielding(&spins);
      }
    }
    return &ring->blocks[tail % SLOTS];
  }
  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    const ipc::ring_block* block = slot();
    uint32_t total = block->size;
    if (total > MAX_MESSAGE_SIZE) {
      return side_fail(out, "a slot says its message holds %u bytes", total);
    }
    uint32_t done = 0;
    do {
      if (done != 0) {
        block = slot();
      }
      uint32_t piece = std::min(PIECE, total - done);
      std::memcpy(message + done, block->data, piece);
      done += piece;
      ++tail;
    } while (done < total);
    *size = total;
    if (tail - published >= every) {
      publish();
    }
    return true;
  }
};

bool create(const run_plan*, run_link* link) {
  link->local = new block_ring{};
  return true;
}

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  block_sender sender{static_cast<block_ring*>(link->local), 0, 0, 0, publish_slots(plan->size)};
  return produce_messages(plan, link->shared, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  block_receiver receiver{static_cast<block_ring*>(link->local), 0, 0, 0, publish_slots(plan->size)};
  return consume_messages(plan, link->shared, &receiver, out);
}

void destroy(run_link* link) { delete static_cast<block_ring*>(link->local); }

// A message smaller than a block takes one here where the channel packs several into it: the
// row is a ceiling only for messages of a block's size and up.
bool fits(uint32_t size, char* why, size_t why_size) {
  if (size >= PIECE / 2) {
    return true;
  }
  std::snprintf(why, why_size, "a ceiling for messages of %u bytes and up, each in blocks of its own", PIECE / 2);
  return false;
}

}  // namespace

// Throughput only, as the packed loop.
extern const transport BLOCK_COPY = {
    "block-copy", "block copy (ceiling)",
    "each message from a fresh 4120-byte slot of a 512-slot ring shaped like a channel's region, in 4096-byte "
    "pieces at the blocks' data offset, one copy a piece; cursors published as the packed loop's, spinning",
    side_kind::threads, create, produce, consume, nullptr, nullptr, destroy, nullptr, fits,
    mode_bit(run_mode::throughput)};
