#include "api/messages.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/error_detail.h"
#include "api/frame.h"
#include "channel/channel.h"
#include "platform/platform.h"

namespace ipc {

namespace {

// What the last failure on this thread was about, for the category's message.
thread_local int detail_code = 0;
thread_local std::string detail_text;

class messages_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ipc"; }
  std::string message(int ev) const override {
    std::string text = generic(ev);
    if (ev == detail_code && !detail_text.empty()) {
      text += ": ";
      text += detail_text;
    }
    return text;
  }

 private:
  static const char* generic(int ev) {
    switch (static_cast<errc>(ev)) {
      case errc::invalid_name: return "invalid channel name";
      case errc::exists: return "a live channel has that name";
      case errc::no_such_channel: return "no such channel";
      case errc::role_taken: return "the role is taken";
      case errc::no_space: return "no space";
      case errc::permission: return "permission denied";
      case errc::too_many_files: return "too many open files";
      case errc::not_a_channel: return "not a channel";
      case errc::no_memory: return "no memory";
      case errc::system: return "system failure";
      case errc::timed_out: return "timed out";
      case errc::corrupt: return "corrupt";
      case errc::too_large: return "message too large";
      case errc::wait_failed: return "wait failed";
      case errc::peer_gone: return "peer gone";
      case errc::misuse: return "misuse";
    }
    return "unknown error";
  }
};

// Sets ec to e, with what failed for the message.
void fail(std::error_code& ec, errc e, std::string detail) {
  detail_code = static_cast<int>(e);
  detail_text = std::move(detail);
  ec = make_error_code(e);
}

uint64_t to_ns(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return 0;
  }
  if (timeout == forever) {
    return TIMEOUT_FOREVER_NS;
  }
  return static_cast<uint64_t>(timeout.count());
}

// What is left of a wait that started at `start`, for a call that may wait more than once.
std::chrono::nanoseconds left_of(std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point start) {
  if (timeout == forever) {
    return forever;
  }
  return timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// `other` is the other party's role: "reader" for the writer's waits, "writer" for the reader's.
void fail_acquire(std::error_code& ec, acquire_result why, const char* channel, const char* other, const char* what) {
  switch (why) {
    case acquire_result::timed_out:
      fail(ec, errc::timed_out, std::string(what) + " on channel " + channel);
      return;
    case acquire_result::corrupt:
      fail(ec, errc::corrupt, std::string("the region of channel ") + channel + " breaks the ring's rules");
      return;
    case acquire_result::peer_gone:
      fail(ec, errc::peer_gone, std::string("the ") + other + " of channel " + channel + " is gone");
      return;
    default:
      fail(ec, errc::wait_failed, std::string("waiting on channel ") + channel + ": " + platform_error_text());
      return;
  }
}

std::atomic_ref<uint32_t> size_word(ring_block* block) { return std::atomic_ref<uint32_t>(block->size); }

// Bytes the reader's "no more in this block" mark stands for.
constexpr uint32_t SKIP_BLOCK = 0xFFFFFFFFu;

}  // namespace

const std::error_category& error_category() noexcept {
  static const messages_category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

void detail::set_error(std::error_code& ec, errc e, std::string detail) { fail(ec, e, std::move(detail)); }

class channel_state {
 public:
  channel_endpoint endpoint{};

  // A reader gives back the block it was reading, so the next reader starts after it.
  ~channel_state() {
    if (held != nullptr && endpoint.view != nullptr) {
      server_release(held, &endpoint);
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
  ring_block* claim_block = nullptr;
  uint32_t claim_offset = 0;  // of the record header
  size_t claim_size = 0;

  // --- reader ---
  size_t max_message = 0;
  ring_block* held = nullptr;  // the block handed out and being read
  uint32_t held_size = 0;
  uint32_t pos = 0;
  int32_t peek_index = -1;  // the held-back block read ahead, how far, and its size when looked at
  uint32_t peek_pos = 0;
  uint32_t peek_size = 0;
  enum class split { idle, assembling, skipping, dropping } state = split::idle;
  uint64_t total = 0;
  uint64_t got = 0;
  std::vector<std::byte> buffer;
  std::byte* target = nullptr;  // where the split message is assembled
  std::error_code pending;      // found by wait_any, reported by the next receive

  int32_t index_of(const ring_block* block) const { return static_cast<int32_t>(block - endpoint.view->blocks); }

  // ---- writer ----

  uint32_t room() const {
    if (sealed) {
      return 0;
    }
    return used == 0 ? BLOCK_DATA_SIZE - frame::BLOCK_HEADER : BLOCK_DATA_SIZE - used;
  }

  // Where the next record in the held-back block goes (writing the block's magic first).
  uint32_t open_record_in_held_back() {
    if (used == 0) {
      frame::put_u32(held_back->data, frame::BLOCK_MAGIC);
      used = frame::BLOCK_HEADER;
    }
    return used;
  }

  // After each message: an immediate writer delivers it now; a batched one leaves it to the
  // block's commit or a flush.
  void publish() {
    if (deliver == delivery::immediate && used != published) {
      published = used;
      client_append(&endpoint, held_back, used);
    }
  }

  // A fresh block, held and not committed, its magic written; null with ec.
  ring_block* open_block(std::chrono::nanoseconds timeout, std::error_code& ec) {
    acquire_result why = acquire_result::ok;
    int32_t count = 0;
    ring_block* block = client_acquire_run(&endpoint, 1, &count, to_ns(timeout), wait, &why);
    if (block == nullptr) {
      fail_acquire(ec, why, name(), "reader", "no free block came");
      return nullptr;
    }
    frame::put_u32(block->data, frame::BLOCK_MAGIC);
    return block;
  }

  // Commits `block` with `size` bytes; it becomes the held-back block appended into. The
  // commit publishes everything written to the old one (the reader is handed it only now).
  void commit_block(ring_block* block, uint32_t size) {
    // Relaxed: no reader looks at the block before its commit, whose tail compare-exchange
    // publishes the size with the bytes.
    size_word(block).store(size, std::memory_order_relaxed);
    commit_run(block, 1, block, size);
  }

  // Commits a run of `count` blocks from `first`, their sizes set; `last`, with `size` bytes,
  // becomes the held-back block.
  void commit_run(ring_block* first, int32_t count, ring_block* last, uint32_t size) {
    if (!sealed && used != published) {
      client_append_quiet(held_back, used);
    }
    client_release_run(first, count, &endpoint);
    held_back = last;
    used = size;
    published = size;
    sealed = false;
  }

  // The parts of a split message after its first, from `offset` on: each fills a fresh block,
  // taken and committed in runs, so that the reader takes them while the rest is written.
  bool put_parts(std::span<const std::byte> message, size_t offset, std::chrono::nanoseconds timeout,
                 std::error_code& ec) {
    constexpr int32_t RUN_MAX = 32;
    while (offset < message.size()) {
      size_t blocks = (message.size() - offset + frame::WHOLE_MAX - 1) / frame::WHOLE_MAX;
      int32_t count = 0;
      acquire_result why = acquire_result::ok;
      ring_block* first = client_acquire_run(&endpoint, static_cast<int32_t>(std::min<size_t>(blocks, RUN_MAX)),
                                             &count, to_ns(timeout), wait, &why);
      if (first == nullptr) {
        fail_acquire(ec, why, name(), "reader", "no free block came");
        return false;
      }
      ring_block* block = first;
      uint32_t size = 0;
      for (int32_t i = 0; i < count; ++i) {
        if (i != 0 && (block = block_after(&endpoint, block)) == nullptr) {
          fail(ec, errc::corrupt, std::string("the region of channel ") + name() + " breaks the ring's rules");
          return false;
        }
        uint32_t part = static_cast<uint32_t>(std::min<size_t>(frame::WHOLE_MAX, message.size() - offset));
        frame::put_u32(block->data, frame::BLOCK_MAGIC);
        frame::put_header(block->data + frame::BLOCK_HEADER, static_cast<uint16_t>(part), frame::part);
        std::memcpy(block->data + frame::BLOCK_HEADER + frame::RECORD_HEADER, message.data() + offset, part);
        size = frame::BLOCK_HEADER + frame::RECORD_HEADER + frame::align4(part);
        // Relaxed, as in commit_block.
        size_word(block).store(size, std::memory_order_relaxed);
        offset += part;
      }
      commit_run(first, count, block, size);
    }
    return true;
  }

  // One record of `length` payload bytes from `payload` (and for a first part the total),
  // in the held-back block when it has room, else in a new block. False with ec.
  bool put_record(uint8_t k, const std::byte* payload, uint32_t length, uint64_t total,
                  std::chrono::nanoseconds timeout, std::error_code& ec) {
    uint32_t header = frame::RECORD_HEADER + (k == frame::first ? frame::TOTAL_FIELD : 0);
    uint32_t need = header + frame::align4(length);
    unsigned char* at = nullptr;
    ring_block* fresh = nullptr;
    if (room() >= need) {
      at = held_back->data + open_record_in_held_back();
    } else {
      fresh = open_block(timeout, ec);
      if (fresh == nullptr) {
        return false;
      }
      at = fresh->data + frame::BLOCK_HEADER;
    }
    frame::put_header(at, static_cast<uint16_t>(length), k);
    if (k == frame::first) {
      frame::put_u64(at + frame::RECORD_HEADER, total);
    }
    if (length != 0) {
      std::memcpy(at + header, payload, length);
    }
    if (fresh != nullptr) {
      commit_block(fresh, frame::BLOCK_HEADER + need);
    } else {
      used += need;
    }
    return true;
  }

  bool put_cancel(std::chrono::nanoseconds timeout, std::error_code& ec) {
    if (!cancel_pending) {
      return true;
    }
    if (!put_record(frame::cancel, nullptr, 0, 0, timeout, ec)) {
      return false;
    }
    cancel_pending = false;
    return true;
  }

  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec) {
    if (ec) {
      ec.clear();
    }
    // The common case, a small message appended to the open block, without the general path.
    uint32_t fast_need = frame::RECORD_HEADER + frame::align4(static_cast<uint32_t>(message.size()));
    if (message.size() <= frame::WHOLE_MAX && claim_block == nullptr && !cancel_pending && !sealed && used != 0 &&
        BLOCK_DATA_SIZE - used >= fast_need) {
      unsigned char* at = held_back->data + used;
      frame::put_header(at, static_cast<uint16_t>(message.size()), frame::whole);
      if (!message.empty()) {
        std::memcpy(at + frame::RECORD_HEADER, message.data(), message.size());
      }
      used += fast_need;
      publish();
      return;
    }
    if (claim_block != nullptr) {
      fail(ec, errc::misuse, std::string("send between claim and commit on channel ") + name());
      return;
    }
    if (message.size() > SIZE_MAX / 2) {
      fail(ec, errc::too_large, "a message of " + std::to_string(message.size()) + " bytes");
      return;
    }
    if (!put_cancel(timeout, ec)) {
      return;
    }
    if (message.size() <= frame::WHOLE_MAX) {
      if (put_record(frame::whole, message.data(), static_cast<uint32_t>(message.size()), 0, timeout, ec)) {
        publish();
      }
      return;
    }
    // Split: the first part fills what is left of the held-back block (or a fresh block), each
    // further part a fresh block; a block is committed as soon as it is full, so the reader can
    // take it while the rest is written.
    constexpr uint32_t first_header = frame::RECORD_HEADER + frame::TOTAL_FIELD;
    uint32_t length = room() >= first_header + 16 ? room() - first_header : BLOCK_DATA_SIZE - frame::BLOCK_HEADER - first_header;
    if (!put_record(frame::first, message.data(), length, message.size(), timeout, ec)) {
      return;
    }
    if (!put_parts(message, length, timeout, ec)) {
      cancel_pending = true;
      publish();
      return;
    }
    publish();
  }

  std::span<std::byte> claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec) {
    ec.clear();
    if (claim_block != nullptr) {
      fail(ec, errc::misuse, std::string("a second claim before commit on channel ") + name());
      return {};
    }
    if (n > frame::WHOLE_MAX) {
      fail(ec, errc::too_large, "a claim of " + std::to_string(n) + " bytes: a block holds " +
                                    std::to_string(frame::WHOLE_MAX));
      return {};
    }
    if (!put_cancel(timeout, ec)) {
      return {};
    }
    uint32_t need = frame::RECORD_HEADER + frame::align4(static_cast<uint32_t>(n));
    if (room() >= need) {
      claim_block = held_back;
      claim_offset = open_record_in_held_back();
    } else {
      claim_block = open_block(timeout, ec);
      if (claim_block == nullptr) {
        return {};
      }
      claim_offset = frame::BLOCK_HEADER;
    }
    claim_size = n;
    return {reinterpret_cast<std::byte*>(claim_block->data + claim_offset + frame::RECORD_HEADER), n};
  }

  void commit(size_t n, std::error_code& ec) {
    ec.clear();
    if (claim_block == nullptr) {
      fail(ec, errc::misuse, std::string("commit without a claim on channel ") + name());
      return;
    }
    if (n > claim_size) {
      fail(ec, errc::too_large, "a commit of " + std::to_string(n) + " bytes after a claim of " +
                                    std::to_string(claim_size));
      return;
    }
    unsigned char* at = claim_block->data + claim_offset;
    frame::put_header(at, static_cast<uint16_t>(n), frame::whole);
    uint32_t end = claim_offset + frame::RECORD_HEADER + frame::align4(static_cast<uint32_t>(n));
    ring_block* block = claim_block;
    claim_block = nullptr;
    if (block == held_back) {
      used = end;
    } else {
      commit_block(block, end);
    }
    publish();
  }

  // A claimed fresh block is committed empty (the reader skips it): nothing was sent in it.
  void drop_claim() {
    if (claim_block != nullptr && claim_block != held_back) {
      // Relaxed, as in commit_block: the commit publishes it.
      size_word(claim_block).store(0, std::memory_order_relaxed);
      client_release(claim_block, &endpoint);
    }
    claim_block = nullptr;
  }

  // ---- reader ----

  // A record found by next_record: its kind, payload and (for a first part) total length.
  struct record {
    uint8_t kind;
    const std::byte* payload;
    uint32_t length;
    uint64_t total;
    uint32_t end;  // where the next record starts
  };

  // Checks the record at `offset` of a block whose first `size` bytes are published. False
  // when the bytes there are not a record that fits the block.
  static bool parse(const unsigned char* data, uint32_t size, uint32_t offset, record* r) {
    if (size - offset < frame::RECORD_HEADER) {
      return false;
    }
    const unsigned char* at = data + offset;
    uint16_t length = static_cast<uint16_t>(at[0] | (at[1] << 8));
    uint8_t k = at[2];
    if (at[3] != frame::check_byte(length, k) || k < frame::whole || k > frame::cancel) {
      return false;
    }
    uint32_t header = frame::RECORD_HEADER + (k == frame::first ? frame::TOTAL_FIELD : 0);
    if (size - offset < header || size - offset - header < length) {
      return false;
    }
    r->kind = k;
    r->payload = reinterpret_cast<const std::byte*>(at + header);
    r->length = length;
    r->total = k == frame::first ? frame::get_u64(at + frame::RECORD_HEADER) : 0;
    r->end = std::min(size, offset + header + frame::align4(length));
    return (k != frame::cancel || length == 0) && (k != frame::part || length != 0);
  }

  // Where a block's records start, or SKIP_BLOCK with ec when it cannot be read as ours.
  uint32_t block_start(const ring_block* block, uint32_t size, std::error_code& ec) {
    if (size > BLOCK_DATA_SIZE) {
      fail(ec, errc::corrupt, "block " + std::to_string(index_of(block)) + " of channel " + name() + " has size " +
                                  std::to_string(size));
      return SKIP_BLOCK;
    }
    if (size < frame::BLOCK_HEADER || frame::get_u32(block->data) != frame::BLOCK_MAGIC) {
      fail(ec, errc::misuse, "block " + std::to_string(index_of(block)) + " of channel " + name() +
                                 " was not written by a messages writer");
      return SKIP_BLOCK;
    }
    return frame::BLOCK_HEADER;
  }

  // Reads the record at *at (a block of `size` published bytes). On bad framing the rest of
  // the block is given up: *at becomes SKIP_BLOCK and ec says corrupt.
  bool read_at(const ring_block* block, uint32_t size, uint32_t* at, record* r, std::error_code& ec) {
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
    if (!parse(block->data, size, *at, r)) {
      *at = SKIP_BLOCK;
      fail(ec, errc::corrupt, "bad framing in block " + std::to_string(index_of(block)) + " of channel " + name());
      return false;
    }
    return true;
  }

  // The next record in ring order, waiting up to timeout; it stays where it is until
  // consume(). False with ec.
  bool next_record(record* r, bool* in_held, std::chrono::nanoseconds timeout, std::error_code& ec) {
    bool waiting = false;
    std::chrono::steady_clock::time_point start{};
    for (;;) {
      if (held != nullptr) {
        if (read_at(held, held_size, &pos, r, ec)) {
          *in_held = true;
          return true;
        }
        if (ec) {
          return false;
        }
        server_release(held, &endpoint);
        held = nullptr;
      }
      // What the last look at the held-back block showed is read before looking again: its
      // bytes stay as they are, and each look costs the writer a cache line.
      if (peek_index >= 0 && peek_pos < peek_size) {
        if (read_at(&endpoint.view->blocks[peek_index], peek_size, &peek_pos, r, ec)) {
          *in_held = false;
          return true;
        }
        if (ec) {
          return false;
        }
      }
      acquire_result why = acquire_result::ok;
      ring_block* block = server_acquire_for(&endpoint, 0, &why);
      if (block != nullptr) {
        held = block;
        // Acquire, pairing with the writer's stores of the size (and with its commit): the
        // bytes below it are written. Read once: another process may change it.
        held_size = size_word(block).load(std::memory_order_acquire);
        // What was read of it while it was held back is not read again.
        pos = 0;
        if (index_of(block) == peek_index) {
          pos = peek_pos == SKIP_BLOCK ? held_size : peek_pos;
        }
        peek_index = -1;
        peek_pos = 0;
        peek_size = 0;
        continue;
      }
      if (why != acquire_result::timed_out) {
        fail_acquire(ec, why, name(), "writer", "");
        return false;
      }
      uint32_t size = 0;
      ring_block* back = server_peek(&endpoint, &size);
      if (back == nullptr) {
        continue;  // a block was committed meanwhile (or the region is corrupt: acquire says)
      }
      if (index_of(back) != peek_index) {
        peek_index = index_of(back);
        peek_pos = 0;
      }
      peek_size = size;
      if (peek_pos != SKIP_BLOCK && read_at(back, size, &peek_pos, r, ec)) {
        *in_held = false;
        return true;
      }
      if (ec) {
        return false;
      }
      // One wait for an append or a commit; a wake that brings nothing readable (a block
      // given up) waits again for what is left of the time.
      if (!waiting) {
        waiting = true;
        start = std::chrono::steady_clock::now();
      }
      channel_endpoint* self = &endpoint;
      uint32_t seen = peek_pos == SKIP_BLOCK ? SKIP_BLOCK : size;
      server_wait_any(&self, 1, &seen, to_ns(left_of(timeout, start)), &why, wait);
      if (why != acquire_result::ok) {
        fail_acquire(ec, why, name(), "writer", "no message came");
        return false;
      }
    }
  }

  void consume(const record& r, bool in_held) {
    if (in_held) {
      pos = r.end;
    } else {
      peek_pos = r.end;
    }
  }

  // The body of both receives: `into` null for a view. Returns the message's size (or the
  // size the caller's buffer needs) and sets *view.
  size_t receive(std::span<std::byte>* into, std::span<const std::byte>* view, std::chrono::nanoseconds timeout,
                 std::error_code& ec) {
    if (ec) {
      ec.clear();
    }
    // The common case, a whole message next in the block being read (or the one read ahead),
    // without the general path; anything else goes the long way.
    if (!pending && state == split::idle) {
      record r{};
      bool in_held = held != nullptr;
      bool found = in_held ? pos < held_size && held_size <= BLOCK_DATA_SIZE && pos != 0 &&
                                 parse(held->data, held_size, pos, &r)
                           : peek_index >= 0 && peek_pos < peek_size && peek_size <= BLOCK_DATA_SIZE && peek_pos != 0 &&
                                 parse(endpoint.view->blocks[peek_index].data, peek_size, peek_pos, &r);
      if (found && r.kind == frame::whole && r.length <= max_message &&
          (into == nullptr || r.length <= into->size())) {
        consume(r, in_held);
        if (into == nullptr) {
          *view = {r.payload, r.length};
        } else if (r.length != 0) {
          std::memcpy(into->data(), r.payload, r.length);
        }
        return r.length;
      }
    }
    if (pending) {
      ec = pending;
      pending.clear();
      return 0;
    }
    if (state == split::assembling && into != nullptr && total > into->size()) {
      fail(ec, errc::too_large, buffer_text(static_cast<size_t>(total), into->size()));
      return static_cast<size_t>(total);
    }
    for (;;) {
      record r{};
      bool in_held = false;
      if (!next_record(&r, &in_held, timeout, ec)) {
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
            fail(ec, errc::corrupt, std::string("a split message on channel ") + name() + " ends after " +
                                        std::to_string(got) + " of its " + std::to_string(total) + " bytes");
            return 0;
          }
          state = split::idle;
          if (r.kind == frame::whole) {
            if (r.length > max_message) {
              consume(r, in_held);
              fail(ec, errc::too_large, too_large_text(r.length));
              return r.length;
            }
            if (into != nullptr && r.length > into->size()) {
              fail(ec, errc::too_large, buffer_text(r.length, into->size()));
              return r.length;
            }
            consume(r, in_held);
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
            consume(r, in_held);
            state = split::dropping;
            fail(ec, errc::corrupt, "a split message on channel " + std::string(name()) + " of " +
                                        std::to_string(r.total) + " bytes in a first part of " +
                                        std::to_string(r.length));
            return 0;
          }
          if (r.total > max_message) {
            consume(r, in_held);
            state = split::skipping;
            total = r.total;
            got = r.length;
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
            consume(r, in_held);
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
          if (state == split::idle) {
            consume(r, in_held);
            state = split::dropping;
            fail(ec, errc::corrupt, std::string("a part of a message on channel ") + name() + " with no start");
            return 0;
          }
          if (state == split::dropping) {
            consume(r, in_held);
            continue;
          }
          if (total - got < r.length) {
            consume(r, in_held);
            bool was_skipping = state == split::skipping;
            state = split::dropping;
            if (was_skipping) {
              continue;
            }
            fail(ec, errc::corrupt, std::string("a split message on channel ") + name() + " runs past its " +
                                        std::to_string(total) + " bytes");
            return 0;
          }
          break;
        case frame::cancel:
          consume(r, in_held);
          state = split::idle;
          continue;
      }
      // A first or following part: gathered, unless skipped.
      if (state == split::assembling) {
        std::memcpy(target + got, r.payload, r.length);
      }
      got += r.length;
      consume(r, in_held);
      if (got == total) {
        bool assembled = state == split::assembling;
        state = split::idle;
        if (assembled) {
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

  // A split message gathered so far into the caller's buffer moves to the reader's own, since
  // the caller's may be gone at the next call.
  void keep_partial(std::span<std::byte>* into) {
    if (state == split::assembling && into != nullptr && target == into->data()) {
      if (!reserve(static_cast<size_t>(total))) {
        state = split::dropping;
        return;
      }
      std::memcpy(buffer.data(), target, static_cast<size_t>(got));
      target = buffer.data();
    }
  }

  // The reader's own buffer, grown to hold `size` bytes; false when there is no memory for it.
  bool reserve(size_t size) {
    try {
      buffer.resize(size);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // What a failure of next_record means for a split message under way: framing that cannot be
  // read loses it; a writer gone in the middle of it sends no more of it, and a new writer's
  // messages start afresh.
  void after_failure(const std::error_code& ec) {
    if (ec == errc::corrupt || ec == errc::misuse) {
      drop_partial();
    } else if (ec == errc::peer_gone) {
      state = split::idle;
    }
  }

  void drop_partial() {
    if (state == split::assembling || state == split::skipping) {
      state = split::dropping;
    }
  }

  std::string too_large_text(uint64_t size) const {
    return "a message of " + std::to_string(size) + " bytes on channel " + name() + ", over the limit of " +
           std::to_string(max_message);
  }
  static std::string buffer_text(size_t size, size_t room) {
    return "a message of " + std::to_string(size) + " bytes for a buffer of " + std::to_string(room);
  }

  // wait_any: true when the next receive has a message (or a part of one) or a failure to
  // report at once.
  bool ready() {
    record r{};
    bool in_held = false;
    std::error_code ec;
    if (pending) {
      return true;
    }
    if (next_record(&r, &in_held, std::chrono::nanoseconds::zero(), ec)) {
      return true;
    }
    if (ec == errc::timed_out) {
      return false;
    }
    after_failure(ec);
    pending = ec;
    return true;
  }
};

namespace {

std::unique_ptr<channel_state> adopt_endpoint(channel_endpoint* from) {
  auto state = std::make_unique<channel_state>();
  state->endpoint = *from;
  *from = channel_endpoint{};
  return state;
}

// The channel's create and join give their errors in the same order as errc's first ones.
static_assert(static_cast<int>(channel_errc::invalid_name) == static_cast<int>(errc::invalid_name) &&
              static_cast<int>(channel_errc::system) == static_cast<int>(errc::system));

std::unique_ptr<channel_state> open_channel(std::string_view name, channel_role role, bool create, std::error_code& ec) {
  std::string base(name);
  auto state = std::make_unique<channel_state>();
  channel_status status{};
  bool opened = create ? channel_create(&state->endpoint, base.c_str(), role, &status)
                       : channel_join(&state->endpoint, base.c_str(), role, &status);
  if (!opened) {
    fail(ec, static_cast<errc>(static_cast<int>(status.code)), status.detail);
    return nullptr;
  }
  return state;
}

// The writer's starting point: the held-back block, appended into only while empty (what a
// previous writer left in it is not ours to extend).
bool writer_start(channel_state& s, writer_options options, std::error_code& ec) {
  s.deliver = options.deliver;
  s.wait = options.wait;
  s.held_back = client_held_back(&s.endpoint);
  if (s.held_back == nullptr) {
    fail(ec, errc::corrupt, std::string("the region of channel ") + s.name() + " breaks the ring's rules");
    return false;
  }
  // Acquire, pairing with the stores of a writer before this one: what it left is not
  // appended to, so only whether it left anything matters.
  uint32_t size = size_word(s.held_back).load(std::memory_order_acquire);
  s.used = size;
  s.published = size;
  s.sealed = size != 0;
  return true;
}

// A writer's state from an opened or adopted channel: null when there is no channel or it
// cannot start (with ec).
std::unique_ptr<channel_state> started_writer(std::unique_ptr<channel_state> s, writer_options options,
                                              std::error_code& ec) {
  if (s != nullptr && (s->endpoint.view == nullptr || !writer_start(*s, options, ec))) {
    s.reset();
  }
  return s;
}

// A reader's state from an opened or adopted channel: null when there is no channel.
std::unique_ptr<channel_state> started_reader(std::unique_ptr<channel_state> s, reader_options options) {
  if (s != nullptr && s->endpoint.view == nullptr) {
    s.reset();
  }
  if (s != nullptr) {
    s->max_message = options.max_message;
    s->wait = options.wait;
  }
  return s;
}

}  // namespace

// ---- writer ----

writer::writer() noexcept = default;
writer::writer(writer&&) noexcept = default;
writer& writer::operator=(writer&&) noexcept = default;

writer::~writer() {
  if (state_ != nullptr && state_->endpoint.view != nullptr) {
    state_->drop_claim();
    if (!state_->sealed && state_->used != 0) {
      client_append(&state_->endpoint, state_->held_back, state_->used);
    }
  }
}

writer writer::create(std::string_view name, std::error_code& ec, writer_options options) {
  ec.clear();
  writer w;
  w.state_ = started_writer(open_channel(name, channel_role::writer, true, ec), options, ec);
  return w;
}

writer writer::join(std::string_view name, std::error_code& ec, writer_options options) {
  ec.clear();
  writer w;
  w.state_ = started_writer(open_channel(name, channel_role::writer, false, ec), options, ec);
  return w;
}

writer writer::adopt(channel_endpoint* endpoint, writer_options options) {
  writer w;
  std::error_code ec;
  w.state_ = started_writer(adopt_endpoint(endpoint), options, ec);
  return w;
}

void writer::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "send on an empty writer");
    return;
  }
  state_->send(message, timeout, ec);
}

std::span<std::byte> writer::claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "claim on an empty writer");
    return {};
  }
  return state_->claim(n, timeout, ec);
}

void writer::commit(size_t used, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "commit on an empty writer");
    return;
  }
  state_->commit(used, ec);
}

void writer::flush(std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "flush on an empty writer");
    return;
  }
  ec.clear();
  if (state_->claim_block != nullptr) {
    fail(ec, errc::misuse, std::string("flush between claim and commit on channel ") + state_->name());
    return;
  }
  if (!state_->put_cancel(timeout, ec)) {
    return;
  }
  if (state_->used != 0 && !state_->sealed) {
    state_->published = state_->used;
    client_append(&state_->endpoint, state_->held_back, state_->used);
  }
}

bool writer::peer_alive() const noexcept {
  return state_ != nullptr && !endpoint_peer_gone(&state_->endpoint, channel_role::reader);
}
writer::operator bool() const noexcept { return state_ != nullptr; }
std::string_view writer::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

// ---- reader ----

reader::reader() noexcept = default;
reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;
reader::~reader() = default;

reader reader::create(std::string_view name, std::error_code& ec, reader_options options) {
  ec.clear();
  reader r;
  r.state_ = started_reader(open_channel(name, channel_role::reader, true, ec), options);
  return r;
}

reader reader::join(std::string_view name, std::error_code& ec, reader_options options) {
  ec.clear();
  reader r;
  r.state_ = started_reader(open_channel(name, channel_role::reader, false, ec), options);
  return r;
}

reader reader::adopt(channel_endpoint* endpoint, reader_options options) {
  reader r;
  r.state_ = started_reader(adopt_endpoint(endpoint), options);
  return r;
}

std::span<const std::byte> reader::receive(std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "receive on an empty reader");
    return {};
  }
  std::span<const std::byte> view;
  state_->receive(nullptr, &view, timeout, ec);
  return ec ? std::span<const std::byte>() : view;
}

size_t reader::receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "receive on an empty reader");
    return 0;
  }
  std::span<const std::byte> unused;
  return state_->receive(&into, &unused, timeout, ec);
}

bool reader::peer_alive() const noexcept {
  return state_ != nullptr && !endpoint_peer_gone(&state_->endpoint, channel_role::writer);
}
reader::operator bool() const noexcept { return state_ != nullptr; }
std::string_view reader::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

int wait_any(std::span<reader* const> readers, std::chrono::nanoseconds timeout, std::error_code& ec) {
  ec.clear();
  if (readers.empty()) {
    fail(ec, errc::misuse, "wait_any on no reader");
    return -1;
  }
  for (reader* r : readers) {
    if (r == nullptr || !*r) {
      fail(ec, errc::misuse, "wait_any on an empty reader");
      return -1;
    }
  }
  if (readers.size() > static_cast<size_t>(WAIT_ANY_MAX)) {
    fail(ec, errc::misuse, "wait_any on " + std::to_string(readers.size()) + " readers, more than " +
                               std::to_string(WAIT_ANY_MAX));
    return -1;
  }
  const int count = static_cast<int>(readers.size());
  channel_endpoint* endpoints[WAIT_ANY_MAX];
  uint32_t seen[WAIT_ANY_MAX];
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < count; ++i) {
      channel_state& s = *readers[i]->state_;
      if (s.ready()) {
        return i;
      }
      endpoints[i] = &s.endpoint;
      seen[i] = s.peek_index < 0 ? 0 : s.peek_pos;
    }
    acquire_result why = acquire_result::ok;
    int woken = server_wait_any(endpoints, count, seen, to_ns(left_of(timeout, start)), &why, readers[0]->state_->wait);
    if (woken < 0) {
      if (why == acquire_result::timed_out) {
        fail(ec, errc::timed_out, "no message came on any of " + std::to_string(count) + " channels");
      } else {
        fail(ec, errc::wait_failed, "waiting on " + std::to_string(count) + " channels: " + platform_error_text());
      }
      return -1;
    }
  }
}

}  // namespace ipc
