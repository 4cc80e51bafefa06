#pragma once
// How far apart the producer's and the consumer's CPUs are, as the time one cache line takes
// to move from one to the other. The host may move a pair of virtual CPUs between near and far
// within seconds, so every run is measured with the placement it ran in.

#include <cstdint>

// A one-way handoff below this is two CPUs sharing a cache (same core or same die); above it
// the line crosses to another die or socket.
constexpr double NEAR_HANDOFF_NS = 100;

enum class placement : uint32_t { near, far };

// The main thread, between runs: the median one-way handoff of one cache line between two
// threads on these CPUs (-1: not pinned), in nanoseconds. Leaves the main thread's CPUs as
// they were.
double handoff_measure_ns(int producer_cpu, int consumer_cpu);

inline placement placement_of(double handoff_ns) {
  return handoff_ns < NEAR_HANDOFF_NS ? placement::near : placement::far;
}
inline const char* placement_name(placement p) { return p == placement::near ? "near" : "far"; }
