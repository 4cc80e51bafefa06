#include "producer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"

static_assert(MESSAGE_SIZE <= BLOCK_DATA_SIZE && MESSAGE_SIZE <= SCRATCH_SIZE);
// A 64-bit counter shared by two threads must not need a lock, also on 32-bit targets.
static_assert(std::atomic<int64_t>::is_always_lock_free);

std::atomic<int64_t> client_count{0};

void producer_main() {
  channel_endpoint endpoint{};
  client_open(&endpoint);
  if (endpoint.view == nullptr) {
    std::fprintf(stderr, "producer: cannot open channel %s\n", channel_name);
    endpoint_teardown(&endpoint);
    std::exit(EXIT_FAILURE);
  }
  // Each producer's own, on its stack. Nobody reads the payload; a constant source keeps the
  // copy's cost honest and defined.
  unsigned char scratch[SCRATCH_SIZE];
  std::memset(scratch, 'x', sizeof scratch);
  for (;;) {
    ring_block* block = client_acquire(&endpoint);
    if (block != nullptr) {
      std::memcpy(block->data, scratch, MESSAGE_SIZE);
      block->size = MESSAGE_SIZE;
      client_release(block, &endpoint);
    }
    // Relaxed: a statistic. The consumer still never sees fewer passes than blocks it took,
    // because each pass's increment comes before the commit of the block after it.
    client_count.fetch_add(1, std::memory_order_relaxed);
  }
}
