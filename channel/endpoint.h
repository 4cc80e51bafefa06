#pragma once
// A party's hold on a channel: its base name, its section and two events, and where its view
// of the region is mapped. Each endpoint belongs to the one thread that uses it.

#include <atomic>
#include <cstdint>

#include "names.h"
#include "region.h"

namespace ipc {

// The handles are the platform's own (a HANDLE on Windows, a record of its own on POSIX), kept
// as void* so that this header needs no system header; endpoint.cpp checks they match.
struct channel_endpoint {
  char* name;                  // base name, NAME_BUFFER_SIZE bytes owned by the endpoint
  void* section;               // the shared section holding the region
  void* filled_event;          // wakes readers
  void* avail_event;           // wakes writers
  channel_region* view;        // this endpoint's mapping of the region; null when unusable
};

// The base name that client_open joins. Set once by the thread that created the channel,
// before any thread that calls client_open starts; that endpoint must outlive those calls.
extern const char* channel_name;

// Raised before each server_create; the first channel of a process carries 2.
extern std::atomic<uint32_t> instance_counter;

// Any thread, with a zeroed endpoint. Names a new channel "IPC_<pid>_<tid>_<counter>",
// creates its events and section (each anew: an object already under one of its names is
// refused, never adopted), maps and lays out the region. Success shows as a present `view`.
// A failed step prints "server_create: failed: <n>" on standard output and one line on standard
// error naming the object and the system's reason, and leaves what was made in the endpoint,
// for the teardown. Before creating, removes the objects of channels whose creator is gone.
void server_create(channel_endpoint* endpoint);

// Any thread, with an endpoint it owns. Joins the channel named `base_name`: opens its events
// and section, maps a second view. Prints nothing; success shows as a present `view`. Never
// creates an object: a missing event or section leaves the endpoint without a view. A name
// that channel_name_valid refuses leaves every field zero and creates nothing (see
// channel_name_valid in names.h). One process may join several channels, one endpoint each.
channel_endpoint* client_open_name(channel_endpoint* endpoint, const char* base_name);

// Any thread. client_open_name with the name published in channel_name.
channel_endpoint* client_open(channel_endpoint* endpoint);

// The owner, once, after server_create or client_open (whether they succeeded or not).
// Releases the name, closes the filled and avail events, unmaps the view, closes the section,
// each only if present, and leaves every field zero.
void endpoint_teardown(channel_endpoint* endpoint);

// Any caller. True while the process that created channel `base_name` lives, by the test the
// stale sweep uses: on systems where channel objects outlive their creator, the lock it holds
// on the section (not the pid in the name, which may be reused or another pid namespace's);
// elsewhere the section exists and the pid in the name runs. False for an invalid name or a
// channel that does not exist.
bool channel_creator_alive(const char* base_name);

}  // namespace ipc
