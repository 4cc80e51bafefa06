// The packed-message ceiling: the least any channel of variable-size messages between two
// threads can do, and for large messages the two-core copy in and out. Each message is a
// 4-byte length and its payload appended into a shared byte ring; each side publishes its
// cursor once per 4 KiB or 16 messages it has moved, whichever is more (at most a quarter of
// the ring), and early only before it waits. Nothing per message crosses between the cores
// but the bytes themselves.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "loop.h"
#include "transport.h"

namespace {

constexpr uint64_t RING_BYTES = 2u << 20;  // a power of two, as large as a channel's region

uint64_t publish_bytes(uint32_t size) {
  uint64_t every = 16 * (4 + uint64_t{size});
  every = every < 4096 ? 4096 : every;
  return every < RING_BYTES / 4 ? every : RING_BYTES / 4;
}
constexpr int CACHE_LINE = 64;

struct packed_ring {
  alignas(CACHE_LINE) std::atomic<uint64_t> head;  // bytes written, moved by the producer
  alignas(CACHE_LINE) std::atomic<uint64_t> tail;  // bytes read, moved by the consumer
  alignas(CACHE_LINE) unsigned char bytes[RING_BYTES];
};


struct packed_sender {
  packed_ring* ring;
  uint64_t head;         // own cursor: only this side moves it
  uint64_t published;    // the cursor as last published
  uint64_t cached_tail;  // the consumer's cursor as last read
  uint64_t every;        // publish_bytes

  void publish() {
    published = head;
    // Release: pairs with the consumer's acquire of head; the bytes come first.
    ring->head.store(head, std::memory_order_release);
  }
  // The slow way, in pieces, for a record that meets the ring's end or finds it full.
  void write(const unsigned char* from, uint64_t n) {
    int spins = 0;
    while (n > 0) {
      uint64_t room = RING_BYTES - (head - cached_tail);
      if (room == 0) {
        if (published != head) {
          publish();
        }
        // Acquire: pairs with the consumer's release of tail; the bytes it read are free to
        // overwrite only once its reads are done.
        cached_tail = ring->tail.load(std::memory_order_acquire);
        if (RING_BYTES - (head - cached_tail) == 0) {
          spin_yielding(&spins);
        }
        continue;
      }
      uint64_t at = head % RING_BYTES;
      uint64_t piece = std::min({n, room, RING_BYTES - at, every});
      std::memcpy(ring->bytes + at, from, piece);
      from += piece;
      n -= piece;
      head += piece;
      if (head - published >= every) {
        publish();
      }
    }
  }
  bool send(const unsigned char* message, uint32_t size, side_figures*) {
    uint64_t need = sizeof size + uint64_t{size};
    uint64_t at = head % RING_BYTES;
    if (need <= RING_BYTES - (head - cached_tail) && at + need <= RING_BYTES) {
      std::memcpy(ring->bytes + at, &size, sizeof size);
      std::memcpy(ring->bytes + at + sizeof size, message, size);
      head += need;
    } else {
      write(reinterpret_cast<const unsigned char*>(&size), sizeof size);
      write(message, size);
    }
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

struct packed_receiver {
  packed_ring* ring;
  uint64_t tail;
  uint64_t published;
  uint64_t cached_head;
  uint64_t every;

  void publish() {
    published = tail;
    // Release: see packed_sender::write.
    ring->tail.store(tail, std::memory_order_release);
  }
  void read(unsigned char* to, uint64_t n) {
    int spins = 0;
    while (n > 0) {
      uint64_t ready = cached_head - tail;
      if (ready == 0) {
        if (published != tail) {
          publish();
        }
        // Acquire: see packed_sender::publish.
        cached_head = ring->head.load(std::memory_order_acquire);
        if (cached_head == tail) {
          spin_yielding(&spins);
        }
        continue;
      }
      uint64_t at = tail % RING_BYTES;
      uint64_t piece = std::min({n, ready, RING_BYTES - at, every});
      std::memcpy(to, ring->bytes + at, piece);
      to += piece;
      n -= piece;
      tail += piece;
      if (tail - published >= every) {
        publish();
      }
    }
  }
  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    uint32_t got = 0;
    uint64_t at = tail % RING_BYTES;
    if (cached_head - tail >= sizeof got && at + sizeof got <= RING_BYTES) {
      std::memcpy(&got, ring->bytes + at, sizeof got);
      if (got <= MAX_MESSAGE_SIZE && cached_head - tail >= sizeof got + got && at + sizeof got + got <= RING_BYTES) {
        std::memcpy(message, ring->bytes + at + sizeof got, got);
        tail += sizeof got + got;
        *size = got;
        if (tail - published >= every) {
          publish();
        }
        return true;
      }
    }
    read(reinterpret_cast<unsigned char*>(&got), sizeof got);
    if (got > MAX_MESSAGE_SIZE) {
      return side_fail(out, "a record says it holds %u bytes", got);
    }
    read(message, got);
    *size = got;
    if (tail - published >= every) {
      publish();
    }
    return true;
  }
};

bool create(const run_plan*, run_link* link) {
  link->local = new packed_ring{};
  return true;
}

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  packed_sender sender{static_cast<packed_ring*>(link->local), 0, 0, 0, publish_bytes(plan->size)};
  return produce_messages(plan, link->shared, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  packed_receiver receiver{static_cast<packed_ring*>(link->local), 0, 0, 0, publish_bytes(plan->size)};
  return consume_messages(plan, link->shared, &receiver, out);
}

void destroy(run_link* link) { delete static_cast<packed_ring*>(link->local); }

}  // namespace

// Throughput only: a message waits for the next 4 KiB, so it has no latency worth a figure.
extern const transport PACKED_LOOP = {
    "packed-loop", "packed loop (ceiling)",
    "4-byte length + payload appended into a 2 MiB byte ring shared by two threads, each cursor published once "
    "per 4 KiB or 16 messages (at most 512 KiB), spinning",
    side_kind::threads, create, produce, consume, nullptr, nullptr, destroy, nullptr, nullptr,
    mode_bit(run_mode::throughput)};
