#pragma once
// The channel's sender and receiver: every call into the channel the benchmark makes.

#include <cstring>

#include "channel/channel.h"
#include "side.h"

struct channel_sender {
  channel_endpoint* endpoint;
  // Latency mode: a reader is handed a block only once the block after it is committed, so
  // each message is followed by an empty block that lets it go at once.
  bool flush_each;

  bool commit(const unsigned char* message, uint32_t size, side_figures* out) {
    ring_block* block = client_acquire(endpoint);
    if (block == nullptr) {
      return side_fail(out, "client_acquire returned no block");
    }
    if (size != 0) {
      std::memcpy(block->data, message, size);
    }
    block->size = size;
    client_release(block, endpoint);
    return true;
  }
  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    return commit(message, size, out) && (!flush_each || commit(message, 0, out));
  }
  // The empty block that lets the reader have the last message.
  bool finish(side_figures* out) { return flush_each || commit(nullptr, 0, out); }
};

struct channel_receiver {
  channel_endpoint* endpoint;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      ring_block* block = server_acquire(endpoint);
      if (block == nullptr) {
        return side_fail(out, "server_acquire returned no block");
      }
      // The size word is in shared memory that another process may write: never trust it
      // past the block.
      uint32_t got = block->size;
      if (got > BLOCK_DATA_SIZE) {
        server_release(block, endpoint);
        return side_fail(out, "a block says it holds %u bytes, more than %u", got, BLOCK_DATA_SIZE);
      }
      // Empty blocks carry no message: the fresh ring's first block and the flushes.
      if (got != 0) {
        std::memcpy(message, block->data, got);
        *size = got;
        server_release(block, endpoint);
        return true;
      }
      server_release(block, endpoint);
    }
  }
};
