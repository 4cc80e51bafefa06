#include <ipc_channel/exchange.h>

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "adaptive.h"
#include "extension.h"
#include "presence.h"
#include "recheck.h"
#include "recovery.h"
#include "ring.h"

namespace ipc {

using namespace platform;
using namespace detail;

namespace {


ring_block* finish(acquire_result* result, acquire_result why, ring_block* block = nullptr) {
  if (result != nullptr) {
    *result = why;
  }
  return block;
}


static_assert(TIMEOUT_FOREVER_NS == EVENT_FOREVER_NS && SPIN_FOREVER == EVENT_FOREVER_NS,
              "the wait policy and the timeout reach the event as they are");
static_assert(WAIT_ANY_MAX == EVENT_WAIT_ANY_MAX, "what one event wait takes on every system");
static_assert(SPIN_ADAPTIVE != SPIN_FOREVER && SPIN_ADAPTIVE > SPIN_CEILING_NS, "the adaptive mark is no spin bound");

// The spin of the next wait of `endpoint` under `wait`: as given, or as the adaptive rule says.
uint64_t spin_of(const channel_endpoint* endpoint, channel_role self, wait_policy wait) {
  return wait.spin_ns == SPIN_ADAPTIVE ? adaptive_spin(endpoint->answer_ns[static_cast<int>(self)]) : wait.spin_ns;
}

// After a wait under the adaptive policy that began at `began`: how long it took joins the mean.
void learn(channel_endpoint* endpoint, channel_role self, wait_policy wait, uint64_t began) {
  if (wait.spin_ns == SPIN_ADAPTIVE) {
    uint32_t& answer_ns = endpoint->answer_ns[static_cast<int>(self)];
    answer_ns = adaptive_learn(answer_ns, monotonic_time_ns() - began);
  }
}

uint64_t recheck_ns() { return recheck_interval_ms() * uint64_t{1000000}; }

uint64_t timeout_of_ms(uint32_t timeout_ms) {
  return timeout_ms == ACQUIRE_FOREVER ? TIMEOUT_FOREVER_NS : timeout_ms * uint64_t{1000000};
}

// How long the next wait may last: until the deadline, but never past the next re-check.
// False once the deadline has passed. The clock is read only here, on the way to a wait, and
// not at all without a limit.
bool next_wait(uint64_t timeout_ns, bool* started, uint64_t* deadline, uint64_t* wait_ns) {
  if (timeout_ns == TIMEOUT_FOREVER_NS) {
    *wait_ns = recheck_ns();
    return true;
  }
  if (timeout_ns == 0) {
    return false;
  }
  uint64_t now = monotonic_time_ns();
  if (!*started) {
    *started = true;
    *deadline = timeout_ns >= EVENT_FOREVER_NS - now ? EVENT_FOREVER_NS : now + timeout_ns;
  }
  if (now >= *deadline) {
    return false;
  }
  *wait_ns = std::min(recheck_ns(), *deadline - now);
  return true;
}

// The index of a block of the region, or -1 for a pointer outside its blocks.
int32_t index_of(const channel_region* region, const ring_block* block) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(region->blocks);
  if (offset >= sizeof region->blocks || offset % sizeof(ring_block) != 0) {
    return -1;
  }
  return static_cast<int32_t>(offset / sizeof(ring_block));
}

// The other side's presence, looked at where an acquire would sleep (defined with release).
bool peer_gone(const ring_role& role, channel_endpoint* endpoint, uint64_t* wait_ns);
void peer_gone_told(channel_endpoint* endpoint);
constexpr int32_t PEER_UNLOOKED = 0;
constexpr int32_t PEER_HERE = 1;
constexpr int32_t PEER_GONE = 2;

// Takes up to max_blocks blocks in one move of the head: the first one, with *count the number
// taken. With max_blocks 1 this is the single acquire of the per-block calls. The role is a
// template argument so that each side's words are constants in its own copy, and the core is
// inlined so that the per-block calls, with max_blocks 1, compile to the loop a single acquire
// needs (out of line, with the role's member pointers read at run time, they measured 10-15 %
// slower).
template <const ring_role& role>
[[gnu::always_inline]] inline ring_block* acquire(channel_endpoint* endpoint, int32_t max_blocks, int32_t* count,
                                                  uint64_t timeout_ns, wait_policy wait, acquire_result* result) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  max_blocks = std::clamp(max_blocks, int32_t{1}, BLOCK_COUNT);
  bool started = false;
  uint64_t deadline = 0;
  uint64_t began = 0;  // when the first wait of this call began, for the adaptive spin
  for (;;) {
    // Relaxed: only this side moves its head, and the compare-exchange below rejects a stale h.
    int32_t h = (control.*role.head).load(std::memory_order_relaxed);
    // seq_cst, pairing with the other side's tail compare-exchange and its seq_cst load of
    // our head in release. We moved our head by compare-exchange and now read their tail to
    // decide whether to sleep; they move their tail and then read our head to decide whether
    // to wake us. With only acquire both loads may see the old value: they skip the signal,
    // we sleep on it for ever. As an acquire it also makes the blocks before the tail
    // visible: the writer's data to the reader, the reader's retirement to the writer.
    int32_t limit = (control.*role.limit).load(std::memory_order_seq_cst);
    if (!block_index_valid(h) || !block_index_valid(limit)) {
      return finish(result, acquire_result::corrupt);
    }
    // The run: each block that a single acquire would hand out next, all from this one limit.
    // The limit only moves away from us, so the blocks it allowed stay allowed. A block that
    // breaks the ring's rules ends the run; only a run of none says corrupt, as single steps
    // would.
    int32_t end = h;
    int32_t taken = 0;
    bool corrupt = false;
    do {
      ring_block& block = region->blocks[end];
      int32_t n = block.next;
      corrupt = !link_sound(region, end, n);
      if (corrupt || n == limit) {
        break;
      }
      // Relaxed: on a sound ring both flags of a block past the head are clear, and the limit
      // load above has seen the tail move that followed their clearing. A set flag means the
      // block is still held by a side: handing it out would give it twice.
      corrupt = block.read_done.load(std::memory_order_relaxed) != 0 ||
                block.write_done.load(std::memory_order_relaxed) != 0;
      if (corrupt) {
        break;
      }
      end = n;
    } while (++taken < max_blocks);
    if (taken == 0) {
      if (corrupt) {
        return finish(result, acquire_result::corrupt);
      }
      uint64_t wait_ns = recheck_ns();
      if (peer_gone(role, endpoint, &wait_ns)) {
        settled what = role.self == channel_role::reader ? settle_gone_writer(endpoint) : settled::nothing;
        if (what == settled::ready) {
          continue;
        }
        if (what == settled::nothing) {
          peer_gone_told(endpoint);
          return finish(result, acquire_result::peer_gone);
        }
        // A new writer took the role meanwhile: it settles what the old one left, and the
        // wait goes on as for any writer.
        endpoint->peer_looked = PEER_HERE;
      }
      uint64_t limit_ns = 0;
      if (!next_wait(timeout_ns, &started, &deadline, &limit_ns)) {
        if (began != 0) {
          learn(endpoint, role.self, wait, began);
        }
        return finish(result, acquire_result::timed_out);
      }
      wait_ns = std::min(wait_ns, limit_ns);
      if (began == 0 && wait.spin_ns == SPIN_ADAPTIVE) {
        began = monotonic_time_ns();
      }
      // Signalled or not, look at the ring again: a wake-up may find nothing to take, and a
      // writer that died between its commit and its signal sends none.
      event_wait_result waited =
          event_wait_ns(endpoint->*role.wait_event, wait_ns, spin_of(endpoint, role.self, wait));
      if (waited == event_wait_result::failed) {
        return finish(result, acquire_result::wait_failed);
      }
      if (waited == event_wait_result::corrupt) {
        return finish(result, acquire_result::corrupt);
      }
      continue;
    }
    // Full barrier, like every cursor move: it is the store half of the pattern described at
    // the limit load above.
    if ((control.*role.head).compare_exchange_strong(h, end, std::memory_order_seq_cst,
                                                     std::memory_order_relaxed)) {
      if (began != 0) {
        learn(endpoint, role.self, wait, began);
      }
      *count = taken;
      return finish(result, acquire_result::ok, &region->blocks[h]);
    }
  }
}



// Where acquire would sleep: whether the other side's party is gone, by the mark it holds while
// joined. Looked at no more often than every re-check interval (one system call) while the
// party is there, but at every such point until it has been seen once, so that one that joins
// and dies between two looks of a reader that was handed nothing is still noticed by the ring it
// left, and at every one while it is gone, so that a new party is found at once. *wait_ns is
// cut so that the sleep ends by the next look. A party never seen on a ring nobody has moved
// has not come yet: that is not gone. On a channel with the page the count of joins tells it
// instead (a writer's own appends move the ring before any reader came), and a party whose
// going was reported once is not reported again: the side waits for a new one.
bool peer_gone(const ring_role& role, channel_endpoint* endpoint, uint64_t* wait_ns) {
  // A ring outside any section has no parties, and its one endpoint may serve both sides'
  // threads: nothing is looked at or kept.
  if (!handle_present(endpoint->section)) {
    return false;
  }
  uint32_t now = tick_count();
  uint32_t since = now - endpoint->peer_looked_ms;
  uint32_t interval = recheck_interval_ms();
  if (endpoint->peer_looked != PEER_HERE || endpoint->peer_seen == 0 || since >= interval) {
    // The count first, then the mark (model/lifecycle.pml): a party counted here that is
    // gone by the look below is the one a report of gone stands for. Read the other way round,
    // a party that came and left between the look and the count would be taken as told.
    // Acquire, pairing with the joiner's release raise after its mark (extension_note_join):
    // a count that includes a party comes with that party's mark taken.
    channel_extension* page = extension_of(endpoint);
    uint32_t joins =
        page != nullptr ? page->lifecycle.joins[static_cast<int>(role.other)].load(std::memory_order_acquire) : 0;
    presence_state found = presence_role_look(endpoint, role.other);
    if (found == presence_state::held) {
      endpoint->peer_seen = 1;
    }
    bool gone = false;
    if (page != nullptr) {
      endpoint->peer_joins = joins;
      gone = found == presence_state::free && joins != 0 && joins + 1 != endpoint->gone_told;
    } else {
      gone = found == presence_state::free && (endpoint->peer_seen != 0 || !region_fresh(endpoint->view));
    }
    endpoint->peer_looked = gone ? PEER_GONE : PEER_HERE;
    endpoint->peer_looked_ms = now;
    since = 0;
  }
  if (endpoint->peer_looked == PEER_GONE) {
    return true;
  }
  *wait_ns = std::min(*wait_ns, (interval - since) * uint64_t{1000000});
  return false;
}

// Where an acquire reports peer_gone: that party's going is told, and from now on the side
// waits for the next one (an endpoint with gone_once on a channel with the page; others report
// it at every look).
void peer_gone_told(channel_endpoint* endpoint) {
  if (extension_of(endpoint) != nullptr && endpoint->gone_once != 0) {
    endpoint->gone_told = endpoint->peer_joins + 1;
    endpoint->peer_looked = PEER_HERE;
  }
}

// The block after a run of `count` blocks from the tail a, in *end; false when the run would
// pass this side's head or leave the region, which only a corrupt region or a run that is not
// the caller's makes it do.
template <const ring_role& role>
bool run_end(const channel_region* region, int32_t a, int32_t count, int32_t* end) {
  // Relaxed: only this side's one thread moves its head.
  int32_t head = (region->control.*role.head).load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    if (a == head) {
      return false;
    }
    a = region->blocks[a].next;
    if (!block_index_valid(a)) {
      return false;
    }
  }
  *end = a;
  return true;
}

template <const ring_role& role>
void release_run(ring_block* first, int32_t count, channel_endpoint* endpoint) {
  channel_region* region = endpoint->view;
  ring_control& control = region->control;
  int32_t f = index_of(region, first);
  count = std::min(count, BLOCK_COUNT);
  if (f < 0 || count < 1) {
    return;
  }
  // Relaxed: only this thread moves this side's tail (see flag).
  int32_t a = (control.*role.tail).load(std::memory_order_relaxed);
  int32_t end = 0;
  if (a == f && run_end<role>(region, a, count, &end)) {
    // One move over the whole run, publishing every write to its blocks as carry's moves do.
    // The other side can be asleep only at our old tail a, the last of our tails it can have
    // read: the tails within the run are never stored, so nobody waits at one. One wake test,
    // against a's prev, therefore does all that the run's single releases would have done; the
    // tests they would have made against the run's own blocks could find no sleeper.
    int32_t expected = a;
    (control.*role.tail).compare_exchange_strong(expected, end, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed);
    // seq_cst after our tail move, as in carry.
    if ((control.*role.other_head).load(std::memory_order_seq_cst) == region->blocks[a].prev) {
      event_set(endpoint->*role.wake_event);
      wake_peer_handle(endpoint);
    }
  } else {
    for (int32_t i = 0, b = f; i < count && block_index_valid(b); ++i, b = region->blocks[b].next) {
      flag<role>(&region->blocks[b]);
    }
  }
  // Blocks released ahead of the run, or the run's own when it did not start at the tail.
  carry<role>(endpoint);
}

ring_block* after(channel_endpoint* endpoint, ring_block* block) {
  channel_region* region = endpoint->view;
  int32_t i = region != nullptr ? index_of(region, block) : -1;
  if (i < 0) {
    return nullptr;
  }
  int32_t n = region->blocks[i].next;
  return link_sound(region, i, n) ? &region->blocks[n] : nullptr;
}

enum class readiness { waits, ready, corrupt };

// Whether the reader of `endpoint` would be handed a block now, or has bytes past *seen to read
// in the held-back block its head stands on (when seen is not null).
readiness reader_readiness(channel_endpoint* endpoint, const uint32_t* seen) {
  ring_block* held_back = nullptr;
  uint32_t size = 0;
  switch (reader_head_look(endpoint, &held_back, seen != nullptr ? &size : nullptr)) {
    case head_look::block_ready:
      return readiness::ready;
    case head_look::corrupt:
      return readiness::corrupt;
    case head_look::held_back:
      break;
  }
  return seen != nullptr && size > *seen ? readiness::ready : readiness::waits;
}

// A pause between looks, so that the other core gets the line and the sibling thread the pipe.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A spin that saw the held-back block grow past `seen` fetches the appended record's lines at
// once: the way back to the caller that reads them takes about as long as their transfer from
// the writer's core, which then overlaps it instead of following it.
inline void prefetch_appended(const channel_endpoint* endpoint, uint32_t seen) {
#if defined(__GNUC__)
  const channel_region* region = endpoint->view;
  // Relaxed: only the reader's one thread, the caller, moves its head.
  int32_t h = region->control.read_head.load(std::memory_order_relaxed);
  if (block_index_valid(h) && seen < BLOCK_DATA_SIZE - 64) {
    const unsigned char* at = region->blocks[h].data + seen;
    __builtin_prefetch(at, 0, 3);
    __builtin_prefetch(at + 64, 0, 3);
  }
#else
  (void)endpoint;
  (void)seen;
#endif
}

// Looks between clock reads while spinning on the rings: few near the end of the bound, many
// while it is far (a spin without a limit is bounded only by the next re-check).
constexpr int RING_ROUNDS_NEAR = 8;
constexpr int RING_ROUNDS_FAR = 1024;
constexpr uint64_t RING_FAR_NS = 1000000;

// Up to `rounds` looks at every reader's ring, a pause between them: the index of the first
// with something for its reader, or -1.
int look_rounds(channel_endpoint* const* readers, int count, const uint32_t* seen_size, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < count; ++i) {
      if (reader_readiness(readers[i], seen_size != nullptr ? &seen_size[i] : nullptr) != readiness::waits) {
        prefetch_appended(readers[i], seen_size != nullptr ? seen_size[i] : 0);
        return i;
      }
    }
    spin_pause();
  }
  return -1;
}

// Watches the readers' rings themselves for up to bound_ns: the index of the first with
// something for its reader, or -1. Quiet appends set no event, so a spin on events would miss
// them; this sees appends and commits alike.
int spin_on_rings(channel_endpoint* const* readers, int count, const uint32_t* seen_size, uint64_t bound_ns) {
  uint64_t now = monotonic_time_ns();
  const uint64_t end = bound_ns >= EVENT_FOREVER_NS - now ? EVENT_FOREVER_NS : now + bound_ns;
  while (now < end) {
    int found = look_rounds(readers, count, seen_size, end - now > RING_FAR_NS ? RING_ROUNDS_FAR : RING_ROUNDS_NEAR);
    if (found >= 0) {
      return found;
    }
    now = monotonic_time_ns();
  }
  return -1;
}

// The reader's announcement on each channel with the page (extension.h, sleep_line).
void announce_sleep(channel_endpoint* const* readers, int count, uint32_t value) {
  for (int i = 0; i < count; ++i) {
    if (channel_extension* page = extension_of(readers[i])) {
      // seq_cst for the 1, before the asymmetric fence and the last look that follow: the
      // writer's relaxed load after its release store pairs with it through the fence. Relaxed
      // for the 0: a writer that still sees 1 only runs the wake test once more.
      page->sleep.announced.store(value, value != 0 ? std::memory_order_seq_cst : std::memory_order_relaxed);
    }
  }
}

// A reader whose asymmetric fence the system refused sleeps at most this long before it looks
// again: a quiet append's writer may have missed its announcement.
constexpr uint64_t UNFENCED_SLEEP_NS = 1000000;

bool holds_none(const ring_role& role, const channel_endpoint* endpoint) {
  const ring_control& control = endpoint->view->control;
  // Relaxed: a side's tail and head are moved only by that side's one thread, the caller.
  return (control.*role.tail).load(std::memory_order_relaxed) == (control.*role.head).load(std::memory_order_relaxed);
}

}  // namespace

ring_block* server_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  int32_t count = 0;
  return acquire<SERVER>(endpoint, 1, &count, timeout_of_ms(timeout_ms), WAIT_DEFAULT, result);
}

ring_block* server_acquire(channel_endpoint* endpoint) {
  return server_acquire_for(endpoint, ACQUIRE_FOREVER, nullptr);
}

void server_release(ring_block* block, channel_endpoint* endpoint) { release<SERVER>(block, endpoint); }

ring_block* client_acquire_for(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  int32_t count = 0;
  return acquire<CLIENT>(endpoint, 1, &count, timeout_of_ms(timeout_ms), WAIT_DEFAULT, result);
}

ring_block* client_acquire(channel_endpoint* endpoint) {
  return client_acquire_for(endpoint, ACQUIRE_FOREVER, nullptr);
}

void client_release(ring_block* block, channel_endpoint* endpoint) { release<CLIENT>(block, endpoint); }

bool client_flush(channel_endpoint* endpoint, uint32_t timeout_ms, acquire_result* result) {
  ring_block* block = client_acquire_for(endpoint, timeout_ms, result);
  if (block == nullptr) {
    return false;
  }
  block->size = 0;
  client_release(block, endpoint);
  return true;
}

bool server_holds_none(const channel_endpoint* endpoint) { return holds_none(SERVER, endpoint); }

bool client_holds_none(const channel_endpoint* endpoint) { return holds_none(CLIENT, endpoint); }

const char* acquire_failure_text() { return platform_error_text(); }

const char* acquire_result_text(acquire_result result) {
  switch (result) {
    case acquire_result::ok:
      break;
    case acquire_result::timed_out:
      return "timed out";
    case acquire_result::wait_failed:
      return "the wait failed";
    case acquire_result::corrupt:
      return "the region is corrupt";
    case acquire_result::peer_gone:
      return "the other side is gone";
  }
  return "no reason";
}

ring_block* server_acquire_run(channel_endpoint* endpoint, int32_t max_blocks, int32_t* count, uint64_t timeout_ns,
                               wait_policy wait, acquire_result* result) {
  return acquire<SERVER>(endpoint, max_blocks, count, timeout_ns, wait, result);
}

void server_release_run(ring_block* first, int32_t count, channel_endpoint* endpoint) {
  release_run<SERVER>(first, count, endpoint);
}

ring_block* client_acquire_run(channel_endpoint* endpoint, int32_t max_blocks, int32_t* count, uint64_t timeout_ns,
                               wait_policy wait, acquire_result* result) {
  return acquire<CLIENT>(endpoint, max_blocks, count, timeout_ns, wait, result);
}

void client_release_run(ring_block* first, int32_t count, channel_endpoint* endpoint) {
  release_run<CLIENT>(first, count, endpoint);
}

ring_block* block_after(channel_endpoint* endpoint, ring_block* block) { return after(endpoint, block); }


int server_wait_any(channel_endpoint* const* readers, int count, const uint32_t* seen_size, uint64_t timeout_ns,
                    acquire_result* result, wait_policy wait) {
  if (count < 1) {
    finish(result, acquire_result::wait_failed);
    return -1;
  }
  // The events, on the stack for as many as one system wait takes, beyond that from the heap.
  os_handle few[WAIT_ANY_MAX];
  std::unique_ptr<os_handle[]> many;
  if (count > WAIT_ANY_MAX) {
    many.reset(new (std::nothrow) os_handle[static_cast<size_t>(count)]);
    if (many == nullptr) {
      finish(result, acquire_result::wait_failed);
      return -1;
    }
  }
  os_handle* events = many != nullptr ? many.get() : few;
  for (int i = 0; i < count; ++i) {
    if (readers[i] == nullptr || readers[i]->view == nullptr) {
      finish(result, acquire_result::wait_failed);
      return -1;
    }
    events[i] = readers[i]->filled_event;
  }
  // Only one reader's waits say how soon its writer answers; over several, the floor.
  wait_policy spin = count == 1 || wait.spin_ns != SPIN_ADAPTIVE ? wait : wait_policy{SPIN_FLOOR_NS};
  // Any channel of quiet appends: its writer signals only a sleep announced (ring.h).
  bool quiet = false;
  for (int i = 0; i < count && !quiet; ++i) {
    quiet = quiet_sleeps(readers[i]);
  }
  bool spun = false;
  bool started = false;
  uint64_t deadline = 0;
  uint64_t began = 0;
  // One reader under a fixed spin looks at its ring a few rounds before anything that reads a
  // clock (the peer's look, the deadline, the spin's bound): a round trip's answer often comes
  // within them, and each clock read costs as much as several looks, on the answer's path. Not
  // under the adaptive policy, whose mean must time every answer from the wait's start.
  bool early = quiet && count == 1 && timeout_ns != 0 && spin.spin_ns != SPIN_ADAPTIVE && spin.spin_ns > 0;
  for (;;) {
    for (int i = 0; i < count; ++i) {
      readiness r = reader_readiness(readers[i], seen_size != nullptr ? &seen_size[i] : nullptr);
      if (r != readiness::waits) {
        if (began != 0) {
          learn(readers[i], channel_role::reader, spin, began);
        }
        finish(result, r == readiness::ready ? acquire_result::ok : acquire_result::corrupt);
        return i;
      }
    }
    if (early) {
      early = false;
      if (look_rounds(readers, count, seen_size, RING_ROUNDS_NEAR) >= 0) {
        continue;
      }
    }
    // A reader whose writer is gone is handed what the writer left, then told, as by acquire.
    uint64_t wait_ns = recheck_ns();
    for (int i = 0; i < count; ++i) {
      if (peer_gone(SERVER, readers[i], &wait_ns)) {
        settled what = settle_gone_writer(readers[i]);
        if (what != settled::writer_back) {
          if (what == settled::nothing) {
            peer_gone_told(readers[i]);
          }
          finish(result, what == settled::ready ? acquire_result::ok : acquire_result::peer_gone);
          return i;
        }
        readers[i]->peer_looked = PEER_HERE;
      }
    }
    uint64_t limit_ns = 0;
    if (!next_wait(timeout_ns, &started, &deadline, &limit_ns)) {
      if (began != 0 && count == 1) {
        learn(readers[0], channel_role::reader, spin, began);
      }
      finish(result, acquire_result::timed_out);
      return -1;
    }
    wait_ns = std::min(wait_ns, limit_ns);
    if (began == 0 && spin.spin_ns == SPIN_ADAPTIVE) {
      began = monotonic_time_ns();
    }
    // Whichever signal it takes, every ring is looked at again: the signal only says that one
    // may have changed, and a signal taken here for a reader not chosen leaves its ring as it
    // is for the next look.
    int signalled = 0;
    event_wait_result waited = event_wait_result::timed_out;
    uint64_t spin_ns = spin_of(readers[0], channel_role::reader, spin);
    if (quiet) {
      // Spin on the rings (once per call, or all the time when the spin covers the wait), then
      // announce the sleep, fence, look once more and sleep without spinning (model/append.pml).
      if (spin_ns > 0 && (!spun || spin_ns >= wait_ns)) {
        spun = true;
        if (spin_on_rings(readers, count, seen_size, std::min(spin_ns, wait_ns)) >= 0 || spin_ns >= wait_ns) {
          continue;
        }
      }
      announce_sleep(readers, count, 1);
      if (!asymmetric_fence()) {
        wait_ns = std::min(wait_ns, UNFENCED_SLEEP_NS);
      }
      bool found = false;
      for (int i = 0; i < count && !found; ++i) {
        found = reader_readiness(readers[i], seen_size != nullptr ? &seen_size[i] : nullptr) != readiness::waits;
      }
      if (!found) {
        waited = event_wait_any(events, count, wait_ns, 0, &signalled);
      }
      announce_sleep(readers, count, 0);
      if (found) {
        continue;
      }
    } else {
      waited = event_wait_any(events, count, wait_ns, spin_ns, &signalled);
    }
    if (waited == event_wait_result::failed) {
      finish(result, acquire_result::wait_failed);
      return -1;
    }
    if (waited == event_wait_result::corrupt) {
      finish(result, acquire_result::corrupt);
      return signalled;
    }
  }
}

}  // namespace ipc
