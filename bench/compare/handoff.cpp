#include "handoff.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "side.h"

namespace {

constexpr int SAMPLES = 9;
constexpr uint64_t TRIPS_PER_SAMPLE = 2000;

struct alignas(64) line {
  std::atomic<uint64_t> value{0};
};

// Waits until the line holds `expected`, then writes expected + 1: one side of the ping-pong.
void hand_on(line* shared, uint64_t expected) {
  // Acquire and release: each side's write must follow the other's, nothing else rides on it.
  for (int spins = 0; shared->value.load(std::memory_order_acquire) != expected;) {
    spin_yielding(&spins);
  }
  shared->value.store(expected + 1, std::memory_order_release);
}

}  // namespace

double handoff_measure_ns(int producer_cpu, int consumer_cpu) {
  line shared;
  const uint64_t total = SAMPLES * TRIPS_PER_SAMPLE;
  std::vector<double> samples;
  std::thread consumer([&] {
    side_figures ignored{};
    affinity_pin(consumer_cpu, &ignored);
    for (uint64_t trip = 0; trip < total; ++trip) {
      hand_on(&shared, 2 * trip + 1);
    }
  });
  std::thread producer([&] {
    side_figures ignored{};
    affinity_pin(producer_cpu, &ignored);
    for (int s = 0; s < SAMPLES; ++s) {
      uint64_t start = monotonic_ns();
      for (uint64_t k = 0; k < TRIPS_PER_SAMPLE; ++k) {
        hand_on(&shared, 2 * (s * TRIPS_PER_SAMPLE + k));
      }
      samples.push_back(static_cast<double>(monotonic_ns() - start) / (2.0 * TRIPS_PER_SAMPLE));
    }
  });
  producer.join();
  consumer.join();
  std::sort(samples.begin(), samples.end());
  return samples[SAMPLES / 2];
}
