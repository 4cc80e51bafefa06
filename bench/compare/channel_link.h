#pragma once
// The channel's sender and receiver: every call into the channel the benchmark makes.

#include <cstring>

#include <ipc_channel/channel.h>
#include "side.h"

// How a channel row uses the channel.
struct channel_setup {
  // How each side's acquire waits when the ring has nothing for it. The rows with the default
  // use the per-block calls the programs use, which wait that way.
  ipc::wait_policy wait;
  // Blocks one acquire may take, 1 to BLOCK_COUNT: above 1 each side takes runs of blocks, the
  // writer filling a run before it commits it, the reader emptying one before it retires it.
  int32_t run_blocks;
  // 0: the reader waits in its acquire. Otherwise it waits in server_wait_any on this many
  // readers, the run's channel first and the others idle, and then takes its block without
  // waiting.
  int wait_any;
};

inline bool default_wait(const channel_setup& setup) { return setup.wait.spin_ns == ipc::WAIT_DEFAULT.spin_ns; }

// Any thread, when a run is abandoned while the other side may still use the channel: removes
// the names of channel `base_name`'s objects, as the channel names them, leaving their memory
// mapped until the process ends.
void channel_objects_remove(const char* base_name);

struct channel_sender {
  ipc::channel_endpoint* endpoint;
  // Latency and round trips: a reader is handed a block only once the block after it is
  // committed, so each message is followed by an empty block that lets it go at once.
  bool flush_each;
  channel_setup setup;
  // The run being filled, when the writer takes runs: its first block, its length, how many
  // of its blocks hold a message, and the next block to fill.
  ipc::ring_block* run = nullptr;
  int32_t count = 0;
  int32_t filled = 0;
  ipc::ring_block* next = nullptr;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    if (run == nullptr && !take(out)) {
      return false;
    }
    std::memcpy(next->data, message, size);
    next->size = size;
    if (++filled == count) {
      commit();
    } else if ((next = ipc::block_after(endpoint, next)) == nullptr) {
      return side_fail(out, "a run of blocks is not linked: the region is corrupt");
    }
    return !flush_each || flush(out);
  }
  // What is left of a run goes empty, and an empty block lets the reader have the last
  // message.
  bool finish(side_figures* out) {
    if (run != nullptr) {
      for (ipc::ring_block* block = next; filled < count; ++filled) {
        block->size = 0;
        if (filled + 1 < count && (block = ipc::block_after(endpoint, block)) == nullptr) {
          return side_fail(out, "a run of blocks is not linked: the region is corrupt");
        }
      }
      commit();
    }
    return flush_each || flush(out);
  }

 private:
  bool take(side_figures* out) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    if (setup.run_blocks == 1 && default_wait(setup)) {
      run = ipc::client_acquire_for(endpoint, ipc::ACQUIRE_FOREVER, &why);
      count = 1;
    } else {
      run = ipc::client_acquire_run(endpoint, setup.run_blocks, &count, ipc::TIMEOUT_FOREVER_NS, setup.wait, &why);
    }
    if (run == nullptr) {
      return side_fail(out, "the writer's acquire returned no block: %s", ipc::acquire_result_text(why));
    }
    next = run;
    filled = 0;
    return true;
  }
  void commit() {
    if (count == 1) {
      ipc::client_release(run, endpoint);
    } else {
      ipc::client_release_run(run, count, endpoint);
    }
    run = nullptr;
  }
  bool flush(side_figures* out) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    if (default_wait(setup)) {
      return ipc::client_flush(endpoint, ipc::ACQUIRE_FOREVER, &why) ||
             side_fail(out, "client_flush found no block: %s", ipc::acquire_result_text(why));
    }
    int32_t taken = 0;
    ipc::ring_block* block = ipc::client_acquire_run(endpoint, 1, &taken, ipc::TIMEOUT_FOREVER_NS, setup.wait, &why);
    if (block == nullptr) {
      return side_fail(out, "the flush found no block: %s", ipc::acquire_result_text(why));
    }
    block->size = 0;
    ipc::client_release_run(block, taken, endpoint);
    return true;
  }
};

struct channel_receiver {
  ipc::channel_endpoint* endpoint;
  channel_setup setup;
  // With setup.wait_any: the readers server_wait_any waits on, `endpoint` first.
  ipc::channel_endpoint* const* readers = nullptr;
  // The run being read: its first block, its length, how many of its blocks have been read,
  // and the next block to read.
  ipc::ring_block* run = nullptr;
  int32_t count = 0;
  int32_t taken = 0;
  ipc::ring_block* next = nullptr;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      if (run == nullptr && !take(out)) {
        return false;
      }
      ipc::ring_block* block = next;
      // The size word is in shared memory that another process may write: never trust it
      // past the block.
      uint32_t got = block->size;
      if (got > ipc::BLOCK_DATA_SIZE) {
        retire();
        return side_fail(out, "a block says it holds %u bytes, more than %u", got, ipc::BLOCK_DATA_SIZE);
      }
      if (got != 0) {
        std::memcpy(message, block->data, got);
      }
      if (++taken == count) {
        retire();
      } else if ((next = ipc::block_after(endpoint, block)) == nullptr) {
        return side_fail(out, "a run of blocks is not linked: the region is corrupt");
      }
      // Empty blocks carry no message: the fresh ring's first block, the flushes and what
      // was left of a writer's last run.
      if (got != 0) {
        *size = got;
        return true;
      }
    }
  }

 private:
  bool take(side_figures* out) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    if (setup.wait_any > 0) {
      // A reader of several channels waits for any of them and then takes from the one
      // that is ready, without waiting.
      do {
        int ready = ipc::server_wait_any(readers, setup.wait_any, nullptr, ipc::TIMEOUT_FOREVER_NS, &why, setup.wait);
        if (ready != 0) {
          return side_fail(out, "server_wait_any returned %d: %s", ready, ipc::acquire_result_text(why));
        }
        run = ipc::server_acquire_run(endpoint, setup.run_blocks, &count, 0, setup.wait, &why);
      } while (run == nullptr && why == ipc::acquire_result::timed_out);
    } else if (setup.run_blocks == 1 && default_wait(setup)) {
      run = ipc::server_acquire_for(endpoint, ipc::ACQUIRE_FOREVER, &why);
      count = 1;
    } else {
      run = ipc::server_acquire_run(endpoint, setup.run_blocks, &count, ipc::TIMEOUT_FOREVER_NS, setup.wait, &why);
    }
    if (run == nullptr) {
      return side_fail(out, "the reader's acquire returned no block: %s", ipc::acquire_result_text(why));
    }
    next = run;
    taken = 0;
    return true;
  }
  void retire() {
    if (count == 1) {
      ipc::server_release(run, endpoint);
    } else {
      ipc::server_release_run(run, count, endpoint);
    }
    run = nullptr;
  }
};
