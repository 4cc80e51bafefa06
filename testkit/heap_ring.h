#pragma once
// A laid-out region on the heap (so a stray index shows under AddressSanitizer) with two named
// events of its own, wrapped in an endpoint that both roles use: the ring without a section.
// For the tests and for the ring benchmark, which measures the ring the same way.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include <ipc_channel/channel.h>
#include "platform/platform.h"

struct heap_ring {
  ipc::channel_endpoint endpoint;
};

// Any thread, with a ring not open. False when an event could not be made; the ring is to be
// closed either way.
inline bool heap_ring_open(heap_ring* ring) {
  // Relaxed: only the value matters, for names unique within this process.
  static std::atomic<uint32_t> serial{0};
  uint32_t n = serial.fetch_add(1, std::memory_order_relaxed);
  char name[ipc::NAME_BUFFER_SIZE];
  ring->endpoint = ipc::channel_endpoint{};
  ring->endpoint.view = new ipc::channel_region;
  ipc::region_lay_out(ring->endpoint.view);
  std::snprintf(name, sizeof name, "ipcring_%u_%u_filled", ipc::platform::process_id(), n);
  ring->endpoint.filled_event = ipc::platform::event_create(name);
  std::snprintf(name, sizeof name, "ipcring_%u_%u_avail", ipc::platform::process_id(), n);
  ring->endpoint.avail_event = ipc::platform::event_create(name);
  return ipc::platform::handle_present(ring->endpoint.filled_event) && ipc::platform::handle_present(ring->endpoint.avail_event);
}

// The owner, once per open.
inline void heap_ring_close(heap_ring* ring) {
  ipc::platform::handle_close(ring->endpoint.filled_event);
  ipc::platform::handle_close(ring->endpoint.avail_event);
  delete ring->endpoint.view;
  ring->endpoint = ipc::channel_endpoint{};
}
