// Two-thread throughput of the block ring, next to a POSIX pipe carrying the same messages,
// in one run so that both see the same machine. In each benchmark a writer thread sends
// fixed-size messages as fast as it can and the benchmark thread receives them; one
// iteration is one message received.
//
//   BM_ring/bytes:N/wait:W/run:R
//                    writer: client_acquire, copy N bytes in, set size, client_release
//                    reader: server_acquire, copy the bytes out, server_release
//                    with R > 1 each side takes runs of up to R blocks and gives each run
//                    back in one release; W is both sides' wait policy (0 WAIT_DEFAULT, as the
//                    per-block calls wait, 1 WAIT_SLEEP, 2 WAIT_SPIN)
//   BM_pipe/bytes:N  writer: write() of N bytes; reader: read() until N bytes are in
//
// How to read it: blocks/s is messages per second (the ring carries one message per block)
// and bytes/s the payload they carry. Times are wall-clock, since half the work is on the
// writer's thread; cpu_ns/block is the CPU time of both threads per message, which shows
// what spinning costs and sleeping saves. For the ring, waits/1k counts kernel sleeps of
// either side per thousand blocks and sets/1k the event signals; a sleep costs the sleeper
// a futex wait and the other side a futex wake, so waits/1k near zero means both sides kept
// pace by spinning; the wait policy says how long a wait spins before it sleeps. Run under
// `taskset -c 0,1` to see the two threads share two cores. Which cores the two
// threads land on can change the ring's rate several times over (it lives on cache-line
// transfers between them), so compare runs with the same placement.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <ipc_channel/channel.h>
#include "testkit/call_count.h"
#include "testkit/heap_ring.h"

using namespace ipc;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ring_bench: %s failed\n", what);
  std::abort();
}

// CPU time of the whole process, so of the writer too.
double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void set_rates(benchmark::State& state, uint32_t size, double cpu_ns_spent) {
  auto blocks = static_cast<double>(state.iterations());
  state.counters["blocks/s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(blocks * size, benchmark::Counter::kIsRate);
  state.counters["cpu_ns/block"] = cpu_ns_spent / blocks;
}

// The ring with its region on the heap, opened and closed around one benchmark.
struct bench_ring {
  heap_ring ring;
  bool usable;
  bench_ring() : usable(heap_ring_open(&ring)) {}
  ~bench_ring() { heap_ring_close(&ring); }
  bench_ring(const bench_ring&) = delete;
  bench_ring& operator=(const bench_ring&) = delete;
};

ring_block* send_block(channel_endpoint* endpoint) {
  ring_block* block = client_acquire(endpoint);
  if (block == nullptr) {
    fail("client_acquire");
  }
  return block;
}

ring_block* receive_block(channel_endpoint* endpoint) {
  ring_block* block = server_acquire(endpoint);
  if (block == nullptr) {
    fail("server_acquire");
  }
  return block;
}

// How both sides of one benchmark take their blocks.
struct ring_style {
  wait_policy wait;
  int32_t run;  // the longest run asked for; 1 with WAIT_DEFAULT is the per-block calls
  bool per_block() const { return run == 1 && wait.spin_ns == WAIT_DEFAULT.spin_ns; }
};

ring_style style_of(const benchmark::State& state) {
  constexpr wait_policy POLICIES[] = {WAIT_DEFAULT, WAIT_SLEEP, WAIT_SPIN};
  return ring_style{POLICIES[state.range(1)], static_cast<int32_t>(state.range(2))};
}

// The reader's side: one block per call, from the run it holds or a new one.
struct run_reader {
  channel_endpoint* endpoint;
  ring_style style;
  ring_block* first = nullptr;
  ring_block* next = nullptr;
  int32_t count = 0;
  int32_t left = 0;

  ring_block* block() {
    if (style.per_block()) {
      return receive_block(endpoint);
    }
    if (left == 0) {
      done();
      first = server_acquire_run(endpoint, style.run, &count, TIMEOUT_FOREVER_NS, style.wait, nullptr);
      if (first == nullptr) {
        fail("server_acquire_run");
      }
      next = first;
      left = count;
    }
    ring_block* b = next;
    next = --left > 0 ? block_after(endpoint, b) : nullptr;
    return b;
  }
  // After each block: the per-block calls give it back now, a run once it is used up.
  void release(ring_block* b) {
    if (style.per_block()) {
      server_release(b, endpoint);
    }
  }
  void done() {
    if (first != nullptr && left == 0) {
      server_release_run(first, count, endpoint);
      first = nullptr;
    }
  }
};

void ring_writer(channel_endpoint* endpoint, uint32_t size, ring_style style, const std::atomic<bool>* stop) {
  unsigned char message[BLOCK_DATA_SIZE];
  std::memset(message, 0x5a, size);
  // Relaxed: the flag only asks the writer to finish; what it sends after seeing it reaches
  // the reader through the ring, which orders it.
  while (!stop->load(std::memory_order_relaxed)) {
    if (style.per_block()) {
      ring_block* block = send_block(endpoint);
      std::memcpy(block->data, message, size);
      block->size = size;
      client_release(block, endpoint);
      continue;
    }
    int32_t count = 0;
    ring_block* first = client_acquire_run(endpoint, style.run, &count, TIMEOUT_FOREVER_NS, style.wait, nullptr);
    if (first == nullptr) {
      fail("client_acquire_run");
    }
    ring_block* block = first;
    for (int32_t i = 0; i < count; ++i) {
      if (i > 0 && (block = block_after(endpoint, block)) == nullptr) {
        fail("block_after");
      }
      std::memcpy(block->data, message, size);
      block->size = size;
    }
    client_release_run(first, count, endpoint);
  }
  // An empty message ends the stream, and a second one lets the reader have the first: it is
  // handed a block only once the block after it is committed.
  for (int i = 0; i < 2; ++i) {
    ring_block* block = send_block(endpoint);
    block->size = 0;
    client_release(block, endpoint);
  }
}

void BM_ring(benchmark::State& state) {
  auto size = static_cast<uint32_t>(state.range(0));
  bench_ring bench;
  if (!bench.usable) {
    state.SkipWithError("event_create failed");
    return;
  }
  channel_endpoint* endpoint = &bench.ring.endpoint;
  call_count_start();
  ring_style style = style_of(state);
  std::atomic<bool> stop{false};
  std::thread writer(ring_writer, endpoint, size, style, &stop);
  // Block 0 of a fresh ring is committed empty, before any message.
  server_release(receive_block(endpoint), endpoint);
  run_reader reader{endpoint, style};

  unsigned char copy[BLOCK_DATA_SIZE];
  uint64_t waits = call_count_sleeps();
  uint64_t sets = call_count_sets();
  double cpu = cpu_ns();
  for (auto _ : state) {
    ring_block* block = reader.block();
    // The size word is in shared memory: never trust it past the block.
    std::memcpy(copy, block->data, std::min(block->size, BLOCK_DATA_SIZE));
    benchmark::DoNotOptimize(copy);
    reader.release(block);
  }
  cpu = cpu_ns() - cpu;
  waits = call_count_sleeps() - waits;
  sets = call_count_sets() - sets;

  // Relaxed: see ring_writer.
  stop.store(true, std::memory_order_relaxed);
  // The writer may be asleep waiting for a free block, and only reading frees one: read
  // until its end marker, after which it sends nothing more.
  for (bool end = false; !end;) {
    ring_block* block = reader.block();
    end = block->size == 0;
    reader.release(block);
  }
  while (reader.left > 0) {
    reader.block();
  }
  reader.done();
  writer.join();
  call_count_stop();

  set_rates(state, size, cpu);
  auto per_thousand = 1000.0 / static_cast<double>(state.iterations());
  state.counters["waits/1k"] = static_cast<double>(waits) * per_thousand;
  state.counters["sets/1k"] = static_cast<double>(sets) * per_thousand;
}

void pipe_writer(int fd, uint32_t size, const std::atomic<bool>* stop) {
  char message[BLOCK_DATA_SIZE];
  std::memset(message, 0x5a, size);
  // Relaxed: the flag only asks the writer to finish; the end of file is what the reader
  // waits for.
  while (!stop->load(std::memory_order_relaxed)) {
    for (uint32_t sent = 0; sent < size;) {
      ssize_t n = write(fd, message + sent, size - sent);
      if (n < 0 && errno != EINTR) {
        fail("write");
      }
      sent += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
  }
  close(fd);
}

void BM_pipe(benchmark::State& state) {
  auto size = static_cast<uint32_t>(state.range(0));
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread writer(pipe_writer, fds[1], size, &stop);

  char copy[BLOCK_DATA_SIZE];
  double cpu = cpu_ns();
  for (auto _ : state) {
    for (uint32_t got = 0; got < size;) {
      ssize_t n = read(fds[0], copy + got, size - got);
      if (n == 0 || (n < 0 && errno != EINTR)) {
        fail("read");
      }
      got += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    benchmark::DoNotOptimize(copy);
  }
  cpu = cpu_ns() - cpu;

  // Relaxed: see pipe_writer.
  stop.store(true, std::memory_order_relaxed);
  // The writer may be blocked on a full pipe: read until it has closed its end.
  for (;;) {
    ssize_t n = read(fds[0], copy, sizeof copy);
    if (n == 0) {
      break;
    }
    if (n < 0 && errno != EINTR) {
      fail("read");
    }
  }
  writer.join();
  close(fds[0]);

  set_rates(state, size, cpu);
}

BENCHMARK(BM_ring)
    ->ArgNames({"bytes", "wait", "run"})
    ->ArgsProduct({{1, 4000}, {0, 1, 2}, {1, 32}})
    ->UseRealTime();
BENCHMARK(BM_pipe)->ArgName("bytes")->Arg(1)->Arg(4000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("wait_default_spin_ns", "adaptive, " + std::to_string(SPIN_FLOOR_NS) + " to " + std::to_string(SPIN_CEILING_NS));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
