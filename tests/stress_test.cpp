#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "peer.h"
#include "ring_fixture.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// How many blocks each run passes: IPC_STRESS_BLOCKS when set (ctest runs every case again at
// ten million, label stress), else a million, which still wraps the ring some 2000 times.
uint64_t stress_blocks() {
  static const uint64_t blocks = [] {
    const char* given = std::getenv("IPC_STRESS_BLOCKS");
    uint64_t n = given != nullptr ? std::strtoull(given, nullptr, 10) : 0;
    return n != 0 ? n : uint64_t{1000000};
  }();
  return blocks;
}

constexpr uint32_t PEER_TIMEOUT_MS = 240000;

TEST(Stress, TwoThreadsPassEveryBlockOnceInOrderAndIntact) {
  const uint64_t blocks = stress_blocks();
  heap_ring ring;
  ASSERT_TRUE(heap_ring_open(&ring));
  bool wrote = false;
  std::thread writer([&] { wrote = write_sequence(&ring.endpoint, blocks); });
  uint64_t bad = read_sequence(&ring.endpoint, blocks);
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(reserved_words_zero(ring.endpoint.view));
  heap_ring_close(&ring);
}

enum class start_order { reader_first, writer_first };

void PrintTo(start_order order, std::ostream* os) {
  *os << (order == start_order::reader_first ? "reader first" : "writer first");
}

class ProcessStress : public testing::TestWithParam<start_order> {};

// Parent reads, a second process writes, over a named channel the writer joins by its name.
TEST_P(ProcessStress, TwoProcessesPassEveryBlockOnceInOrderAndIntact) {
  const uint64_t blocks = stress_blocks();
  named_ring ring;
  ASSERT_TRUE(named_ring_create(&ring, "ring", channel_role::reader));
  channel_endpoint* ep = &ring.endpoint;

  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %llu", ring.name, static_cast<unsigned long long>(blocks));
  peer_process* writer = nullptr;
  if (GetParam() == start_order::reader_first) {
    // The reader is asleep on an empty ring before the writer exists.
    hook_install();
    std::thread start([&] {
      wait_until([] { return hook_calls(platform_call::event_sleep) >= 1; });
      writer = peer_start("ring_writer", argument);
    });
    uint64_t bad = read_sequence(ep, blocks);
    start.join();
    hook_remove();
    EXPECT_EQ(bad, 0u);
  } else {
    // The writer fills the ring and sleeps before the reader takes a block.
    writer = peer_start("ring_writer", argument);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(wait_until([ep] { return peek(ep->view->control.write_head) == BLOCK_COUNT - 1; }, 60000));
    EXPECT_EQ(read_sequence(ep, blocks), 0u);
  }
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
  EXPECT_TRUE(reserved_words_zero(ep->view));
  named_ring_close(&ring);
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
  named_ring ring;
  if (!named_ring_join(&ring, base, channel_role::writer)) {
    named_ring_close(&ring);
    return 3;
  }
  bool wrote = write_sequence(&ring.endpoint, count);
  named_ring_close(&ring);
  return wrote ? 0 : 1;
}

const peer_role_registration ring_writer_role{"ring_writer", peer_ring_writer};

// Runs against single steps and against runs, in two processes. Each side takes runs or
// single blocks; a side taking runs waits as its policy says (the per-block calls always wait
// as WAIT_DEFAULT does). A quarter of the blocks above: they still wrap the ring hundreds of
// times at the default size, and four cases run under the sanitizers and Wine too.
uint64_t run_stress_blocks() { return stress_blocks() / 4; }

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
  const uint64_t run_blocks = run_stress_blocks();
  uint64_t seed = test_seed("IPC_RUN_STRESS_SEED");
  named_ring ring;
  ASSERT_TRUE(named_ring_create(&ring, "runs", channel_role::reader));
  channel_endpoint* ep = &ring.endpoint;
  char argument[2 * NAME_BUFFER_SIZE];
  std::snprintf(argument, sizeof argument, "%s %llu %d %llu %llu", ring.name, static_cast<unsigned long long>(run_blocks),
                c.writer.runs ? 1 : 0, static_cast<unsigned long long>(c.writer.spin_ns),
                static_cast<unsigned long long>(seed));
  peer_process* writer = peer_start("ring_styled_writer", argument);
  ASSERT_NE(writer, nullptr);
  uint64_t bad = c.reader.runs ? read_sequence_runs(ep, run_blocks, wait_policy{c.reader.spin_ns}, seed + 1)
                               : read_sequence(ep, run_blocks);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
  EXPECT_TRUE(reserved_words_zero(ep->view));
  named_ring_close(&ring);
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
  named_ring ring;
  if (!named_ring_join(&ring, base, channel_role::writer)) {
    named_ring_close(&ring);
    return 3;
  }
  bool wrote = runs != 0 ? write_sequence_runs(&ring.endpoint, count, wait_policy{spin_ns}, seed)
                         : write_sequence(&ring.endpoint, count);
  named_ring_close(&ring);
  return wrote ? 0 : 1;
}

const peer_role_registration ring_styled_writer_role{"ring_styled_writer", peer_ring_styled_writer};

}  // namespace
