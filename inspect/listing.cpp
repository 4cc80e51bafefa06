#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <ipc_channel/endpoint.h>
#include "platform/platform.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// The columns of the listing, by the kind of object each shows.
constexpr object_kind KINDS[OBJECT_COUNT] = {object_kind::section, object_kind::avail_event, object_kind::filled_event};

// Adds one object to the entry of its channel.
void add_object(const char* name, void* context) {
  auto* channels = static_cast<std::vector<channel_entry>*>(context);
  uint32_t pid = 0;
  object_kind kind{};
  if (!parse_channel_object_name(name, &pid, &kind)) {
    return;
  }
  const object_kind* column = std::find(std::begin(KINDS), std::end(KINDS), kind);
  size_t base_length = std::strlen(name) - std::strlen(object_suffix(kind));
  // A kind the listing shows no column for, or a name too long to be one the channel made.
  if (column == std::end(KINDS) || base_length >= NAME_BUFFER_SIZE) {
    return;
  }
  int object = static_cast<int>(column - std::begin(KINDS));
  char base[NAME_BUFFER_SIZE];
  std::snprintf(base, sizeof base, "%.*s", static_cast<int>(base_length), name);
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
