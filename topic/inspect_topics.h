#pragma once
// The topics' part of ipc_inspect's listing.

#include <string>

namespace ipc::topic {

// Any caller. A table of this user's topics: each one's publisher, policy, head and whether its
// region keeps the topic's rules, then each place that is not free (live or gone by its mark,
// position, lag behind head in blocks, lost and received); empty when there are none. Reads
// only. *broken is set when a region breaks a rule.
std::string topics_text(bool* broken);

}  // namespace ipc::topic
