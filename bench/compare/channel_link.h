#pragma once
// The channel's sender and receiver: every call into the channel the benchmark makes.

#include <cstring>

#include "channel/channel.h"
#include "side.h"

// Why an acquire gave no block, for the failure line.
inline const char* acquire_reason(acquire_result why) {
  switch (why) {
    case acquire_result::timed_out:
      return "timed out";
    case acquire_result::wait_failed:
      return "the wait failed";
    case acquire_result::corrupt:
      return "the region is corrupt";
    default:
      return "no reason";
  }
}

struct channel_sender {
  channel_endpoint* endpoint;
  // Latency mode: a reader is handed a block only once the block after it is committed, so
  // each message is followed by an empty block that lets it go at once.
  bool flush_each;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    acquire_result why = acquire_result::ok;
    ring_block* block = client_acquire_for(endpoint, ACQUIRE_FOREVER, &why);
    if (block == nullptr) {
      return side_fail(out, "client_acquire_for returned no block: %s", acquire_reason(why));
    }
    std::memcpy(block->data, message, size);
    block->size = size;
    client_release(block, endpoint);
    return !flush_each || flush(out);
  }
  // The empty block that lets the reader have the last message.
  bool finish(side_figures* out) { return flush_each || flush(out); }

 private:
  bool flush(side_figures* out) {
    acquire_result why = acquire_result::ok;
    return client_flush(endpoint, ACQUIRE_FOREVER, &why) ||
           side_fail(out, "client_flush found no block: %s", acquire_reason(why));
  }
};

struct channel_receiver {
  channel_endpoint* endpoint;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      acquire_result why = acquire_result::ok;
      ring_block* block = server_acquire_for(endpoint, ACQUIRE_FOREVER, &why);
      if (block == nullptr) {
        return side_fail(out, "server_acquire_for returned no block: %s", acquire_reason(why));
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
