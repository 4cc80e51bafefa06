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
// the held-back one included (the blocks the writer held are settled by the party that joins
// the role next), and then acquire says peer_gone; a writer on a full ring whose reader is gone
// says peer_gone instead of sleeping. A party that joins the role again makes traffic flow again.
//
// The held-back block: a reader is handed a block only once the block after it has been
// committed too, so a writer's last block waits for its next one; client_flush commits an empty
// one (`size` 0, which readers skip) to deliver it.

#include <algorithm>
#include <cstdint>

#include <ipc_channel/endpoint.h>
#include <ipc_channel/export.h>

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
IPC_CHANNEL_API const char* acquire_result_text(acquire_result result);
// The calling thread, right after one of its calls here gave wait_failed: the system's reason,
// as text, e.g. for a failure line; valid until the thread's next failed call.
IPC_CHANNEL_API const char* acquire_failure_text();

// Waits without a limit.
constexpr uint32_t ACQUIRE_FOREVER = 0xFFFFFFFFu;
// The longest a sleeping acquire goes without looking at the ring again.
constexpr uint32_t ACQUIRE_RECHECK_MS = 100;

// The channel's reader thread, with a present view. The next committed block, once the block
// after it has been committed too, waiting up to timeout_ms (0 only looks). Null when none
// came; then *result (if result is not null) says why.
IPC_CHANNEL_API ring_block* server_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);
// The reader thread: server_acquire_for without a time limit. Null on a failed wait or a
// corrupt region.
IPC_CHANNEL_API ring_block* server_acquire(channel_endpoint* endpoint);
// The reader thread, with a block from server_acquire, in any order. Retires it; the retire
// waits, flagged, until every older block has been released too.
IPC_CHANNEL_API void server_release(ring_block* block, channel_endpoint* endpoint);

// The channel's writer thread, with a present view. The next free block, never the last free
// one, waiting up to timeout_ms (0 only looks). Null when none came; then *result (if not
// null) says why.
IPC_CHANNEL_API ring_block* client_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);
// The writer thread: client_acquire_for without a time limit. Null on a failed wait or a
// corrupt region.
IPC_CHANNEL_API ring_block* client_acquire(channel_endpoint* endpoint);
// The writer thread, with a block from client_acquire whose `size` and `data` are set, in any
// order. Commits it; the commit waits, flagged, until every older block has been released too.
IPC_CHANNEL_API void client_release(ring_block* block, channel_endpoint* endpoint);
// The reader thread, while it holds no block. True when the region agrees: read_tail stands on
// read_head. False means the blocks from the tail to the head are held by nobody, so no release
// will ever carry the tail past them and the ring cannot move again: a corrupt region.
IPC_CHANNEL_API bool server_holds_none(const channel_endpoint* endpoint);
// The writer thread, while it holds no block. True when write_tail stands on write_head; false,
// as for server_holds_none, is a ring that cannot move again.
IPC_CHANNEL_API bool client_holds_none(const channel_endpoint* endpoint);

// The writer thread, holding no block. Commits one empty block so that the reader is handed
// every block committed before it. False when no block came within timeout_ms; then *result
// (if not null) says why.
IPC_CHANNEL_API bool client_flush(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result);

// How an acquire waits when the ring has nothing for it: it looks at its event for up to
// spin_ns, then sleeps on it in the kernel until signalled, the time given runs out or the
// next look at the ring is due (ACQUIRE_RECHECK_MS). The per-block calls above use WAIT_DEFAULT.
struct wait_policy {
  uint64_t spin_ns;
};
// spin_ns: never sleep. The side keeps its core busy for as long as it waits.
constexpr uint64_t SPIN_FOREVER = UINT64_MAX;
// The other side usually answers within a few microseconds: a block is committed or retired
// in well under one. Spinning that long avoids nearly every sleep, and with it the two system
// calls a sleep costs (the wait and the setter's wake). Measured with the ring benchmark,
// kernel waits per thousand blocks of 4000 bytes fall from about 390 without a spin to 2-6 at
// 1.5 us and to 0.05 or less from 3 us on; 4 us holds that floor with margin. Longer bounds
// cost throughput whenever both sides share one core, since each wait then burns the whole
// bound before it yields (1-byte blocks: -20% at 4 us, -49% at 16 us on one core).
constexpr uint64_t SPIN_FLOOR_NS = 4000;
// But a fixed spin has two modes: once the other side's answer takes longer than the spin (it
// was asleep, and its wake-up alone takes tens of microseconds), this side sleeps too, and both
// then sleep on every exchange. The adaptive spin follows what this side's recent waits showed:
// twice how long the other side took to answer (a running mean of the last few waits, each
// counted up to twice the ceiling), between the floor and the ceiling; answers slower than the
// ceiling get the floor, as spinning for them would only burn the processor. So a ping-pong or
// a stream of up to about 1 / SPIN_CEILING_NS messages a second is caught spinning, and an idle
// side spins the floor once per wait, then sleeps.
constexpr uint64_t SPIN_CEILING_NS = 100000;
// spin_ns: spin as the recent waits say (above); any other spin_ns is spun as it is.
constexpr uint64_t SPIN_ADAPTIVE = UINT64_MAX - 1;
constexpr wait_policy WAIT_DEFAULT{SPIN_ADAPTIVE};
// For a side given a core of its own: the lowest latency, one core busy while it waits.
constexpr wait_policy WAIT_SPIN{SPIN_FOREVER};
// Sleeps at once: no processor time spent waiting, each wait a system call and a wake-up.
constexpr wait_policy WAIT_SLEEP{0};
// timeout_ns: wait without a limit.
constexpr uint64_t TIMEOUT_FOREVER_NS = UINT64_MAX;

// The adaptive spin's rule, here so that an event loop of the caller's own spins before it
// sleeps the way WAIT_DEFAULT does. Any caller, never fails. The spin of the next wait after
// waits that took answer_ns on average (0: none yet, taken as half the floor): twice that,
// between the floor and the ceiling; the floor when answers came slower than the ceiling.
constexpr uint64_t adaptive_spin(uint32_t answer_ns) {
  uint64_t answer = answer_ns == 0 ? SPIN_FLOOR_NS / 2 : answer_ns;
  return answer > SPIN_CEILING_NS ? SPIN_FLOOR_NS : std::clamp(2 * answer, SPIN_FLOOR_NS, SPIN_CEILING_NS);
}
// Any caller, never fails. The mean after a wait that took took_ns until it ended (answered or
// not): counted up to twice the ceiling (an idle spell says only "slower than the ceiling") and
// joined with a weight of a quarter, so a few waits move the mean and one odd wait does not.
// Never 0.
constexpr uint32_t adaptive_learn(uint32_t answer_ns, uint64_t took_ns) {
  uint64_t took = std::min(took_ns, 2 * SPIN_CEILING_NS);
  uint64_t mean = answer_ns == 0 ? took : (3 * uint64_t{answer_ns} + took) / 4;
  return static_cast<uint32_t>(std::max<uint64_t>(mean, 1));
}

// Runs of blocks. An acquire of a run takes up to max_blocks consecutive blocks along `next` in
// one move of the head: exactly the blocks that as many single acquires would have handed out
// one after the other (never the block before the limit), so a peer that steps block by block
// works against it unchanged. The first block is returned and *count set to the number taken,
// at least 1; the others follow along `next` (block_after). Null when none came within
// timeout_ns (0 only looks), waiting as `wait` says; then *result (if not null) says why.
// max_blocks is taken as 1 to BLOCK_COUNT.
//
// A release of a run gives back all its blocks at once. When the run starts at the tail it
// carries the tail over the whole run in one move with one wake test, then over any blocks
// released ahead of it as single releases do; otherwise it flags each block of the run, as
// single releases would, for the release of the older blocks to carry the tail over them.

// The channel's reader thread, with a present view. A run of committed blocks, each handed out
// only once the block after it is committed too.
IPC_CHANNEL_API ring_block* server_acquire_run(channel_endpoint* endpoint, int32_t max_blocks, int32_t* count,
                                               uint64_t timeout_ns, wait_policy wait, acquire_result* result);
// The reader thread, with a whole run from server_acquire_run (first block and count), in any
// order with its other blocks and runs. Retires the run's blocks.
IPC_CHANNEL_API void server_release_run(ring_block* first, int32_t count, channel_endpoint* endpoint);
// The channel's writer thread, with a present view. A run of free blocks, never the last free
// one.
IPC_CHANNEL_API ring_block* client_acquire_run(channel_endpoint* endpoint, int32_t max_blocks, int32_t* count,
                                               uint64_t timeout_ns, wait_policy wait, acquire_result* result);
// The writer thread, with a whole run from client_acquire_run whose blocks' `size` and `data`
// are set, in any order with its other blocks and runs. Commits the run's blocks.
IPC_CHANNEL_API void client_release_run(ring_block* first, int32_t count, channel_endpoint* endpoint);
// Any thread using the endpoint, with a block of its region. The block after it along `next`;
// null when the link is not sound (the region is corrupt) or the block is not the region's.
IPC_CHANNEL_API ring_block* block_after(channel_endpoint* endpoint, ring_block* block);

// The most readers whose events one system wait covers on every system (a Linux kernel with
// futex_waitv covers 128); server_wait_any takes more, and then sleeps on them a group at a
// time (platform.h's event_wait_any).
constexpr int WAIT_ANY_MAX = 64;
// The reader thread of each of `count` endpoints (1 or more), holding no wait of its
// own on them. Waits until one of them has a block to hand out, or, when seen_size is not
// null, until the held-back block its head stands on holds more than seen_size[i] bytes (the
// messages layer appends to that block). Returns that reader's index, the lowest one ready,
// with *result ok, or the index of one whose region or event is corrupt with *result corrupt,
// or of one whose writer is gone with nothing more to take with *result peer_gone.
// -1 when none was ready within timeout_ns (0 only looks: timed_out), or with wait_failed for a
// bad count, an endpoint without a view or a failed system wait. One system call waits for all
// of them (up to what one takes); each side's event is looked at for up to wait.spin_ns first
// (the adaptive spin of a single reader follows its waits; several spin the floor).
IPC_CHANNEL_API int server_wait_any(channel_endpoint* const* readers, int count, const uint32_t* seen_size,
                                    uint64_t timeout_ns, acquire_result* result, wait_policy wait = WAIT_DEFAULT);

}  // namespace ipc
