// The messages API's reader: records read in ring order from the block at the head, read in
// place whether held back or committed after, split messages gathered, the reader's resume
// word and counters kept, and wait_any over several readers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/state.h"
#include "channel/extension.h"
#include "channel/ring.h"

namespace ipc {

using namespace detail;

uint32_t channel_state::block_start(const ring_block* block, uint32_t size, std::error_code& ec) {
  if (size > BLOCK_DATA_SIZE) {
    count(&reader_line::dropped_corrupt);
    fail(ec, errc::corrupt, "block " + std::to_string(index_of(block)) + " of channel " + name() + " has size " +
                                std::to_string(size));
    return SKIP_BLOCK;
  }
  if (size < frame::BLOCK_HEADER || frame::get_u32(block->data) != frame::BLOCK_MAGIC) {
    count(&reader_line::dropped_corrupt);
    fail(ec, errc::misuse, "block " + std::to_string(index_of(block)) + " of channel " + name() +
                               " was not written by a messages writer");
    return SKIP_BLOCK;
  }
  return frame::BLOCK_HEADER;
}

bool channel_state::read_at(const ring_block* block, uint32_t size, uint32_t* at, record* r, std::error_code& ec) {
  if (size > BLOCK_DATA_SIZE && *at != SKIP_BLOCK) {
    *at = 0;
  }
  if (*at == 0 && size != 0) {
    *at = block_start(block, size, ec);
    if (*at == SKIP_BLOCK) {
      return false;
    }
  }
  if (*at >= size) {
    return false;
  }
  if (!frame::parse(block->data, size, *at, r)) {
    *at = SKIP_BLOCK;
    count(&reader_line::dropped_corrupt);
    fail(ec, errc::corrupt, "bad framing in block " + std::to_string(index_of(block)) + " of channel " + name());
    return false;
  }
  return true;
}

bool channel_state::next_record(record* r, std::chrono::nanoseconds timeout, std::error_code& ec) {
  bool waiting = false;
  bool armed = false;
  std::chrono::steady_clock::time_point start{};
  for (;;) {
    // What the last look showed is read before looking again: its bytes stay as they are, and
    // each look at a held-back block costs the writer a cache line.
    if (at_index >= 0 && at_pos < at_size) {
      if (read_at(&endpoint.view->blocks[at_index], at_size, &at_pos, r, ec)) {
        return true;
      }
      if (ec) {
        note_position();
        return false;
      }
    }
    if (at_index >= 0 && at_final) {
      if (!pass_block(ec)) {
        return false;
      }
      continue;
    }
    uint32_t size = 0;
    bool final = false;
    ring_block* block = look(&size, &final, ec);
    if (block == nullptr) {
      return false;
    }
    if (index_of(block) != at_index) {
      at_index = index_of(block);
      at_pos = 0;
      // Only a block handed out: the held-back one is still being written, and fetching its
      // lines would pull them from under the writer.
      if (final) {
        prefetch_for_read(block);
      }
    } else if (final && !at_final && at_pos == 0) {
      prefetch_for_read(block);  // a block moved on to ahead of the head, first seen final
    }
    at_size = size;
    at_final = final;
    if (final || (at_pos != SKIP_BLOCK && at_pos < size)) {
      continue;
    }
    // The exchange waits at the head: the blocks read through ahead of it are retired first.
    if (behind > 0) {
      if (!retire(ec)) {
        return false;
      }
      continue;
    }
    // One wait for an append or a commit; a wake that brings nothing readable (a block given
    // up) waits again for what is left of the time.
    // The clock only for a limit that is neither none nor zero: a poll reads none.
    const bool timed = timeout > std::chrono::nanoseconds::zero() && timeout != forever;
    if (!waiting) {
      waiting = true;
      if (timed) {
        start = std::chrono::steady_clock::now();
      }
    }
    channel_endpoint* self = &endpoint;
    uint32_t seen = at_pos == SKIP_BLOCK ? SKIP_BLOCK : size;
    acquire_result why = acquire_result::ok;
    server_wait_any(&self, 1, &seen, timed ? to_ns(left_of(timeout, start)) : to_ns(timeout), &why, wait);
    if (why == acquire_result::timed_out && endpoint.wait_handle != nullptr && !armed) {
      // Nothing came: the handle is armed to fire for what comes next, then the ring is looked
      // at once more, so that a message published before the arm is not left behind it.
      endpoint_arm_handle(&endpoint);
      armed = true;
      continue;
    }
    if (why != acquire_result::ok) {
      handle_after_failure(why);
      if (polling && why == acquire_result::timed_out) {
        ec = make_error_code(errc::timed_out);
      } else {
        fail_acquire(ec, why, name(), "writer", "no message came");
      }
      return false;
    }
  }
}

// Enough blocks that the cursors' line crosses rarely, few enough that the writer, which needs
// free blocks to go on, is kept from only a sixteenth of the ring.
constexpr int32_t RETIRE_RUN = BLOCK_COUNT / 16;

bool channel_state::pass_block(std::error_code& ec) {
  channel_region* region = endpoint.view;
  int32_t next = region->blocks[at_index].next;
  if (!link_sound(region, at_index, next) || behind >= BLOCK_COUNT - 1) {
    fail_acquire(ec, acquire_result::corrupt, name(), "writer", "");
    return false;
  }
  if (behind == 0) {
    head_at = at_index;
  }
  ++behind;
  at_index = next;
  at_pos = 0;
  at_size = 0;
  at_final = false;
  note_position();
  return behind < RETIRE_RUN || pinned || retire(ec);
}

bool channel_state::retire(std::error_code& ec) {
  acquire_result why = acquire_result::ok;
  int32_t count = 0;
  ring_block* first = server_acquire_run(&endpoint, behind, &count, 0, wait, &why);
  // Every block before at_index is final, so the run is exactly those: only a region that
  // breaks the ring's rules hands out fewer or others. Relaxed: only this thread moves the head.
  if (first == nullptr || count != behind ||
      endpoint.view->control.read_head.load(std::memory_order_relaxed) != at_index) {
    fail_acquire(ec, first == nullptr && why != acquire_result::timed_out ? why : acquire_result::corrupt, name(),
                 "writer", "");
    return false;
  }
  server_release_run(first, count, &endpoint);
  behind = 0;
  seen_tail = -1;
  return true;
}

ring_block* channel_state::look(uint32_t* size, bool* final, std::error_code& ec) {
  ring_block* block = look(size, final);
  if (block == nullptr) {
    fail_acquire(ec, acquire_result::corrupt, name(), "writer", "");
  }
  return block;
}

ring_block* channel_state::look(uint32_t* size, bool* final) {
  if (behind == 0) {
    return server_look(&endpoint, size, final);
  }
  channel_region* region = endpoint.view;
  ring_block* block = &region->blocks[at_index];
  int32_t next = block->next;
  if (!link_sound(region, at_index, next)) {
    return nullptr;
  }
  if (seen_tail < 0 || next == seen_tail) {
    // seq_cst, as the limit load in reader_head_look: pairs with the writer's tail
    // compare-exchange in its commit, which published the sizes and bytes of the blocks before
    // the tail. The tail only moves on, so a block final by an older tail stays final.
    seen_tail = region->control.write_tail.load(std::memory_order_seq_cst);
    if (!block_index_valid(seen_tail)) {
      return nullptr;
    }
    // A ring nearly all committed may have the writer waiting for room: what was read is given
    // back now, not a run later. Relaxed: only this thread moves the head. The distance by
    // index is the ring's as made; a region linked otherwise only retires at other times.
    int32_t head = region->control.read_head.load(std::memory_order_relaxed);
    if (!pinned && (seen_tail - head + BLOCK_COUNT) % BLOCK_COUNT >= BLOCK_COUNT - 2 * RETIRE_RUN) {
      std::error_code ec;
      return retire(ec) ? server_look(&endpoint, size, final) : nullptr;
    }
  }
  *final = next != seen_tail;
  // Acquire for a final block, as in server_look: its size is the last one. seq_cst for the
  // held-back block, as in reader_head_look: pairs with the seq_cst size store of an append
  // (no sleep is decided on it here, but the writer may still be appending).
  *size = size_word(block).load(*final ? std::memory_order_acquire : std::memory_order_seq_cst);
  return block;
}

void channel_state::note_position() {
  if (at_index >= 0) {
    // Release, pairing with the acquire load at a later reader's start. That reader starts
    // only once this one has let go of its mark or died, so it finds the last store.
    reader_words->resume.store(resume_word(at_index, at_pos == SKIP_BLOCK ? RESUME_SKIPPED : at_pos),
                               std::memory_order_release);
  }
}

size_t channel_state::receive(std::span<std::byte>* into, std::span<const std::byte>* view, std::chrono::nanoseconds timeout,
                              std::error_code& ec) {
  if (ec) {
    ec.clear();
  }
  pinned = false;  // the views of the last call are let go
  size_t size = 0;
  if (receive_fast(into, view, &size)) {
    return size;
  }
  if (pending) {
    fail(ec, static_cast<errc>(pending.code().value()), pending.detail());
    pending.clear();
    return 0;
  }
  if (state == split::assembling && into != nullptr && total > into->size()) {
    fail(ec, errc::too_large, buffer_text(static_cast<size_t>(total), into->size()));
    return static_cast<size_t>(total);
  }
  for (;;) {
    record r{};
    if (!next_record(&r, timeout, ec)) {
      keep_partial(into);
      after_failure(ec);
      return 0;
    }
    switch (r.kind) {
      case frame::whole:
      case frame::first:
        if (state == split::assembling) {
          // Left as it is: the next call starts with it.
          state = split::idle;
          count(&reader_line::dropped_corrupt);
          fail(ec, errc::corrupt, std::string("a split message on channel ") + name() + " ends after " +
                                      std::to_string(got) + " of its " + std::to_string(total) + " bytes");
          return 0;
        }
        state = split::idle;
        if (r.kind == frame::whole) {
          if (r.length > max_message) {
            consume(r);
            count(&reader_line::dropped_too_large);
            fail(ec, errc::too_large, too_large_text(r.length));
            return r.length;
          }
          if (into != nullptr && r.length > into->size()) {
            fail(ec, errc::too_large, buffer_text(r.length, into->size()));
            return r.length;
          }
          consume(r);
          delivered(r.length);
          if (into != nullptr) {
            if (r.length != 0) {
              std::memcpy(into->data(), r.payload, r.length);
            }
          } else {
            *view = {r.payload, r.length};
          }
          return r.length;
        }
        if (r.total <= r.length) {
          consume(r);
          state = split::dropping;
          count(&reader_line::dropped_corrupt);
          fail(ec, errc::corrupt, "a split message on channel " + std::string(name()) + " of " +
                                      std::to_string(r.total) + " bytes in a first part of " +
                                      std::to_string(r.length));
          return 0;
        }
        if (r.total > max_message) {
          consume(r);
          state = split::skipping;
          total = r.total;
          got = r.length;
          count(&reader_line::dropped_too_large);
          fail(ec, errc::too_large, too_large_text(r.total));
          return static_cast<size_t>(r.total);
        }
        if (into != nullptr && r.total > into->size()) {
          fail(ec, errc::too_large, buffer_text(static_cast<size_t>(r.total), into->size()));
          return static_cast<size_t>(r.total);
        }
        total = r.total;
        got = 0;
        if (into != nullptr) {
          target = into->data();
        } else if (!reserve(static_cast<size_t>(total))) {
          consume(r);
          state = split::skipping;
          got = r.length;
          fail(ec, errc::no_memory, "for a message of " + std::to_string(total) + " bytes on channel " + name());
          return 0;
        } else {
          target = buffer.data();
        }
        state = split::assembling;
        break;
      case frame::part:
        if (state == split::landing) {
          // The start of this message went with the reader before this one.
          consume(r);
          state = split::dropping;
          count(&reader_line::dropped_lost);
          continue;
        }
        if (state == split::idle) {
          consume(r);
          state = split::dropping;
          count(&reader_line::dropped_corrupt);
          fail(ec, errc::corrupt, std::string("a part of a message on channel ") + name() + " with no start");
          return 0;
        }
        if (state == split::dropping) {
          consume(r);
          continue;
        }
        if (total - got < r.length) {
          consume(r);
          bool was_skipping = state == split::skipping;
          state = split::dropping;
          if (was_skipping) {
            continue;
          }
          count(&reader_line::dropped_corrupt);
          fail(ec, errc::corrupt, std::string("a split message on channel ") + name() + " runs past its " +
                                      std::to_string(total) + " bytes");
          return 0;
        }
        break;
      case frame::cancel:
        // The writer gave up the message under way, or it went with a writer before this one.
        consume(r);
        if (state == split::assembling) {
          count(&reader_line::dropped_lost);
        }
        state = split::idle;
        continue;
    }
    // A first or following part: gathered, unless skipped.
    if (state == split::assembling) {
      std::memcpy(target + got, r.payload, r.length);
    }
    got += r.length;
    consume(r);
    if (got == total) {
      bool assembled = state == split::assembling;
      state = split::idle;
      if (assembled) {
        delivered(total);
        if (into == nullptr) {
          *view = {buffer.data(), static_cast<size_t>(total)};
        } else if (target != into->data()) {
          std::memcpy(into->data(), target, static_cast<size_t>(total));
        }
        return static_cast<size_t>(total);
      }
    }
  }
}

size_t channel_state::receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout,
                                   std::error_code& ec) {
  if (ec) {
    ec.clear();
  }
  if (views.empty()) {
    return 0;
  }
  receive(nullptr, &views[0], timeout, ec);
  if (ec) {
    return 0;
  }
  // The rest only from the block the first came from (or ended in): the views into it stay
  // valid while it is not passed, and only a split message uses the reader's buffer.
  size_t n = 1;
  if (pending || state != split::idle || at_index < 0 || at_pos == 0 || at_pos == SKIP_BLOCK) {
    return n;
  }
  const unsigned char* data = endpoint.view->blocks[at_index].data;
  uint32_t pos = at_pos;
  uint64_t bytes = 0;
  bool looked = false;
  while (n < views.size()) {
    if (pos >= at_size && !at_final && !looked) {
      // Once: what the writer appended since the last look.
      looked = true;
      uint32_t size = 0;
      bool final = false;
      ring_block* block = look(&size, &final);
      if (block == nullptr || index_of(block) != at_index) {
        break;
      }
      at_size = size;
      at_final = final;
    }
    if (pos >= at_size || at_size > BLOCK_DATA_SIZE) {
      break;
    }
    const std::byte* payload = nullptr;
    uint32_t length = 0;
    uint32_t end = 0;
    if (!frame::whole_at(data, at_size, pos, &payload, &length, &end) || length > max_message) {
      break;
    }
    views[n++] = {payload, length};
    bytes += length;
    pos = end;
  }
  if (pos != at_pos) {
    take_whole(pos, n - 1, bytes);
  }
  return n;
}

bool channel_state::next_in_place(record* r, std::error_code& ec) {
  for (int32_t looks = 0; looks < 2 * BLOCK_COUNT; ++looks) {
    if (at_pos < at_size) {
      if (read_at(&endpoint.view->blocks[at_index], at_size, &at_pos, r, ec)) {
        return true;
      }
      if (ec) {
        note_position();
        return false;
      }
    }
    if (at_final && !pass_block(ec)) {
      return false;
    }
    uint32_t size = 0;
    bool final = false;
    ring_block* block = look(&size, &final, ec);
    if (block == nullptr) {
      return false;
    }
    if (final && !at_final && at_pos == 0) {
      prefetch_for_read(block);
    }
    at_size = size;
    at_final = final;
    if (!final && (at_pos == SKIP_BLOCK || at_pos >= size)) {
      return false;
    }
  }
  return false;
}

channel_state::parts_look channel_state::parts_committed(size_t count, std::error_code& ec) {
  channel_region* region = endpoint.view;
  // seq_cst, as the limit load in reader_head_look: pairs with the writer's tail moves, which
  // publish the parts' sizes and bytes.
  int32_t limit = region->control.write_tail.load(std::memory_order_seq_cst);
  int32_t b = at_index;
  for (size_t i = 1; i < count; ++i) {
    int32_t next = region->blocks[b].next;
    if (next == limit) {
      return parts_look::not_yet;
    }
    if (!link_sound(region, b, next)) {
      fail_acquire(ec, acquire_result::corrupt, name(), "writer", "");
      return parts_look::not_yet;
    }
    b = next;
    // A block that does not start with a part: the message was cut (a cancel, then what the
    // writer sent next) or the framing is bad. Acquire, as in server_look, for a block before
    // the tail seen.
    ring_block* block = &region->blocks[b];
    uint32_t size = size_word(block).load(std::memory_order_acquire);
    record r{};
    if (size > BLOCK_DATA_SIZE || size < frame::BLOCK_HEADER || frame::get_u32(block->data) != frame::BLOCK_MAGIC ||
        !frame::parse(block->data, size, frame::BLOCK_HEADER, &r) || r.kind != frame::part) {
      return parts_look::other;
    }
  }
  return parts_look::all;
}

size_t channel_state::gather_rest(std::span<std::span<const std::byte>> parts, size_t taken, uint64_t message_total,
                                  uint64_t taken_bytes, std::chrono::nanoseconds timeout, std::error_code& ec) {
  pinned = false;
  if (taken > 0) {
    if (!reserve(static_cast<size_t>(message_total))) {
      state = split::dropping;
      fail(ec, errc::no_memory, "for a message of " + std::to_string(message_total) + " bytes on channel " + name());
      return 0;
    }
    size_t at = 0;
    for (size_t i = 0; i < taken; ++i) {
      copy_large(buffer.data() + at, parts[i].data(), parts[i].size());
      at += parts[i].size();
    }
    state = split::assembling;
    total = message_total;
    got = taken_bytes;
    target = buffer.data();
  }
  std::span<const std::byte> view;
  receive(nullptr, &view, timeout, ec);
  if (ec) {
    return 0;
  }
  parts[0] = view;
  return 1;
}

size_t channel_state::receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout,
                                    std::error_code& ec) {
  if (ec) {
    ec.clear();
  }
  pinned = false;
  if (parts.empty()) {
    return 0;
  }
  // A whole message at hand: receive's common case, in one view, without the look at whether
  // a split one is all committed (which a whole message needs no part of).
  size_t size = 0;
  if (receive_fast(nullptr, &parts[0], &size)) {
    return 1;
  }
  const bool timed = timeout > std::chrono::nanoseconds::zero() && timeout != forever;
  const std::chrono::steady_clock::time_point start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto left = [&] { return timed ? left_of(timeout, start) : timeout; };
  for (int round = 0;; ++round) {
    // A message under way, an error to report, or anything but a sound first part: receive's
    // own rules, one view.
    if (pending || state != split::idle) {
      return gather_rest(parts, 0, 0, 0, left(), ec);
    }
    record r{};
    if (!next_record(&r, left(), ec)) {
      after_failure(ec);
      return 0;
    }
    if (r.kind != frame::first || r.total <= r.length || r.total > max_message) {
      return gather_rest(parts, 0, 0, 0, left(), ec);
    }
    const uint64_t rest = r.total - r.length;
    const size_t need = 1 + static_cast<size_t>((rest + BLOCK_PAYLOAD_MAX - 1) / BLOCK_PAYLOAD_MAX);
    if (need > parts.size() || need > reader::PARTS_MOST) {
      fail(ec, errc::too_large, "a message of " + std::to_string(r.total) + " bytes in " + std::to_string(need) +
                                    " parts on channel " + name() + ", for " +
                                    (need > reader::PARTS_MOST ? "the most held at once, " + std::to_string(reader::PARTS_MOST)
                                                               : std::to_string(parts.size()) + " views"));
      return need;
    }
    parts_look found = parts_committed(need, ec);
    if (ec) {
      return 0;
    }
    if (found == parts_look::other) {
      return gather_rest(parts, 0, 0, 0, left(), ec);
    }
    if (found == parts_look::not_yet) {
      // The writer commits a long message a run of blocks at a time: the next run comes within
      // microseconds, unless the writer stopped. Nothing is taken yet, so a wait may retire
      // what was read before; past the time, or with the writer gone, receive's rules decide.
      if (behind > 0 && !retire(ec)) {
        return 0;
      }
      if (endpoint_peer_gone(&endpoint, channel_role::writer) || (timeout != forever && left() <= std::chrono::nanoseconds::zero())) {
        return gather_rest(parts, 0, 0, 0, std::chrono::nanoseconds::zero(), ec);
      }
      if (round < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      continue;
    }
    if (behind > 0 && behind + static_cast<int32_t>(need) > RETIRE_RUN && !retire(ec)) {
      return 0;
    }
    pinned = true;
    parts[0] = {r.payload, r.length};
    uint64_t taken_bytes = r.length;
    const uint64_t message_total = r.total;
    consume(r);
    size_t n = 1;
    while (taken_bytes < message_total) {
      record p{};
      if (!next_in_place(&p, ec)) {
        if (ec) {
          pinned = false;
          drop_partial();
          state = split::dropping;
          return 0;
        }
        return gather_rest(parts, n, message_total, taken_bytes, left(), ec);
      }
      if (p.kind != frame::part || p.length > message_total - taken_bytes || n == parts.size()) {
        return gather_rest(parts, n, message_total, taken_bytes, left(), ec);
      }
      parts[n++] = {p.payload, p.length};
      taken_bytes += p.length;
      consume(p);
    }
    delivered(message_total);
    return n;
  }
}

void channel_state::keep_partial(std::span<std::byte>* into) {
  if (state == split::assembling && into != nullptr && target == into->data()) {
    if (!reserve(static_cast<size_t>(total))) {
      state = split::dropping;
      return;
    }
    std::memcpy(buffer.data(), target, static_cast<size_t>(got));
    target = buffer.data();
  }
}

bool channel_state::reserve(size_t size) {
  try {
    buffer.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void channel_state::after_failure(const std::error_code& ec) {
  if (ec == errc::corrupt || ec == errc::misuse) {
    drop_partial();
  } else if (ec == errc::peer_gone) {
    if (state == split::assembling) {
      count(&reader_line::dropped_lost);
    }
    state = split::idle;
  }
}

void channel_state::drop_partial() {
  if (state == split::assembling || state == split::skipping) {
    state = split::dropping;
  }
}

std::string channel_state::too_large_text(uint64_t size) const {
  return "a message of " + std::to_string(size) + " bytes on channel " + name() + ", over the limit of " +
         std::to_string(max_message);
}

std::string channel_state::buffer_text(size_t size, size_t room) {
  return "a message of " + std::to_string(size) + " bytes for a buffer of " + std::to_string(room);
}

namespace {

// wait_maybe before the reader's first look: the full look at the head, kept as next_record
// keeps its first one, so that the next looks are the cheap ones even while wait_any serves
// another reader each call and never takes the full look at this one.
bool first_maybe(channel_state& s) {
  ring_block* held_back = nullptr;
  uint32_t size = 0;
  if (reader_head_look(&s.endpoint, &held_back, &size) != head_look::held_back) {
    return true;  // a block to pass or take, or a region that breaks the rules: the full look
  }
  s.at_index = s.index_of(held_back);
  s.at_pos = 0;
  s.at_size = size;
  s.at_final = false;
  return size > 0;
}

// wait_maybe's body, inlined into wait_any's scan over readers.
[[gnu::always_inline]] inline bool maybe_ready(channel_state& s) {
  if (s.pending || s.at_final || (s.at_index >= 0 && s.at_pos != SKIP_BLOCK && s.at_pos < s.at_size)) {
    return true;  // something at hand: the full look
  }
  if (s.at_index < 0) {
    return first_maybe(s);
  }
  // Four loads from two lines whose addresses this side knows (its head block is at_index, and
  // links never move): none waits for another, where following the links as the full look
  // does chains three misses per reader. Both lines are needed (an append moves only the size,
  // a commit only the tail), and over fresh channels both sit at one page offset in every
  // region: one set of the L1, which misses them at every scan, about 3 ns a line, as misses
  // to one set hardly overlap (prefetching readers ahead, or loading all words before testing
  // any, measured slower). Relaxed: only a hint. A true leads to the full look, whose loads
  // pair with the writer's stores, and wait_any takes the full look at every reader before it
  // sleeps.
  channel_region* region = s.endpoint.view;
  ring_block& block = region->blocks[s.at_index];
  int32_t head = region->control.read_head.load(std::memory_order_relaxed);
  int32_t limit = region->control.write_tail.load(std::memory_order_relaxed);
  int32_t next = block.next;
  uint32_t size = size_word(&block).load(std::memory_order_relaxed);
  // A block committed after the head's, a head this side did not move, or bytes past those
  // read; bitwise, so that a scan has no branch per word. The head stands behind at_index
  // while the blocks between are read through and not yet retired.
  const int32_t own_head = s.behind > 0 ? s.head_at : s.at_index;
  return (head != own_head) | (limit != next) | (s.at_pos != SKIP_BLOCK && size > s.at_pos);
}

}  // namespace

bool channel_state::wait_maybe() { return maybe_ready(*this); }

void channel_state::keep_gone() {
  std::error_code ec;
  handle_after_failure(acquire_result::peer_gone);
  fail_acquire(ec, acquire_result::peer_gone, name(), "writer", "no message came");
  after_failure(ec);
  pending = error::from(ec);
}

bool channel_state::ready() {
  record r{};
  std::error_code ec;
  if (pending) {
    return true;
  }
  pinned = false;  // wait_any is a call on the reader: the views of the last one are let go
  polling = true;
  bool found = next_record(&r, std::chrono::nanoseconds::zero(), ec);
  polling = false;
  if (found) {
    return true;
  }
  if (ec == errc::timed_out) {
    return false;
  }
  after_failure(ec);
  pending = error::from(ec);
  return true;
}

namespace {

// How many blocks from `from` along the ring `to` lies, within the committed blocks from the
// head: -1 when it is not among them.
int32_t steps_to(channel_endpoint& endpoint, int32_t from, int32_t to) {
  channel_region* region = endpoint.view;
  // seq_cst, as the limit load in reader_head_look: pairs with the writer's tail moves.
  int32_t limit = region->control.write_tail.load(std::memory_order_seq_cst);
  for (int32_t steps = 0, b = from; steps < BLOCK_COUNT && block_index_valid(b); ++steps) {
    if (b == to) {
      return steps;
    }
    int32_t next = region->blocks[b].next;
    if (next == limit || !link_sound(region, b, next)) {
      return -1;  // b is the held-back block, the last committed
    }
    b = next;
  }
  return -1;
}

// A reader's starting point on a channel with a page: where the reader before it stopped. Its
// resume word names the block at the head when that reader stopped inside it; otherwise it
// names the block that reader retired last, and this one starts at the head's first record.
void reader_resume(channel_state& s) {
  channel_extension* page = extension_of(&s.endpoint);
  if (page == nullptr) {
    return;
  }
  s.reader_words = &page->reader;
  // Acquire, pairing with the release in note_position of the reader before.
  uint32_t word = page->reader.resume.load(std::memory_order_acquire);
  uint32_t size = 0;
  bool final = false;
  ring_block* head = server_look(&s.endpoint, &size, &final);
  if ((word & RESUME_SET) != 0 && head != nullptr) {
    // The reader before may have moved on over blocks it read through without retiring them:
    // those are skipped, or their messages would be handed out twice.
    int32_t steps = steps_to(s.endpoint, s.index_of(head), resume_block(word));
    std::error_code ec;
    if (steps > 0) {
      s.at_index = resume_block(word);
      s.behind = steps;
      s.head_at = s.index_of(head);
      if (!s.retire(ec)) {
        s.at_index = -1;
        s.behind = 0;
        return;
      }
      head = server_look(&s.endpoint, &size, &final);
    }
  }
  if ((word & RESUME_SET) != 0 && head != nullptr && s.index_of(head) == resume_block(word)) {
    uint32_t offset = resume_offset(word);
    s.at_index = s.index_of(head);
    s.at_pos = offset == RESUME_SKIPPED ? SKIP_BLOCK : offset;
    s.at_size = size;
    s.at_final = final;
  }
  // Acquire, pairing with the release of each join's count: a reader before this one may have
  // gone in the middle of a message.
  if (page->lifecycle.joins[static_cast<int>(channel_role::reader)].load(std::memory_order_acquire) > 1) {
    s.state = channel_state::split::landing;
  }
}

// A reader's state from an opened or adopted channel: null when there is no channel.
std::unique_ptr<channel_state> started_reader(std::unique_ptr<channel_state> s, reader_options options) {
  if (s != nullptr && s->endpoint.view == nullptr) {
    s.reset();
  }
  if (s != nullptr) {
    s->max_message = options.max_message;
    s->wait = options.wait;
    reader_resume(*s);
  }
  return s;
}

}  // namespace

// ---- reader ----

reader::reader() noexcept = default;
reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;
reader::~reader() = default;

reader reader::create(std::string_view name, std::error_code& ec, reader_options options) {
  ec.clear();
  reader r;
  r.state_ = started_reader(open_channel(name, channel_role::reader, opening::create, options.mode, ec), options);
  return r;
}

reader reader::join(std::string_view name, std::error_code& ec, reader_options options) {
  ec.clear();
  reader r;
  r.state_ = started_reader(open_channel(name, channel_role::reader, opening::join, options.mode, ec), options);
  return r;
}

reader reader::join(std::string_view name, std::chrono::nanoseconds timeout, std::error_code& ec,
                    reader_options options) {
  ec.clear();
  reader r;
  r.state_ = started_reader(join_waiting(name, channel_role::reader, timeout, ec), options);
  return r;
}

reader reader::open(std::string_view name, std::error_code& ec, reader_options options) {
  ec.clear();
  reader r;
  r.state_ =
      started_reader(open_channel(name, channel_role::reader, opening::join_or_create, options.mode, ec), options);
  return r;
}

reader reader::create(std::string_view name, error& err, reader_options options) {
  return keeping(err, [&](std::error_code& ec) { return create(name, ec, options); });
}
reader reader::join(std::string_view name, error& err, reader_options options) {
  return keeping(err, [&](std::error_code& ec) { return join(name, ec, options); });
}
reader reader::join(std::string_view name, std::chrono::nanoseconds timeout, error& err, reader_options options) {
  return keeping(err, [&](std::error_code& ec) { return join(name, timeout, ec, options); });
}
reader reader::open(std::string_view name, error& err, reader_options options) {
  return keeping(err, [&](std::error_code& ec) { return open(name, ec, options); });
}
reader reader::create(std::string_view name, reader_options options) {
  return throwing([&](std::error_code& ec) { return create(name, ec, options); });
}
reader reader::join(std::string_view name, reader_options options) {
  return throwing([&](std::error_code& ec) { return join(name, ec, options); });
}
reader reader::join(std::string_view name, std::chrono::nanoseconds timeout, reader_options options) {
  return throwing([&](std::error_code& ec) { return join(name, timeout, ec, options); });
}
reader reader::open(std::string_view name, reader_options options) {
  return throwing([&](std::error_code& ec) { return open(name, ec, options); });
}

reader reader::adopt(channel_endpoint* endpoint, reader_options options) {
  reader r;
  r.state_ = started_reader(adopt_endpoint(endpoint), options);
  return r;
}

namespace {

// Out of line, so that receive's common case saves no registers for it.
[[gnu::noinline]] size_t receive_slow(channel_state* state, std::span<std::byte>* into,
                                      std::span<const std::byte>* view, std::chrono::nanoseconds timeout,
                                      std::error_code& ec) {
  if (state == nullptr) {
    fail(ec, errc::misuse, "receive on an empty reader");
    return 0;
  }
  return state->receive(into, view, timeout, ec);
}

}  // namespace

std::span<const std::byte> reader::receive(std::chrono::nanoseconds timeout, std::error_code& ec) {
  channel_state* state = state_.get();
  std::span<const std::byte> view;
  size_t size = 0;
  if (state != nullptr && state->receive_fast(nullptr, &view, &size)) {
    if (ec) {
      ec.clear();
    }
    return view;
  }
  receive_slow(state, nullptr, &view, timeout, ec);
  return ec ? std::span<const std::byte>() : view;
}

size_t reader::receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, std::error_code& ec) {
  channel_state* state = state_.get();
  std::span<const std::byte> unused;
  size_t size = 0;
  if (state != nullptr && state->receive_fast(&into, &unused, &size)) {
    if (ec) {
      ec.clear();
    }
    return size;
  }
  return receive_slow(state, &into, &unused, timeout, ec);
}

size_t reader::receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout,
                            std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "receive_many on an empty reader");
    return 0;
  }
  size_t n = state_->receive_many(views, timeout, ec);
  if (ec && !views.empty()) {
    views[0] = {};
  }
  return n;
}

native_handle reader::wait_handle(std::error_code& ec) {
  ec.clear();
  if (!state_) {
    fail(ec, errc::misuse, "wait_handle on an empty reader");
    return invalid_native_handle;
  }
  return state_->make_wait_handle(channel_role::reader, ec);
}

std::span<const std::byte> reader::receive(std::chrono::nanoseconds timeout, error& err) {
  return keeping(err, [&](std::error_code& ec) { return receive(timeout, ec); });
}
size_t reader::receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, error& err) {
  return keeping(err, [&](std::error_code& ec) { return receive(into, timeout, ec); });
}
size_t reader::receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout,
                             std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "receive_parts on an empty reader");
    return 0;
  }
  return state_->receive_parts(parts, timeout, ec);
}
size_t reader::receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout,
                             error& err) {
  return keeping(err, [&](std::error_code& ec) { return receive_parts(parts, timeout, ec); });
}
size_t reader::receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout) {
  return throwing([&](std::error_code& ec) { return receive_parts(parts, timeout, ec); });
}
size_t reader::receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout,
                            error& err) {
  return keeping(err, [&](std::error_code& ec) { return receive_many(views, timeout, ec); });
}
size_t reader::receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout) {
  return throwing([&](std::error_code& ec) { return receive_many(views, timeout, ec); });
}
std::span<const std::byte> reader::receive(std::chrono::nanoseconds timeout) {
  return throwing([&](std::error_code& ec) { return receive(timeout, ec); });
}
size_t reader::receive(std::span<std::byte> into, std::chrono::nanoseconds timeout) {
  return throwing([&](std::error_code& ec) { return receive(into, timeout, ec); });
}

bool reader::ready() noexcept { return state_ != nullptr && state_->wait_maybe(); }

bool reader::peer_alive() const noexcept {
  return state_ != nullptr && !endpoint_peer_gone(&state_->endpoint, channel_role::writer);
}
reader::operator bool() const noexcept { return state_ != nullptr; }
std::string_view reader::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

// The exchange's own interval (which tests may shorten) is private to the channel library, as a
// user cannot change it; a wait beside subscribers looks again at the interval it documents.
uint64_t channel_state::wait_recheck_ns() const { return uint64_t{ACQUIRE_RECHECK_MS} * 1000000u; }

namespace {

// Hands out the stamps of wait_any's serving. Relaxed: only their order on one thread matters.
std::atomic<uint64_t> servings{0};


// The body of both wait_any overloads, over `count` items none of them null; `all_readers`
// when the caller knows every item is a channel reader.
int wait_any_of(waitable* const* items, int count, std::chrono::nanoseconds timeout, std::error_code& ec,
                bool all_readers) {
  // The scan starts after the item served last, so ready items take turns. When this thread's
  // last serving is still the newest anywhere and its item stands where it stood, that item is
  // the one: the stamps of the others, a cache line each, need not be read (about 50 ns over 64).
  // Relaxed: a serving on another thread that this call must heed happened before it (the
  // readers' owner handed them over), so its stamp is seen; stamps are never handed out twice.
  thread_local const detail::waitable* last_served = nullptr;
  thread_local int last_served_at = -1;
  int first = 0;
  if (last_served_at >= 0 && last_served_at < count && items[last_served_at] == last_served &&
      last_served->served == servings.load(std::memory_order_relaxed)) {
    first = last_served_at + 1;
  } else {
    uint64_t newest = 0;
    for (int i = 0; i < count; ++i) {
      if (items[i]->served > newest) {
        newest = items[i]->served;
        first = i + 1;
      }
    }
  }
  first %= count;
  // Kept per thread from call to call: a loop over many readers allocates only on its first wait.
  thread_local std::vector<channel_endpoint*> endpoints;
  thread_local std::vector<uint32_t> seen;
  try {
    endpoints.resize(static_cast<size_t>(count));
    seen.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    fail(ec, errc::no_memory, "for a wait on " + std::to_string(count) + " channels");
    return -1;
  }
  const bool timed = timeout > std::chrono::nanoseconds::zero() && timeout != forever;
  std::chrono::steady_clock::time_point start{};
  if (timed) {
    start = std::chrono::steady_clock::now();
  }
  auto serve = [&](int i) {
    items[i]->served = servings.fetch_add(1, std::memory_order_relaxed) + 1;
    last_served = items[i];
    last_served_at = i;
    return i;
  };
  // A set with anything but channel readers in it waits as the first such item's layer does.
  waitable* sleeper = nullptr;
  for (int i = 0; i < count && sleeper == nullptr && !all_readers; ++i) {
    if (!items[i]->wait_on_ring()) sleeper = items[i];
  }
  const bool rings_only = sleeper == nullptr;
  for (;;) {
    // First the cheap look at each, the full one only where it says there may be something;
    // then, before any wait, the full look at every one (it alone sees a writer gone), which
    // over readers alone is the channel's wait's own. Over readers alone the cheap look is
    // called directly: a scan of idle readers is mostly calls.
    if (rings_only) {
      for (int k = 0; k < count; ++k) {
        int i = first + k < count ? first + k : first + k - count;
        auto* reader = static_cast<channel_state*>(items[i]);
        if (maybe_ready(*reader) && reader->wait_ready()) {
          return serve(i);
        }
      }
    } else {
      for (int k = 0; k < count; ++k) {
        int i = first + k < count ? first + k : first + k - count;
        if (items[i]->wait_maybe() && items[i]->wait_ready()) {
          return serve(i);
        }
      }
    }
    // Readers alone go to the channel's wait at once: its first look at each ring is the full
    // one, and it looks at each writer's presence before any sleep. A full look here as well
    // costs more than the cheap pass itself (about 3 us over 64), and a message that comes
    // meanwhile waits for the end of it.
    // A reader ahead of its head (blocks read through, not yet given back) takes its full look
    // all the same: it gives those blocks back, and the channel's wait, which looks at the
    // head, would otherwise find them there at every look and never sleep nor time out.
    for (int k = 0; k < count; ++k) {
      int i = first + k < count ? first + k : first + k - count;
      if ((!rings_only || static_cast<channel_state*>(items[i])->behind > 0) && items[i]->wait_ready()) {
        return serve(i);
      }
      if (rings_only) endpoints[i] = items[i]->wait_endpoint(&seen[i]);
    }
    if (!rings_only) {
      int ready = sleeper->wait_together(items, count, first, timed ? to_ns(left_of(timeout, start)) : to_ns(timeout), ec);
      if (ready < 0) return -1;
      if (ready < count) return serve(ready);
      continue;
    }
    acquire_result why = acquire_result::ok;
    // The wait policy of the first item's channel: only one is spun, and its own is the floor
    // over several (exchange.h).
    wait_policy wait = count == 1 ? items[0]->wait_policy_of() : WAIT_DEFAULT;
    int woken = server_wait_any(endpoints.data(), count, seen.data(),
                                timed ? to_ns(left_of(timeout, start)) : to_ns(timeout), &why, wait);
    if (woken < 0) {
      if (why == acquire_result::timed_out) {
        fail(ec, errc::timed_out, "no message came on any of " + std::to_string(count) + " channels");
      } else {
        fail(ec, errc::wait_failed, "waiting on " + std::to_string(count) + " channels: " + acquire_failure_text());
      }
      return -1;
    }
    if (why == acquire_result::peer_gone) {
      // The wait told this reader's writer gone, and a telling is not repeated: its next look
      // waits for a new writer. So the report is kept here for its receive, as ready() keeps
      // one, rather than looked for again.
      static_cast<channel_state*>(items[woken])->keep_gone();
      return serve(woken);
    }
    if (why == acquire_result::corrupt && items[woken]->wait_ready()) {
      return serve(woken);  // its full look keeps the failure, with its detail, for the receive
    }
  }
}

}  // namespace

wait_item::wait_item(reader& r) noexcept : target_(r.state_.get()) {}

int wait_any(std::span<reader* const> readers, std::chrono::nanoseconds timeout, std::error_code& ec) {
  ec.clear();
  if (readers.empty()) {
    fail(ec, errc::misuse, "wait_any on no reader");
    return -1;
  }
  thread_local std::vector<waitable*> items;
  try {
    items.resize(readers.size());
  } catch (const std::bad_alloc&) {
    fail(ec, errc::no_memory, "for a wait on " + std::to_string(readers.size()) + " channels");
    return -1;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i] == nullptr || readers[i]->state_ == nullptr) {
      fail(ec, errc::misuse, "wait_any on an empty reader");
      return -1;
    }
    items[i] = readers[i]->state_.get();
  }
  return wait_any_of(items.data(), static_cast<int>(readers.size()), timeout, ec, true);
}

int wait_any(std::span<const wait_item> given, std::chrono::nanoseconds timeout, std::error_code& ec) {
  ec.clear();
  if (given.empty()) {
    fail(ec, errc::misuse, "wait_any on no reader");
    return -1;
  }
  thread_local std::vector<waitable*> items;
  try {
    items.resize(given.size());
  } catch (const std::bad_alloc&) {
    fail(ec, errc::no_memory, "for a wait on " + std::to_string(given.size()) + " channels");
    return -1;
  }
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i].target_ == nullptr) {
      fail(ec, errc::misuse, "wait_any on an empty reader");
      return -1;
    }
    items[i] = given[i].target_;
  }
  return wait_any_of(items.data(), static_cast<int>(given.size()), timeout, ec, false);
}

int wait_any(std::span<reader* const> readers, std::chrono::nanoseconds timeout, error& err) {
  return keeping(err, [&](std::error_code& ec) { return wait_any(readers, timeout, ec); });
}

}  // namespace ipc
