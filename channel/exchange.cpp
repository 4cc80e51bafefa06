#include "exchange.h"

#include "platform/platform.h"

#include <algorithm>

#include "presence.h"

namespace ipc {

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
  channel_role self;
  channel_role other;
};

constexpr ring_role SERVER{&ring_control::read_head,  &ring_control::write_tail,
                           &ring_control::read_tail,  &ring_control::write_head,
                           &ring_block::read_done,    &channel_endpoint::filled_event,
                           &channel_endpoint::avail_event, channel_role::reader,
                           channel_role::writer};

constexpr ring_role CLIENT{&ring_control::write_head, &ring_control::read_tail,
                           &ring_control::write_tail, &ring_control::read_head,
                           &ring_block::write_done,   &channel_endpoint::avail_event,
                           &channel_endpoint::filled_event, channel_role::writer,
                           channel_role::reader};

ring_block* finish(acquire_result* result, acquire_result why, ring_block* block = nullptr) {
  if (result != nullptr) {
    *result = why;
  }
  return block;
}

// The region is shared with other processes and may hold anything: a link is followed only
// when it leads to another block that links back.
bool link_sound(const channel_region* region, int32_t from, int32_t to) {
  return block_index_valid(to) && to != from && region->blocks[to].prev == from;
}

// How long the next wait may last: until the deadline, but never past the next re-check.
// False once the deadline has passed. The clock is read only here, on the way to a wait.
bool next_wait(uint32_t timeout_ms, bool* started, uint32_t* start, uint32_t* wait_ms) {
  if (timeout_ms == ACQUIRE_FOREVER) {
    *wait_ms = ACQUIRE_RECHECK_MS;
    return true;
  }
  uint32_t now = tick_count();
  if (!*started) {
    *started = true;
    *start = now;
  }
  uint32_t spent = now - *start;
  if (spent >= timeout_ms) {
    return false;
  }
  *wait_ms = std::min(ACQUIRE_RECHECK_MS, timeout_ms - spent);
  return true;
}

// This side's flags and tail are written only by this side's one releasing thread, so it reads
// back what it wrote in program order: the tail load and the flag's compare-exchange in carry
// are relaxed. The other side learns of a block only through the tail's seq_cst
// compare-exchange, which comes after the caller's writes to the block (size and data for a
// writer) and after the flag's clearing in this thread, and so publishes them all.
// Release here, pairing with ipc_inspect's acquire load of the flag: the head move that handed
// this block out is seen by the inspector's next reading of the cursors, so a ring that moved
// while it was read is not taken as settled and reported as corrupt (a flag on a block outside
// the side's arc). A plain store on x86.
void flag(const ring_role& role, ring_block* block) { (block->*role.done).store(1, std::memory_order_release); }

// Carries this side's tail over every released block from it on, one block at a time.
void carry(const ring_role& role, channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  for (;;) {
    int32_t a = (control.*role.tail).load(std::memory_order_relaxed);
    // The tail never passes the head: from tail to head lie the blocks this side holds, and a
    // corrupt region's stray flags beyond the head must not carry the tail over blocks the
    // other side owns. Relaxed: only this side's one thread moves its head.
    if (!block_index_valid(a) || a == (control.*role.head).load(std::memory_order_relaxed)) {
      return;
    }
    ring_block& b = region->blocks[a];
    // The block at the tail is carried over only once released; a block released ahead of
    // it waits, flagged, for whoever releases the tail block.
    int32_t flagged = 1;
    if (!(b.*role.done).compare_exchange_strong(flagged, 0, std::memory_order_relaxed,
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

void release(const ring_role& role, ring_block* block, channel_endpoint* endpoint) {
  flag(role, block);
  carry(role, endpoint);
}

// By the party that now holds the mark of a role whose previous party is gone: settles every
// block that party held, from its tail to its head, as the ring's rules allow. A writer's
// blocks are all emptied, the ones it released ahead of an unreleased one too: what the reader
// is handed stays exactly the writer's committed stream, cut where its tail stood, with no
// hole in it (a block whose release was under way, flag cleared and tail not yet moved, looks
// the same as one never released). A reader's blocks are retired: it may have used them, and
// handing them out again would give them twice.
void release_for_gone(const ring_role& role, channel_endpoint* endpoint) {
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
      flag(role, &block);
    }
    b = block.next;
  }
  carry(role, endpoint);
}

// One free block for a writer that is gone, taken by the reader holding the writer's mark, or
// null when the ring has none to spare.
ring_block* take_free_block(channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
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
  // Nobody else moves the writer's head while the mark is held here.
  control.write_head.store(n, std::memory_order_seq_cst);
  return &region->blocks[h];
}

enum class settled { nothing, ready, writer_back };

// The reader, where it would sleep, its writer gone: commits what the writer left (see
// release_for_gone), then one empty block if the held-back one carries bytes, so that the
// reader is handed every block the writer committed. The writer's mark is held meanwhile, so a
// new writer joins either before (and settles them itself; then writer_back) or after. ready
// when the reader has blocks to take now; nothing when the writer left nothing to deliver.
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
      region->blocks[head].size == 0) {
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
  release_for_gone(CLIENT, endpoint);
  head = control.read_head.load(std::memory_order_relaxed);
  int32_t tail = control.write_tail.load(std::memory_order_seq_cst);
  bool ready = block_index_valid(head) && region->blocks[head].next != tail;
  if (!ready && block_index_valid(head) && region->blocks[head].size != 0) {
    ring_block* empty = take_free_block(endpoint);
    if (empty != nullptr) {
      empty->size = 0;
      release(CLIENT, empty, endpoint);
      ready = true;
    }
  }
  presence_role_drop(endpoint, channel_role::writer, mark);
  return ready ? settled::ready : settled::nothing;
}

constexpr int32_t PEER_UNLOOKED = 0;
constexpr int32_t PEER_HERE = 1;
constexpr int32_t PEER_GONE = 2;

// Where acquire would sleep: whether the other side's party is gone, by the mark it holds while
// joined. Looked at no more often than every ACQUIRE_RECHECK_MS (one system call) while the
// party is there, but at every such point until it has been seen once, so that one that joins
// and dies between two looks of a reader that was handed nothing is still noticed by the ring it
// left, and at every one while it is gone, so that a new party is found at once. *wait_ms is
// cut so that the sleep ends by the next look. A party never seen on a ring nobody has moved
// has not come yet: that is not gone.
bool peer_gone(const ring_role& role, channel_endpoint* endpoint, uint32_t* wait_ms) {
  // A ring outside any section has no parties, and its one endpoint may serve both sides'
  // threads: nothing is looked at or kept.
  if (!handle_present(endpoint->section)) {
    return false;
  }
  uint32_t now = tick_count();
  uint32_t since = now - endpoint->peer_looked_ms;
  if (endpoint->peer_looked != PEER_HERE || endpoint->peer_seen == 0 || since >= ACQUIRE_RECHECK_MS) {
    presence_state found = presence_role_look(endpoint, role.other);
    if (found == presence_state::held) {
      endpoint->peer_seen = 1;
    }
    bool gone = found == presence_state::free && (endpoint->peer_seen != 0 || !region_fresh(endpoint->view));
    endpoint->peer_looked = gone ? PEER_GONE : PEER_HERE;
    endpoint->peer_looked_ms = now;
    since = 0;
  }
  if (endpoint->peer_looked == PEER_GONE) {
    return true;
  }
  *wait_ms = std::min(*wait_ms, ACQUIRE_RECHECK_MS - since);
  return false;
}

bool holds_none(const ring_role& role, const channel_endpoint* endpoint) {
  const ring_control& control = endpoint->view->control;
  // Relaxed: a side's tail and head are moved only by that side's one thread, the caller.
  return (control.*role.tail).load(std::memory_order_relaxed) == (control.*role.head).load(std::memory_order_relaxed);
}

ring_block* acquire(const ring_role& role, channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  bool started = false;
  uint32_t start = 0;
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
      return finish(result, acquire_result::corrupt);
    }
    ring_block& block = region->blocks[h];
    int32_t n = block.next;
    if (!link_sound(region, h, n)) {
      return finish(result, acquire_result::corrupt);
    }
    if (n == limit) {
      uint32_t wait_ms = ACQUIRE_RECHECK_MS;
      if (peer_gone(role, endpoint, &wait_ms)) {
        settled what = role.self == channel_role::reader ? settle_gone_writer(endpoint) : settled::nothing;
        if (what == settled::ready) {
          continue;
        }
        if (what == settled::nothing) {
          return finish(result, acquire_result::peer_gone);
        }
        // A new writer took the role meanwhile: it settles what the old one left, and the
        // wait goes on as for any writer.
        endpoint->peer_looked = PEER_HERE;
      }
      uint32_t limit_ms = 0;
      if (!next_wait(timeout_ms, &started, &start, &limit_ms)) {
        return finish(result, acquire_result::timed_out);
      }
      wait_ms = std::min(wait_ms, limit_ms);
      // Signalled or not, look at the ring again: a wake-up may find nothing to take, and a
      // writer that died between its commit and its signal sends none.
      event_wait_result waited = event_wait(endpoint->*role.wait_event, wait_ms);
      if (waited == event_wait_result::failed) {
        return finish(result, acquire_result::wait_failed);
      }
      if (waited == event_wait_result::corrupt) {
        return finish(result, acquire_result::corrupt);
      }
      continue;
    }
    // Relaxed: on a sound ring both flags of the block at the head are clear, and the limit
    // load above has seen the tail move that followed their clearing. A set flag means the
    // block is still held by a side: handing it out would give it twice.
    if (block.read_done.load(std::memory_order_relaxed) != 0 ||
        block.write_done.load(std::memory_order_relaxed) != 0) {
      return finish(result, acquire_result::corrupt);
    }
    // Full barrier, like every cursor move: it is the store half of the pattern described at
    // the limit load above.
    if ((control.*role.head).compare_exchange_strong(h, n, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed)) {
      return finish(result, acquire_result::ok, &block);
    }
  }
}

}  // namespace

ring_block* server_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  return acquire(SERVER, endpoint, timeout_ms, result);
}

ring_block* server_acquire(channel_endpoint* endpoint) { return acquire(SERVER, endpoint, ACQUIRE_FOREVER, nullptr); }

void server_release(ring_block* block, channel_endpoint* endpoint) { release(SERVER, block, endpoint); }

ring_block* client_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  return acquire(CLIENT, endpoint, timeout_ms, result);
}

ring_block* client_acquire(channel_endpoint* endpoint) { return acquire(CLIENT, endpoint, ACQUIRE_FOREVER, nullptr); }

void client_release(ring_block* block, channel_endpoint* endpoint) { release(CLIENT, block, endpoint); }

bool client_flush(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  ring_block* block = client_acquire_for(endpoint, timeout_ms, result);
  if (block == nullptr) {
    return false;
  }
  block->size = 0;
  client_release(block, endpoint);
  return true;
}

bool server_holds_none(const channel_endpoint* endpoint) { return holds_none(SERVER, endpoint); }

bool client_holds_none(const channel_endpoint* endpoint) { return holds_none(CLIENT, endpoint); }

void ring_take_over(channel_endpoint* endpoint, channel_role role) {
  release_for_gone(role == channel_role::reader ? SERVER : CLIENT, endpoint);
}

const char* acquire_result_text(acquire_result result) {
  switch (result) {
    case acquire_result::ok:
      break;
    case acquire_result::timed_out:
      return "timed out";
    case acquire_result::wait_failed:
      return "the wait failed";
    case acquire_result::corrupt:
      return "the region is corrupt";
    case acquire_result::peer_gone:
      return "the other side is gone";
  }
  return "no reason";
}

}  // namespace ipc
