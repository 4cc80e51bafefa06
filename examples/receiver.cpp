// receiver: creates a channel, prints its name on one line, then takes COUNT numbered messages
// from a sender (sender.cpp), checks each, and prints a summary line.
//
//   receiver COUNT [TIMEOUT_SECONDS]
//
// Exits 0 when COUNT messages came, each right; 1 when one is wrong, when the sender is gone
// with messages still due, when none came for TIMEOUT_SECONDS (default 10: no sender came) or
// the channel fails; 2 on bad use.
#include <chrono>
#include <cstdio>

#include <ipc_channel/channel.h>

#include "numbered.h"

using namespace ipc;

namespace {

const char USAGE[] =
    "usage: receiver COUNT [TIMEOUT_SECONDS]\n"
    "  creates a channel, prints its name, and takes COUNT messages from `sender NAME COUNT SIZE`,\n"
    "  waiting up to TIMEOUT_SECONDS (default 10) for each\n";

using clock_type = std::chrono::steady_clock;

// The reader's loop. Returns the exit status, after a line on standard error on failure.
int receive(channel_endpoint* channel, unsigned long long count, uint32_t timeout_s) {
  unsigned long long received = 0;
  unsigned long long bytes = 0;
  clock_type::time_point start{};
  while (received < count) {
    acquire_result why = acquire_result::ok;
    ring_block* block = server_acquire_for(channel, timeout_s * 1000, &why);
    if (block == nullptr) {
      if (why == acquire_result::timed_out) {
        std::fprintf(stderr, "receiver: no message for %u s after %llu of %llu: %s\n", timeout_s, received,
                     count, "the sender is gone or never came");
      } else if (why == acquire_result::peer_gone) {
        std::fprintf(stderr, "receiver: the sender is gone, after %llu of %llu messages\n", received, count);
      } else if (why == acquire_result::corrupt) {
        std::fprintf(stderr, "receiver: the channel's region is corrupt\n");
      } else {
        std::fprintf(stderr, "receiver: waiting for a message failed\n");
      }
      return 1;
    }
    // Another process wrote the size: read it once and check it before reading the data.
    // Size 0 carries nothing: the fresh ring's first block, or a sender's flush.
    const uint32_t size = block->size;
    if (size != 0) {
      const unsigned long long expected = received + 1;
      if (size < MESSAGE_SIZE_MIN || size > BLOCK_DATA_SIZE) {
        std::fprintf(stderr, "receiver: message %llu has %u bytes, not %u to %u\n", expected, size,
                     MESSAGE_SIZE_MIN, BLOCK_DATA_SIZE);
        return 1;
      }
      if (!message_matches(block->data, size, expected)) {
        const unsigned long long carried = message_sequence(block->data);
        if (carried != expected) {
          std::fprintf(stderr, "receiver: message %llu carries number %llu: %s\n", expected, carried,
                       "messages lost, repeated or reordered");
        } else {
          std::fprintf(stderr, "receiver: message %llu carries wrong bytes\n", expected);
        }
        return 1;
      }
      if (received == 0) {
        start = clock_type::now();
      }
      ++received;
      bytes += size;
    }
    server_release(block, channel);
  }
  // From the first message to the last, so the wait for the sender to start is not counted.
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const double per_second = seconds > 0 ? 1 / seconds : 0;
  std::printf("received %llu messages, %llu bytes in %.3f s: %.0f messages/s, %.1f MB/s\n",
              received, bytes, seconds,
              static_cast<double>(received) * per_second, static_cast<double>(bytes) * per_second / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long count = 0;
  unsigned long long timeout_s = 10;
  if (argc < 2 || argc > 3 || !parse_number(argv[1], 1, COUNT_MAX, &count) ||
      (argc == 3 && !parse_number(argv[2], 1, TIMEOUT_MAX, &timeout_s))) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  channel_endpoint channel{};
  channel_status why{};
  server_create(&channel, 1, &why);
  if (channel.view == nullptr) {
    std::fprintf(stderr, "receiver: cannot create a channel: %s\n", why.detail);
    endpoint_teardown(&channel);
    return 1;
  }
  // The one line a sender needs, flushed so a pipe sees it at once.
  std::printf("%s\n", channel.name);
  std::fflush(stdout);
  const int status = receive(&channel, count, static_cast<uint32_t>(timeout_s));
  endpoint_teardown(&channel);
  return status;
}
