#pragma once
// The state behind a writer or a reader of the messages API: one record serving either role,
// the helpers both roles use, and the calls that open a channel. Private to the messages layer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <ipc_channel/channel.h>
#include <ipc_channel/messages.h>
#include "api/frame.h"
#include "channel/extension.h"

namespace ipc {

namespace detail {

// Any thread. Sets ec to e, with what failed for the category's message on this thread.
void fail(std::error_code& ec, errc e, std::string detail);

// A timeout as the exchange takes it: 0 only looks, TIMEOUT_FOREVER_NS for ipc::forever.
uint64_t to_ns(std::chrono::nanoseconds timeout);

// What is left of a wait that started at `start`, for a call that may wait more than once.
std::chrono::nanoseconds left_of(std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point start);

// Sets ec for an acquire that gave no block. `other` is the other party's role: "reader" for
// the writer's waits, "writer" for the reader's; `what` names what did not come.
void fail_acquire(std::error_code& ec, acquire_result why, const char* channel, const char* other, const char* what);

inline std::atomic_ref<uint32_t> size_word(ring_block* block) { return std::atomic_ref<uint32_t>(block->size); }

// A block handed to this side, fetched ahead of its records: the writer takes its lines for
// writing before it fills them, the reader's loads of them overlap the records it parses. The
// whole block, once per block handed out: a side that moves through it touches every line.
constexpr uint32_t PREFETCH_BYTES = BLOCK_DATA_SIZE;
// The writer's lines from byte `from` on. The first record's own lines are left to its copy:
// a large one is a string move, which writes whole lines without reading them first, and
// taking them for writing beforehand read each one from the reader's cache in vain (a 4000-byte
// message each block ran at half the speed).
inline void prefetch_for_write(const ring_block* block, uint32_t from) {
#if defined(__GNUC__)
  for (uint32_t at = from & ~63u; at < PREFETCH_BYTES; at += 64) __builtin_prefetch(block->data + at, 1, 3);
#else
  (void)block, (void)from;
#endif
}
inline void prefetch_for_read(const ring_block* block) {
#if defined(__GNUC__)
  for (uint32_t at = 0; at < PREFETCH_BYTES; at += 64) __builtin_prefetch(block->data + at, 0, 3);
#else
  (void)block;
#endif
}

// A large copy through the library's memcpy, which moves the bytes in vector loads whatever
// their alignment. Out of line so that the compiler sees no bound on n: for a copy it knows to
// be at most a block it emits `rep movsq`, which ran the writer's parts at half the speed.
void copy_large(void* to, const void* from, size_t n);

// The header lines of the `count` blocks after block `from`, fetched ahead: each side reads a
// block's links and writes its size or flag, on a line the other side wrote last, and a walk
// along the links would take those misses one after another. The blocks as the ring is made,
// by index; a region linked otherwise is only fetched in vain.
inline void prefetch_headers(const channel_region* region, int32_t from, int32_t count) {
#if defined(__GNUC__)
  for (int32_t i = 1; i <= count; ++i) __builtin_prefetch(&region->blocks[(from + i) % BLOCK_COUNT], 1, 3);
#else
  (void)region, (void)from, (void)count;
#endif
}

// Bytes the reader's "no more in this block" mark stands for.
constexpr uint32_t SKIP_BLOCK = 0xFFFFFFFFu;

}  // namespace detail

namespace detail {

// What wait_any waits on: a side that can say whether its next receive has something, and the
// endpoint (with the size of the held-back block seen) whose event wakes it.
class waitable {
 public:
  // The owner thread. True when the next receive has a message, a part of one or a failure.
  virtual bool wait_ready() = 0;
  // The owner thread. A few loads, no clock and no text: false only when wait_ready would say
  // false too, short of a failure only wait_ready's full look finds (a peer gone). wait_any
  // asks this of every item first, so that a scan over many idle ones stays cheap.
  virtual bool wait_maybe() { return true; }
  // The owner thread, after wait_ready said false. The endpoint to sleep on; *seen the
  // held-back block's size already looked at (server_wait_any's seen_size).
  virtual channel_endpoint* wait_endpoint(uint32_t* seen) = 0;
  // The wait policy its receive was given.
  virtual wait_policy wait_policy_of() const = 0;
  // A set that holds anything but channel readers sleeps on every item's event in one system
  // wait (event_wait_any), since only readers' rings are what server_wait_any looks at.
  // True for a channel reader, which server_wait_any serves when the whole set is readers.
  virtual bool wait_on_ring() const { return true; }
  // The owner thread, after wait_ready said false. The event the other side sets for it.
  virtual void* wait_event() = 0;
  // The owner thread. Before the last look of a mixed set: whatever makes the other side set
  // the event (a reader's writer sets it unasked). wait_disarm after the sleep.
  virtual void wait_arm() {}
  virtual void wait_disarm() {}
  // The longest a mixed set's sleep lasts before every item is looked at again: how soon a
  // party gone is noticed.
  virtual uint64_t wait_recheck_ns() const = 0;
  // The owner thread, for a set of `count` items with this one among those not on a ring:
  // arms every item, looks at each once more from `first` on, then sleeps on every item's
  // event up to timeout_ns. The index of a ready item; count when all are to be looked at
  // again; -1 with ec (timed_out, wait_failed, no_memory). The layer that has such items owns
  // the sleep, so the messages layer stays on the channel's calls.
  virtual int wait_together(waitable* const* items, int count, int first, uint64_t timeout_ns, std::error_code& ec);
  // When wait_any last served this one (a process-wide count): where its next scan starts.
  uint64_t served = 0;

 protected:
  ~waitable() = default;
};

}  // namespace detail

class channel_state final : public detail::waitable {
 public:
  using record = frame::record;

  channel_endpoint endpoint{};

  // A reader holds no block with anything unread in it (it reads the block at its head in
  // place), and its resume word says how far it read: leaving is only letting go.
  ~channel_state() {
    if (endpoint.view != nullptr) {
      if (behind > 0) {
        std::error_code ec;
        retire(ec);  // blocks read through are given back now rather than by the next reader
      }
      commit_filled();
      return_stock();
    }
    endpoint_teardown(&endpoint);
  }
  const char* name() const { return endpoint.name != nullptr ? endpoint.name : ""; }

  // --- writer ---
  delivery deliver = delivery::immediate;
  wait_policy wait = WAIT_DEFAULT;  // both roles
  ring_block* held_back = nullptr;  // the block appended into
  uint32_t used = 0;                // bytes of it written
  uint32_t published = 0;           // bytes of it published
  bool sealed = false;              // not ours to append into: the next message opens a block
  bool cancel_pending = false;      // a split message was cut: say so before the next one
  // Free blocks taken ahead in one run and not yet used, from `stock` on along the ring: a fresh
  // block then costs no move of the ring's head, whose cache line the reader looks at. They
  // follow every block the writer uses, so its commits stay in ring order.
  ring_block* stock = nullptr;
  int32_t stock_count = 0;
  // A batched writer's blocks filled and not yet committed, from `filled` on, the last of them
  // the held-back block appended into: committed as one run when the stock is used up, on a
  // commit of anything else, or on flush. Meanwhile `back` is the block committed last, which
  // the reader reads in place, with what was written to it and published of it.
  ring_block* filled = nullptr;
  int32_t filled_count = 0;
  ring_block* back = nullptr;
  uint32_t back_used = 0;
  uint32_t back_published = 0;
  bool back_sealed = false;
  ring_block* claim_block = nullptr;
  uint32_t claim_offset = 0;  // of the record header
  size_t claim_size = 0;
  // How far send's inline path may fill the held-back block: the block's end while it is open
  // to plain appends, 0 while a claim, a cancel to write or a block not ours says otherwise.
  // One compare a message in place of a test of each; set by open_fast() after every call
  // that may change any of them.
  uint32_t fast_end = 0;

  // --- reader ---
  size_t max_message = 0;
  // The block at the head, read in place: its index (-1 before the first look), how far it
  // was read, its size at the last look, and whether that size is final (the ring would hand
  // the block out).
  int32_t at_index = -1;
  uint32_t at_pos = 0;
  uint32_t at_size = 0;
  bool at_final = false;
  // Found by wait_any, reported by the next receive with its detail. Beside the words above:
  // wait_any's look at an idle reader reads them all, and one line per reader is less to miss.
  error pending;
  // The blocks from the ring's head up to at_index, read through in place and not yet taken:
  // the reader moves on over committed blocks without a move of the ring's cursors and retires
  // them in one run (retire), so the cursors' cache line crosses once a run, not twice a block.
  int32_t behind = 0;
  int32_t head_at = -1;  // while behind is not 0: the block the ring's head stands on
  // The writer's tail at the last look ahead of the head (-1: none since the last retire). A
  // block whose next is short of it is final without another look at the tail.
  int32_t seen_tail = -1;
  // The blocks behind at_index hold the views receive_parts gave: not retired until the next
  // call lets them go (receive_fast does not, which only keeps them till the next long way).
  bool pinned = false;
  // Set by ready() around its look: a timed_out there is no failure, and needs no text.
  bool polling = false;
  // landing: a reader that took the role over may start inside a message whose start went
  // with the reader before it; its parts are dropped as lost, not reported corrupt.
  enum class split { idle, assembling, skipping, dropping, landing } state = split::idle;
  uint64_t total = 0;
  uint64_t got = 0;
  std::vector<std::byte> buffer;
  std::byte* target = nullptr;  // where the split message is assembled
  // This side's line of the channel's extension page, or on a channel without one a line of
  // the state's own, so that the hot paths store without a test.
  detail::reader_line own_reader_line{};
  detail::writer_line own_writer_line{};
  detail::reader_line* reader_words = &own_reader_line;
  detail::writer_line* writer_words = &own_writer_line;

  int32_t index_of(const ring_block* block) const { return static_cast<int32_t>(block - endpoint.view->blocks); }

  // ---- the writer's calls (writer.cpp) ----

  uint32_t room() const;

  // Where the next record in the held-back block goes (writing the block's magic first).
  uint32_t open_record_in_held_back();

  // After each message: an immediate writer delivers it now; a batched one leaves it to the
  // block's commit or a flush. Inline, so that send's common case ends in the append's call.
  void publish() {
    if (deliver == delivery::immediate && used != published) {
      published = used;
      client_append(&endpoint, held_back, used);
    }
  }

  // client_acquire_run for the writer's room; with the wait handle made, one that found no room
  // arms it and looks once more, and one that found the reader gone quiets it for that reader.
  ring_block* acquire_room(int32_t max_blocks, int32_t* count, std::chrono::nanoseconds timeout, acquire_result* why);

  // Up to `want` consecutive free blocks: from the stock, else from one run acquired that
  // also refills it. Null with *why.
  ring_block* take_blocks(int32_t want, int32_t* count, std::chrono::nanoseconds timeout, acquire_result* why);

  // Gives the stock back as empty blocks (the reader skips them): the writer leaves holding none.
  void return_stock();

  // A fresh block, held and not committed, its magic written; null with ec. `first` is the
  // bytes of the record about to go in, whose lines its copy takes itself.
  ring_block* open_block(uint32_t first, std::chrono::nanoseconds timeout, std::error_code& ec);

  // Commits `block` with `size` bytes; it becomes the held-back block appended into. The
  // commit publishes everything written to the old one (the reader is handed it only now).
  void commit_block(ring_block* block, uint32_t size);

  // Commits a run of `count` blocks from `first`, their sizes set; `last`, with `size` bytes,
  // becomes the held-back block.
  void commit_run(ring_block* first, int32_t count, ring_block* last, uint32_t size);

  // A fresh block with `size` bytes written becomes the held-back block: committed now, or for
  // a batched writer with more blocks in stock, later with the others filled.
  void hand_on(ring_block* block, uint32_t size);

  // Commits the filled blocks, if any, publishing first what was appended to the block before.
  void commit_filled();

  // The parts of a split message after its first, from `offset` on: each fills a fresh block,
  // taken and committed in runs, so that the reader takes them while the rest is written.
  bool put_parts(std::span<const std::byte> message, size_t offset, std::chrono::nanoseconds timeout,
                 std::error_code& ec);

  // One record of `length` payload bytes from `payload` (and for a first part the total),
  // in the held-back block when it has room, else in a new block. False with ec.
  bool put_record(uint8_t k, const std::byte* payload, uint32_t length, uint64_t total,
                  std::chrono::nanoseconds timeout, std::error_code& ec);

  bool put_cancel(std::chrono::nanoseconds timeout, std::error_code& ec);

  // Whether the held-back block takes plain appends: the rule fast_end stands for.
  bool open_to_appends() const { return claim_block == nullptr && !cancel_pending && !sealed && used != 0; }
  void open_fast() { fast_end = open_to_appends() ? BLOCK_DATA_SIZE : 0; }
  // For a call with several ways out: fast_end is set again on each.
  struct fast_guard {
    channel_state* s;
    ~fast_guard() { s->open_fast(); }
  };

  // send's common case, a whole message appended to the open held-back block and counted,
  // not yet published (publish_appended); for writer::send to take without a call. False when
  // it takes the general path. Everything it reads of the state is read before the record's
  // bytes are stored: stores through byte pointers would make the compiler read each again.
  bool append_fast(std::span<const std::byte> message) {
    const size_t n = message.size();
    const uint32_t at = used;
    if (n > BLOCK_PAYLOAD_MAX || at + frame::whole_bytes(n) > fast_end) {
      return false;
    }
    unsigned char* data = held_back->data;
    detail::writer_line* words = writer_words;
    // Relaxed: only this thread writes the counters (counter_add).
    const uint64_t count = words->sent.load(std::memory_order_relaxed) + 1;
    const uint64_t bytes = words->sent_bytes.load(std::memory_order_relaxed) + n;
    const uint32_t end = at + frame::put_whole(data + at, message.data(), n);
    used = end;
    words->sent.store(count, std::memory_order_relaxed);
    words->sent_bytes.store(bytes, std::memory_order_relaxed);
    return true;
  }
  // After append_fast: an immediate writer delivers the message now. Last in writer::send, so
  // that the append's call is its tail and the fast path saves no registers for it.
  void publish_appended() {
    if (deliver == delivery::immediate) {
      published = used;
      client_append(&endpoint, held_back, used);
    }
  }

  // send once append_fast has said no (writer::send tries it first, inline): the general path,
  // then fast_end set again for the next message.
  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec);

  size_t send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout,
                   std::error_code& ec);

  // Every case of send but append_fast's: misuse, a fresh block, a split message.
  void send_general(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec);

  std::span<std::byte> claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec);

  void commit(size_t n, std::error_code& ec);

  // A claimed fresh block is committed empty (the reader skips it): nothing was sent in it.
  void drop_claim();

  // Counts a message sent whole.
  void sent(uint64_t size) {
    detail::counter_add(writer_words->sent, 1);
    detail::counter_add(writer_words->sent_bytes, size);
  }

  // ---- the reader's calls (reader.cpp) ----

  // Where a block's records start, or SKIP_BLOCK with ec when it cannot be read as ours.
  uint32_t block_start(const ring_block* block, uint32_t size, std::error_code& ec);

  // Reads the record at *at (a block of `size` published bytes). On bad framing the rest of
  // the block is given up: *at becomes SKIP_BLOCK and ec says corrupt.
  bool read_at(const ring_block* block, uint32_t size, uint32_t* at, record* r, std::error_code& ec);

  // The next record in ring order, waiting up to timeout; it stays where it is until
  // consume(). False with ec.
  bool next_record(record* r, std::chrono::nanoseconds timeout, std::error_code& ec);

  // The block at at_index, read through and final: the reader moves on to the next one, which
  // the resume word then names, and retires the blocks behind it once RETIRE_RUN have gathered.
  // The resume word never names a retired block, and a reader after this one skips the blocks
  // from the head up to the one it names (reader_resume). False with ec.
  bool pass_block(std::error_code& ec);

  // Takes and retires the `behind` blocks before at_index in one run, so that the head stands
  // on at_index: before any wait (the exchange's waits look at the head) and at teardown. The
  // reader never holds a block with anything unread in it. False with ec (a corrupt region).
  bool retire(std::error_code& ec);

  // The block at at_index: its published size and whether it is final. At the head it is
  // server_look's; ahead of it, the look of reader_head_look at that block. Null when the
  // region breaks the ring's rules.
  ring_block* look(uint32_t* size, bool* final);
  // The same, a region that breaks the rules reported in ec as corrupt.
  ring_block* look(uint32_t* size, bool* final, std::error_code& ec);

  // Stores how far the reader has taken records, for a reader after it.
  void note_position();

  // The record is taken: its end is stored as the reader's position before the caller sees
  // the message, so a reader killed after that never hands it out again (at most once).
  void consume(const record& r) {
    at_pos = r.end;
    // Release, as in note_position.
    reader_words->resume.store(detail::resume_word(at_index, r.end), std::memory_order_release);
  }

  // `count` whole messages of `bytes` in all taken in place up to `end` of the block at the
  // head: the position stored once for them, before the caller sees them (as consume).
  void take_whole(uint32_t end, uint64_t count, uint64_t bytes) {
    at_pos = end;
    // One load of the line's address: the compiler would load it again after each store.
    detail::reader_line* words = reader_words;
    // Release, as in note_position.
    words->resume.store(detail::resume_word(at_index, end), std::memory_order_release);
    detail::counter_add(words->received, count);
    detail::counter_add(words->received_bytes, bytes);
  }

  // The reader's counters.
  void count(std::atomic<uint64_t> detail::reader_line::*counter) { detail::counter_add(reader_words->*counter, 1); }
  void delivered(uint64_t size) {
    detail::counter_add(reader_words->received, 1);
    detail::counter_add(reader_words->received_bytes, size);
  }

  // receive's common case, a whole message next in the block at the head: in *view, or copied
  // into *into (null for a view), its size in *size. False for anything else, which receive
  // then takes the long way; reader::receive tries this first without a call (always inline:
  // the compiler had made it one, with its registers saved and restored every message).
  [[gnu::always_inline]] bool receive_fast(std::span<std::byte>* into, std::span<const std::byte>* view,
                                           size_t* size) {
    if (pending || state != split::idle || at_index < 0 || at_pos == 0 || at_pos == detail::SKIP_BLOCK) {
      return false;
    }
    if (at_pos >= at_size && !at_final) {
      // Read up to the last look: what the writer appended since, by the size word alone. The
      // head block is this side's to read up to its size, and nothing else of the look is
      // needed while it grows. Acquire, pairing with the writer's release (or seq_cst) store
      // of the size in client_append: the bytes below it are written. No sleep is decided on
      // it: finding nothing, the long way looks again with the exchange's orders.
      at_size = detail::size_word(&endpoint.view->blocks[at_index]).load(std::memory_order_acquire);
    }
    const std::byte* payload = nullptr;
    uint32_t length = 0;
    uint32_t end = 0;
    if (at_pos >= at_size || at_size > BLOCK_DATA_SIZE ||
        !frame::whole_at(endpoint.view->blocks[at_index].data, at_size, at_pos, &payload, &length, &end) ||
        length > max_message || (into != nullptr && length > into->size())) {
      return false;
    }
    take_whole(end, 1, length);
    if (into == nullptr) {
      *view = {payload, length};
    } else {
      frame::copy_bytes(into->data(), payload, length);
    }
    *size = length;
    return true;
  }

  // The body of both receives: `into` null for a view. Returns the message's size (or the
  // size the caller's buffer needs) and sets *view.
  size_t receive(std::span<std::byte>* into, std::span<const std::byte>* view, std::chrono::nanoseconds timeout,
                 std::error_code& ec);

  // receive_many's body: the first message as receive gives it, then the whole ones at hand in
  // the same block.
  size_t receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout,
                      std::error_code& ec);

  // receive_parts' body.
  size_t receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout,
                       std::error_code& ec);

  // The next record in ring order among blocks already committed, without waiting: false with
  // ec on bad framing, false without when nothing more has come.
  bool next_in_place(record* r, std::error_code& ec);

  // Whether the blocks of a split message of `count` parts, the first in the block at
  // at_index, are all committed and each starts with a part; ec for a region that breaks the
  // ring's rules.
  enum class parts_look { all, not_yet, other };
  parts_look parts_committed(size_t count, std::error_code& ec);

  // A split message taken as views so far, moved into the reader's buffer, and the rest of it
  // gathered there by receive (whose rules then judge whatever comes next): one view or none.
  size_t gather_rest(std::span<std::span<const std::byte>> parts, size_t taken, uint64_t message_total,
                     uint64_t taken_bytes, std::chrono::nanoseconds timeout, std::error_code& ec);

  // A split message gathered so far into the caller's buffer moves to the reader's own, since
  // the caller's may be gone at the next call.
  void keep_partial(std::span<std::byte>* into);

  // The reader's own buffer, grown to hold `size` bytes; false when there is no memory for it.
  bool reserve(size_t size);

  // What a failure of next_record means for a split message under way: framing that cannot be
  // read loses it; a writer gone in the middle of it sends no more of it, and a new writer's
  // messages start afresh.
  void after_failure(const std::error_code& ec);

  void drop_partial();

  std::string too_large_text(uint64_t size) const;
  static std::string buffer_text(size_t size, size_t room);

  // Both roles: the wait handle of `role`'s side, made on the first call; invalid with ec.
  native_handle make_wait_handle(channel_role role, std::error_code& ec);
  // The reader, after an acquire or a wait said `why`: a peer_gone told quiets the handle for
  // the writer that left and arms it for the next one.
  void handle_after_failure(acquire_result why);

  // wait_any: true when the next receive has a message (or a part of one) or a failure to
  // report at once.
  bool ready();
  // wait_any, after its wait told this reader's writer gone: the failure kept for the next
  // receive, as ready() keeps one.
  void keep_gone();
  bool wait_ready() override { return ready(); }
  bool wait_maybe() override;
  wait_policy wait_policy_of() const override { return wait; }
  channel_endpoint* wait_endpoint(uint32_t* seen) override {
    *seen = at_index < 0 ? 0 : at_pos;
    return &endpoint;
  }
  void* wait_event() override { return endpoint.filled_event; }
  uint64_t wait_recheck_ns() const override;
};

namespace detail {

// Any thread. The state over an endpoint the caller made; *from is left zeroed.
std::unique_ptr<channel_state> adopt_endpoint(channel_endpoint* from);

// How a channel is opened: made anew, joined, or joined if it is there and else made.
enum class opening { create, join, join_or_create };

// Any thread. Opens channel `name` in `role` as `how` says, its objects made with `mode`; null
// with ec.
std::unique_ptr<channel_state> open_channel(std::string_view name, channel_role role, opening how, unsigned mode,
                                            std::error_code& ec);
// Any thread. Joins channel `name` in `role`, trying again while there is none (or a half-made
// one) until `timeout` passes; null with the last join's ec.
std::unique_ptr<channel_state> join_waiting(std::string_view name, channel_role role, std::chrono::nanoseconds timeout,
                                            std::error_code& ec);

// The error-keeping and throwing forms of a call: `call(ec)` runs the error_code form.
template <typename Call>
auto keeping(error& err, Call call) {
  std::error_code ec;
  if constexpr (std::is_void_v<decltype(call(ec))>) {
    call(ec);
    err = error::from(ec);
  } else {
    auto result = call(ec);
    err = error::from(ec);
    return result;
  }
}
template <typename Call>
auto throwing(Call call) {
  error err;
  if constexpr (std::is_void_v<decltype(call(std::declval<std::error_code&>()))>) {
    keeping(err, call);
    if (err) {
      throw channel_error(std::move(err));
    }
  } else {
    auto result = keeping(err, call);
    if (err) {
      throw channel_error(std::move(err));
    }
    return result;
  }
}

}  // namespace detail

}  // namespace ipc
