#pragma once
// Appending to the held-back block. The last committed block, just before the writer's tail,
// is handed to no reader until the writer commits the block after it; a writer may go on
// writing into it past its published `size`, and a reader whose head stands on it may read it
// up to that size without taking it. So a message is delivered at once without committing a
// whole block for it.
//
// The writer publishes each append by storing the block's new size, then wakes the reader if
// its head stands on the block: the same test as a commit's. The writer never writes below a
// size it published, and never touches the block again once it has committed the next one; a
// reader that read a prefix of the block while it was held back skips that prefix once the
// block is handed out.

#include <ipc_channel/endpoint.h>
#include <ipc_channel/exchange.h>
#include <ipc_channel/export.h>

namespace ipc {

// The channel's writer thread, holding no block. The held-back block, or null when the region
// breaks the ring's rules.
IPC_CHANNEL_API ring_block* client_held_back(channel_endpoint* endpoint);

// The writer thread, with the block client_held_back returned and before it commits another.
// Publishes the block's first `size` bytes (never fewer than it published before; every byte
// below `size` written) and signals the reader when its head stands on the block.
IPC_CHANNEL_API void client_append(channel_endpoint* endpoint, ring_block* held_back, uint32_t size);

// The writer thread: client_append without the wake-up, for the block's last size just before
// the writer commits the next block, whose commit wakes the reader.
IPC_CHANNEL_API void client_append_quiet(ring_block* held_back, uint32_t size);

// The channel's reader thread. When the ring has no block to hand out, the block at the reader's
// head, which is then the held-back block, with its published size in *size: its first *size
// bytes may be read until the reader's next acquire, and stay as they are. Null when the ring
// has a block for server_acquire_for (or is corrupt, which that call then reports).
IPC_CHANNEL_API ring_block* server_peek(channel_endpoint* endpoint, uint32_t* size);

// The channel's reader thread. The block at the reader's head with its published size in
// *size, whether or not the ring would hand it out: *final says it would (the block after it
// is committed, so its size no longer changes); otherwise it is the held-back block, as for
// server_peek. Its first *size bytes may be read in place until the reader takes the block.
// Null when the region breaks the ring's rules.
IPC_CHANNEL_API ring_block* server_look(channel_endpoint* endpoint, uint32_t* size, bool* final);

}  // namespace ipc
