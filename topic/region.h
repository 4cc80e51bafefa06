#pragma once
// The shared region of a topic: a header, one place per subscriber, and a log of fixed blocks
// that the publisher writes once and every subscriber reads in place. Every process that maps
// the region relies on exactly this byte layout; docs/topics.md tells the protocol.
//
// The log is a sequence of blocks numbered from 0; block s lives at index s % TOPIC_BLOCKS.
// `head` says which block is being written and how many of its bytes are published. Records in
// a block are framed as in api/frame.h (whole, first with the total, part), without the block
// magic: a topic's blocks hold nothing else.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ipc_channel/names.h>

namespace ipc::topic {

constexpr uint32_t MAGIC = 0x31545049;  // "IPT1", stored last by the creator
constexpr uint32_t LAYOUT_VERSION = 1;
constexpr int SLOTS = 64;
constexpr uint32_t BLOCKS = 512;
constexpr uint32_t BLOCK_BYTES = 4096;
constexpr uint32_t BLOCK_HEADER = 32;
constexpr uint32_t DATA_BYTES = BLOCK_BYTES - BLOCK_HEADER;
constexpr uint32_t WHOLE_MAX = DATA_BYTES - 4;  // one record header

// head: block number << FILL_BITS | bytes of it published.
constexpr int FILL_BITS = 16;
constexpr uint64_t FILL_MASK = (uint64_t{1} << FILL_BITS) - 1;
constexpr uint64_t head_of(uint64_t block, uint32_t fill) { return block << FILL_BITS | fill; }
constexpr uint64_t head_block(uint64_t head) { return head >> FILL_BITS; }
constexpr uint32_t head_fill(uint64_t head) { return static_cast<uint32_t>(head & FILL_MASK); }

// A block's stamp while the publisher lays it out anew: a subscriber that reads this, or any
// number but the block it wants, knows the block was overwritten.
constexpr uint64_t STAMP_WRITING = uint64_t{1} << 63;

// A place's state, the low half of `control`; the high half is its generation, raised by each
// joiner, so a verdict on an old owner never lands on a new one.
enum place_state : uint32_t {
  free = 0,     // nobody; or left
  joining = 1,  // a joiner holds the mark and is setting its position
  live = 2,     // holds the publisher back (block) from its position on
  gone = 3,     // its owner died: the publisher saw its mark free
};
constexpr uint64_t control_of(uint32_t generation, place_state state) {
  return static_cast<uint64_t>(generation) << 32 | state;
}
constexpr place_state control_state(uint64_t control) { return static_cast<place_state>(control & 0xFFFFFFFFu); }
constexpr uint32_t control_generation(uint64_t control) { return static_cast<uint32_t>(control >> 32); }

// The byte of the section whose lock is each party's mark (POSIX); PRESENCE_MAKING (2) is the
// creator's while it lays the region out.
constexpr int32_t PUBLISHER_MARK = 8;
constexpr int32_t place_mark(int place) { return 64 + place; }

struct header {
  // line 0: written by the creator before `magic`, never after
  std::atomic<uint32_t> magic;
  uint32_t version;
  uint32_t slots;
  uint32_t blocks;
  uint32_t block_bytes;
  uint32_t pad0[11];
  // line 1: the publisher's
  std::atomic<uint64_t> head;
  std::atomic<uint32_t> policy;           // slow_policy's value; 0 before any publisher
  std::atomic<uint32_t> publisher_pid;    // for the inspector and timed_out's detail
  std::atomic<uint32_t> publishers;       // raised by each publisher that takes the role
  std::atomic<uint32_t> publisher_waits;  // 1 while the publisher may sleep for room
  std::atomic<uint64_t> messages;         // messages begun, for the inspector
  // 1 while the publisher's wait handle is to fire when room may have come: set by the
  // publisher, taken (exchanged to 0) by the subscriber that fires it.
  std::atomic<uint32_t> room_armed;
  uint32_t pad1[7];
  // line 2: subscribers asleep (any place), so a publish costs one load when nobody sleeps
  std::atomic<uint32_t> sleepers;
  uint32_t pad2[15];
  uint32_t pad3[16];
};

struct place {
  std::atomic<uint64_t> control;   // generation << 32 | place_state
  std::atomic<uint64_t> position;  // the oldest block the owner still reads
  std::atomic<uint64_t> lost;      // owner-written: messages lost under drop
  std::atomic<uint64_t> received;  // owner-written: messages received
  std::atomic<uint32_t> sleeping;  // 1 while the owner may sleep on its event
  std::atomic<uint32_t> pid;
  // 1 while the owner's wait handle is to fire at the next publish: set by the owner, taken
  // (exchanged to 0) by whoever fires it; counted in the header's `sleepers` while 1.
  std::atomic<uint32_t> handle_armed;
  uint32_t pad[5];
};

struct block {
  std::atomic<uint64_t> stamp;     // the block number it holds; STAMP_WRITING while laid out
  std::atomic<uint64_t> next_msg;  // messages begun before it: the number of its first whole/first
  std::atomic<uint32_t> size;      // bytes of records, final once head has moved past it
  uint32_t pad[3];
  unsigned char data[DATA_BYTES];
};

constexpr size_t PLACES_OFFSET = 256;
constexpr size_t BLOCKS_OFFSET = 8192;
constexpr uint32_t REGION_BYTES = BLOCKS_OFFSET + BLOCKS * BLOCK_BYTES;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "words shared between processes");
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(sizeof(header) == 256);
static_assert(offsetof(header, head) == 64);
static_assert(offsetof(header, room_armed) == 96);
static_assert(offsetof(header, sleepers) == 128);
static_assert(sizeof(place) == 64);
static_assert(offsetof(place, handle_armed) == 40);
static_assert(sizeof(block) == BLOCK_BYTES);
static_assert(offsetof(block, data) == BLOCK_HEADER);
static_assert(PLACES_OFFSET + SLOTS * sizeof(place) <= BLOCKS_OFFSET);
static_assert(DATA_BYTES < FILL_MASK);
static_assert(REGION_BYTES == 2105344);

struct region_view {
  header* head;
  place* places;
  block* blocks;
};
inline region_view view_of(void* base) {
  auto* bytes = static_cast<unsigned char*>(base);
  return {reinterpret_cast<header*>(bytes), reinterpret_cast<place*>(bytes + PLACES_OFFSET),
          reinterpret_cast<block*>(bytes + BLOCKS_OFFSET)};
}
inline block& block_at(const region_view& r, uint64_t number) { return r.blocks[number % BLOCKS]; }

// The creator, on a fresh zeroed region before any other party maps it. Block 0 is the one
// being written, empty; `magic` is stored last (release).
void lay_out(void* base);
// Any holder of a view. Null when the region keeps the topic's rules, else the first rule it
// breaks, as text.
const char* judge(const void* base);

// The kinds of named object a topic is made of. The section's suffix differs from a channel's,
// so a topic and a channel may share a base name.
// The FIFOs are the wait handles' (POSIX): a place's, whose bytes fire its owner's handle; the
// publisher's, whose write end each publisher holds so that its leaving fires them all; and the
// room FIFO, whose bytes fire the publisher's handle.
enum class topic_object {
  section,
  publisher_event,
  publisher_mark,
  place_event,
  place_mark,
  place_fifo,
  publisher_fifo,
  room_fifo,
};
// Any caller; `out` has NAME_BUFFER_SIZE bytes. The name of the object of `kind` of topic
// `base_name` (`place` for the per-place kinds). False when it does not fit.
bool object_name(char* out, const char* base_name, topic_object kind, int place = 0);
// The longest suffix, for the longest base name a topic takes.
constexpr size_t SUFFIX_MAX = 8;  // "_tsev63", "_tsfd63" and the others, with room
constexpr size_t TOPIC_NAME_MAX = NAME_BUFFER_SIZE - 1 - SUFFIX_MAX;

}  // namespace ipc::topic
