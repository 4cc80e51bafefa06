#include <ipc_channel/topic.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/state.h"
#include "channel/adaptive.h"
#include "api/frame.h"
#include <ipc_channel/exchange.h>
#include "channel/recheck.h"
#include "channel/ring.h"
#include "platform/platform.h"
#include "topic/region.h"

namespace ipc {

using namespace platform;

static_assert(TOPIC_SUBSCRIBERS_MAX == topic::SLOTS);
static_assert(TOPIC_BLOCK_PAYLOAD_MAX == topic::WHOLE_MAX);

namespace {

using namespace topic;
using detail::fail;

// How often a waiting side looks whether the party it waits for still holds its mark.
constexpr uint64_t RECHECK_NS = uint64_t{ACQUIRE_RECHECK_MS} * 1000000u;
// The most a joiner waits for the creator to lay the region out.
constexpr uint32_t MADE_WAIT_MS = 1000;
// Under block, how many blocks past the one it opens a publisher may write on what one look at
// the places told it. The places' lines are written by their owners at every block they read,
// so a look at each is a miss; one look per window instead of per block. A joiner the look
// missed counts on the window (start_subscriber), and so starts at most BLOCKS - 4 - ROOM_WINDOW
// blocks back.
constexpr uint64_t ROOM_WINDOW = 64;
// Under block, the parts of a split message published at once, but its last (send).
constexpr int PARTS_PER_PUBLISH = 8;
// A subscriber whose asymmetric fence the system refused sleeps at most this long before it
// looks again: a publisher that publishes quietly may have missed its raise of `sleepers`.
constexpr uint64_t UNFENCED_SLEEP_NS = 1000000;
static_assert(ROOM_WINDOW < BLOCKS / 2);

errc errc_of(platform_failure kind) {
  switch (kind) {
    case platform_failure::exists: return errc::exists;
    case platform_failure::not_found: return errc::no_such_channel;
    case platform_failure::no_space: return errc::no_space;
    case platform_failure::permission: return errc::permission;
    case platform_failure::too_many_files: return errc::too_many_files;
    case platform_failure::wrong_kind: return errc::not_a_channel;
    case platform_failure::no_memory: return errc::no_memory;
    case platform_failure::other: return errc::system;
  }
  return errc::system;
}

void fail_platform(std::error_code& ec, const std::string& what) {
  fail(ec, errc_of(platform_error_kind()), what + ": " + platform_error_text());
}

uint64_t to_ns(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  if (timeout == forever) return TIMEOUT_FOREVER_NS;
  return static_cast<uint64_t>(timeout.count());
}

uint64_t deadline_of(uint64_t now, uint64_t timeout_ns) {
  return timeout_ns == TIMEOUT_FOREVER_NS || now > UINT64_MAX - timeout_ns ? UINT64_MAX : now + timeout_ns;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The platform's handle as the API hands it out: a descriptor, or a HANDLE where that is a
// pointer.
template <class handle_type = native_handle>
handle_type as_native(intptr_t handle) {
  if constexpr (std::is_pointer_v<handle_type>) {
    return reinterpret_cast<handle_type>(handle);
  } else {
    return static_cast<handle_type>(handle);
  }
}

// Bytes of a block as 32-bit words, each accessed atomically: under drop the publisher may
// rewrite a block while a subscriber copies it, and the copy is then thrown away by the stamp
// check, so the race is on atomics and never undefined. Records start 4-aligned and own their
// padding, so whole words never reach another record's bytes.
std::atomic_ref<uint32_t> word_at(unsigned char* at) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)); }

void store_words(unsigned char* to, const std::byte* from, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, from + i, 4);
    word_at(to + i).store(w, std::memory_order_relaxed);
  }
  if (i < n) {
    uint32_t w = 0;
    std::memcpy(&w, from + i, n - i);
    word_at(to + i).store(w, std::memory_order_relaxed);
  }
}

void load_words(std::byte* to, unsigned char* from, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w = word_at(from + i).load(std::memory_order_relaxed);
    std::memcpy(to + i, &w, 4);
  }
  if (i < n) {
    uint32_t w = word_at(from + i).load(std::memory_order_relaxed);
    std::memcpy(to + i, &w, n - i);
  }
}

// Under block the bytes are the subscriber's until it moves on (plain copy, at memory speed);
// under drop they may be rewritten while copied (word by word, atomically).
void copy_out(std::byte* to, unsigned char* from, size_t n, bool drop) {
  if (drop) {
    load_words(to, from, n);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

// A record's header word, as frame::put_header lays it out.
uint32_t header_word(uint16_t length, uint8_t kind) {
  unsigned char bytes[4];
  frame::put_header(bytes, length, kind);
  return frame::get_u32(bytes);
}

struct record {
  uint32_t length;
  uint8_t kind;
  uint32_t payload;  // offset of the payload in the block's data
  uint32_t end;      // offset after the record and its padding
  uint64_t total;    // first: the message's length
};

// Parses the record at `off`, which must end by `limit`. False when its header breaks the
// framing.
bool parse(unsigned char* data, uint32_t off, uint32_t limit, record* out) {
  if (off + frame::RECORD_HEADER > limit) return false;
  unsigned char h[4];
  frame::put_u32(h, word_at(data + off).load(std::memory_order_relaxed));
  uint16_t length = static_cast<uint16_t>(h[0] | h[1] << 8);
  uint8_t kind = h[2];
  if (h[3] != frame::check_byte(length, kind) || kind < frame::whole || kind > frame::cancel) return false;
  out->length = length;
  out->kind = kind;
  out->payload = off + frame::RECORD_HEADER;
  out->total = 0;
  if (kind == frame::first) {
    if (out->payload + frame::TOTAL_FIELD > limit) return false;
    unsigned char t[8];
    frame::put_u32(t, word_at(data + out->payload).load(std::memory_order_relaxed));
    frame::put_u32(t + 4, word_at(data + out->payload + 4).load(std::memory_order_relaxed));
    out->total = frame::get_u64(t);
    out->payload += frame::TOTAL_FIELD;
  }
  out->end = frame::align4(out->payload + length);
  return out->payload + length <= limit && out->end <= DATA_BYTES;
}

}  // namespace

class topic_state final : public detail::waitable {
 public:
  std::string name;
  os_handle section = nullptr;
  void* base = nullptr;
  region_view r{};
  os_handle mark = nullptr;  // Windows: this party's mark object
  int32_t mark_byte = -1;    // the byte of the section this party's mark locks (POSIX)
  wait_policy wait = WAIT_DEFAULT;
  uint32_t answer_ns = 0;  // the adaptive spin's mean of how soon recent waits were answered

  // How long the next wait spins (SPIN_ADAPTIVE: as recent waits say).
  uint64_t spin_ns() const { return wait.spin_ns == SPIN_ADAPTIVE ? detail::adaptive_spin(answer_ns) : wait.spin_ns; }
  // A subscriber's receive spins at least this long by default where the system has the
  // asymmetric fence: each sleep then costs a fence that interrupts the publisher's CPU, and
  // the floor's 4 us fenced at the short gaps of a busy stream, which cascaded (every fence a
  // gap for the others) and halved its rate; with 24 us they fell from about 17 000 a second
  // to about 120 at 64 bytes to 4 subscribers.
  static constexpr uint64_t QUIET_SPIN_FLOOR_NS = 24000;
  uint64_t receive_spin_ns() const {
    uint64_t spin = spin_ns();
    return wait.spin_ns == SPIN_ADAPTIVE && asymmetric_fence_possible() ? std::max(spin, QUIET_SPIN_FLOOR_NS) : spin;
  }
  void learn(uint64_t start) { answer_ns = detail::adaptive_learn(answer_ns, monotonic_time_ns() - start); }

  bool creator = false;  // made the section: its name goes with our close, the events' too

  enum class role { none, publisher, subscriber } role = role::none;

  // Whatever ends the state (a destructor, a move-assignment over it) leaves the topic here.
  ~topic_state() {
    if (role == role::publisher) close_publisher();
    if (role == role::subscriber) close_subscriber();
    if (creator) remove_event_names();
    if (mark_byte >= 0) {
      presence_drop(section, mark_byte);
    }
    // The FIFOs' write ends after the mark: a subscriber woken by their hang-up finds the
    // mark free at once. (A dying process drops them in any order; see rearm.)
    for (auto& e : place_events) handle_close(e.fifo);
    handle_close(gone_fifo);
    handle_close(mark);
    if (role == role::publisher && !wake_fifos_used()) announce_leaving();
    if (base != nullptr) {
      view_unmap(base, REGION_BYTES);
    }
    handle_close(section);
  }

  // Windows, where a publisher's going closes nothing a handle (the place's event) sees: once
  // the mark is gone, every armed place's event is set, and its owner's next receive finds the
  // publisher gone. (A killed publisher is seen by the handle's watch of its process.)
  void announce_leaving() {
    for (int i = 0; i < SLOTS; ++i) {
      // Relaxed: a place armed after this look was armed after the mark was gone, and its arm
      // watches no process of ours; the next receive's look at the mark tells it.
      if (r.places[i].handle_armed.load(std::memory_order_relaxed) == 0) continue;
      os_handle event = event_open(mark_name(topic_object::place_event, i).c_str());
      if (event != nullptr) event_set(event);
      handle_close(event);
    }
  }

  // The events a killed party leaves behind where names outlive their objects (POSIX); a live
  // party keeps the object it holds.
  void remove_event_names() const {
    named_object_remove(mark_name(topic_object::publisher_event).c_str());
    for (int i = 0; i < SLOTS; ++i) named_object_remove(mark_name(topic_object::place_event, i).c_str());
    if (wake_fifos_used()) {
      wake_fifo_remove(mark_name(topic_object::publisher_fifo).c_str());
      wake_fifo_remove(mark_name(topic_object::room_fifo).c_str());
      for (int i = 0; i < SLOTS; ++i) wake_fifo_remove(mark_name(topic_object::place_fifo, i).c_str());
    }
  }

  std::string mark_name(topic_object kind, int place = 0) const {
    char text[NAME_BUFFER_SIZE];
    object_name(text, name.c_str(), kind, place);
    return text;
  }
  presence_state publisher_presence() const {
    return presence_look(section, mark_name(topic_object::publisher_mark).c_str(), PUBLISHER_MARK);
  }
  presence_state place_presence(int i) const {
    return presence_look(section, mark_name(topic_object::place_mark, i).c_str(), place_mark(i));
  }
  slow_policy current_policy() const {
    return r.head->policy.load(std::memory_order_relaxed) == static_cast<uint32_t>(slow_policy::drop)
               ? slow_policy::drop
               : slow_policy::block;
  }

  // --- publisher ---
  slow_policy policy = slow_policy::block;
  os_handle room_event = nullptr;  // subscribers set it when the publisher waits for room
  uint64_t block_no = 0;           // the block being written
  uint32_t used = 0;               // bytes of it written and published
  bool need_block = false;         // the next record opens a new block
  uint64_t messages = 0;           // messages begun
  bool claimed = false;
  size_t claim_n = 0;
  std::vector<std::byte> scratch;  // drop: a claim is written here and copied in at commit
  struct place_event {
    uint32_t generation = 0;
    os_handle event = nullptr;
    uint32_t fifo_generation = 0;
    os_handle fifo = nullptr;  // the place's FIFO's write end, opened when first armed
  } place_events[SLOTS];
  // The publisher FIFO's write end, held from before the mark is taken until after it is
  // dropped: its hang-up fires every subscriber's handle when this publisher goes.
  os_handle gone_fifo = nullptr;
  uint64_t looked_ns[SLOTS] = {};  // when each blocking place's mark was last looked at
  uint64_t room_until = 0;         // under block: the last block that may be opened unlooked

  void close_publisher() {
    for (auto& e : place_events) handle_close(e.event);
    wait_handle_close(room_handle);
    handle_close(room_self);
    handle_close(room_event);
  }

  // --- the publisher's wait handle, for room ---
  os_handle room_handle = nullptr;  // made by the first wait_handle()
  // Our own write end of the room FIFO: the subscribers open theirs only when they first fire
  // it and close them as they leave, and a FIFO whose last writer went would hang up for ever.
  os_handle room_self = nullptr;

  native_handle make_room_handle(std::error_code& ec) {
    if (room_handle != nullptr) return as_native(wait_handle_native(room_handle));
    std::string fifo = mark_name(topic_object::room_fifo);
    if (!wake_fifo_make(fifo.c_str())) {
      fail_platform(ec, "cannot make the wait handle's FIFO of topic " + name);
      return invalid_native_handle;
    }
    if (wake_fifos_used()) {
      room_self = wake_fifo_open(fifo.c_str());
      if (room_self == nullptr) {
        fail_platform(ec, "cannot open the wait handle's FIFO of topic " + name);
        return invalid_native_handle;
      }
    }
    os_handle made = wait_handle_open(fifo.c_str(), room_event);
    if (!handle_present(made)) {
      fail_platform(ec, "cannot open the wait handle of topic " + name);
      return invalid_native_handle;
    }
    room_handle = made;
    // Armed when made: a loop may wait on it at once. seq_cst as in wait_room.
    r.head->room_armed.store(1, std::memory_order_seq_cst);
    return as_native(wait_handle_native(room_handle));
  }

  // Wakes the subscribers that may sleep and fires the wait handles armed, after a publish that
  // saw `sleepers` raised (publish): the per-place loads are seq_cst, after the publish's full
  // fence (quiet) or its seq_cst store. Each pairs with the owner's seq_cst store of its word
  // before its last look at head: we see the word or it sees the new head.
  void wake_places() {
    for (int i = 0; i < SLOTS; ++i) {
      place& pl = r.places[i];
      uint32_t asleep = pl.sleeping.load(std::memory_order_seq_cst);
      bool armed = pl.handle_armed.load(std::memory_order_seq_cst) != 0;
      if (asleep == 0 && !armed) continue;
      if (asleep != 0 && reclaim_sleeper(i, asleep)) {
        asleep = 0;
        if (!armed) continue;
      }
      uint32_t generation = control_generation(pl.control.load(std::memory_order_acquire));
      place_event& e = place_events[i];
      if (e.event == nullptr || e.generation != generation) {
        handle_close(e.event);
        e.event = event_open(mark_name(topic_object::place_event, i).c_str());
        e.generation = generation;
      }
      if (asleep != 0 && e.event != nullptr) event_set(e.event);
      // Whoever takes the 1 fires the handle once and takes the place off the count.
      if (armed && pl.handle_armed.exchange(0, std::memory_order_seq_cst) == 1) {
        r.head->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        fire_handle(i, generation);
      }
    }
  }

  // A subscriber killed asleep leaves its place's word raised and counted in `sleepers`: every
  // publish would wake it until a joiner takes the place. Its mark, looked at once every
  // RECLAIM_WAKES wakes of the place (a clock read per wake cost the stream a third of its
  // rate), tells. True when the word was taken off here.
  static constexpr uint32_t RECLAIM_WAKES = 64;
  uint32_t unlooked_wakes[SLOTS] = {};
  bool reclaim_sleeper(int i, uint32_t tag) {
    if (++unlooked_wakes[i] < RECLAIM_WAKES) return false;
    unlooked_wakes[i] = 0;
    if (place_presence(i) != presence_state::free) return false;
    // The word's tag is its owner's generation: a joiner that took the place since the look
    // has taken the dead one's word off itself (start_subscriber) and sleeps under its own tag,
    // so the compare fails and one of us lowers the count, never both.
    uint32_t expected = tag;
    if (!r.places[i].sleeping.compare_exchange_strong(expected, 0, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
      return false;
    }
    r.head->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }

  // The handle of place i: a byte into its FIFO (POSIX), or its event (Windows, where the
  // handle is the event). The FIFO is opened at the first fire, not at create: a publisher of
  // a topic whose subscribers make no handle opens nothing, and its leaving is told by its
  // own FIFO (gone_fifo), which every handle watches.
  void fire_handle(int i, uint32_t generation) {
    place_event& e = place_events[i];
    if (!wake_fifos_used()) {
      if (e.event != nullptr) event_set(e.event);
      return;
    }
    if (e.fifo == nullptr || e.fifo_generation != generation) {
      handle_close(e.fifo);
      e.fifo = wake_fifo_open(mark_name(topic_object::place_fifo, i).c_str());
      e.fifo_generation = generation;
    }
    if (e.fifo != nullptr) wake_fifo_signal(e.fifo);
  }

  // Publishes what is written up to `used` and wakes whoever may sleep on it. Where this process
  // takes part in the asymmetric fence the store is a release and the look at `sleepers`
  // relaxed: the store may then wait in this CPU's store buffer past the load, and the
  // sleeper's fence, between its raise of `sleepers` and its last look at head, stands in for
  // ours (model/topic_quiet.pml). `fenced` keeps the full order for the look at the places in
  // wait_room, which a joiner's bound on head counts on (see start_subscriber).
  void publish(bool fenced = false) {
    uint64_t value = head_of(block_no, used);
    // Asked at each publish, not kept: a forked child has not taken part until it asks.
    if (!fenced && asymmetric_fence_ready()) {
      // Release, pairing with the subscribers' loads of head (acquire part): the records below
      // the fill are seen with it.
      r.head->head.store(value, std::memory_order_release);
      // Only the compiler is kept from moving the load above the store; relaxed, pairing with
      // the sleeper's seq_cst raise through its fence: either this load comes after that fence
      // and sees the raise, or our store was drained by it before the sleeper's last look.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (r.head->sleepers.load(std::memory_order_relaxed) == 0) return;
      // Someone may sleep: the store first, then the fenced path's loads.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      wake_places();
      return;
    }
    // seq_cst store, then seq_cst load of `sleepers`: pairs with a sleeper's (or an arming
    // handle's) seq_cst raise before it looks at head again; either we see the raise or it sees
    // the new head. Weaker, both could miss and the subscriber sleep on a message.
    r.head->head.store(value, std::memory_order_seq_cst);
    if (r.head->sleepers.load(std::memory_order_seq_cst) == 0) return;
    wake_places();
  }

  // Under block: the first live place that the block `s` would overwrite, or -1, with *room
  // the last block the places seen leave free (at most ROOM_WINDOW past s). Marks places whose
  // owner died (mark free) gone on the way, at most every RECHECK_NS per place.
  int blocking_place(uint64_t s, bool look_marks, uint64_t* room) {
    *room = s + ROOM_WINDOW;
    for (int i = 0; i < SLOTS; ++i) {
      place& pl = r.places[i];
      // seq_cst, pairing with a joiner's seq_cst store of live and then load of head: either we
      // see it live here or it sees a head that tells it to start later (counting the window
      // this look gives us).
      uint64_t control = pl.control.load(std::memory_order_seq_cst);
      if (control_state(control) != live) continue;
      // Acquire, pairing with the subscriber's store of its position: what it read in the
      // blocks before it happens before our rewrite of them, up to *room.
      uint64_t position = pl.position.load(std::memory_order_acquire);
      if (s < position + BLOCKS) {
        *room = std::min(*room, position + BLOCKS - 1);
        continue;
      }
      if (look_marks) {
        uint64_t now = monotonic_time_ns();
        if (now - looked_ns[i] >= RECHECK_NS / 10 || looked_ns[i] == 0) {
          looked_ns[i] = now;
          if (place_presence(i) == presence_state::free) {
            // Its owner is gone: the generation keeps this from landing on a joiner that has
            // taken the place meanwhile.
            pl.control.compare_exchange_strong(control, control_of(control_generation(control), gone),
                                               std::memory_order_seq_cst);
            continue;
          }
        }
      }
      return i;
    }
    return -1;
  }

  bool wait_room(uint64_t s, uint64_t timeout_ns, std::error_code& ec) {
    // Block s takes the index of block s - BLOCKS: before that lap nothing is overwritten.
    if (policy == slow_policy::drop || s < BLOCKS || s <= room_until) return true;
    // Parts not published yet are published before the look: a joiner's bound counts on a
    // head at most one block short of the block a look is for, and the subscribers in the way
    // may be waiting for those parts. Fenced: the look below pairs with a joiner's (see there).
    publish(true);
    uint64_t room = 0;
    int blocker = blocking_place(s, false, &room);
    if (blocker < 0) {
      room_until = room;
      unwatch();
      return true;
    }
    uint64_t start = monotonic_time_ns();
    uint64_t deadline = deadline_of(start, timeout_ns);
    uint64_t spin_end = deadline_of(start, spin_ns());
    while (blocker >= 0) {
      uint64_t now = monotonic_time_ns();
      if (now < spin_end && now < deadline) {
        cpu_relax();
        blocker = blocking_place(s, false, &room);
        continue;
      }
      blocker = blocking_place(s, true, &room);
      if (blocker < 0) break;
      if (now >= deadline && room_handle != nullptr) {
        // About to say timed_out with the handle made: drained, armed, looked at once more.
        // seq_cst store, then the seq_cst loads of blocking_place: pairs with a subscriber's
        // seq_cst store of its position (or of its place's free state) and then load of the
        // word (tell_room), so it fires the handle or we see it moved.
        wait_handle_drain(room_handle);
        r.head->room_armed.store(1, std::memory_order_seq_cst);
        watch_blocker(blocker);
        blocker = blocking_place(s, false, &room);
        if (blocker < 0) break;
      }
      if (now >= deadline) {
        place& pl = r.places[blocker];
        char text[NAME_BUFFER_SIZE + 160];
        std::snprintf(text, sizeof text, "subscriber %d (pid %u) of topic %s is %llu blocks behind", blocker,
                      static_cast<unsigned>(pl.pid.load(std::memory_order_relaxed)), name.c_str(),
                      static_cast<unsigned long long>(s - pl.position.load(std::memory_order_relaxed)));
        fail(ec, errc::timed_out, text);
        return false;
      }
      // seq_cst store, then the seq_cst loads of blocking_place: pairs with a subscriber's
      // seq_cst store of its position and then load of this flag, so it sets the event or we
      // see it moved.
      r.head->publisher_waits.store(1, std::memory_order_seq_cst);
      blocker = blocking_place(s, true, &room);
      if (blocker >= 0) {
        uint64_t sleep = std::min(deadline - now, RECHECK_NS);
        event_wait_result waited = event_wait_ns(room_event, sleep, 0);
        if (waited == event_wait_result::failed || waited == event_wait_result::corrupt) {
          r.head->publisher_waits.store(0, std::memory_order_relaxed);
          fail(ec, errc::wait_failed, std::string("waiting for room on topic ") + name + ": " + platform_error_text());
          return false;
        }
      }
      r.head->publisher_waits.store(0, std::memory_order_relaxed);
      if (blocker >= 0) blocker = blocking_place(s, false, &room);
    }
    room_until = room;  // from the look that found no place in the way
    unwatch();
    learn(start);
    return true;
  }

  // The room handle also fires when the subscriber in the way dies, whose going writes
  // nothing: its process is watched from the arm until room came.
  uint32_t watched_party = 0;  // the place and generation watched, 0 for none
  void watch_blocker(int i) {
    place& pl = r.places[i];
    // Acquire, pairing with the joiner's seq_cst store of its control after its pid: the pid
    // read is that owner's or a later one's. A later one's only fires the handle spuriously or
    // not at all; the sends' looks at the marks are what count.
    uint32_t generation = control_generation(pl.control.load(std::memory_order_acquire));
    watched_party = generation * SLOTS + static_cast<uint32_t>(i) + 1;
    wait_handle_watch_process(room_handle, pl.pid.load(std::memory_order_relaxed), watched_party);
  }
  // A watch that fired keeps a POSIX handle readable: ended once room came.
  void unwatch() {
    if (watched_party == 0) return;
    watched_party = 0;
    wait_handle_watch_process(room_handle, 0, 0);
  }

  // Opens block block_no + 1 (or block_no itself when need_block was set on a fresh topic).
  bool open_block(uint64_t timeout_ns, std::error_code& ec) {
    uint64_t s = block_no + 1;
    if (!wait_room(s, timeout_ns, ec)) return false;
    block& done = block_at(r, block_no);
    // Release, pairing with a subscriber's acquire of the size of a block head has left.
    done.size.store(used, std::memory_order_release);
    block& b = block_at(r, s);
    // The seqlock's write side: a subscriber that copied any byte we write after the fence sees
    // the writing stamp (or a later one) when it looks at the stamp again, and drops the copy.
    b.stamp.store(s | STAMP_WRITING, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    b.size.store(0, std::memory_order_relaxed);
    b.next_msg.store(messages, std::memory_order_relaxed);
    // The first record's header word, as seal_record zeroes each next one: the word at head's
    // fill is 0 or a sealed header from the block's start on (model/topic_watch.pml).
    word_at(b.data).store(0, std::memory_order_relaxed);
    // Release, pairing with the subscriber's acquire of the stamp: next_msg is seen with it.
    b.stamp.store(s, std::memory_order_release);
    block_no = s;
    used = 0;
    need_block = false;
    // Not published here: a record follows at once (send, or a claim's commit), and head moves
    // with it. A publish of the empty block would cost a fence that waits for the last
    // block's stores, which the record's publish waits for anyway.
    return true;
  }

  unsigned char* data() { return block_at(r, block_no).data; }

  // Writes a record's payload and header at `used`; does not publish.
  void put_record(uint8_t kind, std::span<const std::byte> payload, uint64_t total) {
    unsigned char* at = data() + used;
    uint32_t header = header_word(static_cast<uint16_t>(payload.size()), kind);
    uint32_t off = frame::RECORD_HEADER;
    if (kind == frame::first) {
      unsigned char t[8];
      frame::put_u64(t, total);
      word_at(at + off).store(frame::get_u32(t), std::memory_order_relaxed);
      word_at(at + off + 4).store(frame::get_u32(t + 4), std::memory_order_relaxed);
      off += frame::TOTAL_FIELD;
    }
    if (policy == slow_policy::drop) {
      store_words(at + off, payload.data(), payload.size());
    } else if (!payload.empty()) {
      std::memcpy(at + off, payload.data(), payload.size());
    }
    seal_record(at, header, frame::align4(used + off + static_cast<uint32_t>(payload.size())));
    if (kind == frame::whole || kind == frame::first) {
      ++messages;
      r.head->messages.store(messages, std::memory_order_relaxed);
    }
  }

  // The record at `at`, written but its header, ends at `end`: the next record's header word is
  // zeroed, then the header stored, last. A subscriber that has read all head told it watches
  // that next word instead of head (next), so the word must be 0 until its record is whole,
  // never a header left from the block's last lap.
  void seal_record(unsigned char* at, uint32_t header, uint32_t end) {
    if (end + frame::RECORD_HEADER <= DATA_BYTES) word_at(data() + end).store(0, std::memory_order_relaxed);
    // Release, pairing with the watching subscriber's acquire of the word: the payload and the
    // zeroed word after it are seen with the header.
    word_at(at).store(header, std::memory_order_release);
    used = end;
  }

  bool room_for(uint32_t bytes) const { return !need_block && used + bytes <= DATA_BYTES; }

  void send(std::span<const std::byte> message, uint64_t timeout_ns, std::error_code& ec) {
    size_t n = message.size();
    if (n <= WHOLE_MAX) {
      if (!room_for(frame::RECORD_HEADER + static_cast<uint32_t>(n)) && !open_block(timeout_ns, ec)) return;
      put_record(frame::whole, message, 0);
      publish();
      return;
    }
    constexpr uint32_t first_overhead = frame::RECORD_HEADER + frame::TOTAL_FIELD;
    if (!room_for(first_overhead + 4) && !open_block(timeout_ns, ec)) return;
    size_t chunk = DATA_BYTES - used - first_overhead;
    put_record(frame::first, message.first(chunk), n);
    publish();
    size_t done = chunk;
    // Under block a part is published with the next few: nobody takes the message before its
    // last part, and each publish is a fence that waits for every store before it (a fence
    // per 4 KiB halved the rate at 1 MiB). The subscribers still copy while the rest is
    // written, and wait_room publishes what is written before it looks at the places. Under
    // drop each is published: an overtaken subscriber goes on from a block counted back from
    // head, which must stand where the publisher writes.
    int per_publish = policy == slow_policy::drop ? 1 : PARTS_PER_PUBLISH;
    int unpublished = 0;
    while (done < n) {
      if (!open_block(timeout_ns, ec)) return;
      chunk = std::min<size_t>(n - done, WHOLE_MAX);
      put_record(frame::part, message.subspan(done, chunk), 0);
      done += chunk;
      if (done == n || ++unpublished == per_publish) {
        publish();
        unpublished = 0;
      }
    }
  }

  // --- subscriber ---
  int place_no = -1;
  uint32_t generation = 0;
  os_handle own_event = nullptr;
  os_handle room_event_sub = nullptr;
  uint32_t room_event_for = 0;  // the publishers count room_event_sub was opened under
  os_handle room_fifo_sub = nullptr;  // the room FIFO's write end, opened at the first fire
  uint32_t room_fifo_for = 0;         // the publishers count it was opened under
  size_t max_message = 0;
  uint64_t p = 0;         // the block read
  uint32_t off = 0;       // the next record's offset in it
  uint64_t next_msg = 0;  // the number the next whole/first record carries
  uint64_t seen_head = 0;  // head as last loaded; what lies below it is read without a new look
  bool seen_drop = false;  // the policy as loaded with seen_head
  uint64_t lost = 0;
  uint64_t received = 0;
  uint64_t received_shown = 0;  // the count last stored in the place
  bool assembling = false;  // a split message's parts are being gathered into `buffer`
  bool skipping = false;    // a split message over max_message is passed over
  uint64_t total = 0;
  uint64_t gathered = 0;
  std::vector<std::byte> buffer;
  std::span<const std::byte> pending;  // a message receive(into) could not fit, kept
  bool has_pending = false;
  uint32_t gone_reported = 0;  // the publishers count peer_gone was last reported under
  uint64_t looked_publisher_ns = 0;

  place& own() { return r.places[place_no]; }

  void close_subscriber() {
    if (place_no >= 0) {
      // seq_cst: free before the mark goes, so a publisher never takes the place for dead
      // while its owner still reads (the mark is dropped by ~topic_state afterwards).
      take_sleep_word(*r.head, own());
      disarm_handle(*r.head, own());
      own().control.store(control_of(generation, free), std::memory_order_seq_cst);
      // Leaving makes room under block as moving on does.
      tell_room();
    }
    wait_handle_close(handle);
    handle_close(own_event);
    handle_close(room_event_sub);
    handle_close(room_fifo_sub);
  }

  // A place's sleep word back to 0, and off the count when it was up: at the end of a sleep, on
  // leaving, and by a joiner for an owner that died asleep. An exchange, as a publisher's
  // reclaim of a dead owner's word is a compare-exchange: one of us takes it off, never both
  // (the order of the read-modify-writes of one word is total whatever their memory order).
  static void take_sleep_word(header& h, place& pl) {
    if (pl.sleeping.exchange(0, std::memory_order_relaxed) != 0) {
      h.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // The sleep word while this subscriber may sleep: its generation, never 0, so a publisher
  // that takes a dead owner's word off (reclaim_sleeper) never takes a new owner's.
  uint32_t sleep_tag() const { return generation | 0x80000000u; }

  // Before the last look of a sleep: the word raised and counted, then (by the caller), where a
  // publisher may publish quietly, the asymmetric fence, so its publish is seen by the look or
  // our raise by its check. seq_cst, pairing with the publisher's loads of `sleepers` and of
  // the word after its publish (publish, wake_places). A fence refused cuts the sleep to
  // UNFENCED_SLEEP_NS.
  void sleep_raise() {
    own().sleeping.store(sleep_tag(), std::memory_order_seq_cst);
    r.head->sleepers.fetch_add(1, std::memory_order_seq_cst);
  }
  // Where the system has the fence some publisher may publish quietly, whether or not this
  // process could take part itself; refused here, nothing says that publisher sees our words.
  static bool fence_for_quiet() { return !asymmetric_fence_possible() || asymmetric_fence(); }

  // A place's armed word back to 0, and off the count when it was 1: on leaving, and by a
  // joiner for an owner that died armed. The exchange makes one of us and a publisher that
  // fires it at once take it off, never both.
  static void disarm_handle(header& h, place& pl) {
    if (pl.handle_armed.exchange(0, std::memory_order_seq_cst) == 1) {
      h.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  enum class step { message, nothing, failed };

  // --- the wait handle ---
  os_handle handle = nullptr;  // made by the first wait_handle()
  uint32_t renewed_for = 0;    // the publishers count the handle was last renewed under

  // Counted first, then armed, then (by the caller) head looked at again: a publisher that
  // loads a count of 0 has published before our look, which sees its message. The exchange
  // tells an arm already counted from a new one.
  void arm_handle() {
    // seq_cst, pairing with the publisher's load of the count after its publish (publish); and
    // with its load of the word (wake_places): it takes a 1 we stored or our look sees its
    // message.
    r.head->sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (own().handle_armed.exchange(1, std::memory_order_seq_cst) == 1) {
      r.head->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    // A quiet publish's check has no fence of its own: ours stands between the arm and the
    // caller's look. Refused, the handle fires at once and the loop's receive looks again (a
    // firing with nothing to take, never a message left unannounced).
    if (!fence_for_quiet()) wait_handle_fire(handle);
  }

  native_handle make_handle(std::error_code& ec) {
    if (handle != nullptr) return as_native(wait_handle_native(handle));
    std::string fifo = mark_name(topic_object::place_fifo, place_no);
    std::string gone = mark_name(topic_object::publisher_fifo);
    if (!wake_fifo_make(fifo.c_str()) || !wake_fifo_make(gone.c_str())) {
      fail_platform(ec, "cannot make the wait handle's FIFO of place " + std::to_string(place_no) + " of topic " + name);
      return invalid_native_handle;
    }
    os_handle made = wait_handle_open(fifo.c_str(), own_event);
    if (!handle_present(made)) {
      fail_platform(ec, "cannot open the wait handle of topic " + name);
      return invalid_native_handle;
    }
    if (!wait_handle_watch(made, gone.c_str())) {
      fail_platform(ec, "cannot watch the publisher of topic " + name);
      wait_handle_close(made);
      return invalid_native_handle;
    }
    handle = made;
    renewed_for = r.head->publishers.load(std::memory_order_acquire);
    if (!wake_fifos_used()) watch_publisher();
    // Armed when made: a loop may wait on it at once.
    arm_handle();
    return as_native(wait_handle_native(handle));
  }

  // Windows: the handle (the place's event) also fires when the publisher's process ends, and
  // the receive after an arm looks at the publisher's mark at once, since that firing (or a
  // leaving one's, announce_leaving) is all the handle says of it.
  void watch_publisher() {
    // Acquire, pairing with a publisher's acq_rel raise of the count, which follows its store
    // of its pid: the pid read is that publisher's or a later one's.
    uint32_t publishers = r.head->publishers.load(std::memory_order_acquire);
    uint32_t pid = r.head->publisher_pid.load(std::memory_order_relaxed);
    wait_handle_watch_process(handle, publishers != 0 ? pid : 0, publishers);
    looked_publisher_ns = 0;
  }

  // A receive about to say timed_out, with the handle made: the FIFO drained (its hang-up
  // there is the publisher gone), the handle armed, head looked at once more. nothing: the
  // handle fires at the next publish.
  step rearm(std::span<const std::byte>* out, std::error_code& ec) {
    if (!wake_fifos_used()) watch_publisher();
    if (wait_handle_drain(handle) == wait_handle_drained::writer_gone) {
      uint32_t publishers = r.head->publishers.load(std::memory_order_acquire);
      if (publishers != 0) {
        // A dying process may close the FIFO before its mark goes: the mark is given a
        // moment, so a death is told now and not at the next re-check.
        presence_state seen = publisher_presence();
        for (int i = 0; i < 10 && seen == presence_state::held; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          seen = publisher_presence();
        }
        // A hang-up seen stays on: renewed, the handle keeps quiet until a publisher came and
        // went again.
        if (renewed_for != publishers || seen != presence_state::held) {
          wait_handle_renew(handle);
          renewed_for = publishers;
        }
        if (seen == presence_state::free && gone_reported != publishers) {
          step s = next(out, ec);
          if (s != step::nothing) return s;
          gone_reported = publishers;
          fail(ec, errc::peer_gone, "the publisher of topic " + name + " is gone");
          return step::failed;
        }
      }
    }
    arm_handle();
    return next(out, ec);
  }

  // The place's line is read by the publisher whenever a subscriber may sleep: a store to it
  // per message would make each of those reads a miss. The count is stored per block and
  // whenever this subscriber has read all it knows of, so a listing is exact for one that
  // keeps up and lags by less than a block for one that does not.
  void publish_received() {
    if (received == received_shown) return;
    received_shown = received;
    own().received.store(received, std::memory_order_relaxed);
  }
  void count_received() {
    ++received;
    if (p == head_block(seen_head) && off >= head_fill(seen_head)) publish_received();
  }

  void move_to(uint64_t block_number) {
    publish_received();
    p = block_number;
    off = 0;
    // seq_cst store, then seq_cst load of publisher_waits: pairs with the publisher's store of
    // that flag and its loads of positions in wait_room (see there).
    own().position.store(p, std::memory_order_seq_cst);
    tell_room();
  }

  // After a seq_cst store that may make room (our position, or our place freed): wakes a
  // publisher asleep for room and fires its handle when armed.
  void tell_room() {
    // seq_cst loads, pairing with the publisher's seq_cst stores of these words and then its
    // loads of positions in wait_room (see there).
    bool asleep = r.head->publisher_waits.load(std::memory_order_seq_cst) != 0;
    bool armed = r.head->room_armed.load(std::memory_order_seq_cst) != 0;
    if (!asleep && !armed) return;
    uint32_t publishers = r.head->publishers.load(std::memory_order_acquire);
    if (room_event_sub == nullptr || room_event_for != publishers) {
      handle_close(room_event_sub);
      room_event_sub = event_open(mark_name(topic_object::publisher_event).c_str());
      room_event_for = publishers;
    }
    if (asleep && room_event_sub != nullptr) event_set(room_event_sub);
    // Whoever takes the 1 fires the handle once.
    if (!armed || r.head->room_armed.exchange(0, std::memory_order_seq_cst) != 1) return;
    if (!wake_fifos_used()) {
      // The handle is the publisher's event.
      if (room_event_sub != nullptr) event_set(room_event_sub);
      return;
    }
    if (room_fifo_sub == nullptr || room_fifo_for != publishers) {
      handle_close(room_fifo_sub);
      room_fifo_sub = wake_fifo_open(mark_name(topic_object::room_fifo).c_str());
      room_fifo_for = publishers;
    }
    if (room_fifo_sub != nullptr) wake_fifo_signal(room_fifo_sub);
  }

  // Under drop, block p was overwritten: go on from the oldest block still held and count what
  // was lost on the way.
  void jump() {
    for (int tries = 0;; ++tries) {
      uint64_t hs = head_block(r.head->head.load(std::memory_order_seq_cst));
      uint64_t o = hs >= BLOCKS - 2 ? hs - (BLOCKS - 2) : 0;
      o = std::max(o, p + 1);
      if (o > hs) o = hs;
      block& b = block_at(r, o);
      // A block that never holds its number however often it is looked at is a corrupt region;
      // it is taken as it is, and the framing checks meet what is wrong with it.
      bool settled = tries > 1000;
      if (b.stamp.load(std::memory_order_acquire) != o && !settled) continue;
      uint64_t first = b.next_msg.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (b.stamp.load(std::memory_order_relaxed) != o && !settled) continue;
      if (first < next_msg) first = next_msg;
      lost += first - next_msg + (assembling ? 1 : 0);
      own().lost.store(lost, std::memory_order_relaxed);
      next_msg = first;
      assembling = skipping = false;
      move_to(o);
      return;
    }
  }


  // Looks for the next message once. message: *out is its view.
  step next(std::span<const std::byte>* out, std::error_code& ec) {
    for (;;) {
      // head's line is written at every publish: a load of it misses and slows the publisher's
      // next store, so the head last seen is used up before the shared word is looked at again.
      uint64_t h = seen_head;
      if (!seen_drop && p == head_block(h) && off >= head_fill(h) && watch_next(&h)) {
        // A whole record past what head said: taken without a look at head.
      } else if (p > head_block(h) || (p == head_block(h) && off >= head_fill(h))) {
        // seq_cst: the sleeper's last look after it raised `sleepers` (see publish); acquire
        // part pairs with publish(), so the records below head's fill are seen.
        h = seen_head = r.head->head.load(std::memory_order_seq_cst);
        // After head: a new publisher stores its policy before its first head, so a head it
        // stored brings its policy.
        seen_drop = current_policy() == slow_policy::drop;
      }
      bool drop = seen_drop;
      uint64_t hs = head_block(h);
      if (p > hs) {
        fail(ec, errc::corrupt, "topic " + name + ": head stands before this subscriber's block");
        return step::failed;
      }
      block& b = block_at(r, p);
      uint64_t stamp = b.stamp.load(std::memory_order_acquire);
      if (stamp != p) {
        jump();
        continue;
      }
      uint32_t limit = p == hs ? head_fill(h) : b.size.load(std::memory_order_acquire);
      if (limit > DATA_BYTES) {
        fail(ec, errc::corrupt, "topic " + name + ": a block's size is past its end");
        move_to(p + 1 <= hs ? p + 1 : p);
        return step::failed;
      }
      if (off >= limit) {
        if (p == hs) {
          publish_received();
          return step::nothing;
        }
        // Under drop the size read may be a later lap's (0 while the block is laid out anew):
        // moving on would pass over records never read and never counted lost.
        if (!validated(b, drop)) continue;
        move_to(p + 1);
        continue;
      }
      record rec{};
      bool sound = parse(b.data, off, limit, &rec);
      if (drop) {
        std::atomic_thread_fence(std::memory_order_acquire);
        if (b.stamp.load(std::memory_order_relaxed) != p) continue;
      }
      if (!sound) {
        // The rest of this block cannot be framed: skip it.
        off = limit;
        assembling = skipping = false;
        fail(ec, errc::corrupt, "topic " + name + ": a record breaks the framing");
        return step::failed;
      }
      unsigned char* payload = b.data + rec.payload;
      switch (rec.kind) {
        case frame::whole: {
          if (rec.length > max_message) {
            if (!validated(b, drop)) continue;
            finish_begun(rec.end);
            fail(ec, errc::too_large, "a message of " + std::to_string(rec.length) + " bytes on topic " + name);
            return step::failed;
          }
          std::span<const std::byte> view;
          if (drop) {
            buffer.resize(rec.length);
            load_words(buffer.data(), payload, rec.length);
            view = std::span<const std::byte>(buffer.data(), rec.length);
          } else {
            view = std::span<const std::byte>(reinterpret_cast<const std::byte*>(payload), rec.length);
          }
          if (!validated(b, drop)) continue;
          finish_begun(rec.end);
          count_received();
          *out = view;
          return step::message;
        }
        case frame::first: {
          if (!validated(b, drop)) continue;
          finish_begun(rec.end);
          total = rec.total;
          gathered = rec.length;
          if (total > max_message || rec.length > total) {
            skipping = true;
            fail(ec, errc::too_large, "a message of " + std::to_string(total) + " bytes on topic " + name);
            return step::failed;
          }
          // Assembling before the copy is checked: a jump then counts this message lost.
          assembling = true;
          buffer.resize(total);
          copy_out(buffer.data(), payload, rec.length, drop);
          validated(b, drop);
          continue;
        }
        case frame::part: {
          if (!assembling && !skipping) {
            // A message begun before this subscriber joined, or cut: passed over.
            off = rec.end;
            continue;
          }
          if (gathered + rec.length > total) {
            off = rec.end;
            assembling = skipping = false;
            fail(ec, errc::corrupt, "topic " + name + ": a message's parts run past its length");
            return step::failed;
          }
          if (assembling) copy_out(buffer.data() + gathered, payload, rec.length, drop);
          if (!validated(b, drop)) continue;
          off = rec.end;
          gathered += rec.length;
          if (gathered < total) continue;
          if (skipping) {
            skipping = false;
            continue;
          }
          assembling = false;
          count_received();
          *out = std::span<const std::byte>(buffer.data(), total);
          return step::message;
        }
        default:  // cancel: the split message under way ends unseen
          off = rec.end;
          assembling = skipping = false;
          continue;
      }
    }
  }

  // Under block, a subscriber that has read all head told it watches the next record's header
  // word in block p rather than head: head's line is written at every publish, and a look at it
  // by every subscriber at every message made each publish wait for the line to come back
  // (seal_record keeps the word 0 until its record is whole). True, with *h a head that ends
  // after it, when a whole record is there; any other kind is left to the look at head.
  bool watch_next(uint64_t* h) {
    if (off + frame::RECORD_HEADER > DATA_BYTES) return false;
    block& b = block_at(r, p);
    // Acquire, pairing with seal_record's release: the record's payload is seen with it.
    if (word_at(b.data + off).load(std::memory_order_acquire) == 0) return false;
    // Our position holds the block under block, but a new publisher may drop: a header of a
    // later lap brings the writing stamp (open_block's release fence) to this load.
    if (b.stamp.load(std::memory_order_relaxed) != p) return false;
    record rec{};
    if (!parse(b.data, off, DATA_BYTES, &rec) || rec.kind != frame::whole) return false;
    *h = seen_head = head_of(p, rec.end);
    return true;
  }

  // After reading a record under drop: true when the block still holds block p, so what was
  // read is what the publisher wrote. A false one has jumped already.
  bool validated(block& b, bool drop) {
    if (!drop) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (b.stamp.load(std::memory_order_relaxed) == p) return true;
    jump();
    return false;
  }

  // A whole or first record read: it carries next_msg; a split message under way was cut.
  void finish_begun(uint32_t end) {
    off = end;
    ++next_msg;
    assembling = skipping = false;
  }

  // peer_gone is due when a publisher came, its mark is free and this has not been said under
  // it yet; looked at most every RECHECK_NS / 10.
  bool publisher_gone_now() {
    uint32_t publishers = r.head->publishers.load(std::memory_order_acquire);
    if (publishers == 0 || publishers == gone_reported) return false;
    uint64_t now = monotonic_time_ns();
    if (now - looked_publisher_ns < RECHECK_NS / 10) return false;
    looked_publisher_ns = now;
    return publisher_presence() == presence_state::free;
  }

  std::span<const std::byte> receive(uint64_t timeout_ns, std::error_code& ec) {
    ec.clear();
    if (has_pending) {
      has_pending = false;
      return pending;
    }
    if (pending_error) {
      fail(ec, static_cast<errc>(pending_error.code().value()), pending_error.detail());
      pending_error.clear();
      return {};
    }
    // The clock is read only once a look finds nothing: a message that is there costs no call.
    uint64_t start = 0;
    uint64_t deadline = 0;
    uint64_t spin_end = 0;
    std::span<const std::byte> view;
    bool waited = false;
    for (;;) {
      uint64_t was_p = p;
      uint32_t was_off = off;
      step s = next(&view, ec);
      if (s != step::nothing) {
        if (waited) learn(start);
        return s == step::message ? view : std::span<const std::byte>();
      }
      uint64_t now = monotonic_time_ns();
      if (!waited) {
        // Only a receive that finds nothing counts as a wait.
        waited = true;
        start = now;
        deadline = deadline_of(now, timeout_ns);
        spin_end = deadline_of(now, receive_spin_ns());
      } else if (p != was_p || off != was_off) {
        // A part of a split message came: that wait was answered, and the next one spins
        // anew. One spin for the whole message would sleep on every part once it ran out.
        learn(start);
        start = now;
        spin_end = deadline_of(now, receive_spin_ns());
      }
      if (now < spin_end && now < deadline) {
        cpu_relax();
        continue;
      }
      if (publisher_gone_now()) {
        // Whatever it published before it went is taken first.
        s = next(&view, ec);
        if (s == step::message) return view;
        if (s == step::failed) return {};
        gone_reported = r.head->publishers.load(std::memory_order_acquire);
        fail(ec, errc::peer_gone, "the publisher of topic " + name + " is gone");
        return {};
      }
      if (now >= deadline) {
        if (handle != nullptr) {
          s = rearm(&view, ec);
          if (s == step::message) return view;
          if (s == step::failed) return {};
        }
        fail(ec, errc::timed_out, "receiving on topic " + name);
        return {};
      }
      // Either the publisher sees us and sets our event, or the look below sees its message.
      sleep_raise();
      bool fenced = fence_for_quiet();
      s = next(&view, ec);
      if (s == step::nothing) {
        uint64_t sleep = std::min(deadline - now, sleep_cap_ns());
        if (!fenced) sleep = std::min(sleep, UNFENCED_SLEEP_NS);
        event_wait_result waited = event_wait_ns(own_event, sleep, 0);
        if (waited == event_wait_result::failed || waited == event_wait_result::corrupt) {
          s = step::failed;
          fail(ec, errc::wait_failed, "waiting on topic " + name + ": " + platform_error_text());
        }
      }
      take_sleep_word(*r.head, own());
      if (s == step::message) return view;
      if (s == step::failed) return {};
    }
  }

  // --- wait_any: what the next receive will say is found here and kept for it ---
  error pending_error;  // a failure wait_any found, reported by the next receive

  bool wait_ready() override {
    if (has_pending || pending_error) return true;
    std::error_code ec;
    std::span<const std::byte> view;
    switch (next(&view, ec)) {
      case step::message:
        pending = view;
        has_pending = true;
        return true;
      case step::failed:
        pending_error = error::from(ec);
        return true;
      case step::nothing:
        break;
    }
    if (!publisher_gone_now()) return false;
    // Whatever it published before it went is taken first.
    if (next(&view, ec) != step::nothing) {
      if (ec) {
        pending_error = error::from(ec);
      } else {
        pending = view;
        has_pending = true;
      }
      return true;
    }
    gone_reported = r.head->publishers.load(std::memory_order_acquire);
    fail(ec, errc::peer_gone, "the publisher of topic " + name + " is gone");
    pending_error = error::from(ec);
    return true;
  }
  bool wait_maybe() override {
    if (has_pending || pending_error) return true;
    // The watched word first (watch_next), which a record sealed before head moved fills.
    // Relaxed: a 1 only sends us to wait_ready's full look.
    if (!seen_drop && off + frame::RECORD_HEADER <= DATA_BYTES &&
        word_at(block_at(r, p).data + off).load(std::memory_order_relaxed) != 0) {
      return true;
    }
    // Acquire, pairing with publish(): a head past what was read is looked at in full.
    uint64_t h = r.head->head.load(std::memory_order_acquire);
    return head_block(h) != p || head_fill(h) > off;
  }
  channel_endpoint* wait_endpoint(uint32_t* seen) override {
    *seen = 0;
    return nullptr;
  }
  wait_policy wait_policy_of() const override { return wait; }
  bool wait_on_ring() const override { return false; }
  void* wait_event() override { return own_event; }
  // As receive's sleep, but the fence is wait_together's, once for the whole set.
  void wait_arm() override {
    // seq_cst, pairing with the publisher's loads of `sleepers` and of the word after its
    // publish; either it sets our event or wait_any's look after the fence sees its message.
    own().sleeping.store(sleep_tag(), std::memory_order_seq_cst);
    r.head->sleepers.fetch_add(1, std::memory_order_seq_cst);
  }
  // A publisher that still sees the word sets the event once more, which the next wait takes
  // as a spurious wake.
  void wait_disarm() override { take_sleep_word(*r.head, own()); }
  uint64_t wait_recheck_ns() const override { return sleep_cap_ns(); }
  // A subscriber's sleep lasts at most a tenth of the re-check interval, so that its look at the
  // publisher's mark comes as often as ever (publisher_gone_now). The tests lengthen the
  // interval to see that a sleep ends by its wake and not by its cap.
  static uint64_t sleep_cap_ns() { return uint64_t{detail::recheck_interval_ms()} * 1000000u / 10; }

  // Arming before the last look is what keeps a publisher from publishing unseen between that
  // look and the sleep (it sets the event of an armed place); a reader's writer sets the
  // reader's event unasked, but for quiet appends, which wait for the announcement.
  int wait_together(waitable* const* items, int count, int first, uint64_t timeout_ns, std::error_code& ec) override {
    thread_local std::vector<os_handle> events;
    try {
      events.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      fail(ec, errc::no_memory, "for a wait on " + std::to_string(count) + " items");
      return -1;
    }
    uint64_t recheck = UINT64_MAX;
    for (int i = 0; i < count; ++i) {
      events[i] = items[i]->wait_event();
      recheck = std::min(recheck, items[i]->wait_recheck_ns());
    }
    // A channel reader in the set: where its writer appends quietly it sets the reader's event
    // only for a sleep announced on the channel's page, as server_wait_any announces it.
    auto announce = [&](uint32_t value) {
      for (int i = 0; i < count; ++i) {
        if (!items[i]->wait_on_ring()) continue;
        uint32_t seen = 0;
        channel_endpoint* endpoint = items[i]->wait_endpoint(&seen);
        if (endpoint == nullptr || !detail::quiet_sleeps(endpoint)) continue;
        // seq_cst for the 1, before the fence and the last look that follow: the writer's
        // relaxed load after its release store pairs with it through the fence. Relaxed for
        // the 0: a writer that still sees 1 only runs its wake test once more.
        detail::extension_of(endpoint)->sleep.announced.store(
            value, value != 0 ? std::memory_order_seq_cst : std::memory_order_relaxed);
      }
    };
    auto disarm = [&] {
      for (int i = 0; i < count; ++i) items[i]->wait_disarm();
      announce(0);
    };
    // First a spin over the cheap looks, as long as the adaptive rule says from how soon this
    // set's recent waits were answered (or the policy's own spin): a steady stream is then
    // taken without arming, which costs the publishers a system call for each message while
    // it lasts.
    uint64_t start = monotonic_time_ns();
    auto answered = [&](int i) {
      set_answer_ns = detail::adaptive_learn(set_answer_ns, monotonic_time_ns() - start);
      return i;
    };
    uint64_t spin = wait.spin_ns == SPIN_ADAPTIVE ? detail::adaptive_spin(set_answer_ns) : wait.spin_ns;
    uint64_t spin_end = deadline_of(start, std::min(timeout_ns, spin));
    do {
      for (int k = 0; k < count; ++k) {
        int i = first + k < count ? first + k : first + k - count;
        if (items[i]->wait_maybe() && items[i]->wait_ready()) return answered(i);
      }
      cpu_relax();
    } while (monotonic_time_ns() < spin_end);
    for (int i = 0; i < count; ++i) items[i]->wait_arm();
    announce(1);
    // One fence for every subscriber's raise and reader's announcement (receive's sleep,
    // sleep_raise); refused, the sleep is cut short.
    uint64_t sleep = std::min(timeout_ns, recheck);
    if (!fence_for_quiet()) sleep = std::min(sleep, UNFENCED_SLEEP_NS);
    for (int k = 0; k < count; ++k) {
      int i = first + k < count ? first + k : first + k - count;
      if (items[i]->wait_ready()) {
        disarm();
        return answered(i);
      }
    }
    if (timeout_ns == 0) {
      disarm();
      fail(ec, errc::timed_out, "nothing came on any of " + std::to_string(count) + " channels and topics");
      return -1;
    }
    int signalled = 0;
    event_wait_result waited = event_wait_any(events.data(), count, sleep, 0, &signalled);
    disarm();
    // How long until the wake (or the sleep's end): the next wait_together's spin follows it.
    answered(0);
    if (waited == event_wait_result::failed) {
      fail(ec, errc::wait_failed, "waiting on " + std::to_string(count) + " channels and topics: " + platform_error_text());
      return -1;
    }
    // Signalled, timed out or a corrupt event: every item is looked at again (a corrupt one is
    // met by its own receive).
    return count;
  }
  // The adaptive spin's mean of how soon this subscriber's set waits (wait_together) were
  // answered; its own receives keep answer_ns.
  uint32_t set_answer_ns = 0;

  // Counts the whole and first records of block p below `fill`: the number the next one
  // carries. False when the block was overwritten meanwhile.
  bool count_begun(uint32_t fill, uint64_t* out) {
    block& b = block_at(r, p);
    if (b.stamp.load(std::memory_order_acquire) != p) return false;
    uint64_t n = b.next_msg.load(std::memory_order_relaxed);
    uint32_t at = 0;
    record rec{};
    while (at < fill && parse(b.data, at, fill, &rec)) {
      if (rec.kind == frame::whole || rec.kind == frame::first) ++n;
      at = rec.end;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (b.stamp.load(std::memory_order_relaxed) != p) return false;
    *out = n;
    return true;
  }
};

namespace {

enum class opening { create, join, either };

bool remove_if_abandoned(topic_state& s, const char* section_name) {
  os_handle section = section_open(section_name);
  if (!handle_present(section)) return true;  // gone meanwhile: create again
  topic_state look;
  look.name = s.name;
  look.section = section;
  bool held = section_creator_alive(section_name, 0) || look.publisher_presence() != presence_state::free;
  for (int i = 0; i < SLOTS && !held; ++i) {
    held = look.place_presence(i) != presence_state::free;
  }
  look.section = nullptr;
  handle_close(section);
  if (held || !named_object_remove(section_name)) return false;
  s.remove_event_names();
  return true;
}

// The topic's section, mapped, made or joined as `how` says.
std::unique_ptr<topic_state> open_topic(std::string_view name, opening how, std::error_code& ec) {
  ec.clear();
  auto s = std::make_unique<topic_state>();
  s->name = std::string(name);
  if (!channel_name_valid(s->name.c_str()) || s->name.size() > TOPIC_NAME_MAX) {
    fail(ec, errc::invalid_name, "\"" + s->name + "\"");
    return nullptr;
  }
  char section_name[NAME_BUFFER_SIZE];
  object_name(section_name, s->name.c_str(), topic_object::section);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (how != opening::join) {
      s->section = section_create_making(section_name, REGION_BYTES);
      if (handle_present(s->section)) {
        s->base = view_map(s->section, REGION_BYTES);
        if (s->base == nullptr) {
          fail_platform(ec, std::string("cannot map section ") + section_name);
          return nullptr;
        }
        s->creator = true;
        lay_out(s->base);
        s->r = view_of(s->base);
        presence_drop(s->section, PRESENCE_MAKING);
        return s;
      }
      if (platform_error_kind() != platform_failure::exists) {
        fail_platform(ec, std::string("cannot create section ") + section_name);
        return nullptr;
      }
      if (how == opening::create) {
        if (remove_if_abandoned(*s, section_name)) continue;
        fail(ec, errc::exists, std::string("topic ") + s->name + " has a live party");
        return nullptr;
      }
    }
    s->section = section_open(section_name);
    if (!handle_present(s->section)) {
      if (platform_error_kind() == platform_failure::not_found && how == opening::either) continue;
      fail_platform(ec, std::string("cannot open section ") + section_name);
      return nullptr;
    }
    if (!section_wait_made(s->section, MADE_WAIT_MS)) {
      fail(ec, errc::not_a_channel, std::string("section ") + section_name + " was never laid out");
      return nullptr;
    }
    s->base = view_map(s->section, REGION_BYTES);
    if (s->base == nullptr) {
      fail_platform(ec, std::string("cannot map section ") + section_name);
      return nullptr;
    }
    s->r = view_of(s->base);
    // Windows has no mark for the lay-out: the magic, stored last, is waited for.
    uint64_t until = monotonic_time_ns() + uint64_t{MADE_WAIT_MS} * 1000000u;
    while (s->r.head->magic.load(std::memory_order_acquire) != MAGIC && monotonic_time_ns() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const char* broken = judge(s->base)) {
      fail(ec, errc::not_a_channel, std::string("section ") + section_name + ": " + broken);
      return nullptr;
    }
    return s;
  }
  fail(ec, errc::system, std::string("section ") + section_name + " kept coming and going");
  return nullptr;
}

// The end of the sealed records of block `number` from `fill` on (seal_record): each header is
// stored after its record, and the word after the last is 0.
uint32_t sealed_end(const region_view& r, uint64_t number, uint32_t fill) {
  unsigned char* data = block_at(r, number).data;
  record rec{};
  // Acquire, as watch_next: a sealed record's bytes are seen with its header.
  while (fill + frame::RECORD_HEADER <= DATA_BYTES && word_at(data + fill).load(std::memory_order_acquire) != 0 &&
         parse(data, fill, DATA_BYTES, &rec)) {
    fill = rec.end;
  }
  return fill;
}

std::unique_ptr<topic_state> start_publisher(std::unique_ptr<topic_state> s, publisher_options options,
                                             std::error_code& ec) {
  if (s == nullptr) return nullptr;
  if (wake_fifos_used()) {
    // Before the mark, so that a subscriber that sees the mark held and then the FIFO without
    // a writer knows this publisher gone. Not a failure when refused: handles then miss only
    // the news of its leaving, which the next receive still tells.
    std::string gone = s->mark_name(topic_object::publisher_fifo);
    if (wake_fifo_make(gone.c_str())) s->gone_fifo = wake_fifo_open(gone.c_str());
  }
  std::string mark = s->mark_name(topic_object::publisher_mark);
  switch (presence_take(s->section, mark.c_str(), PUBLISHER_MARK, &s->mark)) {
    case presence_take_result::taken:
      s->mark_byte = PUBLISHER_MARK;
      break;
    case presence_take_result::held:
      fail(ec, errc::role_taken, "topic " + s->name + " has a live publisher");
      return nullptr;
    case presence_take_result::failed:
      fail_platform(ec, "cannot take the publisher's mark of topic " + s->name);
      return nullptr;
  }
  s->role = topic_state::role::publisher;
  s->room_event = event_create(s->mark_name(topic_object::publisher_event).c_str());
  if (!handle_present(s->room_event)) {
    fail_platform(ec, "cannot create the publisher's event of topic " + s->name);
    return nullptr;
  }
  s->policy = options.policy;
  s->wait = options.wait;
  header& h = *s->r.head;
  // A publisher before us may have left its handle armed. Relaxed, ordered before the others
  // by the acq_rel raise of `publishers` below: a subscriber that still sees the old 1 writes
  // one spare byte into the room FIFO, which this publisher's first arm drains.
  h.room_armed.store(0, std::memory_order_relaxed);
  h.policy.store(static_cast<uint32_t>(options.policy), std::memory_order_relaxed);
  h.publisher_pid.store(process_id(), std::memory_order_relaxed);
  uint32_t before = h.publishers.fetch_add(1, std::memory_order_acq_rel);
  uint64_t head = h.head.load(std::memory_order_acquire);
  s->block_no = head_block(head);
  s->used = head_fill(head);
  // A publisher before us may have died in the middle of a record: what it did not publish is
  // not ours to extend, so we go on in a new block, counting the messages it began. A record it
  // sealed (its header stored) but did not publish may have been taken already by a watching
  // subscriber (watch_next): it counts as published, and the block ends after it.
  s->used = sealed_end(s->r, s->block_no, s->used);
  topic_state counter;
  counter.r = s->r;
  counter.p = s->block_no;
  uint64_t begun = 0;
  counter.count_begun(s->used, &begun);
  counter.r = {};
  s->messages = begun;
  s->need_block = before != 0 || s->used != 0;
  return s;
}

std::unique_ptr<topic_state> start_subscriber(std::unique_ptr<topic_state> s, subscriber_options options,
                                              std::error_code& ec) {
  if (s == nullptr) return nullptr;
  s->wait = options.wait;
  s->max_message = options.max_message;
  for (int i = 0; i < SLOTS && s->place_no < 0; ++i) {
    if (s->place_presence(i) != presence_state::free) continue;
    std::string mark = s->mark_name(topic_object::place_mark, i);
    presence_take_result taken = presence_take(s->section, mark.c_str(), place_mark(i), &s->mark);
    if (taken == presence_take_result::failed) {
      fail_platform(ec, "cannot take a place on topic " + s->name);
      return nullptr;
    }
    if (taken == presence_take_result::taken) {
      s->place_no = i;
      s->mark_byte = place_mark(i);
    }
  }
  if (s->place_no < 0) {
    fail(ec, errc::role_taken, "all " + std::to_string(SLOTS) + " places of topic " + s->name + " are held");
    return nullptr;
  }
  s->role = topic_state::role::subscriber;
  place& pl = s->own();
  // We hold the mark: nobody else writes the place, and its previous owner is gone or left.
  s->generation = control_generation(pl.control.load(std::memory_order_acquire)) + 1;
  pl.control.store(control_of(s->generation, joining), std::memory_order_seq_cst);
  pl.pid.store(process_id(), std::memory_order_relaxed);
  pl.lost.store(0, std::memory_order_relaxed);
  pl.received.store(0, std::memory_order_relaxed);
  topic_state::take_sleep_word(*s->r.head, pl);
  topic_state::disarm_handle(*s->r.head, pl);
  s->own_event = event_create(s->mark_name(topic_object::place_event, s->place_no).c_str());
  if (!handle_present(s->own_event)) {
    fail_platform(ec, "cannot create the event of place " + std::to_string(s->place_no) + " of topic " + s->name);
    return nullptr;
  }
  header& h = *s->r.head;
  for (;;) {
    uint64_t head = h.head.load(std::memory_order_seq_cst);
    uint64_t hs = head_block(head);
    uint32_t fill = 0;
    if (options.start == start_at::next) {
      s->p = hs;
      fill = head_fill(head);
    } else {
      // Two blocks and the publisher's window short of a lap, so that a publisher moving on
      // meanwhile leaves it intact.
      constexpr uint64_t back = BLOCKS - 4 - ROOM_WINDOW;
      s->p = hs >= back ? hs - back : 0;
    }
    pl.position.store(s->p, std::memory_order_seq_cst);
    // seq_cst store of live, then seq_cst load of head: pairs with the publisher's seq_cst
    // store of head and then its loads of places in wait_room. Either it sees us live, or we
    // see how far it has gone, and start again if it may have passed our block.
    pl.control.store(control_of(s->generation, live), std::memory_order_seq_cst);
    uint64_t again = head_block(h.head.load(std::memory_order_seq_cst));
    // A look at the places that missed us was made before head reached again + 1, and leaves
    // the publisher free up to ROOM_WINDOW blocks past that: all of them must spare our block.
    if (again - s->p > BLOCKS - 2 - ROOM_WINDOW) continue;
    uint64_t begun = 0;
    if (!s->count_begun(fill, &begun)) continue;
    s->next_msg = begun;
    s->off = fill;
    return s;
  }
}

}  // namespace

// ---- publisher ----

publisher::publisher() noexcept = default;
publisher::publisher(publisher&&) noexcept = default;
publisher& publisher::operator=(publisher&&) noexcept = default;
publisher::~publisher() = default;

publisher publisher::create(std::string_view name, std::error_code& ec, publisher_options options) {
  publisher p;
  p.state_ = start_publisher(open_topic(name, opening::create, ec), options, ec);
  return p;
}

publisher publisher::open(std::string_view name, std::error_code& ec, publisher_options options) {
  publisher p;
  p.state_ = start_publisher(open_topic(name, opening::either, ec), options, ec);
  return p;
}

void publisher::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec) {
  ec.clear();
  if (state_ == nullptr || state_->claimed) {
    fail(ec, errc::misuse, state_ == nullptr ? "an empty publisher" : "send between claim and commit");
    return;
  }
  if (message.size() > SIZE_MAX / 2) {
    fail(ec, errc::too_large, "a message of " + std::to_string(message.size()) + " bytes");
    return;
  }
  state_->send(message, to_ns(timeout), ec);
}

std::span<std::byte> publisher::claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec) {
  ec.clear();
  if (state_ == nullptr || state_->claimed) {
    fail(ec, errc::misuse, state_ == nullptr ? "an empty publisher" : "a second claim before commit");
    return {};
  }
  topic_state& s = *state_;
  if (n > WHOLE_MAX) {
    fail(ec, errc::too_large, "a claim of " + std::to_string(n) + " bytes");
    return {};
  }
  if (!s.room_for(frame::RECORD_HEADER + static_cast<uint32_t>(n)) && !s.open_block(to_ns(timeout), ec)) return {};
  s.claimed = true;
  s.claim_n = n;
  if (s.policy == slow_policy::drop) {
    s.scratch.resize(n);
    return std::span<std::byte>(s.scratch.data(), n);
  }
  return std::span<std::byte>(reinterpret_cast<std::byte*>(s.data() + s.used + frame::RECORD_HEADER), n);
}

void publisher::commit(size_t used, std::error_code& ec) {
  ec.clear();
  if (state_ == nullptr || !state_->claimed) {
    fail(ec, errc::misuse, state_ == nullptr ? "an empty publisher" : "commit without a claim");
    return;
  }
  topic_state& s = *state_;
  s.claimed = false;
  if (used > s.claim_n) {
    fail(ec, errc::too_large, "a commit of " + std::to_string(used) + " bytes over a claim of " + std::to_string(s.claim_n));
    return;
  }
  if (s.policy == slow_policy::drop) {
    s.put_record(frame::whole, std::span<const std::byte>(s.scratch.data(), used), 0);
  } else {
    // The payload is in place already: the header goes before it, stored last.
    unsigned char* at = s.data() + s.used;
    s.seal_record(at, header_word(static_cast<uint16_t>(used), frame::whole),
                  frame::align4(s.used + frame::RECORD_HEADER + static_cast<uint32_t>(used)));
    ++s.messages;
    s.r.head->messages.store(s.messages, std::memory_order_relaxed);
  }
  s.publish();
}

int publisher::subscribers() const noexcept {
  if (state_ == nullptr) return 0;
  int live_ones = 0;
  for (int i = 0; i < SLOTS; ++i) {
    place_state st = control_state(state_->r.places[i].control.load(std::memory_order_acquire));
    // Not joining: a joiner counts once it stands where it starts, so a send after this sees it.
    if (st == live && state_->place_presence(i) != presence_state::free) ++live_ones;
  }
  return live_ones;
}

slow_policy publisher::policy() const noexcept { return state_ ? state_->policy : slow_policy::block; }
publisher::operator bool() const noexcept { return state_ != nullptr; }
std::string_view publisher::name() const noexcept { return state_ ? std::string_view(state_->name) : std::string_view(); }

// ---- subscriber ----

subscriber::subscriber() noexcept = default;
subscriber::subscriber(subscriber&&) noexcept = default;
subscriber& subscriber::operator=(subscriber&&) noexcept = default;
subscriber::~subscriber() = default;

subscriber subscriber::join(std::string_view name, std::error_code& ec, subscriber_options options) {
  subscriber s;
  s.state_ = start_subscriber(open_topic(name, opening::join, ec), options, ec);
  return s;
}

subscriber subscriber::open(std::string_view name, std::error_code& ec, subscriber_options options) {
  subscriber s;
  s.state_ = start_subscriber(open_topic(name, opening::either, ec), options, ec);
  return s;
}

std::span<const std::byte> subscriber::receive(std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (state_ == nullptr) {
    fail(ec, errc::misuse, "an empty subscriber");
    return {};
  }
  return state_->receive(to_ns(timeout), ec);
}

size_t subscriber::receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (state_ == nullptr) {
    fail(ec, errc::misuse, "an empty subscriber");
    return 0;
  }
  std::span<const std::byte> view = state_->receive(to_ns(timeout), ec);
  if (ec) return 0;
  if (view.size() > into.size()) {
    state_->pending = view;
    state_->has_pending = true;
    fail(ec, errc::too_large,
              "a message of " + std::to_string(view.size()) + " bytes into " + std::to_string(into.size()));
    return view.size();
  }
  if (!view.empty()) std::memcpy(into.data(), view.data(), view.size());
  return view.size();
}

uint64_t subscriber::lost() const noexcept { return state_ ? state_->lost : 0; }
slow_policy subscriber::policy() const noexcept { return state_ ? state_->current_policy() : slow_policy::block; }
bool subscriber::peer_alive() const noexcept {
  return state_ != nullptr && state_->publisher_presence() == presence_state::held;
}
int subscriber::place() const noexcept { return state_ ? state_->place_no : -1; }

wait_item::wait_item(subscriber& s) noexcept : target_(s.state_.get()) {}

native_handle publisher::wait_handle(std::error_code& ec) {
  ec.clear();
  if (state_ == nullptr) {
    fail(ec, errc::misuse, "wait_handle on an empty publisher");
    return invalid_native_handle;
  }
  return state_->make_room_handle(ec);
}

native_handle subscriber::wait_handle(std::error_code& ec) {
  ec.clear();
  if (state_ == nullptr) {
    fail(ec, errc::misuse, "wait_handle on an empty subscriber");
    return invalid_native_handle;
  }
  return state_->make_handle(ec);
}
subscriber::operator bool() const noexcept { return state_ != nullptr; }
std::string_view subscriber::name() const noexcept { return state_ ? std::string_view(state_->name) : std::string_view(); }

}  // namespace ipc
