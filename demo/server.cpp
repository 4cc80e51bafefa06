/*
 * Wraps the library's create and open calls: creates draw distinct instance numbers from a shared
 * counter and print failures, opens use the published name.
 */
#include "server.h"

#include <cstdio>

#include "platform/platform.h"

namespace demo {

const char* channel_name = nullptr;
// fetch_add returns the old value, so 1 + 1 gives the first create 2.
std::atomic<uint32_t> instance_counter{1};

void server_create(ipc::channel_endpoint* endpoint) {
  // Relaxed: the counter only has to hand out distinct values.
  uint32_t instance = instance_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  ipc::channel_status status{};
  int failed = ipc::server_create(endpoint, instance, &status);
  if (failed != 0) {
    std::printf("server_create: failed: %01d\n", failed);
    // Stdout may be buffered; flushing puts this line out before the stderr one.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", ipc::platform::program_name(), status.detail);
  }
}

ipc::channel_endpoint* client_open(ipc::channel_endpoint* endpoint) {
  return ipc::client_open_name(endpoint, channel_name);
}

}  // namespace demo
