#pragma once
// The channel's extension page: shared words that the region's fixed layout has no room for,
// on the page after the region in the same section. Only channels made by channel_create carry
// it; server_create's keep exactly REGION_SIZE bytes, and the block-level programs map only
// the region, so they never see the page. Private to the library and its tools.
//
// Each line is 64 bytes, so that one side's words never share a cache line with the other's.
// Counters are 64-bit, each written by one side only with relaxed adds; whoever reads several
// of them accepts a view torn across them.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ipc_channel/endpoint.h>

namespace ipc::detail {

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t EXTENSION_OFFSET = (REGION_SIZE + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
constexpr uint32_t EXTENDED_REGION_SIZE = EXTENSION_OFFSET + PAGE_SIZE;
static_assert(EXTENSION_OFFSET == 2113536 && EXTENDED_REGION_SIZE == 2117632);

// The bytes "IPX1", stored last by the creator once the page is laid out.
constexpr uint32_t EXTENSION_MAGIC = 0x31585049;
constexpr uint32_t EXTENSION_VERSION = 1;

constexpr size_t LINE_SIZE = 64;

// Line 0.
struct alignas(LINE_SIZE) extension_header {
  std::atomic<uint32_t> magic;
  uint32_t version;
};

// Line 1: the channel's lifecycle.
struct alignas(LINE_SIZE) lifecycle_line {
  // Parties that ever took each role (channel_role order: reader, writer): raised by each
  // joiner once it holds the role's mark, the creator's set to 1 before the magic. A role whose
  // count is above 1 at a party's start was taken over from an earlier party.
  std::atomic<uint32_t> joins[2];
  uint32_t mode;  // the objects' mode, as the creator gave it
};

// What the reader's resume word holds (reader_line::resume): RESUME_SET, the block its head
// stood on and the offset in it of the first record not yet taken; RESUME_SKIPPED for the
// rest of a block given up. 0: no reader has taken anything yet.
constexpr uint32_t RESUME_SET = 0x80000000u;
constexpr uint32_t RESUME_SKIPPED = 0xFFFFu;
constexpr uint32_t resume_word(int32_t block, uint32_t offset) {
  return RESUME_SET | (static_cast<uint32_t>(block) << 16) | (offset & 0xFFFFu);
}
constexpr int32_t resume_block(uint32_t word) { return static_cast<int32_t>((word >> 16) & 0x7FFFu); }
constexpr uint32_t resume_offset(uint32_t word) { return word & 0xFFFFu; }

// Line 2: written by the reader only.
struct alignas(LINE_SIZE) reader_line {
  std::atomic<uint32_t> resume;
  uint32_t unused;
  std::atomic<uint64_t> received;          // messages handed to the reader's callers
  std::atomic<uint64_t> received_bytes;    // their bytes
  std::atomic<uint64_t> dropped_too_large; // over the reader's limit, skipped
  std::atomic<uint64_t> dropped_corrupt;   // framing that breaks the rules
  std::atomic<uint64_t> dropped_lost;      // cut by a party that left or died, or by a send given up
};

// Line 3: written by the writer only.
struct alignas(LINE_SIZE) writer_line {
  std::atomic<uint64_t> sent;        // messages whose send or commit succeeded
  std::atomic<uint64_t> sent_bytes;  // their bytes
  std::atomic<uint64_t> gave_up;     // split messages cut by a send that timed out
};

// Line 4: the wait handles. armed[role] is 1 while that side's handle is to fire: the side found
// nothing, stored 1 (seq_cst) and looked at the ring again. The other side, after each publish
// that could concern it, loads the word (seq_cst) and, finding 1, takes it (exchange to 0) and
// writes one byte into the side's FIFO. Both pairs are seq_cst: either the re-check sees the
// publish or the load sees the 1 (model/handle.pml). Windows, whose handle is the event:
// 1 for good once the side made its handle, so that a party joining later sets its event and
// the side's next arm watches that party's process (model/watch.pml).
// pid[role]: the process id of the role's latest party, stored by it before its join is counted
// (the creator's before the magic); Windows watches the other party's process by it, so that
// its death fires the handle.
struct alignas(LINE_SIZE) wait_line {
  std::atomic<uint32_t> armed[2];
  std::atomic<uint32_t> pid[2];
};

// Line 5: written by the reader only. `announced` is 1 while the reader is about to sleep or
// asleep on its event: on a system with the asymmetric fence (platform.h) a writer's append
// publishes with a release store and runs the wake test only when it finds the word set (or
// the reader's handle armed), and the reader, between setting it and its last look before the
// sleep, runs the fence (model/append.pml, QUIET). Without a fence on either side both could
// miss the other (a store and then a load of another word may pass each other).
struct alignas(LINE_SIZE) sleep_line {
  std::atomic<uint32_t> announced;
};

struct channel_extension {
  extension_header header;
  lifecycle_line lifecycle;
  reader_line reader;
  writer_line writer;
  wait_line wait;
  sleep_line sleep;
  unsigned char rest[PAGE_SIZE - 6 * LINE_SIZE];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters are shared between processes");
static_assert(sizeof(channel_extension) == PAGE_SIZE);
static_assert(offsetof(channel_extension, header) == 0);
static_assert(offsetof(channel_extension, lifecycle) == 64);
static_assert(offsetof(channel_extension, reader) == 128);
static_assert(offsetof(channel_extension, writer) == 192);
static_assert(offsetof(channel_extension, wait) == 256);
static_assert(offsetof(channel_extension, sleep) == 320);
static_assert(offsetof(channel_extension, rest) == 384);
static_assert(offsetof(reader_line, resume) == 0 && offsetof(reader_line, received) == 8 &&
              offsetof(reader_line, received_bytes) == 16 && offsetof(reader_line, dropped_too_large) == 24 &&
              offsetof(reader_line, dropped_corrupt) == 32 && offsetof(reader_line, dropped_lost) == 40);
static_assert(offsetof(writer_line, sent) == 0 && offsetof(writer_line, sent_bytes) == 8 &&
              offsetof(writer_line, gave_up) == 16);
static_assert(offsetof(wait_line, armed) == 0 && offsetof(wait_line, pid) == 8 && sizeof(wait_line) == LINE_SIZE);
static_assert(offsetof(lifecycle_line, joins) == 0 && offsetof(lifecycle_line, mode) == 8);

// The creator, with the zeroed page of a section it has just made, before anyone may join.
// Lays the page out with `creator` as the role's first party, the magic stored last.
void extension_lay_out(channel_extension* page, channel_role creator);

// Any caller, with a view of at least EXTENDED_REGION_SIZE bytes at `region`. The page, or
// null when its magic is not there (its creator died before laying it out, or it is not ours).
channel_extension* extension_at(void* region);
const channel_extension* extension_at(const void* region);

// The party that has just taken `role`'s mark on a channel with a page: counts itself in.
void extension_note_join(channel_extension* page, channel_role role);

// A counter written by the calling side only: a plain load and store, no locked add, on the
// side's own line; relaxed, since readers of counters take them as they find them.
inline void counter_add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Any thread using the endpoint. Its channel's page; null for a channel without one.
inline channel_extension* extension_of(const channel_endpoint* endpoint) {
  return static_cast<channel_extension*>(endpoint->extension);
}

}  // namespace ipc::detail
