#include "exchange.h"

namespace {

// Readers and writers run one algorithm; a role names the words each one uses.
struct ring_role {
  std::atomic<int32_t> ring_control::*head;        // advanced by this side's acquire
  std::atomic<int32_t> ring_control::*limit;       // the other side's tail: acquire stops before it
  std::atomic<int32_t> ring_control::*tail;        // advanced by this side's release
  std::atomic<int32_t> ring_control::*other_head;  // where the other side may be asleep
  std::atomic<int32_t> ring_block::*done;          // flag set by this side's release
  os_handle channel_endpoint::*wait_event;
  os_handle channel_endpoint::*wake_event;
};

constexpr ring_role SERVER{&ring_control::read_head,  &ring_control::write_tail,
                           &ring_control::read_tail,  &ring_control::write_head,
                           &ring_block::read_done,    &channel_endpoint::filled_event,
                           &channel_endpoint::avail_event};

constexpr ring_role CLIENT{&ring_control::write_head, &ring_control::read_tail,
                           &ring_control::write_tail, &ring_control::read_head,
                           &ring_block::write_done,   &channel_endpoint::avail_event,
                           &channel_endpoint::filled_event};

ring_block* acquire(const ring_role& role, channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  for (;;) {
    // Relaxed: only this side moves its head, and the compare-exchange below rejects a stale h.
    int32_t h = (control.*role.head).load(std::memory_order_relaxed);
    // seq_cst, pairing with the other side's tail compare-exchange and its seq_cst load of
    // our head in release. We moved our head by compare-exchange and now read their tail to
    // decide whether to sleep; they move their tail and then read our head to decide whether
    // to wake us. With only acquire both loads may see the old value: they skip the signal,
    // we sleep on it for ever. As an acquire it also makes the blocks before the tail
    // visible: the writer's data to the reader, the reader's retirement to the writer.
    int32_t limit = (control.*role.limit).load(std::memory_order_seq_cst);
    if (!block_index_valid(h) || !block_index_valid(limit)) {
      return nullptr;
    }
    int32_t n = region->blocks[h].next;
    if (!block_index_valid(n)) {
      return nullptr;
    }
    if (n == limit) {
      if (event_wait(endpoint->*role.wait_event, EVENT_WAIT_FOREVER) != event_wait_result::signalled) {
        return nullptr;
      }
      continue;
    }
    // Full barrier, like every cursor move: it is the store half of the pattern described at
    // the limit load above.
    if ((control.*role.head).compare_exchange_strong(h, n, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed)) {
      return &region->blocks[h];
    }
  }
}

void release(const ring_role& role, ring_block* block, channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  // Release: the caller's writes to the block (size and data for a writer) happen before the
  // flag is seen set. Only this side touches its flags, and one thread per side releases, so
  // no stronger order is needed; the tail compare-exchange below is what publishes the block
  // to the other side.
  (block->*role.done).store(1, std::memory_order_release);
  for (;;) {
    // Acquire: pairs with this side's own tail compare-exchange; only this side moves it.
    int32_t a = (control.*role.tail).load(std::memory_order_acquire);
    if (!block_index_valid(a)) {
      return;
    }
    ring_block& b = region->blocks[a];
    // The block at the tail is carried over only once released; a block released ahead of
    // it waits, flagged, for whoever releases the tail block.
    int32_t flagged = 1;
    if (!(b.*role.done).compare_exchange_strong(flagged, 0, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
      return;
    }
    // Full barrier and release: the other side's seq_cst limit load in acquire that sees
    // the new tail also sees every write to the blocks it passes.
    int32_t expected = a;
    (control.*role.tail).compare_exchange_strong(expected, b.next, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed);
    // seq_cst after our tail move: the other half of the pattern at the limit load in acquire.
    // The other side sleeps only when the block after its head is our old tail, so only a head
    // on b's prev can be asleep.
    if ((control.*role.other_head).load(std::memory_order_seq_cst) == b.prev) {
      event_set(endpoint->*role.wake_event);
    }
  }
}

}  // namespace

ring_block* server_acquire(channel_endpoint* endpoint) { return acquire(SERVER, endpoint); }

void server_release(ring_block* block, channel_endpoint* endpoint) { release(SERVER, block, endpoint); }

ring_block* client_acquire(channel_endpoint* endpoint) { return acquire(CLIENT, endpoint); }

void client_release(ring_block* block, channel_endpoint* endpoint) { release(CLIENT, block, endpoint); }
