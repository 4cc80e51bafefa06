// The copy ceiling: one thread copies each message into the next place of a 2 MB ring (two
// messages' worth for larger ones), with
// its sequence number written as every producer writes it. Nothing is handed over, so no
// transport can move messages faster than this.
#include <cstring>

#include "loop.h"
#include "transport.h"

namespace {

size_t ring_bytes(uint32_t size) { return size < (1u << 20) ? size_t{2} << 20 : size_t{2} * size; }

bool create(const run_plan* plan, run_link* link) {
  link->local = new unsigned char[ring_bytes(plan->size)];
  return true;
}

bool produce(const run_plan*, run_link*, side_figures* out) { return side_fail(out, "has no producer"); }

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  auto* ring = static_cast<unsigned char*>(link->local);
  const uint32_t size = plan->size;
  const size_t RING_BYTES = ring_bytes(size);
  const uint64_t batch = batch_of(size);
  message_buffer buffer = message_buffer_make(size, true);
  unsigned char* message = buffer.get();
  if (!affinity_pin(plan->consumer_cpu, out)) {
    return false;
  }
  side_meter meter{};
  meter_start(&meter, false);
  const uint64_t deadline = meter.wall_start + static_cast<uint64_t>(plan->seconds * 1e9);
  uint64_t copied = 0;
  size_t offset = 0;
  do {
    for (uint64_t i = 0; i < batch; ++i, ++copied) {
      sequence_write(message, size, copied);
      if (offset + size > RING_BYTES) {
        offset = 0;
      }
      std::memcpy(ring + offset, message, size);
      offset += size;
    }
    // The copies must happen, not be found dead and dropped.
    asm volatile("" : : "r"(ring) : "memory");
  } while (monotonic_ns() < deadline);
  meter_stop(&meter, copied, out);
  return true;
}

void destroy(run_link* link) { delete[] static_cast<unsigned char*>(link->local); }

}  // namespace

extern const transport COPY_CEILING = {
    "memcpy", "memcpy (ceiling)", "one thread copies each message into a 2 MB ring; nothing handed over",
    side_kind::one_thread, create, produce, consume, nullptr, nullptr, destroy, nullptr, nullptr,
    mode_bit(run_mode::throughput)};
