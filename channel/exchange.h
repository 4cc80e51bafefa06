#pragma once
// Lock-free exchange of blocks. A client (writer) takes a free block, fills it and commits it;
// a server (reader) takes the next committed block in ring order, reads it and retires it.
// One reader thread and one writer thread per channel, in one process or two. A side sleeps on
// its event only when going on would overtake the other side.

#include "endpoint.h"

// The channel's reader thread, with a present view. The next committed block, once the block
// after it has been committed too; null if waiting failed or the region holds a bad index.
ring_block* server_acquire(channel_endpoint* endpoint);
// The reader thread, with a block from server_acquire, in any order. Retires it; the retire
// waits, flagged, until every older block has been released too.
void server_release(ring_block* block, channel_endpoint* endpoint);

// The channel's writer thread, with a present view. The next free block; never the last free
// one. Null if waiting failed or the region holds a bad index.
ring_block* client_acquire(channel_endpoint* endpoint);
// The writer thread, with a block from client_acquire whose `size` and `data` are set, in any
// order. Commits it; the commit waits, flagged, until every older block has been released too.
void client_release(ring_block* block, channel_endpoint* endpoint);
