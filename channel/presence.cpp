/*
 * Turns a channel role into the two keys of its mark, an object name and a slot number, and hands
 * them with the endpoint's section to the platform's presence calls. The handle that a take yields
 * goes back through the drop; a look takes nothing.
 */
#include "presence.h"

#include "platform/platform.h"

namespace ipc::detail {

using namespace platform;

namespace {

// Take, drop and look must all reach the same slot, so the numeric values of channel_role matter
// here.
int32_t slot_of(channel_role role) { return static_cast<int32_t>(role); }

}  // namespace

void presence_mark_name(char* out, const char* base_name, channel_role role) {
  channel_object_name(out, base_name, role == channel_role::reader ? object_kind::reader_mark : object_kind::writer_mark);
}

presence_take_result presence_role_take(channel_endpoint* endpoint, channel_role role, os_handle* mark) {
  char name[NAME_BUFFER_SIZE];
  presence_mark_name(name, endpoint->name, role);
  return presence_take(endpoint->section, name, slot_of(role), mark);
}

void presence_role_drop(channel_endpoint* endpoint, channel_role role, os_handle mark) {
  presence_drop(endpoint->section, slot_of(role));
  handle_close(mark);
}

presence_state presence_role_look(const channel_endpoint* endpoint, channel_role role) {
  // A ring outside any section (a test's, in ordinary memory) has no parties to look at.
  if (endpoint->name == nullptr || !handle_present(endpoint->section)) {
    return presence_state::unknown;
  }
  char name[NAME_BUFFER_SIZE];
  presence_mark_name(name, endpoint->name, role);
  return presence_look(endpoint->section, name, slot_of(role));
}

}  // namespace ipc::detail
