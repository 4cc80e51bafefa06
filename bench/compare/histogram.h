#pragma once
// One-way latencies of every message of a run, in buckets of under 1% relative width.

#include <cstdint>

// Values below 128 ns have a bucket each; above, every power of two is cut into 64 buckets.
constexpr int HISTOGRAM_SUB_BUCKETS = 64;
constexpr int HISTOGRAM_BUCKETS = 2 * HISTOGRAM_SUB_BUCKETS + 58 * HISTOGRAM_SUB_BUCKETS;

struct latency_histogram {
  uint64_t counts[HISTOGRAM_BUCKETS];
  uint64_t total;
  uint64_t max_ns;
};

inline int histogram_bucket(uint64_t ns) {
  if (ns < 2 * HISTOGRAM_SUB_BUCKETS) {
    return static_cast<int>(ns);
  }
  int top_bit = 63 - __builtin_clzll(ns);
  int shift = top_bit - 6;
  int bucket = shift * HISTOGRAM_SUB_BUCKETS + static_cast<int>(ns >> shift);
  return bucket < HISTOGRAM_BUCKETS ? bucket : HISTOGRAM_BUCKETS - 1;
}

// The owner of the histogram, one thread.
inline void histogram_add(latency_histogram* h, uint64_t ns) {
  ++h->counts[histogram_bucket(ns)];
  ++h->total;
  h->max_ns = ns > h->max_ns ? ns : h->max_ns;
}

// Any reader once filling has ended. The middle of the bucket holding the value below which
// `fraction` of the values lie; the exact maximum for a fraction of 1; 0 when empty.
uint64_t histogram_value_at(const latency_histogram* h, double fraction);
