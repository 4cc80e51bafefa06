#pragma once
// The bridges' part of ipc_inspect's listing: built into the inspector where the bridge is.

#include <string>

namespace ipc::bridge {

// Any caller. A table of this user's bridge objects with their counters, per bridge and per
// channel; empty when there are none. Reads only.
std::string bridges_text();
// Any caller. The same as a JSON array, one element per object: {"object", "role" ("send" or
// "receive"), "endpoint", "pid" (null when none), "running", "counters", "names":[{"name",
// "local", "session", "next", "counters"}, ...]}, each "counters" {"sent", "received",
// "bytes", "gaps", "reconnects"}; [] when there are none. Reads only.
std::string bridges_json();

}  // namespace ipc::bridge
