#pragma once
// Lock-free exchange of blocks. A client (writer) takes a free block, fills it and commits it;
// a server (reader) takes the next committed block in ring order, reads it and retires it.
// One reader thread and one writer thread per channel, in one process or two. A side sleeps on
// its event only when going on would overtake the other side, and looks at the ring again at
// least every ACQUIRE_RECHECK_MS even unsignalled, so a block committed by a writer that died
// before its signal is still delivered.
//
// The other side's party: where an acquire would sleep it looks, at most every
// ACQUIRE_RECHECK_MS, whether that party is still joined (by the mark its process holds). Once
// a party that had joined is gone, a reader is first handed every block the writer committed,
// the held-back one included (see ring_take_over for what is done with the blocks the writer
// held), and then acquire says peer_gone; a writer on a full ring whose reader is gone says
// peer_gone instead of sleeping. A party that joins the role again makes traffic flow again.
//
// The held-back block: a reader is handed a block only once the block after it has been
// committed too, so a writer's last block waits for its next one; client_flush commits an empty
// one (`size` 0, which readers skip) to deliver it.

#include "endpoint.h"

namespace ipc {

// Why an acquire handed out no block.
enum class acquire_result {
  ok,           // a block was handed out
  timed_out,    // none came within the time given: the other side may be gone
  wait_failed,  // the system's wait failed; trying again may succeed
  corrupt,      // the region breaks the ring's rules, or the event waited on holds a state no
                // event has; nothing more will come from it
  peer_gone,    // the other side's party is gone and nothing more is left to take
};

// Any caller, never fails. Why an acquire gave no block, for a failure line: "timed out",
// "the wait failed", "the region is corrupt", "the other side is gone"; "no reason" for ok.
const char* acquire_result_text(acquire_result result);

// Waits without a limit.
constexpr uint32_t ACQUIRE_FOREVER = 0xFFFFFFFFu;
// The longest a sleeping acquire goes without looking at the ring again.
constexpr uint32_t ACQUIRE_RECHECK_MS = 100;

// The channel's reader thread, with a present view. The next committed block, once the block
// after it has been committed too, waiting up to timeout_ms (0 only looks). Null when none
// came; then *result (if result is not null) says why.
ring_block* server_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);
// The reader thread: server_acquire_for without a time limit. Null on a failed wait or a
// corrupt region.
ring_block* server_acquire(channel_endpoint* endpoint);
// The reader thread, with a block from server_acquire, in any order. Retires it; the retire
// waits, flagged, until every older block has been released too.
void server_release(ring_block* block, channel_endpoint* endpoint);

// The channel's writer thread, with a present view. The next free block, never the last free
// one, waiting up to timeout_ms (0 only looks). Null when none came; then *result (if not
// null) says why.
ring_block* client_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);
// The writer thread: client_acquire_for without a time limit. Null on a failed wait or a
// corrupt region.
ring_block* client_acquire(channel_endpoint* endpoint);
// The writer thread, with a block from client_acquire whose `size` and `data` are set, in any
// order. Commits it; the commit waits, flagged, until every older block has been released too.
void client_release(ring_block* block, channel_endpoint* endpoint);
// The reader thread, while it holds no block. True when the region agrees: read_tail stands on
// read_head. False means the blocks from the tail to the head are held by nobody, so no release
// will ever carry the tail past them and the ring cannot move again: a corrupt region.
bool server_holds_none(const channel_endpoint* endpoint);
// The writer thread, while it holds no block. True when write_tail stands on write_head; false,
// as for server_holds_none, is a ring that cannot move again.
bool client_holds_none(const channel_endpoint* endpoint);

// The writer thread, holding no block. Commits one empty block so that the reader is handed
// every block committed before it. False when no block came within timeout_ms; then *result
// (if not null) says why.
bool client_flush(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);

// The party that has just joined `role` on a channel, holding its mark. Settles what a previous
// holder of the role left when it went: a writer's blocks taken and never released are
// committed empty (none half-written is ever handed out), with those it released behind them,
// which keep their messages; a reader's blocks taken and not retired are retired, never handed
// out again. Nothing to do on a channel whose role nobody held before.
void ring_take_over(channel_endpoint* endpoint, channel_role role);

}  // namespace ipc
