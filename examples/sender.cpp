// sender: joins the channel whose name a receiver (receiver.cpp) printed, sends COUNT numbered
// messages of SIZE bytes each, and flushes so that the last one is delivered too.
//
//   sender NAME COUNT SIZE [TIMEOUT_SECONDS]
//
// Exits 0 when every message is committed; 1 when there is no such channel, its receiver is
// gone, or no block came free for TIMEOUT_SECONDS (default 10); 2 on bad use.
#include <cstdio>

#include <ipc_channel/channel.h>

#include "numbered.h"

using namespace ipc;

namespace {

// A format: the smallest and the largest message size fill it in.
const char USAGE[] =
    "usage: sender NAME COUNT SIZE [TIMEOUT_SECONDS]\n"
    "  sends COUNT messages of SIZE bytes (%u to %u) to the channel NAME that `receiver COUNT`\n"
    "  printed, waiting up to TIMEOUT_SECONDS (default 10) for each free block\n";

void usage() { std::fprintf(stderr, USAGE, MESSAGE_SIZE_MIN, BLOCK_DATA_SIZE); }

// Says why no block came, on standard error; returns the exit status.
int no_block(const char* name, acquire_result why, uint32_t timeout_s, unsigned long long sent,
             unsigned long long count) {
  if (why == acquire_result::corrupt) {
    std::fprintf(stderr, "sender: the region of channel %s is corrupt\n", name);
  } else if (why == acquire_result::wait_failed) {
    std::fprintf(stderr, "sender: waiting for a free block of channel %s failed\n", name);
  } else if (why == acquire_result::peer_gone) {
    std::fprintf(stderr, "sender: the receiver of channel %s is gone, after %llu of %llu messages\n", name,
                 sent, count);
  } else {
    std::fprintf(stderr, "sender: the receiver of channel %s took nothing for %u s, after %llu of %llu %s\n",
                 name, timeout_s, sent, count, "messages");
  }
  return 1;
}

// The writer's loop. Returns the exit status, after a line on standard error on failure.
int send(channel_endpoint* channel, unsigned long long count, uint32_t size, uint32_t timeout_s) {
  acquire_result why = acquire_result::ok;
  for (unsigned long long sequence = 1; sequence <= count; ++sequence) {
    ring_block* block = client_acquire_for(channel, timeout_s * 1000, &why);
    if (block == nullptr) {
      return no_block(channel->name, why, timeout_s, sequence - 1, count);
    }
    message_fill(block->data, size, sequence);
    block->size = size;
    client_release(block, channel);
  }
  // A reader is handed a block only once the one after it is committed: the flush's empty
  // block delivers the last message.
  if (!client_flush(channel, timeout_s * 1000, &why)) {
    return no_block(channel->name, why, timeout_s, count, count);
  }
  std::printf("sent %llu messages of %u bytes to %s\n", count, size, channel->name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long count = 0;
  unsigned long long size = 0;
  unsigned long long timeout_s = 10;
  if (argc < 4 || argc > 5 || !parse_number(argv[2], 1, COUNT_MAX, &count) ||
      !parse_number(argv[3], MESSAGE_SIZE_MIN, BLOCK_DATA_SIZE, &size) ||
      (argc == 5 && !parse_number(argv[4], 1, TIMEOUT_MAX, &timeout_s))) {
    usage();
    return 2;
  }
  const char* name = argv[1];
  if (!channel_name_valid(name)) {
    std::fprintf(stderr, "sender: not a channel name: %s\n", name);
    usage();
    return 2;
  }
  channel_endpoint channel{};
  channel_status joined{};
  int status = 1;
  if (!channel_join(&channel, name, channel_role::writer, &joined)) {
    if (joined.code == errc::no_such_channel) {
      std::fprintf(stderr, "sender: no channel named %s\n", name);
    } else {
      std::fprintf(stderr, "sender: cannot join channel %s: %s\n", name, joined.detail);
    }
  } else if (!channel_peer_alive(name, channel_role::reader)) {
    // Where channel objects outlive their parties, a dead receiver's channel can still be joined.
    std::fprintf(stderr, "sender: the receiver of channel %s is gone\n", name);
  } else {
    status = send(&channel, count, static_cast<uint32_t>(size), static_cast<uint32_t>(timeout_s));
  }
  endpoint_teardown(&channel);
  return status;
}
