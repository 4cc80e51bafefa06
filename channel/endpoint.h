#pragma once
// A party's hold on a channel: its base name, its section and two events, and where its view
// of the region is mapped. Each endpoint belongs to the one thread that uses it.

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "region.h"

struct channel_endpoint {
  char* name;                  // base name, NAME_BUFFER_SIZE bytes owned by the endpoint
  os_handle section;           // the shared section holding the region
  os_handle filled_event;      // wakes readers
  os_handle avail_event;       // wakes writers
  channel_region* view;        // this endpoint's mapping of the region; null when unusable
};

// The base name that client_open joins. Set once by the thread that created the channel,
// before any thread that calls client_open starts; that endpoint must outlive those calls.
extern const char* channel_name;

// Raised before each server_create; the first channel of a process carries 2.
extern std::atomic<uint32_t> instance_counter;

// Any thread, with a zeroed endpoint. Names a new channel "IPC_<pid>_<tid>_<counter>",
// creates its events and section, maps and lays out the region. Success shows as a present
// `view`. A failed step prints "server_create: failed: <n>" and leaves what was made in the
// endpoint, for the teardown. Before creating, removes the objects of channels whose creating
// process no longer exists.
void server_create(channel_endpoint* endpoint);

// Any thread. Joins the channel named by channel_name: opens its events and section, maps a
// second view. Prints nothing; success shows as a present `view`. Never creates the section.
channel_endpoint* client_open(channel_endpoint* endpoint);

// The owner, once, after server_create or client_open (whether they succeeded or not).
// Releases the name, closes the filled and avail events, unmaps the view, closes the section,
// each only if present, and leaves every field zero.
void endpoint_teardown(channel_endpoint* endpoint);

// Any caller; `out` has NAME_BUFFER_SIZE bytes. Formats "IPC_%04u_%04u_%04u".
void channel_base_name(char* out, uint32_t pid, uint32_t tid, uint32_t counter);
