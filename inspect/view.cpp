/*
 * Opens a channel's section, maps it read-only and looks at its two events, finding each object by
 * a name built from the channel's. An opened view owns the handle and the mapping until
 * channel_view_close gives both back; peeking at the events needs no view.
 */
#include "view.h"

#include <cstdio>
#include <utility>

#include <ipc_channel/names.h>
#include "channel/extension.h"

using namespace ipc;
using namespace ipc::platform;

view_result channel_view_open(const char* base_name, channel_view* view) {
  *view = channel_view{};
  if (!channel_name_valid(base_name)) {
    return view_result::bad_name;
  }
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, base_name, object_kind::section);
  os_handle section = section_open_readonly(name);
  if (!handle_present(section)) {
    // Copied before the next platform call, which may replace the error text.
    std::snprintf(view->why, sizeof view->why, "%s", platform_error_text());
    // Whatever else stands under the name is not a section; the reason says what it is.
    uint64_t size = 0;
    return named_object_size(name, &size) ? view_result::not_a_section : view_result::no_channel;
  }
  // A section large enough carries the extension page after the region.
  uint32_t mapped = detail::EXTENDED_REGION_SIZE;
  // The larger size is tried first; if it cannot be mapped, the region alone is tried and the view
  // has no page.
  const void* region = view_map_readonly(section, mapped);
  if (region == nullptr) {
    mapped = REGION_SIZE;
    region = view_map_readonly(section, mapped);
  }
  if (region == nullptr) {
    std::snprintf(view->why, sizeof view->why, "%s", platform_error_text());
    handle_close(section);
    return view_result::not_a_region;
  }
  // Filled in only once mapping has succeeded, so a failed open leaves nothing to close.
  view->section = section;
  view->region = static_cast<const channel_region*>(region);
  view->mapped = mapped;
  view->page = mapped == REGION_SIZE ? nullptr : static_cast<const unsigned char*>(region) + detail::EXTENSION_OFFSET;
  return view_result::ok;
}

void channel_view_close(channel_view* view) {
  // The length must be the one that was mapped, with or without the page.
  view_unmap(view->region, view->mapped);
  if (handle_present(view->section)) {
    // Opened, not created: closing it never removes the name.
    handle_close(view->section);
  }
  *view = channel_view{};
}

void channel_events_peek(const char* base_name, event_state* filled, event_state* avail) {
  char name[NAME_BUFFER_SIZE];
  *filled = event_state{};
  *avail = event_state{};
  // The pairs hold pointers, so writing through `state` fills the caller's structs.
  for (auto [state, kind] : {std::pair{filled, object_kind::filled_event}, std::pair{avail, object_kind::avail_event}}) {
    channel_object_name(name, base_name, kind);
    state->known = event_peek(name, &state->signalled, &state->sleepers);
    if (!state->known) {
      std::snprintf(state->why, sizeof state->why, "%s: %s", name, platform_error_text());
    }
  }
}
