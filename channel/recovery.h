#pragma once
// Crash recovery: what a party that takes a role over settles of what the previous holder left.
// Private to the channel; the endpoint's join calls it.

#include <ipc_channel/endpoint.h>

namespace ipc::detail {

// The party that has just joined `role` on a channel, holding its mark. Settles what a previous
// holder of the role left when it went: every block a writer took and had not committed is
// committed empty, those it released ahead of an older unreleased one too, so that what a
// reader is handed is exactly the writer's committed stream, cut where its tail stood (none
// half-written, no hole); a reader's blocks taken and not retired are retired, never handed
// out again. Nothing to do on a channel whose role nobody held before.
void ring_take_over(channel_endpoint* endpoint, channel_role role);

}  // namespace ipc::detail
