// The messages API's writer: records packed into the held-back block, split messages streamed
// over fresh blocks, claims written in place.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/state.h"

namespace ipc {

using namespace detail;

uint32_t channel_state::room() const {
  if (sealed) {
    return 0;
  }
  return used == 0 ? BLOCK_DATA_SIZE - frame::BLOCK_HEADER : BLOCK_DATA_SIZE - used;
}

uint32_t channel_state::open_record_in_held_back() {
  if (used == 0) {
    frame::put_u32(held_back->data, frame::BLOCK_MAGIC);
    used = frame::BLOCK_HEADER;
  }
  return used;
}

ring_block* channel_state::acquire_room(int32_t max_blocks, int32_t* count, std::chrono::nanoseconds timeout,
                                        acquire_result* why) {
  ring_block* block = client_acquire_run(&endpoint, max_blocks, count, to_ns(timeout), wait, why);
  if (block == nullptr && endpoint.wait_handle != nullptr) {
    if (*why == acquire_result::peer_gone) {
      endpoint_renew_handle(&endpoint);
    }
    // The handle is to fire for the next room (or reader): armed, then one more look.
    endpoint_arm_handle(&endpoint);
    if (*why == acquire_result::timed_out) {
      block = client_acquire_run(&endpoint, max_blocks, count, 0, wait, why);
    }
  }
  return block;
}

// Blocks taken ahead for fresh blocks: enough that the head moves once in many messages of a
// block each, and a batched writer's commit (a full barrier that waits for the run's stores)
// comes as seldom (at a 4000-byte message a block, 32 ran 10% faster far apart than 16); few
// enough to keep little of the ring from the reader's side.
constexpr int32_t STOCK_RUN = 32;

ring_block* channel_state::take_blocks(int32_t want, int32_t* count, std::chrono::nanoseconds timeout,
                                       acquire_result* why) {
  if (stock_count == 0) {
    commit_filled();
    int32_t got = 0;
    stock = acquire_room(std::max(want, STOCK_RUN), &got, timeout, why);
    if (stock == nullptr) {
      return nullptr;
    }
    stock_count = got;
  }
  ring_block* first = stock;
  *count = std::min(want, stock_count);
  stock_count -= *count;
  ring_block* last = first;
  for (int32_t i = 1; i <= *count && stock_count > 0; ++i) {
    if ((last = block_after(&endpoint, last)) == nullptr) {
      *why = acquire_result::corrupt;
      stock_count = 0;
      return nullptr;
    }
  }
  stock = stock_count > 0 ? last : nullptr;
  return first;
}

void channel_state::return_stock() {
  if (stock_count == 0) {
    return;
  }
  ring_block* block = stock;
  for (int32_t i = 0; i < stock_count && block != nullptr; ++i, block = block_after(&endpoint, block)) {
    // Relaxed, as in commit_block: the commit publishes it.
    size_word(block).store(0, std::memory_order_relaxed);
  }
  client_release_run(stock, stock_count, &endpoint);
  stock = nullptr;
  stock_count = 0;
}

ring_block* channel_state::open_block(uint32_t first, std::chrono::nanoseconds timeout, std::error_code& ec) {
  acquire_result why = acquire_result::ok;
  int32_t count = 0;
  ring_block* block = take_blocks(1, &count, timeout, &why);
  if (block == nullptr) {
    fail_acquire(ec, why, name(), "reader", "no free block came");
    return nullptr;
  }
  prefetch_for_write(block, frame::BLOCK_HEADER + first);
  frame::put_u32(block->data, frame::BLOCK_MAGIC);
  return block;
}

void channel_state::commit_block(ring_block* block, uint32_t size) {
  // Relaxed: no reader looks at the block before its commit, whose tail compare-exchange
  // publishes the size with the bytes.
  size_word(block).store(size, std::memory_order_relaxed);
  commit_run(block, 1, block, size);
}

void channel_state::hand_on(ring_block* block, uint32_t size) {
  if (deliver != delivery::batched) {
    commit_block(block, size);
    return;
  }
  // Relaxed, as in commit_block.
  size_word(block).store(size, std::memory_order_relaxed);
  if (filled_count == 0) {
    back = held_back;
    back_used = used;
    back_published = published;
    back_sealed = sealed;
    filled = block;
  } else {
    size_word(held_back).store(used, std::memory_order_relaxed);  // the filled block before it, as it ended
  }
  ++filled_count;
  held_back = block;
  used = size;
  published = 0;
  sealed = false;
  if (stock_count == 0) {
    commit_filled();  // the next fresh block is acquired: nothing waits behind an acquire's wait
  }
}

void channel_state::commit_filled() {
  if (filled_count == 0) {
    return;
  }
  // Relaxed, as in commit_block.
  size_word(held_back).store(used, std::memory_order_relaxed);
  if (!back_sealed && back_used != back_published) {
    client_append_quiet(back, back_used);
  }
  client_release_run(filled, filled_count, &endpoint);
  filled_count = 0;
  filled = nullptr;
  published = used;
}

void channel_state::commit_run(ring_block* first, int32_t count, ring_block* last, uint32_t size) {
  commit_filled();
  if (!sealed && used != published) {
    client_append_quiet(held_back, used);
  }
  client_release_run(first, count, &endpoint);
  held_back = last;
  used = size;
  published = size;
  sealed = false;
}

bool channel_state::put_parts(std::span<const std::byte> message, size_t offset, std::chrono::nanoseconds timeout,
                              std::error_code& ec) {
  constexpr int32_t RUN_MAX = 32;
  while (offset < message.size()) {
    size_t blocks = (message.size() - offset + BLOCK_PAYLOAD_MAX - 1) / BLOCK_PAYLOAD_MAX;
    int32_t count = 0;
    acquire_result why = acquire_result::ok;
    ring_block* first = take_blocks(static_cast<int32_t>(std::min<size_t>(blocks, RUN_MAX)), &count, timeout, &why);
    if (first == nullptr) {
      fail_acquire(ec, why, name(), "reader", "no free block came");
      return false;
    }
    prefetch_headers(endpoint.view, index_of(first), count - 1);  // the run's blocks after the first
    ring_block* block = first;
    uint32_t size = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (i != 0 && (block = block_after(&endpoint, block)) == nullptr) {
        fail(ec, errc::corrupt, std::string("the region of channel ") + name() + " breaks the ring's rules");
        return false;
      }
      uint32_t part = static_cast<uint32_t>(std::min<size_t>(BLOCK_PAYLOAD_MAX, message.size() - offset));
      frame::put_u32(block->data, frame::BLOCK_MAGIC);
      frame::put_header(block->data + frame::BLOCK_HEADER, static_cast<uint16_t>(part), frame::part);
      copy_large(block->data + frame::BLOCK_HEADER + frame::RECORD_HEADER, message.data() + offset, part);
      size = frame::BLOCK_HEADER + frame::RECORD_HEADER + frame::align4(part);
      // Relaxed, as in commit_block.
      size_word(block).store(size, std::memory_order_relaxed);
      offset += part;
    }
    commit_run(first, count, block, size);
  }
  return true;
}

bool channel_state::put_record(uint8_t k, const std::byte* payload, uint32_t length, uint64_t total,
                               std::chrono::nanoseconds timeout, std::error_code& ec) {
  uint32_t header = frame::RECORD_HEADER + (k == frame::first ? frame::TOTAL_FIELD : 0);
  uint32_t need = k == frame::whole ? frame::whole_bytes(length) : header + frame::align4(length);
  unsigned char* at = nullptr;
  ring_block* fresh = nullptr;
  if (room() >= need) {
    at = held_back->data + open_record_in_held_back();
  } else {
    fresh = open_block(length > frame::COPY_INLINE_MOST ? need : 0, timeout, ec);
    if (fresh == nullptr) {
      return false;
    }
    at = fresh->data + frame::BLOCK_HEADER;
  }
  if (k == frame::whole) {
    frame::put_whole(at, payload, length);
  } else {
    frame::put_header_word(at, static_cast<uint16_t>(length), k);
    if (k == frame::first) {
      frame::put_u64(at + frame::RECORD_HEADER, total);
    }
    frame::copy_bytes(at + header, payload, length);
  }
  if (fresh != nullptr) {
    hand_on(fresh, frame::BLOCK_HEADER + need);
  } else {
    used += need;
  }
  return true;
}

bool channel_state::put_cancel(std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (!cancel_pending) {
    return true;
  }
  if (!put_record(frame::cancel, nullptr, 0, 0, timeout, ec)) {
    return false;
  }
  cancel_pending = false;
  return true;
}

void channel_state::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (ec) {
    ec.clear();
  }
  send_general(message, timeout, ec);
  open_fast();
}

size_t channel_state::send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout,
                                std::error_code& ec) {
  if (ec) {
    ec.clear();
  }
  // Appends are counted and published once for the batch; a message that takes the general
  // path counts and publishes itself (and its block's commit publishes the appends before it).
  size_t done = 0;
  uint64_t appended = 0;
  uint64_t appended_bytes = 0;
  while (done < messages.size()) {
    if (open_to_appends()) {
      // append_fast's appends with the block and its fill in locals: the record bytes stored
      // through char pointers would otherwise make the compiler reload them each message.
      unsigned char* data = held_back->data;
      uint32_t fill = used;
      for (; done < messages.size(); ++done) {
        std::span<const std::byte> message = messages[done];
        if (message.size() > BLOCK_PAYLOAD_MAX || BLOCK_DATA_SIZE - fill < frame::whole_bytes(message.size())) {
          break;
        }
        fill += frame::put_whole(data + fill, message.data(), message.size());
        ++appended;
        appended_bytes += message.size();
      }
      used = fill;
      if (done == messages.size()) {
        break;
      }
    }
    send_general(messages[done], timeout, ec);
    if (ec) {
      break;
    }
    ++done;
  }
  publish();
  counter_add(writer_words->sent, appended);
  counter_add(writer_words->sent_bytes, appended_bytes);
  open_fast();
  return done;
}

void channel_state::send_general(std::span<const std::byte> message, std::chrono::nanoseconds timeout,
                                 std::error_code& ec) {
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
  if (message.size() <= BLOCK_PAYLOAD_MAX) {
    if (put_record(frame::whole, message.data(), static_cast<uint32_t>(message.size()), 0, timeout, ec)) {
      publish();
      sent(message.size());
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
    counter_add(writer_words->gave_up, 1);
    publish();
    return;
  }
  publish();
  sent(message.size());
}


std::span<std::byte> channel_state::claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec) {
  fast_guard guard{this};
  ec.clear();
  if (claim_block != nullptr) {
    fail(ec, errc::misuse, std::string("a second claim before commit on channel ") + name());
    return {};
  }
  if (n > BLOCK_PAYLOAD_MAX) {
    fail(ec, errc::too_large, "a claim of " + std::to_string(n) + " bytes: a block holds " +
                                  std::to_string(BLOCK_PAYLOAD_MAX));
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
    claim_block = open_block(0, timeout, ec);
    if (claim_block == nullptr) {
      return {};
    }
    claim_offset = frame::BLOCK_HEADER;
  }
  claim_size = n;
  return {reinterpret_cast<std::byte*>(claim_block->data + claim_offset + frame::RECORD_HEADER), n};
}

void channel_state::commit(size_t n, std::error_code& ec) {
  fast_guard guard{this};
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
  frame::put_header_word(at, static_cast<uint16_t>(n), frame::whole);
  uint32_t end = claim_offset + frame::RECORD_HEADER + frame::align4(static_cast<uint32_t>(n));
  ring_block* block = claim_block;
  claim_block = nullptr;
  if (block == held_back) {
    used = end;
  } else {
    commit_block(block, end);
  }
  publish();
  sent(n);
}

void channel_state::drop_claim() {
  if (claim_block != nullptr && claim_block != held_back) {
    commit_filled();  // the claimed block follows them
    // Relaxed, as in commit_block: the commit publishes it.
    size_word(claim_block).store(0, std::memory_order_relaxed);
    client_release(claim_block, &endpoint);
  }
  claim_block = nullptr;
}

namespace {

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
  if (channel_extension* page = extension_of(&s.endpoint)) {
    s.writer_words = &page->writer;
    // A writer before this one may have died in the middle of a split message: a cancel before
    // the first message tells the reader that message is lost, not corrupt. Acquire, pairing
    // with the release of each join's count.
    s.cancel_pending =
        page->lifecycle.joins[static_cast<int>(channel_role::writer)].load(std::memory_order_acquire) > 1;
  }
  s.open_fast();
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

}  // namespace

writer::writer() noexcept = default;
writer::writer(writer&&) noexcept = default;
writer& writer::operator=(writer&&) noexcept = default;

writer::~writer() {
  if (state_ != nullptr && state_->endpoint.view != nullptr) {
    state_->drop_claim();
    state_->commit_filled();
    if (!state_->sealed && state_->used != 0) {
      client_append(&state_->endpoint, state_->held_back, state_->used);
    }
  }
}

writer writer::create(std::string_view name, std::error_code& ec, writer_options options) {
  ec.clear();
  writer w;
  w.state_ = started_writer(open_channel(name, channel_role::writer, opening::create, options.mode, ec), options, ec);
  return w;
}

writer writer::join(std::string_view name, std::error_code& ec, writer_options options) {
  ec.clear();
  writer w;
  w.state_ = started_writer(open_channel(name, channel_role::writer, opening::join, options.mode, ec), options, ec);
  return w;
}

writer writer::join(std::string_view name, std::chrono::nanoseconds timeout, std::error_code& ec,
                    writer_options options) {
  ec.clear();
  writer w;
  w.state_ = started_writer(join_waiting(name, channel_role::writer, timeout, ec), options, ec);
  return w;
}

writer writer::open(std::string_view name, std::error_code& ec, writer_options options) {
  ec.clear();
  writer w;
  w.state_ =
      started_writer(open_channel(name, channel_role::writer, opening::join_or_create, options.mode, ec), options, ec);
  return w;
}

writer writer::create(std::string_view name, error& err, writer_options options) {
  return keeping(err, [&](std::error_code& ec) { return create(name, ec, options); });
}
writer writer::join(std::string_view name, error& err, writer_options options) {
  return keeping(err, [&](std::error_code& ec) { return join(name, ec, options); });
}
writer writer::join(std::string_view name, std::chrono::nanoseconds timeout, error& err, writer_options options) {
  return keeping(err, [&](std::error_code& ec) { return join(name, timeout, ec, options); });
}
writer writer::open(std::string_view name, error& err, writer_options options) {
  return keeping(err, [&](std::error_code& ec) { return open(name, ec, options); });
}
writer writer::create(std::string_view name, writer_options options) {
  return throwing([&](std::error_code& ec) { return create(name, ec, options); });
}
writer writer::join(std::string_view name, writer_options options) {
  return throwing([&](std::error_code& ec) { return join(name, ec, options); });
}
writer writer::join(std::string_view name, std::chrono::nanoseconds timeout, writer_options options) {
  return throwing([&](std::error_code& ec) { return join(name, timeout, ec, options); });
}
writer writer::open(std::string_view name, writer_options options) {
  return throwing([&](std::error_code& ec) { return open(name, ec, options); });
}

writer writer::adopt(channel_endpoint* endpoint, writer_options options) {
  writer w;
  std::error_code ec;
  w.state_ = started_writer(adopt_endpoint(endpoint), options, ec);
  return w;
}

namespace {

// Out of line, so that send's common case saves no registers for it.
[[gnu::noinline]] void send_slow(channel_state* state, std::span<const std::byte> message,
                                 std::chrono::nanoseconds timeout, std::error_code& ec) {
  if (state == nullptr) {
    fail(ec, errc::misuse, "send on an empty writer");
    return;
  }
  state->send(message, timeout, ec);
}

}  // namespace

void writer::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec) {
  channel_state* state = state_.get();
  if (state != nullptr && state->append_fast(message)) {
    if (ec) {
      ec.clear();
    }
    state->publish_appended();
    return;
  }
  send_slow(state, message, timeout, ec);
}

size_t writer::send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout,
                         std::error_code& ec) {
  if (!state_) {
    fail(ec, errc::misuse, "send_many on an empty writer");
    return 0;
  }
  return state_->send_many(messages, timeout, ec);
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
  channel_state::fast_guard guard{state_.get()};
  if (state_->claim_block != nullptr) {
    fail(ec, errc::misuse, std::string("flush between claim and commit on channel ") + state_->name());
    return;
  }
  if (!state_->put_cancel(timeout, ec)) {
    return;
  }
  state_->commit_filled();
  if (state_->used != 0 && !state_->sealed) {
    state_->published = state_->used;
    client_append(&state_->endpoint, state_->held_back, state_->used);
  }
}

native_handle writer::wait_handle(std::error_code& ec) {
  ec.clear();
  if (!state_) {
    fail(ec, errc::misuse, "wait_handle on an empty writer");
    return invalid_native_handle;
  }
  return state_->make_wait_handle(channel_role::writer, ec);
}

void writer::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, error& err) {
  keeping(err, [&](std::error_code& ec) { send(message, timeout, ec); });
}
size_t writer::send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout,
                         error& err) {
  return keeping(err, [&](std::error_code& ec) { return send_many(messages, timeout, ec); });
}
size_t writer::send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout) {
  return throwing([&](std::error_code& ec) { return send_many(messages, timeout, ec); });
}
std::span<std::byte> writer::claim(size_t n, std::chrono::nanoseconds timeout, error& err) {
  return keeping(err, [&](std::error_code& ec) { return claim(n, timeout, ec); });
}
void writer::commit(size_t used, error& err) {
  keeping(err, [&](std::error_code& ec) { commit(used, ec); });
}
void writer::flush(std::chrono::nanoseconds timeout, error& err) {
  keeping(err, [&](std::error_code& ec) { flush(timeout, ec); });
}
void writer::send(std::span<const std::byte> message, std::chrono::nanoseconds timeout) {
  throwing([&](std::error_code& ec) { send(message, timeout, ec); });
}
void writer::flush(std::chrono::nanoseconds timeout) {
  throwing([&](std::error_code& ec) { flush(timeout, ec); });
}

bool writer::peer_alive() const noexcept {
  return state_ != nullptr && !endpoint_peer_gone(&state_->endpoint, channel_role::reader);
}
writer::operator bool() const noexcept { return state_ != nullptr; }
std::string_view writer::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

}  // namespace ipc
