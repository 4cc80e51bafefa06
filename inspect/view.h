#pragma once
// A read-only hold on a channel's objects, as ipc_inspect takes it: the section opened for
// reading and mapped without write access, the events looked at without taking or giving a
// signal. Nothing is created, signalled or removed.

#include <cstdint>

#include "channel/region.h"
#include "platform/platform.h"

struct channel_view {
  ipc::os_handle section;
  const ipc::channel_region* region;  // a write through it faults
};

enum class view_result {
  ok,
  bad_name,      // not a name a channel can have
  no_channel,    // no section under that name (or it may not be opened)
  not_a_region,  // the section cannot be mapped as a region, e.g. it is too small
};

// Any caller, with a zeroed view. Maps the region of channel `base_name` read-only. Anything
// but ok leaves the view zeroed.
view_result channel_view_open(const char* base_name, channel_view* view);
// The owner of an opened view, once. Unmaps and closes it; the channel is left as it is.
void channel_view_close(channel_view* view);

// What an event's words say, where the system shows them.
struct event_state {
  bool known;
  uint32_t signalled;  // 1 while a signal waits to be taken
  uint32_t sleepers;   // waiters that may be asleep on it
};

// Any caller. The states of the channel's filled and avail events; unknown where the system
// does not show them or the event is missing.
void channel_events_peek(const char* base_name, event_state* filled, event_state* avail);
