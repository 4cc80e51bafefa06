#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "peer.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;

#ifndef STRESS_BLOCKS
#define STRESS_BLOCKS 10000000
#endif

namespace {

constexpr uint64_t BLOCKS = STRESS_BLOCKS;
constexpr uint32_t PEER_TIMEOUT_MS = 240000;

TEST(Stress, TwoThreadsPassEveryBlockOnceInOrderAndIntact) {
  heap_ring ring;
  heap_ring_open(&ring);
  bool wrote = false;
  std::thread writer([&] { wrote = write_sequence(&ring.endpoint, BLOCKS); });
  uint64_t bad = read_sequence(&ring.endpoint, BLOCKS);
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(reserved_words_zero(ring.endpoint.view));
  heap_ring_close(&ring);
}

// The objects of a channel made directly on the platform layer, named from `base`.
struct process_ring {
  channel_endpoint endpoint;
};

bool process_ring_open(process_ring* ring, const char* base, bool create) {
  char name[NAME_BUFFER_SIZE];
  channel_endpoint& ep = ring->endpoint;
  ep = channel_endpoint{};
  channel_object_name(name, base, object_kind::filled_event);
  ep.filled_event = event_create(name);
  channel_object_name(name, base, object_kind::avail_event);
  ep.avail_event = event_create(name);
  channel_object_name(name, base, object_kind::section);
  ep.section = create ? section_create(name, REGION_SIZE) : section_open(name);
  if (handle_present(ep.section)) {
    ep.view = static_cast<channel_region*>(view_map(ep.section, REGION_SIZE));
  }
  if (create && ep.view != nullptr) {
    region_lay_out(ep.view);
  }
  return handle_present(ep.filled_event) && handle_present(ep.avail_event) && ep.view != nullptr;
}

void process_ring_close(process_ring* ring) {
  channel_endpoint& ep = ring->endpoint;
  handle_close(ep.filled_event);
  handle_close(ep.avail_event);
  view_unmap(ep.view, REGION_SIZE);
  handle_close(ep.section);
}

enum class start_order { reader_first, writer_first };

void PrintTo(start_order order, std::ostream* os) {
  *os << (order == start_order::reader_first ? "reader first" : "writer first");
}

class ProcessStress : public testing::TestWithParam<start_order> {};

// Parent reads, a second process writes, over a real named section and real named events.
TEST_P(ProcessStress, TwoProcessesPassEveryBlockOnceInOrderAndIntact) {
  char base[NAME_BUFFER_SIZE];
  unique_name(base, "ring");
  process_ring ring;
  ASSERT_TRUE(process_ring_open(&ring, base, true));
  channel_endpoint* ep = &ring.endpoint;

  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %llu", base, static_cast<unsigned long long>(BLOCKS));
  peer_process* writer = nullptr;
  if (GetParam() == start_order::reader_first) {
    // The reader is asleep on an empty ring before the writer exists.
    hook_install();
    std::thread start([&] {
      wait_until([] { return hook_calls(platform_call::event_sleep) >= 1; });
      writer = peer_start("ring_writer", argument);
    });
    uint64_t bad = read_sequence(ep, BLOCKS);
    start.join();
    hook_remove();
    EXPECT_EQ(bad, 0u);
  } else {
    // The writer fills the ring and sleeps before the reader takes a block.
    writer = peer_start("ring_writer", argument);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(wait_until([ep] { return peek(ep->view->control.write_head) == BLOCK_COUNT - 1; }, 60000));
    EXPECT_EQ(read_sequence(ep, BLOCKS), 0u);
  }
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
  EXPECT_TRUE(reserved_words_zero(ep->view));
  process_ring_close(&ring);
}

INSTANTIATE_TEST_SUITE_P(Stress, ProcessStress,
                         testing::Values(start_order::reader_first, start_order::writer_first),
                         [](const auto& info) {
                           return std::string(info.param == start_order::reader_first ? "ReaderFirst"
                                                                                       : "WriterFirst");
                         });

int peer_ring_writer(const char* argument) {
  char base[NAME_BUFFER_SIZE] = {};
  unsigned long long count = 0;
  if (std::sscanf(argument, "%255s %llu", base, &count) != 2) {
    return 2;
  }
  process_ring ring;
  if (!process_ring_open(&ring, base, false)) {
    return 3;
  }
  bool wrote = write_sequence(&ring.endpoint, count);
  process_ring_close(&ring);
  return wrote ? 0 : 1;
}

const peer_role_registration ring_writer_role{"ring_writer", peer_ring_writer};

// Runs against single steps and against runs, in two processes. Each side takes runs or
// single blocks; a side taking runs waits as its policy says (the per-block calls always wait
// as WAIT_DEFAULT does). Fewer blocks than above: a few million still wrap the ring thousands
// of times, and four cases run under the sanitizers and Wine too.
constexpr uint64_t RUN_BLOCKS = STRESS_BLOCKS / 4;

struct side_style {
  bool runs;
  uint64_t spin_ns;  // the wait policy of a side taking runs
};

struct run_stress_case {
  const char* name;
  side_style writer;
  side_style reader;
};

void PrintTo(const run_stress_case& c, std::ostream* os) { *os << c.name; }

const run_stress_case RUN_STRESS_CASES[] = {
    {"RunWriterBlockReader", {true, WAIT_DEFAULT.spin_ns}, {false, 0}},
    {"BlockWriterRunReaderThatSleeps", {false, 0}, {true, WAIT_SLEEP.spin_ns}},
    {"RunsBothSides", {true, WAIT_DEFAULT.spin_ns}, {true, WAIT_DEFAULT.spin_ns}},
    {"RunsSpinningWriterSleepingReader", {true, WAIT_SPIN.spin_ns}, {true, WAIT_SLEEP.spin_ns}},
};

class RunStress : public testing::TestWithParam<run_stress_case> {};

TEST_P(RunStress, TwoProcessesPassEveryBlockOnceInOrderAndIntact) {
  const run_stress_case& c = GetParam();
  uint64_t seed = test_seed("IPC_RUN_STRESS_SEED");
  char base[NAME_BUFFER_SIZE];
  unique_name(base, "runs");
  process_ring ring;
  ASSERT_TRUE(process_ring_open(&ring, base, true));
  channel_endpoint* ep = &ring.endpoint;
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %llu %d %llu %llu", base, static_cast<unsigned long long>(RUN_BLOCKS),
                c.writer.runs ? 1 : 0, static_cast<unsigned long long>(c.writer.spin_ns),
                static_cast<unsigned long long>(seed));
  peer_process* writer = peer_start("ring_styled_writer", argument);
  ASSERT_NE(writer, nullptr);
  uint64_t bad = c.reader.runs ? read_sequence_runs(ep, RUN_BLOCKS, wait_policy{c.reader.spin_ns}, seed + 1)
                               : read_sequence(ep, RUN_BLOCKS);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
  EXPECT_TRUE(reserved_words_zero(ep->view));
  process_ring_close(&ring);
}

INSTANTIATE_TEST_SUITE_P(Stress, RunStress, testing::ValuesIn(RUN_STRESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

int peer_ring_styled_writer(const char* argument) {
  char base[NAME_BUFFER_SIZE] = {};
  unsigned long long count = 0;
  int runs = 0;
  unsigned long long spin_ns = 0;
  unsigned long long seed = 0;
  if (std::sscanf(argument, "%255s %llu %d %llu %llu", base, &count, &runs, &spin_ns, &seed) != 5) {
    return 2;
  }
  process_ring ring;
  if (!process_ring_open(&ring, base, false)) {
    return 3;
  }
  bool wrote = runs != 0 ? write_sequence_runs(&ring.endpoint, count, wait_policy{spin_ns}, seed)
                         : write_sequence(&ring.endpoint, count);
  process_ring_close(&ring);
  return wrote ? 0 : 1;
}

const peer_role_registration ring_styled_writer_role{"ring_styled_writer", peer_ring_styled_writer};

}  // namespace
