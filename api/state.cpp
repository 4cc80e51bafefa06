#include "api/state.h"

#include <string>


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

}  // namespace

const std::error_category& error_category() noexcept {
  static const messages_category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

namespace detail {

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

std::unique_ptr<channel_state> open_channel(std::string_view name, channel_role role, bool create, std::error_code& ec) {
  std::string base(name);
  auto state = std::make_unique<channel_state>();
  channel_status status{};
  bool opened = create ? channel_create(&state->endpoint, base.c_str(), role, &status)
                       : channel_join(&state->endpoint, base.c_str(), role, &status);
  if (!opened) {
    fail(ec, status.code, status.detail);
    return nullptr;
  }
  return state;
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
