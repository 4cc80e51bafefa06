#pragma once
// ipc_inspect's output for scripts: one JSON object on one line per listing or decode.

#include <string>
#include <vector>

#include "listing.h"
#include "picture.h"

// Any caller. {"channels":[{"name", "pid", "creator_alive", "objects":{"mem", "evt_avail",
// "evt_filled"}, "complete"}, ...]} and a newline; each object's size in bytes, null when it is
// missing, -1 when the system does not tell. `bridges`, a JSON array, is added as "bridges"
// unless empty (where the bridge is not built).
std::string listing_json(const std::vector<channel_entry>& channels, const std::string& bridges = "");
// Any caller. {"name", "pid", "creator_alive", "cursors", "rates", "arcs", "flagged",
// "events", "settled", "rules":[{"rule", "state", "offenders", "block", "detail"}, ...],
// "consistent"} and a newline; what is not known is null.
std::string picture_json(const channel_picture& picture);
