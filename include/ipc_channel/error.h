#pragma once
// How the messages API says what failed. Every call sets a std::error_code of error_category()
// (compare it with `ec == ipc::errc::timed_out`); its message() adds what failed (the object,
// the system's reason) only while it is the calling thread's last failure: an error_code is a
// number and a category, and cannot carry a text of its own. A caller that keeps an error for
// later keeps an ipc::error instead: each call has a form taking one, which holds the code and
// that failure's own detail for as long as it lives, and a throwing form that throws a
// channel_error holding one. Why a value type and not only a text kept beside the code: a
// stored code must not name another failure's object, and a value owned by the caller is the
// only place a failure's text can stay its own without a table that grows without bound.

#include <string>
#include <system_error>

#include <ipc_channel/errc.h>
#include <ipc_channel/export.h>

namespace ipc {

// Any caller. The category of every error_code this API sets. Its message() is the generic text
// of the code; read on the thread whose call failed, before that thread's next failure, it is
// followed by what failed: the object and the system's reason ("no space: cannot create section
// telemetry_mem: No space left on device").
IPC_CHANNEL_API const std::error_category& error_category() noexcept;
// Any caller. The code of e in error_category(); lets `ec == ipc::errc::timed_out` compile.
IPC_CHANNEL_API std::error_code make_error_code(errc e) noexcept;

// A failure and its own detail; empty (false) for success.
class IPC_CHANNEL_API error {
 public:
  error() noexcept = default;
  // The thread whose call has just set ec, before its next failure. The error of that call,
  // with its detail; empty for a clear ec.
  static error from(const std::error_code& ec);

  // Any caller. The code, to compare with errc or to hand to code that takes an error_code.
  const std::error_code& code() const noexcept { return code_; }
  // Any caller. What failed ("cannot open section telemetry_mem: No such file or directory");
  // empty for success.
  const std::string& detail() const noexcept { return detail_; }
  // Any caller. The code's generic text, then ": " and the detail.
  std::string message() const;
  explicit operator bool() const noexcept { return static_cast<bool>(code_); }
  void clear() noexcept;

  friend bool operator==(const error& e, errc c) noexcept { return e.code_ == make_error_code(c); }

 private:
  std::error_code code_;
  std::string detail_;
};

// What the throwing forms throw: a std::system_error whose code() is the error's code and whose
// what() is its message.
class IPC_CHANNEL_API channel_error : public std::system_error {
 public:
  explicit channel_error(ipc::error failure);
  const ipc::error& failure() const noexcept { return failure_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ipc::error failure_;
  std::string text_;
};

}  // namespace ipc

template <>
struct std::is_error_code_enum<ipc::errc> : std::true_type {};
