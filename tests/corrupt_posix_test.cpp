// Corrupt regions at random: a live ring whose words (cursors, links, flags, sizes) are
// overwritten as a crashed or hostile process may leave them, then acquires and releases of
// both roles at random. Trials run in batches in child processes, each trial under an alarm,
// so a hang, or a stray access that AddressSanitizer stops, ends the child and fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

constexpr int CORRUPTION_CHILDREN = 20;
constexpr int TRIALS_PER_CHILD = 250;
constexpr unsigned TRIAL_ALARM_S = 5;
// A trial's own failure, told apart from a sanitizer's exit or a signal.
constexpr int TRIAL_FAILED = 3;

constexpr std::atomic<int32_t> ring_control::*CURSORS[] = {&ring_control::read_tail, &ring_control::read_head,
                                                          &ring_control::write_tail, &ring_control::write_head};

struct ring_side {
  bool server;
  std::vector<int32_t> held;  // indexes handed out and not yet released, oldest first
  int32_t last;               // the block handed out last since the region was last corrupted
};

class corruption_trial {
 public:
  corruption_trial(channel_endpoint* endpoint, const channel_region* laid_out, uint64_t seed)
      : endpoint_(endpoint), region_(endpoint->view), laid_out_(laid_out), rng_(seed) {}

  void run() {
    restore_words();
    ring_side reader{true, {}, -1};
    ring_side writer{false, {}, -1};
    // A sound ring first, with blocks held on both sides and the cursors anywhere around it.
    operate(&reader, &writer, static_cast<int>(rng_() % 1500));
    for (int round = 1 + static_cast<int>(rng_() % 3); round > 0; --round) {
      for (int words = 1 + static_cast<int>(rng_() % 4); words > 0; --words) {
        corrupt_one_word();
      }
      // A hostile write may point a cursor anywhere, at a held block too: what the ring itself
      // must never do is hand a side the block it was just given, while that side still holds it.
      reader.last = -1;
      writer.last = -1;
      operate(&reader, &writer, 50 + static_cast<int>(rng_() % 400));
    }
  }

 private:
  // Every word the exchange reads, as a fresh lay-out left it; the data bytes do not matter to
  // it, and laying out the whole region again would cost a sanitized build most of a trial.
  void restore_words() {
    for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
      ring_block& block = region_->blocks[i];
      const ring_block& fresh = laid_out_->blocks[i];
      block.next = fresh.next;
      block.prev = fresh.prev;
      poke(block.read_done, peek(fresh.read_done));
      poke(block.write_done, peek(fresh.write_done));
      block.size = fresh.size;
      block.reserved = fresh.reserved;
    }
    for (auto cursor : CURSORS) {
      poke(region_->control.*cursor, peek(laid_out_->control.*cursor));
    }
  }

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  [[noreturn]] void fail(const char* what, int32_t index) {
    std::fprintf(stderr, "corruption trial: %s (block %d)\n", what, index);
    _exit(TRIAL_FAILED);
  }

  void operate(ring_side* reader, ring_side* writer, int steps) {
    for (int i = 0; i < steps; ++i) {
      ring_side* side = below(2) == 0 ? reader : writer;
      if (below(2) == 0 || side->held.empty()) {
        take(side);
      } else {
        give_back(side);
      }
    }
  }

  // A hand-out is checked before the block is used: inside the ring, at a block's start, flagged
  // by neither side, and not the block this side was handed last and still holds. Then it is
  // used as a party would: a writer fills it, a reader copies out at most the 4096 bytes a
  // block holds.
  void take(ring_side* side) {
    acquire_result why = acquire_result::ok;
    ring_block* block = side->server ? server_acquire_for(endpoint_, 0, &why) : client_acquire_for(endpoint_, 0, &why);
    if (block == nullptr) {
      if (why != acquire_result::timed_out && why != acquire_result::corrupt) {
        fail("no block, and a reason that fits neither an empty nor a corrupt ring", -1);
      }
      return;
    }
    if (why != acquire_result::ok) {
      fail("a block handed out with a reason for none", -1);
    }
    auto offset = reinterpret_cast<const char*>(block) - reinterpret_cast<const char*>(region_->blocks);
    if (offset < 0 || offset >= static_cast<std::ptrdiff_t>(sizeof region_->blocks) || offset % BLOCK_SIZE != 0) {
      fail("a block outside the ring", -1);
    }
    auto index = static_cast<int32_t>(offset / BLOCK_SIZE);
    if (peek(block->read_done) != 0 || peek(block->write_done) != 0) {
      fail("a flagged block handed out", index);
    }
    if (index == side->last && std::find(side->held.begin(), side->held.end(), index) != side->held.end()) {
      fail("the block just handed out, still held, handed out again", index);
    }
    side->held.push_back(index);
    side->last = index;
    if (side->server) {
      uint32_t size = block->size;
      if (size <= BLOCK_DATA_SIZE) {
        std::memcpy(scratch_, block->data, size);
      }
    } else {
      uint32_t size = below(BLOCK_DATA_SIZE + 1);
      std::memset(block->data, static_cast<int>(size), size);
      block->size = size;
    }
  }

  // Releases a random held block and checks that the side's tail, which moves along the links,
  // did not step over the side's own head.
  void give_back(ring_side* side) {
    size_t k = below(static_cast<uint32_t>(side->held.size()));
    int32_t index = side->held[k];
    side->held.erase(side->held.begin() + static_cast<std::ptrdiff_t>(k));
    ring_control& control = region_->control;
    std::atomic<int32_t>& tail = side->server ? control.read_tail : control.write_tail;
    int32_t head = peek(side->server ? control.read_head : control.write_head);
    int32_t from = peek(tail);
    if (side->server) {
      server_release(&region_->blocks[index], endpoint_);
    } else {
      client_release(&region_->blocks[index], endpoint_);
    }
    int32_t to = peek(tail);
    for (int32_t a = from, steps = 0; a != to; a = region_->blocks[a].next, ++steps) {
      if (!block_index_valid(a) || steps > BLOCK_COUNT) {
        fail("the tail moved off the links", a);
      }
      if (a == head) {
        fail("the tail was carried past its own head", a);
      }
    }
  }

  // A value for an index word: in range (a neighbour, the block itself, a cursor's block, any)
  // or out of it (just past either end, the extremes, anything). Neighbours wrap as 32-bit
  // words do.
  int32_t index_value(int32_t old_value, int32_t own) {
    auto near = [old_value](int32_t step) {
      return static_cast<int32_t>(static_cast<uint32_t>(old_value) + static_cast<uint32_t>(step));
    };
    switch (below(10)) {
      case 0: return static_cast<int32_t>(below(BLOCK_COUNT));
      case 1: return near(1);
      case 2: return near(-1);
      case 3: return near(static_cast<int32_t>(below(5)) - 2);
      case 4: return own;
      case 5: return peek(region_->control.*CURSORS[below(4)]);
      case 6: return -1;
      case 7: return BLOCK_COUNT;
      case 8: return below(2) == 0 ? INT32_MIN : INT32_MAX;
      default: return static_cast<int32_t>(rng_());
    }
  }

  // A block near where the cursors are, most of the time: where the next operations look.
  int32_t some_block() {
    int32_t cursor = peek(region_->control.*CURSORS[below(4)]);
    if (below(2) == 0 && block_index_valid(cursor)) {
      return (cursor + static_cast<int32_t>(below(7)) - 3 + BLOCK_COUNT) % BLOCK_COUNT;
    }
    return static_cast<int32_t>(below(BLOCK_COUNT));
  }

  void corrupt_one_word() {
    ring_control& control = region_->control;
    int32_t i = some_block();
    ring_block& block = region_->blocks[i];
    switch (below(8)) {
      case 0:
      case 1: {
        std::atomic<int32_t>& cursor = control.*CURSORS[below(4)];
        poke(cursor, index_value(peek(cursor), i));
        break;
      }
      case 2: block.next = index_value(block.next, i); break;
      case 3: block.prev = index_value(block.prev, i); break;
      case 4: poke(block.read_done, below(3) == 2 ? static_cast<int32_t>(rng_()) : static_cast<int32_t>(below(2))); break;
      case 5: poke(block.write_done, below(3) == 2 ? static_cast<int32_t>(rng_()) : static_cast<int32_t>(below(2))); break;
      case 6: block.size = below(2) == 0 ? static_cast<uint32_t>(rng_()) : BLOCK_DATA_SIZE + below(3) - 1; break;
      default: {
        // A link and its way back, rewritten together: a ring cut short or looped on itself.
        int32_t to = index_value(block.next, i);
        block.next = to;
        if (block_index_valid(to)) {
          region_->blocks[to].prev = i;
        }
        break;
      }
    }
  }

  channel_endpoint* endpoint_;
  channel_region* region_;
  const channel_region* laid_out_;
  std::mt19937_64 rng_;
  unsigned char scratch_[BLOCK_DATA_SIZE];
};

uint64_t trial_seed(uint64_t seed, uint64_t trial) { return seed * 6364136223846793005u + trial * 1442695040888963407u; }

// The ring the trials share, a fresh lay-out to restore it from, and a page shared with each
// child that says which trial it is on, so that a child that dies says where.
class Corrupt : public testing::Test {
 protected:
  void SetUp() override {
    region_lay_out(&laid_out_);
    heap_ring_open(&ring_);
    ASSERT_TRUE(handle_present(ring_.endpoint.filled_event) && handle_present(ring_.endpoint.avail_event));
    void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    current_ = new (page) std::atomic<int>(-1);
  }
  void TearDown() override {
    if (current_ != nullptr) {
      munmap(current_, sizeof(std::atomic<int>));
    }
    heap_ring_close(&ring_);
  }

  heap_ring ring_;
  channel_region laid_out_;
  std::atomic<int>* current_ = nullptr;
};

TEST_F(Corrupt, RandomlyCorruptedRingsStayInTheirViewNeverHandOutAHeldBlockAgainAndNeverHang) {
  uint64_t seed = test_seed("IPC_CORRUPT_SEED");
  int done = 0;
  for (int child = 0; child < CORRUPTION_CHILDREN; ++child) {
    int first = child * TRIALS_PER_CHILD;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int trial = first; trial < first + TRIALS_PER_CHILD; ++trial) {
        // Relaxed: read by the parent only after this child is gone.
        current_->store(trial, std::memory_order_relaxed);
        alarm(TRIAL_ALARM_S);
        corruption_trial(&ring_.endpoint, &laid_out_, trial_seed(seed, static_cast<uint64_t>(trial))).run();
      }
      alarm(0);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const char* how = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "hung (alarm)"
                      : WIFEXITED(status) && WEXITSTATUS(status) == TRIAL_FAILED
                          ? "failed a check (above)"
                          : "crashed or was stopped by a sanitizer (above)";
    ASSERT_TRUE(passed) << "corruption trial " << current_->load(std::memory_order_relaxed) << " of seed " << seed
                        << " " << how << "; wait status " << status;
    done += TRIALS_PER_CHILD;
  }
  std::printf("%d corruption trials passed\n", done);
}

}  // namespace
