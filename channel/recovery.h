#pragma once
// Crash recovery: what a party that takes a role over settles of what the previous holder left,
// and what a reader settles of a writer that is gone. Private to the channel; the endpoint's
// join and the exchange's acquire call it.

#include <ipc_channel/endpoint.h>

namespace ipc::detail {

// The party that has just joined `role` on a channel, holding its mark. Settles what a previous
// holder of the role left when it went: every block a writer took and had not committed is
// committed empty, those it released ahead of an older unreleased one too, so that what a
// reader is handed is exactly the writer's committed stream, cut where its tail stood (none
// half-written, no hole); a reader's blocks taken and not retired are retired, never handed
// out again. Nothing to do on a channel whose role nobody held before.
void ring_take_over(channel_endpoint* endpoint, channel_role role);

// What settle_gone_writer did: nothing to deliver, blocks ready for the reader, or a new
// writer that took the role meanwhile and settles what the old one left itself.
enum class settled { nothing, ready, writer_back };

// The reader, where it would sleep, its writer gone: commits what the writer left (see
// release_for_gone), then one empty block if the held-back one carries bytes, so that the
// reader is handed every block the writer committed. The writer's mark is held meanwhile, so a
// new writer joins either before (and settles them itself; then writer_back) or after. ready
// when the reader has blocks to take now; nothing when the writer left nothing to deliver.
settled settle_gone_writer(channel_endpoint* endpoint);

}  // namespace ipc::detail
