#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channel/endpoint.h"
#include "channel/stale.h"
#include "platform/platform.h"

using namespace ipc;

namespace {

// The columns of the listing, by the kind of object each shows.
constexpr object_kind KINDS[OBJECT_COUNT] = {object_kind::section, object_kind::avail_event, object_kind::filled_event};

// Adds one object to the entry of its channel.
void add_object(const char* name, void* context) {
  auto* channels = static_cast<std::vector<channel_entry>*>(context);
  uint32_t pid = 0;
  if (!parse_channel_object_name(name, &pid)) {
    return;
  }
  size_t length = std::strlen(name);
  for (int object = 0; object < OBJECT_COUNT; ++object) {
    size_t suffix = std::strlen(object_suffix(KINDS[object]));
    if (length <= suffix || length - suffix >= NAME_BUFFER_SIZE ||
        std::strcmp(name + length - suffix, object_suffix(KINDS[object])) != 0) {
      continue;
    }
    char base[NAME_BUFFER_SIZE];
    std::snprintf(base, sizeof base, "%.*s", static_cast<int>(length - suffix), name);
    auto entry = std::find_if(channels->begin(), channels->end(),
                              [&](const channel_entry& e) { return std::strcmp(e.name, base) == 0; });
    if (entry == channels->end()) {
      channels->push_back(channel_entry{});
      entry = channels->end() - 1;
      std::snprintf(entry->name, sizeof entry->name, "%s", base);
      entry->pid = pid;
    }
    entry->present[object] = true;
    entry->size_known[object] = named_object_size(name, &entry->size[object]);
    return;
  }
}

}  // namespace

const char* channel_object_suffix(channel_object object) { return object_suffix(KINDS[object]); }

std::vector<channel_entry> channels_list() {
  std::vector<channel_entry> channels;
  named_objects_visit(add_object, &channels);
  std::sort(channels.begin(), channels.end(),
            [](const channel_entry& a, const channel_entry& b) { return std::strcmp(a.name, b.name) < 0; });
  for (channel_entry& entry : channels) {
    entry.creator_alive = entry.present[OBJECT_MEM] && channel_creator_alive(entry.name);
  }
  return channels;
}
