#pragma once
// The shared region of a channel: a ring of 512 blocks and the four cursors that cut it into
// the arcs held by readers, committed, held by writers, and free. Every process that maps the
// region relies on exactly this byte layout.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ipc_channel/export.h>

// System headers may define BLOCK_SIZE as a macro (glibc's <sys/mount.h>, Linux's <linux/fs.h>),
// and a program may include them before this one. The macro is set aside while this header
// declares the constant and restored after it. A program that has such a macro refers to the
// constant as sizeof(ipc::ring_block), which equals it (asserted below), or writes
// `#undef BLOCK_SIZE` after its system headers and then uses ipc::BLOCK_SIZE.
#pragma push_macro("BLOCK_SIZE")
#undef BLOCK_SIZE

namespace ipc {

constexpr int32_t BLOCK_COUNT = 512;
constexpr uint32_t BLOCK_SIZE = 4120;
constexpr uint32_t BLOCK_HEADER_SIZE = 24;
constexpr uint32_t BLOCK_DATA_SIZE = BLOCK_SIZE - BLOCK_HEADER_SIZE;
constexpr uint32_t REGION_SIZE = BLOCK_COUNT * BLOCK_SIZE + 16;

// Words that change after the region is laid out are atomics; `next`, `prev` and `reserved`
// are written only by the lay-out, and `size` and `data` are published by the release of
// their block.
struct ring_block {
  int32_t next;
  int32_t prev;
  std::atomic<int32_t> read_done;
  std::atomic<int32_t> write_done;
  uint32_t size;
  int32_t reserved;
  unsigned char data[BLOCK_DATA_SIZE];
};

struct ring_control {
  std::atomic<int32_t> read_tail;
  std::atomic<int32_t> read_head;
  std::atomic<int32_t> write_tail;
  std::atomic<int32_t> write_head;
};

struct channel_region {
  ring_block blocks[BLOCK_COUNT];
  ring_control control;
};

// Other processes map these words: they must be plain 32-bit words that need no lock.
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<int32_t>) == 4 && alignof(std::atomic<int32_t>) == 4);

static_assert(BLOCK_DATA_SIZE == 4096);
static_assert(REGION_SIZE == 2109456);
static_assert(sizeof(ring_block) == BLOCK_SIZE);
static_assert(offsetof(ring_block, next) == 0);
static_assert(offsetof(ring_block, prev) == 4);
static_assert(offsetof(ring_block, read_done) == 8);
static_assert(offsetof(ring_block, write_done) == 12);
static_assert(offsetof(ring_block, size) == 16);
static_assert(offsetof(ring_block, reserved) == 20);
static_assert(offsetof(ring_block, data) == BLOCK_HEADER_SIZE);
static_assert(sizeof(ring_control) == 16);
static_assert(offsetof(ring_control, read_tail) == 0);
static_assert(offsetof(ring_control, read_head) == 4);
static_assert(offsetof(ring_control, write_tail) == 8);
static_assert(offsetof(ring_control, write_head) == 12);
static_assert(offsetof(channel_region, control) == 2109440);
static_assert(sizeof(channel_region) == REGION_SIZE);

// True when i can address a block. The region may be written by another process, so every
// index read from it is checked before it is used.
inline bool block_index_valid(int32_t i) { return static_cast<uint32_t>(i) < static_cast<uint32_t>(BLOCK_COUNT); }

// The creator of a freshly mapped region, before any other endpoint uses it. Zeroes the whole
// region, links the ring 0 -> 1 -> ... -> 511 -> 0 and sets the cursors so that block 0 is the
// one committed block (size 0) and blocks 1 to 511 are free.
IPC_CHANNEL_API void region_lay_out(channel_region* region);

// Any holder of a view. True while the cursors stand where region_lay_out left them and block
// 0, the one committed block, is still empty: no party has moved a block yet, or the ring has
// come round to exactly that place with nothing held and nothing to deliver.
IPC_CHANNEL_API bool region_fresh(const channel_region* region);

}  // namespace ipc

#pragma pop_macro("BLOCK_SIZE")
