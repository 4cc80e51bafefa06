// A tuned single-producer single-consumer ring between two threads: the ceiling of any
// two-thread ring. Same geometry as the channel (512 slots of 4096 bytes and a size word);
// each cursor on its own cache line, each side caching the other's cursor and reading it
// again only when the cached value says stop, both sides spinning instead of sleeping.
#include <atomic>
#include <cstring>

#include "loop.h"
#include "transport.h"

namespace {

constexpr uint64_t SLOTS = 512;
constexpr int CACHE_LINE = 64;

struct alignas(CACHE_LINE) ring_slot {
  uint32_t size;
  unsigned char data[SLOT_MESSAGE_SIZE];
};

struct spsc_ring {
  alignas(CACHE_LINE) std::atomic<uint64_t> head;  // messages committed, moved by the producer
  alignas(CACHE_LINE) std::atomic<uint64_t> tail;  // messages retired, moved by the consumer
  ring_slot slots[SLOTS];
};


struct spsc_sender {
  spsc_ring* ring;
  uint64_t head;         // own cursor, kept here: only this side moves it
  uint64_t cached_tail;  // the consumer's cursor as last read

  bool send(const unsigned char* message, uint32_t size, side_figures*) {
    int spins = 0;
    while (head - cached_tail == SLOTS) {
      // Acquire: pairs with the consumer's release of tail; the slot it retired is free to
      // overwrite only once its reads are done.
      cached_tail = ring->tail.load(std::memory_order_acquire);
      if (head - cached_tail == SLOTS) {
        spin_yielding(&spins);
      }
    }
    ring_slot& slot = ring->slots[head % SLOTS];
    std::memcpy(slot.data, message, size);
    slot.size = size;
    ++head;
    // Release: pairs with the consumer's acquire of head; the slot's bytes come first.
    ring->head.store(head, std::memory_order_release);
    return true;
  }
  bool finish(side_figures*) { return true; }
};

struct spsc_receiver {
  spsc_ring* ring;
  uint64_t tail;
  uint64_t cached_head;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    int spins = 0;
    while (cached_head == tail) {
      // Acquire: see spsc_sender::send.
      cached_head = ring->head.load(std::memory_order_acquire);
      if (cached_head == tail) {
        spin_yielding(&spins);
      }
    }
    ring_slot& slot = ring->slots[tail % SLOTS];
    uint32_t got = slot.size;
    if (got > SLOT_MESSAGE_SIZE) {
      return side_fail(out, "a slot says it holds %u bytes", got);
    }
    std::memcpy(message, slot.data, got);
    *size = got;
    ++tail;
    // Release: see spsc_sender::send.
    ring->tail.store(tail, std::memory_order_release);
    return true;
  }
};

bool create(const run_plan*, run_link* link) {
  link->local = new spsc_ring{};
  return true;
}

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  spsc_sender sender{static_cast<spsc_ring*>(link->local), 0, 0};
  return produce_messages(plan, link->shared, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  spsc_receiver receiver{static_cast<spsc_ring*>(link->local), 0, 0};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  spsc_sender sender{static_cast<spsc_ring*>(there->local), 0, 0};
  spsc_receiver receiver{static_cast<spsc_ring*>(back->local), 0, 0};
  return ping_messages(plan, there->shared, &sender, &receiver, out);
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  spsc_receiver receiver{static_cast<spsc_ring*>(there->local), 0, 0};
  spsc_sender sender{static_cast<spsc_ring*>(back->local), 0, 0};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) { delete static_cast<spsc_ring*>(link->local); }

}  // namespace

extern const transport SPSC_RING = {
    "spsc-ring", "tuned SPSC ring",
    "512 slots of 4096 bytes; head and tail on cache lines of their own, each side caching the other's, spinning",
    side_kind::threads, create, produce, consume, ping, pong, destroy, nullptr, fits_slot, EVERY_MODE};
