#pragma once
// The adaptive wait's rule (SPIN_ADAPTIVE) is public, in exchange.h, so that a caller's own
// event loop spins by it too; the channel's callers reach it under these names.

#include <ipc_channel/exchange.h>

namespace ipc::detail {

using ipc::adaptive_learn;
using ipc::adaptive_spin;

}  // namespace ipc::detail
