#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <ipc_channel/endpoint.h>
#include "channel/extension.h"
#include "platform/platform.h"
#include "view.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// The columns of the listing, by the kind of object each shows.
constexpr object_kind KINDS[OBJECT_COUNT] = {object_kind::section, object_kind::avail_event, object_kind::filled_event};

// The kind of channel object `name` is by its suffix, with its base name in `base`; false for
// a name that is not a valid base name followed by one of the listing's suffixes.
bool split_object_name(const char* name, char* base, object_kind* kind) {
  size_t length = std::strlen(name);
  for (object_kind k : KINDS) {
    size_t suffix = std::strlen(object_suffix(k));
    if (length > suffix && length - suffix < NAME_BUFFER_SIZE && std::strcmp(name + length - suffix, object_suffix(k)) == 0) {
      std::snprintf(base, NAME_BUFFER_SIZE, "%.*s", static_cast<int>(length - suffix), name);
      if (channel_name_valid(base)) {
        *kind = k;
        return true;
      }
    }
  }
  return false;
}

// Adds one object to the entry of its channel.
void add_object(const char* name, void* context) {
  auto* channels = static_cast<std::vector<channel_entry>*>(context);
  char base[NAME_BUFFER_SIZE];
  object_kind kind{};
  if (!split_object_name(name, base, &kind)) {
    return;
  }
  int object = static_cast<int>(std::find(std::begin(KINDS), std::end(KINDS), kind) - std::begin(KINDS));
  auto entry = std::find_if(channels->begin(), channels->end(),
                            [&](const channel_entry& e) { return std::strcmp(e.name, base) == 0; });
  if (entry == channels->end()) {
    channels->push_back(channel_entry{});
    entry = channels->end() - 1;
    std::snprintf(entry->name, sizeof entry->name, "%s", base);
    // Only a name server_create gave carries its creator's pid.
    uint32_t pid = 0;
    entry->pid = parse_channel_object_name(name, &pid) ? pid : 0;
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
    entry.reader_alive = entry.present[OBJECT_MEM] && channel_peer_alive(entry.name, channel_role::reader);
    entry.writer_alive = entry.present[OBJECT_MEM] && channel_peer_alive(entry.name, channel_role::writer);
    uint64_t size = entry.size[OBJECT_MEM];
    entry.region_sized = entry.present[OBJECT_MEM] && entry.size_known[OBJECT_MEM] &&
                         (size == REGION_SIZE || size == detail::EXTENDED_REGION_SIZE);
    channel_view view{};
    if (entry.region_sized && channel_view_open(entry.name, &view) == view_result::ok) {
      page_read(view.page, &entry.page);
      channel_view_close(&view);
    }
  }
  return channels;
}
