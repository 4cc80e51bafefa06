// Readers that leave one after another while a writer goes on sending: each successor is handed
// exactly the messages its predecessor was not, in order, and the channel's counters add up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <ipc_channel/messages.h>
#include "restart_messages.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

struct handover_case {
  const char* what;
  restart::size_range sizes;
  uint64_t messages;
  int most_per_reader;  // each reader takes 1 to this many messages, then leaves
};

// Small messages leave a reader inside the held-back block it reads ahead; block-sized ones
// inside blocks handed out; split ones between the parts of a message and the next.
const handover_case HANDOVER_CASES[] = {
    {"small", {8, 200}, 20000, 40},
    {"about a block", {3000, 4088}, 4000, 20},
    {"split", {4089, 40000}, 1500, 8},
    {"mixed", {8, 300000}, 600, 6},
};

void PrintTo(const handover_case& c, std::ostream* os) { *os << c.what; }

class ReaderHandover : public testing::TestWithParam<handover_case> {};

// The writer sends without pause; when no reader holds the channel and the ring fills it is
// told peer_gone and sends that message again once a reader came (a split message it had begun
// is then cancelled, and the reader drops what it had of it).
TEST_P(ReaderHandover, EachSuccessorGetsExactlyTheRest) {
  const handover_case& c = GetParam();
  std::string name = fresh_name("handover");
  std::error_code ec;
  ipc::writer w = ipc::writer::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::atomic<bool> stop{false};
  std::string writer_failure;
  std::thread writer([&] {
    std::error_code wec;
    for (uint64_t seq = 1; seq <= c.messages && !stop.load(std::memory_order_relaxed);) {
      std::vector<std::byte> m = restart::make(seq, c.sizes);
      w.send(m, 100ms, wec);
      if (!wec) {
        ++seq;
      } else if (wec != ipc::errc::peer_gone && wec != ipc::errc::timed_out) {
        writer_failure = "message " + std::to_string(seq) + ": " + wec.message();
        return;
      }
    }
  });
  uint64_t seed = test_seed("IPC_RESTART_SEED");
  std::mt19937_64 random(seed);
  uint64_t expected = 1;
  int readers = 0;
  std::string failure;
  while (expected <= c.messages && writer_failure.empty() && failure.empty()) {
    ipc::reader r = ipc::reader::join(name, ec);
    if (ec) {
      failure = "join: " + ec.message();
      break;
    }
    ++readers;
    int take = std::uniform_int_distribution<int>(1, c.most_per_reader)(random);
    for (int i = 0; i < take && expected <= c.messages; ++i) {
      std::span<const std::byte> m = r.receive(20s, ec);
      uint64_t seq = ec ? 0 : restart::number_of(m, c.sizes);
      if (seq != expected) {
        failure = "reader " + std::to_string(readers) + " (" + std::to_string(i) + " taken) expected message " +
                  std::to_string(expected) + " and got " +
                  (ec ? ec.message() : seq == 0 ? "one of " + std::to_string(m.size()) + " bytes, not whole"
                                                : "message " + std::to_string(seq));
        break;
      }
      ++expected;
    }
  }
  stop.store(true, std::memory_order_relaxed);
  writer.join();
  ASSERT_EQ(failure, "") << "seed " << seed;
  ASSERT_EQ(writer_failure, "");
  restart::counters n = restart::counters_of(name);
  ASSERT_TRUE(n.present);
  EXPECT_EQ(n.sent, c.messages);
  EXPECT_EQ(n.received, c.messages);
  EXPECT_EQ(n.received_bytes, n.sent_bytes);
  EXPECT_EQ(n.too_large + n.corrupt, 0u);
  // Only a send given up in the middle leaves a message cut, and the reader drops each such.
  EXPECT_EQ(n.lost, n.gave_up);
  EXPECT_EQ(n.reader_joins, static_cast<uint32_t>(readers));
  EXPECT_EQ(n.writer_joins, 1u);
  std::printf("%s: %d readers one after another, %llu messages; %llu sends given up and dropped\n", c.what, readers,
              static_cast<unsigned long long>(c.messages), static_cast<unsigned long long>(n.gave_up));
}

INSTANTIATE_TEST_SUITE_P(Restart, ReaderHandover, testing::ValuesIn(HANDOVER_CASES),
                         [](const testing::TestParamInfo<handover_case>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

// The counters each side keeps, against what the test sent and took: too large and corrupt
// messages are counted on the reader's side, sends and bytes on the writer's.
TEST(Restart, CountersAddUp) {
  std::string name = fresh_name("counters");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec, ipc::reader_options{.max_message = 10000});
  ASSERT_FALSE(ec) << ec.message();
  ipc::writer w = ipc::writer::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  restart::size_range sizes{8, 20000};
  uint64_t sent_bytes = 0, received = 0, received_bytes = 0, too_large = 0;
  for (uint64_t seq = 1; seq <= 300; ++seq) {
    std::vector<std::byte> m = restart::make(seq, sizes);
    w.send(m, 5s, ec);
    ASSERT_FALSE(ec) << ec.message();
    sent_bytes += m.size();
    std::span<const std::byte> got = r.receive(5s, ec);
    if (ec == ipc::errc::too_large) {
      ++too_large;
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(restart::number_of(got, sizes), seq);
    ++received;
    received_bytes += got.size();
  }
  restart::counters n = restart::counters_of(name);
  ASSERT_TRUE(n.present);
  EXPECT_EQ(n.sent, 300u);
  EXPECT_EQ(n.sent_bytes, sent_bytes);
  EXPECT_EQ(n.received, received);
  EXPECT_EQ(n.received_bytes, received_bytes);
  EXPECT_EQ(n.too_large, too_large);
  EXPECT_GT(too_large, 0u);
  EXPECT_EQ(n.corrupt + n.lost + n.gave_up, 0u);
  EXPECT_EQ(n.reader_joins, 1u);
  EXPECT_EQ(n.writer_joins, 1u);
}

}  // namespace
