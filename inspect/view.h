#pragma once
// A read-only hold on a channel's objects, as ipc_inspect takes it: the section opened for
// reading and mapped without write access, the events looked at without taking or giving a
// signal. Nothing is created, signalled or removed.

#include <cstdint>

#include <ipc_channel/names.h>
#include <ipc_channel/region.h>
#include "platform/platform.h"

struct channel_view {
  ipc::platform::os_handle section;
  const ipc::channel_region* region;  // a write through it faults
  uint32_t mapped;                    // bytes mapped: the region, or the region and its page
  const void* page;                   // the extension page (channel/extension.h); null without
  char why[160];                      // when the open failed: the system's reason
};

enum class view_result {
  ok,
  bad_name,      // not a name a channel can have
  no_channel,     // nothing under the section's name
  not_a_section,  // something under that name that cannot be opened as a section: a FIFO, a
                  // directory, a symbolic link, another user's (`why` says which)
  not_a_region,   // the section cannot be mapped as a region, e.g. it is too small
};

// Any caller, with a zeroed view. Maps the region of channel `base_name` read-only, never
// waiting on what it opens. Anything but ok leaves the view zeroed but for `why`.
view_result channel_view_open(const char* base_name, channel_view* view);
// The owner of an opened view, once. Unmaps and closes it; the channel is left as it is.
void channel_view_close(channel_view* view);

// What an event's words say, where the system shows them.
struct event_state {
  bool known;
  uint32_t signalled;  // 1 while a signal waits to be taken
  uint32_t sleepers;   // waiters that may be asleep on it
  char why[ipc::NAME_BUFFER_SIZE + 96];  // when not known: why, for a person
};

// Any caller. The states of the channel's filled and avail events, read without waiting and
// without a mapping that could fault; unknown where the system does not show them or the
// event cannot be read (missing, a FIFO, too small...), with why.
void channel_events_peek(const char* base_name, event_state* filled, event_state* avail);
