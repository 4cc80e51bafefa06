// Peers killed with SIGKILL: a writer at random moments, under a reader that must still get
// every block it committed and never sleep past its re-check with one due; a reader under a
// writer asleep on a full ring, which must go on sleeping, not spin, and time out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "channel/stale.h"
#include "peer.h"
#include "support.h"

using namespace ipc;

namespace {

constexpr int CRASH_TRIALS = 200;
constexpr uint32_t KILL_DELAY_MAX_US = 15000;
// One trial in DIE_AT_SIGNAL_SHARE has the writer die at one of its wake-up signals (the
// first to the DIE_AT_SIGNAL_MAX-th): after its tail has moved, before the reader hears of it.
constexpr int DIE_AT_SIGNAL_SHARE = 3;
constexpr uint32_t DIE_AT_SIGNAL_MAX = 8;
// A block due is found within one re-check (ACQUIRE_RECHECK_MS): an acquire that hands one out
// later than DUE_BOUND_MS slept on a committed block until something else woke it, here the end
// of its own time limit, twice the bound. Only such a reader is that slow, so the bound says
// nothing about speed.
constexpr uint32_t DUE_BOUND_MS = 5000;
constexpr uint32_t ACQUIRE_LIMIT_MS = 2 * DUE_BOUND_MS;

// A page shared with the forked writer: set by the writer just before it kills itself.
std::atomic<uint32_t>* died_at_signal = nullptr;
std::atomic<uint32_t> signals_left{0};

// Relaxed: the count is this process's own, and the shared flag is read only after the
// writer has been reaped.
bool die_at_signal(platform_call call) {
  if (call == platform_call::event_set && signals_left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    died_at_signal->store(1, std::memory_order_relaxed);
    raise(SIGKILL);
  }
  return false;
}

// Joins channel <name> and writes payloads 1, 2, 3, ... until killed, now and then holding two
// blocks and committing the newer first, now and then pausing so that the reader catches up
// and sleeps. With <die_at> > 0 it kills itself at that wake-up signal.
int peer_crash_writer(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  unsigned die_at = 0;
  unsigned long long seed = 0;
  if (std::sscanf(argument, "%255s %u %llu", name, &die_at, &seed) != 3) {
    return 2;
  }
  if (die_at != 0) {
    signals_left.store(die_at, std::memory_order_relaxed);
    platform_set_hook(die_at_signal);
  }
  channel_endpoint endpoint{};
  client_open_name(&endpoint, name);
  if (endpoint.view == nullptr) {
    return 3;
  }
  std::mt19937_64 rng(seed);
  for (uint64_t sequence = 1;;) {
    if (rng() % 128 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (rng() % 16 == 0) {
      ring_block* older = client_acquire(&endpoint);
      ring_block* newer = older != nullptr ? client_acquire(&endpoint) : nullptr;
      if (newer == nullptr) {
        return 1;
      }
      payload_write(older, sequence);
      payload_write(newer, sequence + 1);
      client_release(newer, &endpoint);
      client_release(older, &endpoint);
      sequence += 2;
      continue;
    }
    ring_block* block = client_acquire(&endpoint);
    if (block == nullptr) {
      return 1;
    }
    payload_write(block, sequence);
    client_release(block, &endpoint);
    ++sequence;
  }
}

const peer_role_registration crash_writer_role{"crash_writer", peer_crash_writer};

int32_t block_index(const channel_region* region, const ring_block* block) {
  return static_cast<int32_t>(block - region->blocks);
}

// The blocks a reader can still be handed once the writer is gone: the committed ones from
// its head on, but the newest, which the ring holds back. seq_cst, like the reader's own loads:
// the count decides whether the reader is expected to find more.
int blocks_due(const channel_region* region) {
  int32_t h = region->control.read_head.load(std::memory_order_seq_cst);
  int32_t tail = region->control.write_tail.load(std::memory_order_seq_cst);
  int due = 0;
  while (block_index_valid(h) && block_index_valid(tail) && due < BLOCK_COUNT && region->blocks[h].next != tail) {
    ++due;
    h = region->blocks[h].next;
  }
  return due;
}

struct crash_trial {
  uint32_t delay_us;     // the kill comes this long after the writer starts
  uint32_t die_at;       // 0, or the wake-up signal at which the writer dies first
  uint64_t writer_seed;  // its pauses and double holds
};

struct crash_outcome {
  std::string failure;    // empty when the trial passed
  uint64_t delivered = 0;  // payloads the reader was handed
  bool due_at_death = false;
  bool died_at_signal = false;
};

// One trial: a fresh channel, the writer started, killed after the delay. The reader drains
// what was committed; once nothing more is due, the test ends the reader's wait by making the
// region unreadable (a corrupt tail, then a signal), which hands it no block it could count.
void run_crash_trial(const crash_trial& t, crash_outcome* out) {
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr) {
    out->failure = "server_create failed";
    return;
  }
  channel_region* region = server.view;
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %u %llu", server.name, t.die_at,
                static_cast<unsigned long long>(t.writer_seed));
  died_at_signal->store(0, std::memory_order_relaxed);
  peer_process* writer = peer_start("crash_writer", argument);
  if (writer == nullptr) {
    out->failure = "the writer did not start";
    endpoint_teardown(&server);
    return;
  }

  // seq_cst: the killer stores `dead`, then counts the blocks due from the reader's head; the
  // reader moves its head by compare-exchange, then loads `dead`. If the killer counted a block
  // due, the reader's last hand-out comes after that count and so sees `dead`, and stops only
  // once nothing is due; with weaker orders it could miss `dead`, wait with nothing to come,
  // and the trial would stall until the stop below, which the count skipped.
  std::atomic<bool> dead{false};
  std::atomic<bool> stopped{false};
  int writer_status = 0;
  int32_t final_tail = 0;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(t.delay_us));
    writer_status = peer_wait(writer, 0);
    final_tail = region->control.write_tail.load(std::memory_order_seq_cst);
    dead.store(true, std::memory_order_seq_cst);
    out->due_at_death = blocks_due(region) > 0;
    if (!out->due_at_death) {
      stopped.store(true, std::memory_order_seq_cst);
      region->control.write_tail.store(-1, std::memory_order_seq_cst);
      event_set(server.filled_event);
    }
  });

  uint64_t expected = 1;
  bool first_seen = false;
  char text[256];
  for (;;) {
    if (dead.load(std::memory_order_seq_cst) && blocks_due(region) == 0) {
      break;
    }
    acquire_result why = acquire_result::ok;
    auto asked = std::chrono::steady_clock::now();
    ring_block* block = server_acquire_for(&server, ACQUIRE_LIMIT_MS, &why);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (block != nullptr && waited.count() > DUE_BOUND_MS) {
      std::snprintf(text, sizeof text, "a block was handed out after %lld ms: the reader slept past its re-check",
                    static_cast<long long>(waited.count()));
      out->failure = text;
      server_release(block, &server);
      break;
    }
    if (block == nullptr) {
      if (why == acquire_result::corrupt && stopped.load(std::memory_order_seq_cst)) {
        break;
      }
      bool writer_dead = dead.load(std::memory_order_seq_cst);
      std::snprintf(text, sizeof text,
                    "no block within %u ms (result %d), writer %s, %d blocks due: the reader slept past "
                    "its re-check",
                    ACQUIRE_LIMIT_MS, static_cast<int>(why), writer_dead ? "dead" : "alive", blocks_due(region));
      out->failure = text;
      break;
    }
    if (!first_seen) {
      first_seen = true;
      if (block_index(region, block) != 0 || block->size != 0) {
        out->failure = "the first block was not the fresh ring's empty block 0";
      }
    } else if (!payload_matches(block, expected)) {
      std::snprintf(text, sizeof text, "block %d is not payload %llu intact", block_index(region, block),
                    static_cast<unsigned long long>(expected));
      out->failure = text;
    } else {
      ++expected;
    }
    server_release(block, &server);
    if (!out->failure.empty()) {
      break;
    }
  }
  killer.join();
  region->control.write_tail.store(final_tail, std::memory_order_relaxed);
  out->delivered = expected - 1;
  out->died_at_signal = died_at_signal->load(std::memory_order_relaxed) != 0;

  // What is left is exactly the held-back block: the next payload, or the fresh ring's empty
  // block 0 when the writer committed nothing.
  int32_t head = peek(region->control.read_head);
  if (out->failure.empty() && writer_status != -1) {
    std::snprintf(text, sizeof text, "the writer ended with status %d instead of being killed", writer_status);
    out->failure = text;
  } else if (out->failure.empty() && (!block_index_valid(head) || region->blocks[head].next != final_tail)) {
    out->failure = "more than the held-back block is left committed";
  } else if (out->failure.empty() && !first_seen && (head != 0 || region->blocks[0].size != 0)) {
    out->failure = "the held-back block is not the fresh ring's empty block 0";
  } else if (out->failure.empty() && first_seen && !payload_matches(&region->blocks[head], expected)) {
    std::snprintf(text, sizeof text, "the held-back block %d is not payload %llu intact", head,
                  static_cast<unsigned long long>(expected));
    out->failure = text;
  }
  endpoint_teardown(&server);
}

TEST(Fault, AWriterKilledAtAnyMomentLeavesTheReaderEveryBlockItCommitted) {
  void* page = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  died_at_signal = new (page) std::atomic<uint32_t>(0);
  uint64_t seed = test_seed("IPC_CRASH_SEED");
  std::mt19937_64 rng(seed);
  uint64_t blocks = 0;
  int due_at_death = 0;
  int killed_at_signal = 0;
  for (int trial = 0; trial < CRASH_TRIALS; ++trial) {
    crash_trial t{static_cast<uint32_t>(rng() % (KILL_DELAY_MAX_US + 1)), 0, rng()};
    if (rng() % DIE_AT_SIGNAL_SHARE == 0) {
      t.die_at = 1 + static_cast<uint32_t>(rng() % DIE_AT_SIGNAL_MAX);
    }
    crash_outcome out;
    run_crash_trial(t, &out);
    ASSERT_EQ(out.failure, "") << "trial " << trial << " of seed " << seed << ": killed after " << t.delay_us
                               << " us, at signal " << t.die_at << ", " << out.delivered << " payloads read";
    blocks += out.delivered;
    due_at_death += out.due_at_death ? 1 : 0;
    killed_at_signal += out.died_at_signal ? 1 : 0;
  }
  std::printf("%d trials, %llu payloads checked; %d writers died at a wake-up signal, %d trials had blocks due "
              "at the death\n",
              CRASH_TRIALS, static_cast<unsigned long long>(blocks), killed_at_signal, due_at_death);
  munmap(page, sizeof(std::atomic<uint32_t>));
  died_at_signal = nullptr;
}

// Creates a channel, leaves its name in note <note>, reads <count> blocks and then stops
// reading, waiting to be killed.
int peer_stalled_reader(const char* argument) {
  char note[NAME_BUFFER_SIZE] = {};
  unsigned count = 0;
  if (std::sscanf(argument, "%255s %u", note, &count) != 2) {
    return 2;
  }
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr || !write_note(note, server.name)) {
    return 3;
  }
  for (unsigned i = 0; i < count; ++i) {
    ring_block* block = server_acquire(&server);
    if (block == nullptr) {
      return 1;
    }
    server_release(block, &server);
  }
  for (;;) {
    pause();
  }
}

const peer_role_registration stalled_reader_role{"stalled_reader", peer_stalled_reader};

uint64_t thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The calling thread's CPU time and the wall time over one timed client acquire.
struct timed_acquire {
  ring_block* block;
  acquire_result why;
  uint64_t cpu_us, wall_us;
};

timed_acquire measure_client_acquire(channel_endpoint* endpoint, uint32_t timeout_ms) {
  timed_acquire m{nullptr, acquire_result::ok, 0, 0};
  auto wall = std::chrono::steady_clock::now();
  uint64_t cpu = thread_cpu_us();
  m.block = client_acquire_for(endpoint, timeout_ms, &m.why);
  m.cpu_us = thread_cpu_us() - cpu;
  m.wall_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall).count());
  return m;
}

// A busy loop would use all of the wall time; a sleep that looks again ten times a second
// uses a small fraction. The bound sits far from both.
constexpr uint64_t MAX_CPU_PERCENT_OF_WALL = 20;

TEST(Fault, AWriterAsleepOnAFullRingWhoseReaderIsKilledNeitherSpinsNorHangs) {
  char note[NAME_BUFFER_SIZE];
  unique_name(note, "stalled");
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %u", note, 600u);
  peer_process* reader = peer_start("stalled_reader", argument);
  ASSERT_NE(reader, nullptr);
  std::string name;
  ASSERT_TRUE(wait_until([&] { return !(name = read_note(note)).empty(); }, 60000));
  channel_endpoint writer{};
  client_open_name(&writer, name.c_str());
  ASSERT_NE(writer.view, nullptr);
  const ring_control& control = writer.view->control;

  hook_install();
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    // Once the ring is full and the writer has gone to sleep on it, the reader dies.
    wait_until([&] { return writer.view->blocks[peek(control.write_head)].next == peek(control.read_tail); }, 60000);
    uint32_t slept = hook_calls(platform_call::event_sleep);
    wait_until([&] { return hook_calls(platform_call::event_sleep) > slept; }, 10000);
    peer_wait(reader, 0);
    killed.store(true, std::memory_order_seq_cst);
  });
  timed_acquire last{};
  for (uint64_t sequence = 1;; ++sequence) {
    last = measure_client_acquire(&writer, 3000);
    if (last.block == nullptr) {
      break;
    }
    payload_write(last.block, sequence);
    client_release(last.block, &writer);
  }
  killer.join();
  hook_remove();
  EXPECT_TRUE(killed.load(std::memory_order_seq_cst));
  EXPECT_EQ(last.why, acquire_result::timed_out);
  EXPECT_LT(last.cpu_us * 100, last.wall_us * MAX_CPU_PERCENT_OF_WALL)
      << "the wait through the reader's death used " << last.cpu_us << " us of CPU in " << last.wall_us << " us";

  // A new wait on the dead reader's full ring.
  timed_acquire again = measure_client_acquire(&writer, 1000);
  EXPECT_EQ(again.block, nullptr);
  EXPECT_EQ(again.why, acquire_result::timed_out);
  EXPECT_LT(again.cpu_us * 100, again.wall_us * MAX_CPU_PERCENT_OF_WALL)
      << "the wait on a dead reader used " << again.cpu_us << " us of CPU in " << again.wall_us << " us";

  endpoint_teardown(&writer);
  remove_note(note);
  remove_stale_channels();
  EXPECT_FALSE(channel_creator_alive(name.c_str()));
}

}  // namespace
