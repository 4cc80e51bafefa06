#include "snapshot.h"

#include <atomic>

using namespace ipc;

namespace {

// The region's plain words may be written by another process while they are read (a block's
// `size` by its writer); each is read once, whole. Acquire, like the flag loads: every load
// after it, the second reading of the cursors above all, stays after it. The view may be
// read-only: a load writes nothing.
template <typename T>
T load_word(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}

// Cursors that two readings a few nanoseconds apart find unchanged held those values together
// at one moment: each only moves forward, and going round back to its value takes 512 moves.
constexpr int CURSOR_READS = 64;

bool read_cursors(const ring_control& control, int32_t* out) {
  const std::atomic<int32_t>* words[CURSOR_COUNT] = {&control.read_tail, &control.read_head, &control.write_tail,
                                                     &control.write_head};
  int32_t first[CURSOR_COUNT];
  int32_t again[CURSOR_COUNT];
  for (int attempt = 0; attempt < CURSOR_READS; ++attempt) {
    bool same = true;
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      // Acquire, pairing with the compare-exchange that moved the cursor: the blocks read
      // after this are no older than the cursors.
      first[k] = words[k]->load(std::memory_order_acquire);
    }
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      again[k] = words[k]->load(std::memory_order_acquire);
      same = same && again[k] == first[k];
      out[k] = again[k];
    }
    if (same) {
      return true;
    }
  }
  return false;
}

void read_blocks(const channel_region* region, region_words* words) {
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    const ring_block& block = region->blocks[i];
    words->next[i] = load_word(block.next);
    words->prev[i] = load_word(block.prev);
    // Acquire, pairing with release's store that set the flag: a flag seen set on a block
    // handed out after the first reading of the cursors makes the second one see the head
    // that moved before it, and the read is not taken as settled.
    words->read_done[i] = block.read_done.load(std::memory_order_acquire);
    words->write_done[i] = block.write_done.load(std::memory_order_acquire);
    words->size[i] = load_word(block.size);
    words->reserved[i] = load_word(block.reserved);
  }
}

}  // namespace

void region_words_read(const channel_region* region, region_words* words, int attempts) {
  words->blocks_settled = false;
  words->sleepers_known = false;
  for (int attempt = 0; attempt < attempts && !words->blocks_settled; ++attempt) {
    words->cursors_settled = read_cursors(region->control, words->cursors);
    read_blocks(region, words);
    int32_t after[CURSOR_COUNT];
    bool settled = words->cursors_settled && read_cursors(region->control, after);
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      settled = settled && after[k] == words->cursors[k];
    }
    words->blocks_settled = settled;
  }
}

bool region_cursors_read(const channel_region* region, int32_t* cursors) { return read_cursors(region->control, cursors); }
