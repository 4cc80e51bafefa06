#pragma once
// The channel's sender and receiver: every call into the channel the benchmark makes.

#include <cstring>

#include "channel/channel.h"
#include "side.h"

// Any thread, when a run is abandoned while the other side may still use the channel: removes
// the names of channel `base_name`'s objects, as the channel names them, leaving their memory
// mapped until the process ends.
void channel_objects_remove(const char* base_name);

struct channel_sender {
  ipc::channel_endpoint* endpoint;
  // Latency mode: a reader is handed a block only once the block after it is committed, so
  // each message is followed by an empty block that lets it go at once.
  bool flush_each;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    ipc::ring_block* block = ipc::client_acquire_for(endpoint, ipc::ACQUIRE_FOREVER, &why);
    if (block == nullptr) {
      return side_fail(out, "client_acquire_for returned no block: %s", ipc::acquire_result_text(why));
    }
    std::memcpy(block->data, message, size);
    block->size = size;
    ipc::client_release(block, endpoint);
    return !flush_each || flush(out);
  }
  // The empty block that lets the reader have the last message.
  bool finish(side_figures* out) { return flush_each || flush(out); }

 private:
  bool flush(side_figures* out) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    return ipc::client_flush(endpoint, ipc::ACQUIRE_FOREVER, &why) ||
           side_fail(out, "client_flush found no block: %s", ipc::acquire_result_text(why));
  }
};

struct channel_receiver {
  ipc::channel_endpoint* endpoint;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      ipc::acquire_result why = ipc::acquire_result::ok;
      ipc::ring_block* block = ipc::server_acquire_for(endpoint, ipc::ACQUIRE_FOREVER, &why);
      if (block == nullptr) {
        return side_fail(out, "server_acquire_for returned no block: %s", ipc::acquire_result_text(why));
      }
      // The size word is in shared memory that another process may write: never trust it
      // past the block.
      uint32_t got = block->size;
      if (got > ipc::BLOCK_DATA_SIZE) {
        ipc::server_release(block, endpoint);
        return side_fail(out, "a block says it holds %u bytes, more than %u", got, ipc::BLOCK_DATA_SIZE);
      }
      // Empty blocks carry no message: the fresh ring's first block and the flushes.
      if (got != 0) {
        std::memcpy(message, block->data, got);
        *size = got;
        ipc::server_release(block, endpoint);
        return true;
      }
      ipc::server_release(block, endpoint);
    }
  }
};
