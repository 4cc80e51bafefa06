#pragma once
// ipc_inspect's output for a person: aligned lines, one item each.

#include <string>
#include <vector>

#include "listing.h"
#include "picture.h"

// Any caller. A table of the channels, one line each, and a closing count.
std::string listing_text(const std::vector<channel_entry>& channels);
// Any caller. The decode of one channel, ending with its verdict.
std::string picture_text(const channel_picture& picture);
