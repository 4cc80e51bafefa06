#pragma once
// The one place a failure of the C++ API is recorded: the code and, for the category's message
// on this thread, what failed. Private to the API's sources.

#include <string>
#include <system_error>

#include "api/messages.h"

namespace ipc::detail {

// Sets ec to e, with `detail` for error_category().message() on this thread.
void set_error(std::error_code& ec, errc e, std::string detail);

}  // namespace ipc::detail
