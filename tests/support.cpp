/*
 * Gives the tests ring content that can be checked, platform calls that can be counted or made to
 * fail, and names and notes shared between processes. A payload depends only on its sequence
 * number, so the reading side recomputes what it should find and needs no record from the writing
 * side. The write and read loops are pairs run with the same count, and both hold blocks or runs
 * back at times to release them out of order. The hook's counters and failure settings are shared
 * by the whole process, and a failure must be armed after the hook is installed, because
 * installing disarms it.
 */
#include "support.h"

#include "peer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;

namespace {

constexpr int CALL_KINDS = PLATFORM_CALL_KINDS;
std::atomic<uint32_t> call_counts[CALL_KINDS];
// Holds the kind to fail as an index into call_counts; -1 matches no kind, so nothing fails
// whatever the two settings below hold.
std::atomic<int> failing_call{-1};
std::atomic<uint32_t> failing_nth{0};
std::atomic<bool> failing_on{false};  // every call from the nth on fails, not only the nth

// Relaxed throughout: the counts and the failing call are set before the code under test runs
// (the hook's installation publishes them) and read after it, or polled where any order serves.
bool counting_hook(platform_call call) {
  int kind = static_cast<int>(call);
  // fetch_add gives the old count, so adding one makes n this call's own number, starting at 1;
  // calls racing on several threads each get a different n, and only one of them can equal nth.
  uint32_t n = call_counts[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t nth = failing_nth.load(std::memory_order_relaxed);
  return failing_call.load(std::memory_order_relaxed) == kind &&
         (n == nth || (failing_on.load(std::memory_order_relaxed) && n > nth));
}

// Bytes of a payload header: the sequence number and the checksum of the rest.
constexpr uint32_t PAYLOAD_HEADER = 16;

// Lengths run from 16 to 524 bytes: sequence 1 gives 16 + 252 = 268, and a multiple of 509 such as
// 509 itself gives a bare header. A payload is never empty, which lets the readers tell the fresh
// ring's block 0 by its size of 0.
uint32_t payload_length(uint64_t sequence) {
  return PAYLOAD_HEADER + static_cast<uint32_t>((sequence * 2654435761u) % 509u);
}

// Mixes sequence and offset, so bytes left from another message or shifted in place tend to
// differ: offset 16 holds (31 + 112) >> 1 = 71 in sequence 1 and 87 in sequence 2.
unsigned char payload_byte(uint64_t sequence, uint32_t i) {
  return static_cast<unsigned char>((sequence * 31u + i * 7u) >> 1);
}

uint64_t payload_checksum(const unsigned char* bytes, uint32_t length) {
  uint64_t sum = 1469598103934665603u;
  for (uint32_t i = 0; i < length; ++i) {
    // Multiplying after each xor makes the order of the bytes count as well as their values; the
    // product wraps at 64 bits, and an empty body yields the starting value.
    sum = (sum ^ bytes[i]) * 1099511628211u;
  }
  return sum;
}

}  // namespace

std::string object_name(const std::string& base, object_kind kind) {
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, base.c_str(), kind);
  return name;
}

std::string base_name(uint32_t pid, uint32_t tid, uint32_t counter) {
  char name[NAME_BUFFER_SIZE];
  channel_base_name(name, pid, tid, counter);
  return name;
}

int objects_left(const std::string& base) {
  int left = 0;
  for (object_kind kind : OBJECT_KINDS) {
    uint64_t size = 0;
    left += named_object_size(object_name(base, kind).c_str(), &size) ? 1 : 0;
  }
  return left;
}

// The process id keeps concurrent test processes apart and the counter keeps calls within one
// process apart. The tag comes last, so a long one is cut without losing either number; out must
// hold NAME_BUFFER_SIZE characters.
void unique_name(char* out, const char* tag) {
  static std::atomic<uint32_t> next{0};
  std::snprintf(out, NAME_BUFFER_SIZE, "ipctest_%u_%u_%s", process_id(),
                next.fetch_add(1, std::memory_order_relaxed), tag);
}

std::string fresh_name(const char* tag) {
  char name[NAME_BUFFER_SIZE];
  unique_name(name, tag);
  return name;
}

void hook_install() {
  for (auto& count : call_counts) {
    count.store(0, std::memory_order_relaxed);
  }
  failing_call.store(-1, std::memory_order_relaxed);
  platform_set_hook(counting_hook);
}

// The counts stay as they are, so hook_calls can still be read after removal, until the next
// install clears them.
void hook_remove() {
  platform_set_hook(nullptr);
  failing_call.store(-1, std::memory_order_relaxed);
}

uint32_t hook_calls(platform_call call) {
  return call_counts[static_cast<int>(call)].load(std::memory_order_relaxed);
}

// Counting starts at hook_install, not here: with 5 such calls already made, nth 6 fails the next
// one and nth 3 matches none.
void hook_fail_nth(platform_call call, uint32_t nth) {
  failing_on.store(false, std::memory_order_relaxed);
  failing_nth.store(nth, std::memory_order_relaxed);
  failing_call.store(static_cast<int>(call), std::memory_order_relaxed);
}

// If the count has already passed nth, the very next call of this kind fails, and so do those
// after it until the hook is disarmed or removed.
void hook_fail_from(platform_call call, uint32_t nth) {
  failing_on.store(true, std::memory_order_relaxed);
  failing_nth.store(nth, std::memory_order_relaxed);
  failing_call.store(static_cast<int>(call), std::memory_order_relaxed);
}

namespace {
constexpr uint32_t NOTE_SIZE = NAME_BUFFER_SIZE;
}

bool write_note(const char* name, const char* text) {
  // Left open on purpose: the note lives as long as its writer.
  os_handle section = section_create(name, NOTE_SIZE);
  void* view = handle_present(section) ? view_map(section, NOTE_SIZE) : nullptr;
  if (view == nullptr) {
    return false;
  }
  std::snprintf(static_cast<char*>(view), NOTE_SIZE, "%s", text);
  return true;
}

std::string read_note(const char* name) {
  os_handle section = section_open_readonly(name);
  const void* view = handle_present(section) ? view_map_readonly(section, NOTE_SIZE) : nullptr;
  std::string text;
  if (view != nullptr) {
    // The length is bounded by the mapping, so the scan stops inside it even when no terminator is
    // found. An empty result also stands for a note that could not be opened, so a caller can poll
    // for text.
    text.assign(static_cast<const char*>(view), strnlen(static_cast<const char*>(view), NOTE_SIZE));
  }
  view_unmap(view, NOTE_SIZE);
  handle_close(section);
  return text;
}

void remove_note(const char* name) { named_object_remove(name); }

uint64_t test_seed(const char* variable) {
  const char* given = std::getenv(variable);
  uint64_t seed = 0;
  if (given != nullptr && given[0] != '\0') {
    // Text that is not a number parses as 0, which is used as the seed; only an unset or empty
    // variable leads to a random one.
    seed = std::strtoull(given, nullptr, 10);
  } else {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) | device();
  }
  std::printf("seed %llu (to replay: %s=%llu)\n", static_cast<unsigned long long>(seed), variable,
              static_cast<unsigned long long>(seed));
  // Flushed at once so the seed is still printed if the test crashes or is killed later.
  std::fflush(stdout);
  return seed;
}

bool wait_until(const std::function<bool()>& done, uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // One last look, since the condition may have come true between the check above and the
      // reading of the clock.
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void payload_write(ring_block* block, uint64_t sequence) {
  uint32_t length = payload_length(sequence);
  for (uint32_t i = PAYLOAD_HEADER; i < length; ++i) {
    block->data[i] = payload_byte(sequence, i);
  }
  // The checksum covers the body only; the sequence number is compared directly by
  // payload_matches.
  uint64_t checksum = payload_checksum(block->data + PAYLOAD_HEADER, length - PAYLOAD_HEADER);
  std::memcpy(block->data, &sequence, 8);
  std::memcpy(block->data + 8, &checksum, 8);
  block->size = length;
}

bool payload_matches(const ring_block* block, uint64_t sequence) {
  uint64_t found = 0;
  uint64_t checksum = 0;
  // The size is checked before it is used: a size of 10 would make size - PAYLOAD_HEADER wrap to
  // 4294967290 and send the checksum far outside the block.
  if (block->size != payload_length(sequence)) {
    return false;
  }
  std::memcpy(&found, block->data, 8);
  std::memcpy(&checksum, block->data + 8, 8);
  return found == sequence &&
         checksum == payload_checksum(block->data + PAYLOAD_HEADER, block->size - PAYLOAD_HEADER);
}

bool write_sequence(channel_endpoint* endpoint, uint64_t count) {
  // One past the count: a reader is handed a block only once the block after it is committed.
  uint64_t last = count + 1;
  for (uint64_t sequence = 1; sequence <= last;) {
    // Every 64th step holds two blocks and releases them newest first, so the commit waits
    // for the older one and then carries the tail over both.
    if (sequence % 64 == 0 && sequence < last) {
      // The pair needs two numbers within last: count 64 gives last 65, so 64 and 65 go together,
      // while count 63 gives last 64, which is written alone.
      ring_block* older = client_acquire(endpoint);
      ring_block* newer = older != nullptr ? client_acquire(endpoint) : nullptr;
      if (newer == nullptr) {
        return false;
      }
      payload_write(older, sequence);
      payload_write(newer, sequence + 1);
      client_release(newer, endpoint);
      client_release(older, endpoint);
      sequence += 2;
      continue;
    }
    ring_block* block = client_acquire(endpoint);
    if (block == nullptr) {
      return false;
    }
    payload_write(block, sequence);
    client_release(block, endpoint);
    ++sequence;
  }
  return true;
}

uint64_t read_sequence(channel_endpoint* endpoint, uint64_t count) {
  uint64_t bad = 0;
  uint64_t expected = 1;
  auto check = [&](const ring_block* block) {
    if (block->size == 0 && expected == 1) {
      return;  // the fresh ring's block 0
    }
    bad += payload_matches(block, expected) ? 0 : 1;
    // Advances after a mismatch too, so one damaged block counts once, while a skipped block makes
    // those after it count as bad as well.
    ++expected;
  };
  while (expected <= count) {
    // A pair is taken only if both numbers are within count. Block count + 1 stays held back with
    // nothing committed after it, so asking for it would wait without end.
    if (expected % 100 == 0 && expected + 1 <= count) {
      ring_block* older = server_acquire(endpoint);
      ring_block* newer = older != nullptr ? server_acquire(endpoint) : nullptr;
      if (newer == nullptr) {
        // The extra one keeps the result non-zero when the ring gave no block, even if everything
        // read so far matched.
        return bad + 1;
      }
      check(older);
      check(newer);
      server_release(newer, endpoint);
      server_release(older, endpoint);
      continue;
    }
    ring_block* block = server_acquire(endpoint);
    if (block == nullptr) {
      return bad + 1;
    }
    check(block);
    server_release(block, endpoint);
  }
  return bad;
}

namespace {

// One run held by a stress side: its first block and how many.
struct held_run {
  ring_block* first;
  int32_t count;
};

// The blocks of a run in ring order, into `blocks`; false if a link is broken.
bool run_blocks(channel_endpoint* endpoint, held_run run, ring_block** blocks) {
  // Follows the links instead of adding to the address, because a run can cross the end of the
  // block array. The caller's array must hold run.count entries.
  blocks[0] = run.first;
  for (int32_t i = 1; i < run.count; ++i) {
    if ((blocks[i] = block_after(endpoint, blocks[i - 1])) == nullptr) {
      return false;
    }
  }
  return true;
}

// Caps each request and sizes the block arrays, so the two cannot drift apart.
constexpr int32_t STRESS_RUN_MAX = 16;

using run_release = void (*)(ring_block* first, int32_t count, channel_endpoint* endpoint);
using block_release = void (*)(ring_block* block, channel_endpoint* endpoint);

// Gives a run back as a whole, or (one time in four) its first half as a run and the rest
// block by block, newest first.
void release_held(channel_endpoint* endpoint, held_run run, uint64_t choice, run_release release_run,
                  block_release release_block) {
  ring_block* blocks[STRESS_RUN_MAX];
  // The links are walked only when a split was drawn, and a broken one falls back to the whole
  // release. A run of one is not split, as its first half would be empty.
  if (choice % 4 != 0 || run.count < 2 || !run_blocks(endpoint, run, blocks)) {
    release_run(run.first, run.count, endpoint);
    return;
  }
  // For a run of 5, half is 2: blocks 0 and 1 go back as a run, then 4, 3 and 2 singly, so 4 and 3
  // wait for 2 before the tail can pass them.
  int32_t half = run.count / 2;
  release_run(run.first, half, endpoint);
  for (int32_t i = run.count - 1; i >= half; --i) {
    release_block(blocks[i], endpoint);
  }
}

}  // namespace

bool write_sequence_runs(channel_endpoint* endpoint, uint64_t count, wait_policy wait, uint64_t seed) {
  // The seed fixes the draws, but run lengths also depend on what the other side has freed, so a
  // replay need not repeat the same interleaving.
  std::mt19937_64 choose(seed);
  // One past the count: a reader is handed a block only once the block after it is committed.
  uint64_t last = count + 1;
  auto take = [&](uint64_t sequence, held_run* run) {
    // Never asks for more than the numbers left: with count 100, last is 101, and at sequence 95
    // at most 7 are requested. Callers check sequence <= last first, so at least one is left.
    int32_t most = static_cast<int32_t>(std::min<uint64_t>(1 + choose() % STRESS_RUN_MAX, last + 1 - sequence));
    run->first = client_acquire_run(endpoint, most, &run->count, TIMEOUT_FOREVER_NS, wait, nullptr);
    ring_block* blocks[STRESS_RUN_MAX];
    if (run->first == nullptr || !run_blocks(endpoint, *run, blocks)) {
      return false;
    }
    for (int32_t i = 0; i < run->count; ++i) {
      payload_write(blocks[i], sequence + static_cast<uint64_t>(i));
    }
    return true;
  };
  for (uint64_t sequence = 1; sequence <= last;) {
    held_run older{};
    if (!take(sequence, &older)) {
      return false;
    }
    sequence += static_cast<uint64_t>(older.count);
    // One time in eight a second run is taken and committed first: the older one's commit then
    // carries the tail over both.
    if (choose() % 8 == 0 && sequence <= last) {
      // This waits without a time limit while the older run is held, so the ring must stay much
      // larger than the runs both sides can hold at once.
      held_run newer{};
      if (!take(sequence, &newer)) {
        return false;
      }
      sequence += static_cast<uint64_t>(newer.count);
      release_held(endpoint, newer, choose(), client_release_run, client_release);
    }
    release_held(endpoint, older, choose(), client_release_run, client_release);
  }
  return true;
}

uint64_t read_sequence_runs(channel_endpoint* endpoint, uint64_t count, wait_policy wait, uint64_t seed) {
  std::mt19937_64 choose(seed);
  uint64_t bad = 0;
  uint64_t expected = 1;
  auto take = [&](held_run* run) {
    int32_t most = static_cast<int32_t>(std::min<uint64_t>(1 + choose() % STRESS_RUN_MAX, count + 1 - expected));
    run->first = server_acquire_run(endpoint, most, &run->count, TIMEOUT_FOREVER_NS, wait, nullptr);
    ring_block* blocks[STRESS_RUN_MAX];
    if (run->first == nullptr || !run_blocks(endpoint, *run, blocks)) {
      return false;
    }
    for (int32_t i = 0; i < run->count; ++i) {
      if (blocks[i]->size == 0 && expected == 1) {
        // Skips the increment as well: a first run of 4 holds block 0 and sequences 1 to 3,
        // leaving expected at 4.
        continue;  // the fresh ring's block 0
      }
      bad += payload_matches(blocks[i], expected) ? 0 : 1;
      ++expected;
    }
    return true;
  };
  while (expected <= count) {
    held_run older{};
    if (!take(&older)) {
      return bad + 1;
    }
    // The older run may have reached count already; another take would then wait for the block
    // that stays held back.
    if (choose() % 8 == 0 && expected <= count) {
      held_run newer{};
      if (!take(&newer)) {
        return bad + 1;
      }
      release_held(endpoint, newer, choose(), server_release_run, server_release);
    }
    release_held(endpoint, older, choose(), server_release_run, server_release);
  }
  return bad;
}

bool reserved_words_zero(const channel_region* region) {
  for (const ring_block& block : region->blocks) {
    if (block.reserved != 0) {
      return false;
    }
  }
  return true;
}

namespace {

int peer_channel_creator(const char* note) {
  channel_endpoint server{};
  server_create(&server);
  // The note is written only once the channel exists, so whoever reads the name can join it.
  if (server.view == nullptr || !write_note(note, server.name)) {
    return 1;
  }
  // Has no exit: the process keeps the channel and the note alive until it is ended from outside.
  for (;;) {
    event_wait(server.filled_event, 1000);
  }
}

const peer_role_registration channel_creator_role{"channel_creator", peer_channel_creator};

}  // namespace
