#include "api/state.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>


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

 public:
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

}  // namespace

const std::error_category& error_category() noexcept {
  static const messages_category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

error error::from(const std::error_code& ec) {
  error e;
  e.code_ = ec;
  if (ec && &ec.category() == &error_category() && ec.value() == detail_code) {
    e.detail_ = detail_text;
  }
  return e;
}

std::string error::message() const {
  if (!code_) {
    return {};
  }
  std::string text = &code_.category() == &error_category() ? messages_category::generic(code_.value()) : code_.message();
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  return text;
}

void error::clear() noexcept {
  code_.clear();
  detail_.clear();
}

channel_error::channel_error(ipc::error failure)
    : std::system_error(failure.code()), failure_(std::move(failure)), text_(failure_.message()) {}

namespace detail {

void copy_large(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }

void fail(std::error_code& ec, errc e, std::string detail) {
  detail_code = static_cast<int>(e);
  detail_text = std::move(detail);
  ec = make_error_code(e);
}

int waitable::wait_together(waitable* const*, int, int, uint64_t, std::error_code& ec) {
  fail(ec, errc::misuse, "a channel reader sleeps on its ring");
  return -1;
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

std::chrono::nanoseconds left_of(std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point start) {
  if (timeout == forever) {
    return forever;
  }
  return timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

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
      fail(ec, errc::wait_failed, std::string("waiting on channel ") + channel + ": " + acquire_failure_text());
      return;
  }
}

std::unique_ptr<channel_state> adopt_endpoint(channel_endpoint* from) {
  auto state = std::make_unique<channel_state>();
  state->endpoint = *from;
  *from = channel_endpoint{};
  return state;
}

namespace {

// How long two openers may meet each other's making: a create refused because the other has
// just made the name, then a join that finds the other still laying it out.
constexpr auto OPEN_RACE_LIMIT = std::chrono::seconds(2);

std::unique_ptr<channel_state> open_once(const std::string& base, channel_role role, bool create, unsigned mode,
                                         std::error_code& ec) {
  auto state = std::make_unique<channel_state>();
  channel_status status{};
  bool opened = create ? channel_create(&state->endpoint, base.c_str(), role, &status, mode)
                       : channel_join(&state->endpoint, base.c_str(), role, &status);
  if (!opened) {
    fail(ec, status.code, status.detail);
    return nullptr;
  }
  // A party that left is said gone once; then the next one is waited for.
  state->endpoint.gone_once = 1;
  ec.clear();  // of an earlier try
  return state;
}

// Checked before the name becomes a C string, which would end it at the NUL.
bool name_whole(std::string_view name, std::error_code& ec) {
  if (name.find('\0') == std::string_view::npos) {
    return true;
  }
  std::string shown;
  for (char c : name) {
    shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  fail(ec, errc::invalid_name, "\"" + shown + "\": a name with a NUL in it");
  return false;
}

// The pause between two tries of a waiting join: short at first, for a creator a moment away,
// then 10 ms.
std::chrono::milliseconds pause_after(int tries) { return std::chrono::milliseconds(tries < 10 ? 1 : 10); }

}  // namespace

std::unique_ptr<channel_state> open_channel(std::string_view name, channel_role role, opening how, unsigned mode,
                                            std::error_code& ec) {
  if (!name_whole(name, ec)) {
    return nullptr;
  }
  std::string base(name);
  if (how != opening::join_or_create) {
    return open_once(base, role, how == opening::create, mode, ec);
  }
  // Join first: a live channel is never touched. No channel, or a half-made one nobody holds:
  // create, which takes over what nobody holds. Refused because another opener made the name
  // meanwhile: join that one.
  auto give_up = std::chrono::steady_clock::now() + OPEN_RACE_LIMIT;
  for (int tries = 0;; ++tries) {
    std::unique_ptr<channel_state> state = open_once(base, role, false, mode, ec);
    if (state != nullptr || (ec != errc::no_such_channel && ec != errc::not_a_channel)) {
      return state;
    }
    std::error_code join_ec = ec;
    state = open_once(base, role, true, mode, ec);
    if (state != nullptr || ec != errc::exists) {
      return state;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // Still being made by someone else, or a name that is not a channel's.
      if (join_ec == errc::not_a_channel) {
        fail(ec, errc::not_a_channel, "channel " + base + ": a creator did not finish it within 2 s");
      }
      return nullptr;
    }
    std::this_thread::sleep_for(pause_after(tries));
  }
}

std::unique_ptr<channel_state> join_waiting(std::string_view name, channel_role role, std::chrono::nanoseconds timeout,
                                            std::error_code& ec) {
  auto start = std::chrono::steady_clock::now();
  for (int tries = 0;; ++tries) {
    std::unique_ptr<channel_state> state = open_channel(name, role, opening::join, MODE_DEFAULT, ec);
    if (state != nullptr || (ec != errc::no_such_channel && ec != errc::not_a_channel)) {
      return state;
    }
    std::chrono::nanoseconds left = left_of(timeout, start);
    if (left <= std::chrono::nanoseconds::zero()) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause_after(tries), left));
  }
}

}  // namespace detail

native_handle channel_state::make_wait_handle(channel_role role, std::error_code& ec) {
  channel_status status{};
  intptr_t handle = endpoint_wait_handle(&endpoint, role, &status);
  if (handle == -1) {
    detail::fail(ec, status.code, status.detail);
    return invalid_native_handle;
  }
#ifdef _WIN32
  return reinterpret_cast<native_handle>(handle);
#else
  return static_cast<native_handle>(handle);
#endif
}

void channel_state::handle_after_failure(acquire_result why) {
  if (endpoint.wait_handle == nullptr) {
    return;
  }
  if (why == acquire_result::peer_gone) {
    // Told once: the handle goes quiet for the party that left, and is armed for a new one.
    endpoint_renew_handle(&endpoint);
    endpoint_arm_handle(&endpoint);
  }
}

}  // namespace ipc
