/*
 * Turns a filled histogram back into latencies by walking the bucket counts up to a wanted rank.
 */
#include "histogram.h"

#include <cmath>

namespace {

uint64_t bucket_low(int bucket) {
  if (bucket < 2 * HISTOGRAM_SUB_BUCKETS) {
    return static_cast<uint64_t>(bucket);
  }
  // Inverts histogram_bucket: 200 ns went into bucket 164, so shift is 1 and the low end (164 -
  // 64) << 1 = 200.
  int shift = bucket / HISTOGRAM_SUB_BUCKETS - 1;
  return static_cast<uint64_t>(bucket - shift * HISTOGRAM_SUB_BUCKETS) << shift;
}

uint64_t bucket_width(int bucket) {
  return bucket < 2 * HISTOGRAM_SUB_BUCKETS ? 1 : uint64_t{1} << (bucket / HISTOGRAM_SUB_BUCKETS - 1);
}

}  // namespace

uint64_t histogram_value_at(const latency_histogram* h, double fraction) {
  if (h->total == 0) {
    return 0;
  }
  if (fraction >= 1.0) {
    return h->max_ns;
  }
  auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(h->total)));
  // Rank 0 would match bucket 0 even when that is empty.
  rank = rank == 0 ? 1 : rank;
  uint64_t seen = 0;
  for (int b = 0; b < HISTOGRAM_BUCKETS; ++b) {
    seen += h->counts[b];
    if (seen >= rank) {
      uint64_t middle = bucket_low(b) + bucket_width(b) / 2;
      // A lone 200 ns value gives middle 201, so the maximum caps it.
      return middle < h->max_ns ? middle : h->max_ns;
    }
  }
  return h->max_ns;
}
