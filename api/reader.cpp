// The messages API's reader: records read in ring order, from the block handed out or from the
// held-back block read ahead, split messages gathered, and wait_any over several readers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/state.h"
#include "platform/platform.h"

namespace ipc {

using namespace detail;
using namespace platform;

uint32_t channel_state::block_start(const ring_block* block, uint32_t size, std::error_code& ec) {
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
    fail(ec, errc::corrupt, "bad framing in block " + std::to_string(index_of(block)) + " of channel " + name());
    return false;
  }
  return true;
}

bool channel_state::next_record(record* r, bool* in_held, std::chrono::nanoseconds timeout, std::error_code& ec) {
  bool waiting = false;
  bool armed = false;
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
      handle_after_failure(why);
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
    if (why == acquire_result::timed_out && endpoint.wait_handle != nullptr && !armed) {
      // Nothing came: the handle is armed to fire for what comes next, then the ring is looked
      // at once more, so that a message published before the arm is not left behind it.
      endpoint_arm_handle(&endpoint);
      armed = true;
      continue;
    }
    if (why != acquire_result::ok) {
      handle_after_failure(why);
      fail_acquire(ec, why, name(), "writer", "no message came");
      return false;
    }
  }
}

void channel_state::consume(const record& r, bool in_held) {
  if (in_held) {
    pos = r.end;
  } else {
    peek_pos = r.end;
  }
}

size_t channel_state::receive(std::span<std::byte>* into, std::span<const std::byte>* view, std::chrono::nanoseconds timeout,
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
                               frame::parse(held->data, held_size, pos, &r)
                         : peek_index >= 0 && peek_pos < peek_size && peek_size <= BLOCK_DATA_SIZE && peek_pos != 0 &&
                               frame::parse(endpoint.view->blocks[peek_index].data, peek_size, peek_pos, &r);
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

bool channel_state::ready() {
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

namespace {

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

native_handle reader::wait_handle(std::error_code& ec) {
  ec.clear();
  if (!state_) {
    fail(ec, errc::misuse, "wait_handle on an empty reader");
    return invalid_native_handle;
  }
  return state_->make_wait_handle(channel_role::reader, ec);
}

bool reader::peer_alive() const noexcept {
  return state_ != nullptr && !endpoint_peer_gone(&state_->endpoint, channel_role::writer);
}
reader::operator bool() const noexcept { return state_ != nullptr; }
std::string_view reader::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

namespace {

// Hands out the stamps of wait_any's serving. Relaxed: only their order on one thread matters.
std::atomic<uint64_t> servings{0};

// The body of both wait_any overloads, over `count` items none of them null.
int wait_any_of(waitable* const* items, int count, std::chrono::nanoseconds timeout, std::error_code& ec) {
  // The scan starts after the item served last, so ready items take turns.
  int first = 0;
  uint64_t newest = 0;
  for (int i = 0; i < count; ++i) {
    if (items[i]->served > newest) {
      newest = items[i]->served;
      first = i + 1;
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
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int k = 0; k < count; ++k) {
      int i = first + k < count ? first + k : first + k - count;
      if (items[i]->wait_ready()) {
        items[i]->served = servings.fetch_add(1, std::memory_order_relaxed) + 1;
        return i;
      }
      endpoints[i] = items[i]->wait_endpoint(&seen[i]);
    }
    acquire_result why = acquire_result::ok;
    // The wait policy of the first item's channel: only one is spun, and its own is the floor
    // over several (exchange.h).
    wait_policy wait = count == 1 ? items[0]->wait_policy_of() : WAIT_DEFAULT;
    int woken = server_wait_any(endpoints.data(), count, seen.data(), to_ns(left_of(timeout, start)), &why, wait);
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
    if (readers[i] == nullptr || !*readers[i]) {
      fail(ec, errc::misuse, "wait_any on an empty reader");
      return -1;
    }
    items[i] = readers[i]->state_.get();
  }
  return wait_any_of(items.data(), static_cast<int>(readers.size()), timeout, ec);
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
  return wait_any_of(items.data(), static_cast<int>(given.size()), timeout, ec);
}

}  // namespace ipc
