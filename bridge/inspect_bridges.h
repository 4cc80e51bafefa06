#pragma once
// The bridges' part of ipc_inspect's listing: built into the inspector where the bridge is.

#include <string>

namespace ipc::bridge {

// Any caller. A table of this user's bridge objects with their counters, per bridge and per
// channel; empty when there are none. Reads only.
std::string bridges_text();

}  // namespace ipc::bridge
