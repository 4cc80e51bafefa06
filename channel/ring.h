#pragma once
// What the exchange, the appends and the recovery share about the ring: the roles' words, the
// link check, the release of blocks, and the reader's look at its head. Private to the channel.

#include <atomic>
#include <cstdint>

#include <ipc_channel/endpoint.h>
#include <ipc_channel/region.h>
#include "extension.h"
#include "platform/platform.h"

namespace ipc::detail {

// Readers and writers run one algorithm; a role names the words each one uses.
struct ring_role {
  std::atomic<int32_t> ring_control::*head;        // advanced by this side's acquire
  std::atomic<int32_t> ring_control::*limit;       // the other side's tail: acquire stops before it
  std::atomic<int32_t> ring_control::*tail;        // advanced by this side's release
  std::atomic<int32_t> ring_control::*other_head;  // where the other side may be asleep
  std::atomic<int32_t> ring_block::*done;          // flag set by this side's release
  platform::os_handle channel_endpoint::*wait_event;
  platform::os_handle channel_endpoint::*wake_event;
  channel_role self;
  channel_role other;
};

// Plain constexpr, so of internal linkage: each source has its own roles and its own copies of
// the templates below, and the installed libraries export nothing of them.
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

// The region is shared with other processes and may hold anything: a link is followed only
// when it leads to another block that links back.
inline bool link_sound(const channel_region* region, int32_t from, int32_t to) {
  return block_index_valid(to) && to != from && region->blocks[to].prev == from;
}

// Where this side has just signalled the other side's event: its wait handle too, if it is
// armed. seq_cst, after the publish (the tail move or the size store, both seq_cst): pairs with
// the arm's seq_cst store and the seq_cst re-check of the ring after it (endpoint_arm_handle,
// model/handle.pml). Weaker, this load could pass the publish: the other side would miss the
// publish in its re-check while this side missed the 1, and its handle would never fire. No
// system call unless the other side armed its handle; no page (or Windows), nothing at all.
inline void wake_peer_handle(channel_endpoint* endpoint) {
  std::atomic<uint32_t>* armed = endpoint->peer_armed;
  if (armed != nullptr && armed->load(std::memory_order_seq_cst) != 0 &&
      armed->exchange(0, std::memory_order_seq_cst) != 0) {
    platform::wake_fifo_signal(endpoint->wake_peer);
  }
}

// The writer's side. Whether its appends to this channel's held-back block are published
// quietly: a release store of the size, the wake test only for a reader that announced its
// sleep (extension.h, sleep_line). Needs the page (for the announcement) and this process's
// part in the asymmetric fence (so that the reader's fence reaches it).
inline bool quiet_appends(const channel_endpoint* endpoint) {
  return endpoint->extension != nullptr && platform::asymmetric_fence_ready();
}
// The reader's side. Whether it announces its sleeps and fences before its last look: wherever
// its writer may append quietly. That is the writer's own process's answer, which two processes
// need not share (a seccomp filter may refuse one of them), so the reader goes by whether the
// system has the fence at all, and copes with its own fence refused (exchange.cpp, endpoint.cpp).
inline bool quiet_sleeps(const channel_endpoint* endpoint) {
  return endpoint->extension != nullptr && platform::asymmetric_fence_possible();
}

// Carries this side's tail over every released block from it on, one block at a time.
template <const ring_role& role>
void carry(channel_endpoint* endpoint) {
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
      platform::event_set(endpoint->*role.wake_event);
      wake_peer_handle(endpoint);
    }
  }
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
template <const ring_role& role>
void flag(ring_block* block) { (block->*role.done).store(1, std::memory_order_release); }

template <const ring_role& role>
void release(ring_block* block, channel_endpoint* endpoint) {
  flag<role>(block);
  carry<role>(endpoint);
}

enum class head_look { block_ready, held_back, corrupt };

// The channel's reader thread. What its head stands on: a block to hand out, or the held-back
// block (in *held_back, with its published size in *size unless size is null), or a region
// that breaks the ring's rules. The two cursor loads are those of an acquire's wait test, and
// the size load is the reader's half of the wake test in client_append.
inline head_look reader_head_look(channel_endpoint* endpoint, ring_block** held_back, uint32_t* size) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  // Relaxed: only the reader's one thread moves its head.
  int32_t h = control.read_head.load(std::memory_order_relaxed);
  // seq_cst, as in acquire: pairs with the writer's tail compare-exchange in its commit.
  int32_t limit = control.write_tail.load(std::memory_order_seq_cst);
  if (!block_index_valid(h) || !block_index_valid(limit)) {
    return head_look::corrupt;
  }
  ring_block& block = region->blocks[h];
  int32_t n = block.next;
  if (!link_sound(region, h, n)) {
    return head_look::corrupt;
  }
  if (n != limit) {
    return head_look::block_ready;
  }
  // seq_cst, pairing with the writer's seq_cst store of the size in client_append. The reader
  // moved its head onto this block (a seq_cst compare-exchange) and now reads the size to decide
  // whether to sleep; the writer stores the size and then reads the reader's head to decide
  // whether to wake it. With weaker orders both may read the old value: the writer skips the
  // signal and the reader sleeps past the message. As an acquire it also makes the appended
  // bytes below the size visible.
  if (size != nullptr) {
    *size = std::atomic_ref<uint32_t>(block.size).load(std::memory_order_seq_cst);
  }
  *held_back = &block;
  return head_look::held_back;
}

}  // namespace ipc::detail
