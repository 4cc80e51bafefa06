#include "view.h"

#include "channel/names.h"

using namespace ipc;

view_result channel_view_open(const char* base_name, channel_view* view) {
  *view = channel_view{};
  if (!channel_name_valid(base_name)) {
    return view_result::bad_name;
  }
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, base_name, object_kind::section);
  os_handle section = section_open_readonly(name);
  if (!handle_present(section)) {
    return view_result::no_channel;
  }
  const void* region = view_map_readonly(section, REGION_SIZE);
  if (region == nullptr) {
    handle_close(section);
    return view_result::not_a_region;
  }
  view->section = section;
  view->region = static_cast<const channel_region*>(region);
  return view_result::ok;
}

void channel_view_close(channel_view* view) {
  view_unmap(view->region, REGION_SIZE);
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
  channel_object_name(name, base_name, object_kind::filled_event);
  filled->known = event_peek(name, &filled->signalled, &filled->sleepers);
  channel_object_name(name, base_name, object_kind::avail_event);
  avail->known = event_peek(name, &avail->signalled, &avail->sleepers);
}
