// Peers killed with SIGKILL at random moments. A reader whose writer is killed is handed every
// block the writer committed, the held-back one included, in order and once, is then told
// peer_gone within the re-check interval, and a new writer's blocks flow after them. A writer
// whose reader is killed is told peer_gone on the full ring instead of sleeping, and a new
// reader takes every committed block the dead one was not handed. A writer asleep on a full
// ring whose reader dies neither spins nor hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "channel/recheck.h"
#include "channel/stale.h"
#include "peer.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;
using namespace ipc::detail;

namespace {

// Per test, and so 200 a run: each trial waits up to one re-check interval for the news, so the
// trials shorten that interval from its 100 ms (the forked peers inherit it).
constexpr int CRASH_TRIALS = 100;
constexpr uint32_t CRASH_RECHECK_MS = 10;
constexpr uint32_t KILL_DELAY_MAX_US = 15000;
// One writer trial in DIE_AT_SIGNAL_SHARE has the writer die at one of its wake-up signals
// (the first to the DIE_AT_SIGNAL_MAX-th): after its tail has moved, before the reader hears.
constexpr int DIE_AT_SIGNAL_SHARE = 3;
constexpr uint32_t DIE_AT_SIGNAL_MAX = 8;
// peer_gone is due within one re-check of the death; the margin covers a loaded machine and
// the sanitizers, and stays far below the acquire's own time limit, so a side that slept to
// its limit instead is caught.
constexpr uint32_t GONE_BOUND_MS = CRASH_RECHECK_MS + 900;
constexpr uint32_t ACQUIRE_LIMIT_MS = 4000;
// What the party that takes over after a death passes, and the sequence its payloads start
// at, above anything the killed one can have written.
constexpr uint64_t SUCCESSOR_BLOCKS = 10000;
constexpr uint64_t SUCCESSOR_BASE = uint64_t{1} << 40;

// A page shared with the forked peers (fork keeps the mapping).
struct crash_page {
  std::atomic<uint32_t> joined;          // the peer has joined
  std::atomic<uint32_t> died_at_signal;  // the writer is killing itself at a signal
  std::atomic<uint64_t> died_at_ms;      // when (the monotonic clock is the machine's)
  std::atomic<uint64_t> progress;        // writer: committed through; reader: handed through
  std::atomic<uint64_t> first;           // successor reader: the first payload it was handed
  std::atomic<uint64_t> last;            // successor reader: the last one
  std::atomic<uint32_t> verdict;         // successor reader: 1 when every payload was right
  std::atomic<uint32_t> go;              // readers forked early: which of them may join now
};
crash_page* page = nullptr;

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void page_reset() {
  page->joined.store(0, std::memory_order_relaxed);
  page->died_at_signal.store(0, std::memory_order_relaxed);
  page->died_at_ms.store(0, std::memory_order_relaxed);
  page->progress.store(0, std::memory_order_relaxed);
  page->first.store(0, std::memory_order_relaxed);
  page->last.store(0, std::memory_order_relaxed);
  page->verdict.store(0, std::memory_order_relaxed);
  page->go.store(0, std::memory_order_relaxed);
}

class Crash : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    void* shared = mmap(nullptr, sizeof(crash_page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    page = new (shared) crash_page{};
    detail::recheck_interval_set_ms(CRASH_RECHECK_MS);
  }
  static void TearDownTestSuite() {
    detail::recheck_interval_set_ms(0);
    munmap(page, sizeof(crash_page));
    page = nullptr;
  }
};

uint64_t payload_sequence(const ring_block* block) {
  uint64_t sequence = 0;
  std::memcpy(&sequence, block->data, sizeof sequence);
  return sequence;
}

// A party that joins just after another was killed may meet the other side settling what the
// dead one left, which holds the role's mark for a moment.
bool join_retrying(channel_endpoint* endpoint, const char* name, channel_role role) {
  channel_status status{};
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (channel_join(endpoint, name, role, &status)) {
      return true;
    }
    if (status.code != errc::role_taken) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::atomic<uint32_t> signals_left{0};

// Relaxed: the count is this process's own, and the shared flag is read only after the
// writer has been reaped.
bool die_at_signal(platform_call call) {
  if (call == platform_call::event_set && signals_left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    page->died_at_ms.store(now_ms(), std::memory_order_relaxed);
    page->died_at_signal.store(1, std::memory_order_seq_cst);
    raise(SIGKILL);
  }
  return false;
}

// Joins channel <name> and writes payloads <first>, <first>+1, ..., now and then holding two
// blocks and committing the newer first, now and then pausing so that the reader catches up
// and sleeps. With <count> 0 it records in the page how far its payloads are all committed and
// writes until killed (with <die_at> > 0 it kills itself at that wake-up signal); otherwise it
// writes <count> payloads, flushes and leaves.
int peer_crash_writer(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  unsigned die_at = 0;
  unsigned long long seed = 0, first = 0, count = 0;
  if (std::sscanf(argument, "%255s %u %llu %llu %llu", name, &die_at, &seed, &first, &count) != 5) {
    return 2;
  }
  // A new writer is forked early, before the trial starts a thread, and waits for its turn.
  if (count != 0 && !wait_until([] { return page->go.load(std::memory_order_seq_cst) == 2; }, 120000)) {
    return 4;
  }
  if (die_at != 0) {
    signals_left.store(die_at, std::memory_order_relaxed);
    platform_set_hook(die_at_signal);
  }
  channel_endpoint endpoint{};
  if (!join_retrying(&endpoint, name, channel_role::writer)) {
    return 3;
  }
  page->joined.store(1, std::memory_order_seq_cst);
  std::mt19937_64 rng(seed);
  uint64_t end = count == 0 ? UINT64_MAX : first + count;
  for (uint64_t sequence = first; sequence < end;) {
    if (rng() % 128 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (rng() % 16 == 0 && sequence + 1 < end) {
      ring_block* older = client_acquire_for(&endpoint, ACQUIRE_LIMIT_MS, nullptr);
      ring_block* newer = older != nullptr ? client_acquire_for(&endpoint, ACQUIRE_LIMIT_MS, nullptr) : nullptr;
      if (newer == nullptr) {
        return 1;
      }
      payload_write(older, sequence);
      payload_write(newer, sequence + 1);
      client_release(newer, &endpoint);
      client_release(older, &endpoint);
      sequence += 2;
    } else {
      ring_block* block = client_acquire_for(&endpoint, ACQUIRE_LIMIT_MS, nullptr);
      if (block == nullptr) {
        return 1;
      }
      payload_write(block, sequence);
      client_release(block, &endpoint);
      ++sequence;
    }
    if (count == 0) {
      page->progress.store(sequence - 1, std::memory_order_relaxed);
    }
  }
  bool flushed = client_flush(&endpoint, ACQUIRE_LIMIT_MS, nullptr);
  endpoint_teardown(&endpoint);
  return flushed ? 0 : 1;
}

const peer_role_registration crash_writer_role{"crash_writer", peer_crash_writer};

struct writer_trial {
  uint32_t delay_us;         // the kill comes this long after the writer joined
  uint32_t die_at;           // 0, or the wake-up signal at which the writer dies first
  uint64_t seed;             // its pauses and double holds
  bool successor_at_once;    // the new writer joins right after the kill, not after peer_gone
};

struct writer_outcome {
  std::string failure;     // empty when the trial passed
  uint64_t delivered = 0;  // the killed writer's payloads the reader was handed
  bool told = false;       // peer_gone came before the new writer's first payload
  bool unnoticed = false;  // the writer died before it moved a block and before the reader saw it
};

// One trial: a fresh channel whose reader is this thread, a writer killed at a random moment,
// then a new writer of SUCCESSOR_BLOCKS payloads.
void run_writer_trial(const writer_trial& t, writer_outcome* out) {
  char name[NAME_BUFFER_SIZE];
  unique_name(name, "wkill");
  channel_endpoint reader{};
  channel_status status{};
  if (!channel_create(&reader, name, channel_role::reader, &status)) {
    out->failure = std::string("create: ") + status.detail;
    return;
  }
  page_reset();
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %u %llu 1 0", name, t.die_at, static_cast<unsigned long long>(t.seed));
  peer_process* writer = peer_start("crash_writer", argument);
  if (writer == nullptr || !wait_until([] { return page->joined.load(std::memory_order_seq_cst) != 0; }, 60000)) {
    out->failure = "the writer did not join";
    if (writer != nullptr) {
      peer_wait(writer, 0);
    }
    endpoint_teardown(&reader);
    return;
  }
  // The new writer is forked now, while this process runs no other thread (a child forked
  // beside a running thread would find that thread's state torn), and starts at its turn.
  std::snprintf(argument, sizeof argument, "%s 0 %llu %llu %llu", name, static_cast<unsigned long long>(t.seed + 1),
                static_cast<unsigned long long>(SUCCESSOR_BASE), static_cast<unsigned long long>(SUCCESSOR_BLOCKS));
  peer_process* next = peer_start("crash_writer", argument);
  std::atomic<bool> successor{false};
  auto start_successor = [&] {
    successor.store(true, std::memory_order_seq_cst);
    page->go.store(2, std::memory_order_seq_cst);
  };

  // seq_cst: the reader loads `killed_at` after an acquire that said peer_gone; the killer
  // stores it before the kill. A peer_gone seen before it is a false alarm.
  std::atomic<bool> killed{false};
  std::atomic<uint64_t> killed_at{0};
  int writer_status = 0;
  uint64_t committed = 0;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(t.delay_us));
    killed_at.store(now_ms(), std::memory_order_seq_cst);
    writer_status = peer_wait(writer, 0);
    committed = page->progress.load(std::memory_order_relaxed);
    killed.store(true, std::memory_order_seq_cst);
    if (t.successor_at_once) {
      start_successor();
    }
  });

  uint64_t expected = 1;
  bool old_phase = true;
  char text[256];
  auto fail = [&](const std::string& what) {
    char where[96];
    std::snprintf(where, sizeof where, " (payload %llu due, %s writer's)", static_cast<unsigned long long>(expected),
                  old_phase ? "the killed" : "the new");
    out->failure = what + where;
  };
  uint64_t deadline = now_ms() + 120000;
  while (out->failure.empty()) {
    if (now_ms() > deadline) {
      fail("the trial did not end");
      break;
    }
    acquire_result why = acquire_result::ok;
    ring_block* block = server_acquire_for(&reader, ACQUIRE_LIMIT_MS, &why);
    if (block != nullptr) {
      if (block->size != 0) {
        uint64_t sequence = payload_sequence(block);
        if (old_phase && sequence == SUCCESSOR_BASE && successor.load(std::memory_order_seq_cst)) {
          old_phase = false;
          out->delivered = expected - 1;
          expected = SUCCESSOR_BASE;
        }
        if (sequence != expected || !payload_matches(block, expected)) {
          fail("a payload lost, repeated, reordered or torn");
        }
        ++expected;
      }
      server_release(block, &reader);
      if (!old_phase && expected == SUCCESSOR_BASE + SUCCESSOR_BLOCKS) {
        break;
      }
      continue;
    }
    if (why == acquire_result::peer_gone) {
      // seq_cst: the dying writer stores its flag before it kills itself.
      bool died = page->died_at_signal.load(std::memory_order_seq_cst) != 0;
      if (killed_at.load(std::memory_order_seq_cst) == 0 && !died) {
        fail("peer_gone while the writer lived");
      } else if (old_phase && !out->told) {
        out->told = true;
        uint64_t death = died ? page->died_at_ms.load(std::memory_order_relaxed) : killed_at.load(std::memory_order_seq_cst);
        uint64_t late = now_ms() - death;
        if (late > GONE_BOUND_MS) {
          std::snprintf(text, sizeof text, "peer_gone came %llu ms after the kill", static_cast<unsigned long long>(late));
          out->failure = text;
        } else if (!t.successor_at_once) {
          start_successor();
        }
      }
      // Until the new writer comes, every acquire says so at once: wait a little for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (why == acquire_result::timed_out && old_phase && killed.load(std::memory_order_seq_cst) &&
        !successor.load(std::memory_order_seq_cst) && region_fresh(reader.view)) {
      // Killed before it moved a block and before the reader looked: nothing of it to tell.
      out->unnoticed = true;
      start_successor();
      continue;
    }
    std::snprintf(text, sizeof text, "no block within %u ms: %s", ACQUIRE_LIMIT_MS, acquire_result_text(why));
    fail(text);
  }
  killer.join();
  if (out->failure.empty() && writer_status != -1) {
    std::snprintf(text, sizeof text, "the writer ended with status %d instead of being killed", writer_status);
    out->failure = text;
  }
  if (out->failure.empty() && out->delivered < committed) {
    std::snprintf(text, sizeof text, "%llu payloads delivered of %llu committed", static_cast<unsigned long long>(out->delivered),
                  static_cast<unsigned long long>(committed));
    out->failure = text;
  }
  int next_status = peer_wait(next, successor.load(std::memory_order_seq_cst) ? 60000 : 0);
  if (out->failure.empty() && next_status != 0) {
    std::snprintf(text, sizeof text, "the new writer ended with status %d", next_status);
    out->failure = text;
  }
  endpoint_teardown(&reader);
}

TEST_F(Crash, AKilledWritersCommittedBlocksAllReachTheReaderWhichIsToldAndANewWriterGoesOn) {
  uint64_t seed = test_seed("IPC_CRASH_SEED");
  std::mt19937_64 rng(seed);
  uint64_t blocks = 0;
  int told = 0, unnoticed = 0, died_at_signal = 0;
  for (int trial = 0; trial < CRASH_TRIALS; ++trial) {
    writer_trial t{static_cast<uint32_t>(rng() % (KILL_DELAY_MAX_US + 1)), 0, rng(), rng() % 4 == 0};
    if (rng() % DIE_AT_SIGNAL_SHARE == 0) {
      t.die_at = 1 + static_cast<uint32_t>(rng() % DIE_AT_SIGNAL_MAX);
    }
    writer_outcome out;
    run_writer_trial(t, &out);
    ASSERT_EQ(out.failure, "") << "trial " << trial << " of seed " << seed << ": killed after " << t.delay_us
                               << " us, at signal " << t.die_at << (t.successor_at_once ? ", new writer at once" : "")
                               << ", " << out.delivered << " payloads read";
    blocks += out.delivered;
    told += out.told ? 1 : 0;
    unnoticed += out.unnoticed ? 1 : 0;
    died_at_signal += page->died_at_signal.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  }
  std::printf("%d trials, %llu payloads of killed writers checked, then %llu of each new one; %d writers died at "
              "a wake-up signal; peer_gone told in %d trials; %d died before moving a block\n",
              CRASH_TRIALS, static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(SUCCESSOR_BLOCKS),
              died_at_signal, told, unnoticed);
}

// Joins channel <name> as its reader and takes payloads in order, now and then holding two
// blocks and retiring the newer first, recording in the page each payload it is handed. With
// <successor> 0 it reads until killed; otherwise it records the first and last payloads it was
// handed and whether all were right, until the writer is gone.
int peer_crash_reader(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  unsigned successor = 0;
  unsigned long long seed = 0;
  if (std::sscanf(argument, "%255s %u %llu", name, &successor, &seed) != 3) {
    return 2;
  }
  uint32_t turn = successor != 0 ? 2 : 1;
  if (!wait_until([&] { return page->go.load(std::memory_order_seq_cst) == turn; }, 120000)) {
    return 4;
  }
  channel_endpoint endpoint{};
  if (!join_retrying(&endpoint, name, channel_role::reader)) {
    return 3;
  }
  page->joined.store(1, std::memory_order_seq_cst);
  std::mt19937_64 rng(seed);
  uint64_t expected = 0;  // 0: the first payload sets it
  bool right = true;
  auto take = [&](ring_block* block) {
    if (block->size == 0) {
      return;
    }
    uint64_t sequence = payload_sequence(block);
    if (expected == 0) {
      expected = sequence;
      page->first.store(sequence, std::memory_order_relaxed);
    }
    right = right && sequence == expected && payload_matches(block, sequence);
    page->progress.store(sequence, std::memory_order_relaxed);
    page->last.store(sequence, std::memory_order_relaxed);
    ++expected;
  };
  for (;;) {
    if (rng() % 128 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    acquire_result why = acquire_result::ok;
    ring_block* older = server_acquire_for(&endpoint, ACQUIRE_LIMIT_MS, &why);
    if (older == nullptr) {
      if (successor != 0 && why == acquire_result::peer_gone) {
        page->verdict.store(right ? 1 : 0, std::memory_order_seq_cst);
        endpoint_teardown(&endpoint);
        return 0;
      }
      return 1;
    }
    take(older);
    ring_block* newer = nullptr;
    if (rng() % 16 == 0 && (newer = server_acquire_for(&endpoint, 0, nullptr)) != nullptr) {
      take(newer);
      server_release(newer, &endpoint);
    }
    server_release(older, &endpoint);
  }
}

const peer_role_registration crash_reader_role{"crash_reader", peer_crash_reader};

struct reader_outcome {
  std::string failure;
  uint64_t written = 0;  // payloads the writer committed before it was told
  uint64_t handed = 0;   // the last payload the killed reader recorded
};

// One trial: a fresh channel whose writer is this thread, a reader killed at a random moment,
// then a new reader, to which SUCCESSOR_BLOCKS more payloads go.
void run_reader_trial(uint32_t delay_us, uint64_t seed, reader_outcome* out) {
  char name[NAME_BUFFER_SIZE];
  unique_name(name, "rkill");
  page_reset();
  // Both readers are forked before this process holds any of the channel, and wait for their
  // turn: a forked child shares its parent's open files, and with them the parent's marks.
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s 0 %llu", name, static_cast<unsigned long long>(seed));
  peer_process* reader = peer_start("crash_reader", argument);
  std::snprintf(argument, sizeof argument, "%s 1 %llu", name, static_cast<unsigned long long>(seed + 1));
  peer_process* next = peer_start("crash_reader", argument);
  channel_endpoint writer{};
  channel_status status{};
  char text[256];
  auto give_up = [&](const std::string& why) {
    out->failure = why;
    for (peer_process* peer : {reader, next}) {
      if (peer != nullptr) {
        peer_wait(peer, 0);
      }
    }
    endpoint_teardown(&writer);
  };
  if (!channel_create(&writer, name, channel_role::writer, &status)) {
    give_up(std::string("create: ") + status.detail);
    return;
  }
  page->go.store(1, std::memory_order_seq_cst);
  if (reader == nullptr || next == nullptr ||
      !wait_until([] { return page->joined.load(std::memory_order_seq_cst) != 0; }, 60000)) {
    give_up("the reader did not join");
    return;
  }
  std::atomic<bool> killed{false};
  std::atomic<uint64_t> killed_at{0};
  int reader_status = 0;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    killed_at.store(now_ms(), std::memory_order_seq_cst);
    reader_status = peer_wait(reader, 0);
    killed.store(true, std::memory_order_seq_cst);
  });
  uint64_t sequence = 1;
  auto write_one = [&](uint32_t timeout_ms, acquire_result* why) {
    ring_block* block = client_acquire_for(&writer, timeout_ms, why);
    if (block != nullptr) {
      payload_write(block, sequence++);
      client_release(block, &writer);
    }
    return block != nullptr;
  };
  for (;;) {
    acquire_result why = acquire_result::ok;
    if (write_one(ACQUIRE_LIMIT_MS, &why)) {
      continue;
    }
    if (why == acquire_result::peer_gone && killed_at.load(std::memory_order_seq_cst) != 0) {
      uint64_t late = now_ms() - killed_at.load(std::memory_order_seq_cst);
      if (late > GONE_BOUND_MS) {
        std::snprintf(text, sizeof text, "peer_gone came %llu ms after the kill", static_cast<unsigned long long>(late));
        out->failure = text;
      }
    } else {
      std::snprintf(text, sizeof text, "no block after %llu payloads: %s, the reader %s",
                    static_cast<unsigned long long>(sequence - 1), acquire_result_text(why),
                    killed.load(std::memory_order_seq_cst) ? "killed" : "alive");
      out->failure = text;
    }
    break;
  }
  killer.join();
  out->written = sequence - 1;
  out->handed = page->progress.load(std::memory_order_relaxed);
  if (out->failure.empty() && reader_status != -1) {
    std::snprintf(text, sizeof text, "the reader ended with status %d instead of being killed", reader_status);
    out->failure = text;
  }
  if (!out->failure.empty()) {
    reader = nullptr;
    give_up(out->failure);
    return;
  }

  page->joined.store(0, std::memory_order_seq_cst);
  page->go.store(2, std::memory_order_seq_cst);
  if (!wait_until([] { return page->joined.load(std::memory_order_seq_cst) != 0; }, 60000)) {
    reader = nullptr;
    give_up("the new reader did not join");
    return;
  }
  uint64_t end = sequence + SUCCESSOR_BLOCKS;
  while (sequence < end) {
    acquire_result why = acquire_result::ok;
    if (!write_one(ACQUIRE_LIMIT_MS, &why)) {
      std::snprintf(text, sizeof text, "the new reader took nothing: %s", acquire_result_text(why));
      out->failure = text;
      break;
    }
  }
  bool flushed = out->failure.empty() && client_flush(&writer, ACQUIRE_LIMIT_MS, nullptr);
  endpoint_teardown(&writer);
  int next_status = next != nullptr ? peer_wait(next, 60000) : -2;
  uint64_t first = page->first.load(std::memory_order_relaxed);
  uint64_t last = page->last.load(std::memory_order_relaxed);
  if (!out->failure.empty()) {
    return;
  }
  if (!flushed || next_status != 0 || page->verdict.load(std::memory_order_seq_cst) != 1) {
    std::snprintf(text, sizeof text, "the new reader ended with status %d, payloads %s", next_status,
                  page->verdict.load(std::memory_order_seq_cst) == 1 ? "right" : "lost, repeated, reordered or torn");
    out->failure = text;
  } else if (first <= out->handed || first > out->handed + 2) {
    // The killed reader records each payload once handed, so at most one it was handed is
    // unrecorded; the new reader starts right after the last one it was handed.
    std::snprintf(text, sizeof text, "the new reader started at payload %llu, the killed one was handed %llu",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(out->handed));
    out->failure = text;
  } else if (last != sequence - 1) {
    std::snprintf(text, sizeof text, "the new reader's last payload was %llu of %llu",
                  static_cast<unsigned long long>(last), static_cast<unsigned long long>(sequence - 1));
    out->failure = text;
  }
}

TEST_F(Crash, AKilledReadersWriterIsToldOnAFullRingAndANewReaderTakesWhatItWasNotHanded) {
  uint64_t seed = test_seed("IPC_CRASH_SEED");
  std::mt19937_64 rng(seed);
  uint64_t written = 0;
  for (int trial = 0; trial < CRASH_TRIALS; ++trial) {
    uint32_t delay_us = static_cast<uint32_t>(rng() % (KILL_DELAY_MAX_US + 1));
    reader_outcome out;
    run_reader_trial(delay_us, rng(), &out);
    ASSERT_EQ(out.failure, "") << "trial " << trial << " of seed " << seed << ": killed after " << delay_us
                               << " us, " << out.written << " payloads written, " << out.handed << " handed";
    written += out.written;
  }
  std::printf("%d trials, %llu payloads written to killed readers, then %llu to each new one\n", CRASH_TRIALS,
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(SUCCESSOR_BLOCKS));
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
  EXPECT_EQ(last.why, acquire_result::peer_gone);
  EXPECT_LT(last.cpu_us * 100, last.wall_us * MAX_CPU_PERCENT_OF_WALL)
      << "the wait through the reader's death used " << last.cpu_us << " us of CPU in " << last.wall_us << " us";

  // A new acquire on the dead reader's full ring says so without waiting for its time limit.
  timed_acquire again = measure_client_acquire(&writer, ACQUIRE_FOREVER);
  EXPECT_EQ(again.block, nullptr);
  EXPECT_EQ(again.why, acquire_result::peer_gone);

  endpoint_teardown(&writer);
  remove_note(note);
  remove_stale_channels();
  EXPECT_FALSE(channel_creator_alive(name.c_str()));
}

}  // namespace
