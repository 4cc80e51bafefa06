#pragma once
// A party's hold on a channel: its base name, its section and two events, and where its view
// of the region is mapped. Each endpoint belongs to the one thread that uses it.

#include <atomic>
#include <cstdint>

#include <ipc_channel/errc.h>
#include <ipc_channel/export.h>
#include <ipc_channel/names.h>
#include <ipc_channel/region.h>

namespace ipc {

// The handles are the platform's own (a HANDLE on Windows, a record of its own on POSIX), kept
// as void* so that this header needs no system header; endpoint.cpp checks they match.
struct channel_endpoint {
  char* name;                  // base name, NAME_BUFFER_SIZE bytes owned by the endpoint
  void* section;               // the shared section holding the region
  void* filled_event;          // wakes readers
  void* avail_event;           // wakes writers
  channel_region* view;        // this endpoint's mapping of the region; null when unusable
  void* presence;              // Windows: the mark of this party's role; null elsewhere
  // Presence of the other party, kept by this side's acquire: when it last looked (tick), and
  // whether it has ever found the other party there.
  uint32_t peer_looked_ms;
  int32_t peer_looked;
  int32_t peer_seen;
  // How long this endpoint's recent waits took until the other side answered, in ns (0: none
  // yet), per role (reader, writer): what the adaptive wait spins for. One word per role, so
  // an endpoint that one thread reads and another writes with learns without a race.
  uint32_t answer_ns[2];
  // The channel's extension page, mapped with the region (`view_size` bytes in all), for the
  // library's own use; null, and REGION_SIZE, for a channel without one (made by server_create).
  void* extension;
  uint32_t view_size;
  // The other role's count of joins at this side's last look, and that count + 1 once its
  // going was reported (0 before). With `gone_once` set (the messages API sets it) a party that
  // left is reported gone once, then waited for; without, at every look, as on a channel
  // without the page.
  uint32_t peer_joins;
  uint32_t gone_told;
  int32_t gone_once;
  // Wait handles (POSIX; null elsewhere and without the page): the write end of the other
  // side's FIFO, held from the join on, and the other side's armed word in the page.
  void* wake_peer;
  std::atomic<uint32_t>* peer_armed;
  // This side's wait handle once asked for (null before), and its own armed word (Windows:
  // set with the handle and stored 1 once, for "this side has a handle").
  void* wait_handle;
  std::atomic<uint32_t>* armed;
};

// The two parties of a channel: one reader (server) and one writer (client).
enum class channel_role : int32_t { reader = 0, writer = 1 };

// What a failed create or join says: the error (errc{} on success), and one line naming the
// object and the system's reason, e.g. "cannot create section telemetry_mem: No space left on
// device".
struct channel_status {
  errc code;
  char detail[NAME_BUFFER_SIZE + 160];
};

// Any thread, with a zeroed endpoint. Names a new channel "IPC_<pid>_<tid>_<instance>" (the
// caller keeps instances distinct within its thread), creates its events and section (each
// anew: an object already under one of its names is refused, never adopted), maps and lays out
// the region, and joins it as the reader. Prints nothing. Success shows as a present `view`
// and returns 0. A failed step returns its number (42 to 74, which the programs print) with
// *status (if not null) naming the object and the system's reason, and leaves what was made in
// the endpoint, for the teardown; no memory for the base name itself returns 0 with no view.
// Before creating, removes the objects of channels whose creator is gone.
IPC_CHANNEL_API int server_create(channel_endpoint* endpoint, uint32_t instance, channel_status* status);

// Any thread, with a zeroed endpoint. Creates channel `base_name`, lays out its ring and joins
// it in `role`. Refuses (exists) a name whose channel has a live party or creator, and takes
// over the objects of one whose parties and creator are all gone. Prints nothing. True on
// success; false with *status (if not null) and the endpoint torn down.
// The channel lives while any party holds it, its creator or not: the last one to leave (the
// teardown) removes its objects, and a party killed last leaves them to the next create or
// channel_remove_abandoned. POSIX: the objects get the permission bits `mode`.
IPC_CHANNEL_API bool channel_create(channel_endpoint* endpoint, const char* base_name, channel_role role, channel_status* status,
                                    uint32_t mode = 0600);

// Any thread, with an endpoint it owns. Joins the existing channel `base_name` in `role`: opens
// its section and events and maps a view. Never creates an object: a missing one is
// no_such_channel, naming it. A role a live party holds is role_taken, and nothing of the
// channel changes. Prints nothing. True on success; false with *status (if not null) and the
// endpoint torn down.
IPC_CHANNEL_API bool channel_join(channel_endpoint* endpoint, const char* base_name, channel_role role,
                                  channel_status* status);

// Any caller. True while a party holds `role` on channel `base_name`, by the mark its process
// holds, never by pid. False for an invalid name, a channel that does not exist, or a role
// nobody holds.
IPC_CHANNEL_API bool channel_peer_alive(const char* base_name, channel_role role);

// Any caller. Removes the objects of channel `base_name` when none of its parties nor its
// creator is alive (by the marks and the creator's lock, never by pid), as channel_create does
// before it takes a name over. The number of objects removed, 0 to 3 (0 for an invalid name,
// and where objects die with their last handle, which leaves nothing to remove).
IPC_CHANNEL_API int channel_remove_abandoned(const char* base_name);

// Any thread, with a present endpoint. True only when the party of `role` is known gone from
// the endpoint's channel (never joined, left, or died); false while it holds the role or when
// the system cannot tell. Asks the endpoint's own section, so it holds after the names went.
IPC_CHANNEL_API bool endpoint_peer_gone(const channel_endpoint* endpoint, channel_role role);

// The endpoint's owner thread, with a present endpoint of a channel made by channel_create. This
// side's wait handle, made on the first call and owned by the endpoint until its teardown: on
// POSIX a descriptor that becomes readable when, after this side armed it, the other side
// published something for it (a block, bytes in the held-back block, room) or the other party's
// process left or died; on Windows the side's own event (filled for the reader, avail for the
// writer), which the other side sets. -1 with *status (if not null) for a channel without the
// extension page (server_create's) or when the system refuses.
IPC_CHANNEL_API intptr_t endpoint_wait_handle(channel_endpoint* endpoint, channel_role role, channel_status* status);
// The owner thread, with a handle made, having found nothing to take. Takes what fired the
// handle and arms it: the other side's next publish fires it. The caller then looks at the
// ring once more (its seq_cst loads pair with the arm) before it reports that nothing came.
// When the other party's end of the handle was found closed, its presence is looked at on the
// next acquire that finds nothing, so that its leaving is reported at once. Windows: nothing.
IPC_CHANNEL_API void endpoint_arm_handle(channel_endpoint* endpoint);
// The owner thread, right after it reported peer_gone. The handle stops firing for the party
// that left; it fires again for what a new party sends, or when that one leaves.
IPC_CHANNEL_API void endpoint_renew_handle(channel_endpoint* endpoint);

// Any thread, with an endpoint it owns. channel_join as the writer: prints nothing; success
// shows as a present `view`, failure as every field zero. One process may join several
// channels, one endpoint each.
IPC_CHANNEL_API channel_endpoint* client_open_name(channel_endpoint* endpoint, const char* base_name);

// The owner, once, after server_create, channel_create, channel_join or client_open_name
// (whether they succeeded or not).
// Releases the name, closes the filled and avail events, unmaps the view, closes the section,
// each only if present, and leaves every field zero. Leaving a channel made by channel_create
// removes its objects when no party is left on it (channel_remove_abandoned); a channel of
// server_create loses its names with its creator's teardown, as before.
IPC_CHANNEL_API void endpoint_teardown(channel_endpoint* endpoint);

// Any caller. True while the process that created channel `base_name` lives, by the test the
// stale sweep uses: on systems where channel objects outlive their creator, the lock it holds
// on the section (not the pid in the name, which may be reused or another pid namespace's);
// elsewhere the section exists and the pid in the name runs. False for an invalid name or a
// channel that does not exist.
IPC_CHANNEL_API bool channel_creator_alive(const char* base_name);

}  // namespace ipc
