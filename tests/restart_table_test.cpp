// Restarts as services see them: one side of a channel leaves or is killed and a new one comes,
// any number of times, while the other side goes on; and both sides by turns. Each restarted side is a process of its
// own; messages carry their number, so a lost, repeated, reordered or torn one shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>

#include "peer.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 30s;
constexpr uint32_t PEER_TIMEOUT_MS = 120000;

// Message n: 8 bytes of its number, then bytes that follow from it; every 5th is split over
// blocks when `split`, the others fit one.
size_t size_of(uint64_t n, bool split) {
  return split && n % 5 == 0 ? 4088 + static_cast<size_t>(n * 7919 % 12000) : 8 + static_cast<size_t>(n * 31 % 300);
}

std::vector<std::byte> message(uint64_t n, bool split) {
  std::vector<std::byte> m(size_of(n, split));
  std::memcpy(m.data(), &n, 8);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<std::byte>(n * 131 + i);
  return m;
}

// The number message `got` carries, or 0 when it is not a message of this test, whole.
uint64_t number_of(std::span<const std::byte> got, bool split) {
  uint64_t n = 0;
  if (got.size() < 8) return 0;
  std::memcpy(&n, got.data(), 8);
  std::vector<std::byte> expected = message(n, split);
  return std::equal(got.begin(), got.end(), expected.begin(), expected.end()) ? n : 0;
}

// Peer "restart_writer" NAME FIRST COUNT SPLIT: opens the writer's side of NAME and sends
// messages FIRST.. (COUNT of them, or until killed when COUNT is 0), then leaves. 0 when every
// send succeeded.
int peer_writer(const char* argument) {
  char name[256];
  unsigned long long first = 0, count = 0;
  int split = 0;
  if (std::sscanf(argument, "%255s %llu %llu %d", name, &first, &count, &split) != 4) return 90;
  std::error_code ec;
  ipc::writer w = ipc::writer::open(name, ec);
  if (ec) {
    std::printf("restart_writer: %s\n", ec.message().c_str());
    return 2;
  }
  for (uint64_t n = first; count == 0 || n < first + count; ++n) {
    w.send(message(n, split != 0), WAIT, ec);
    if (ec) {
      std::printf("restart_writer: message %llu: %s\n", static_cast<unsigned long long>(n), ec.message().c_str());
      return 2;
    }
  }
  // What a writer sends before any reader came goes with the channel when the writer leaves
  // first: the test's reader is waited for.
  for (int i = 0; i < 30000 && !w.peer_alive(); ++i) std::this_thread::sleep_for(1ms);
  return 0;
}
const peer_role_registration writer_role{"restart_writer", peer_writer};

// Peer "restart_reader" NAME FIRST COUNT SPLIT: opens the reader's side of NAME and receives
// COUNT messages, which must be FIRST.. in order, then leaves. 0 when they were.
int peer_reader(const char* argument) {
  char name[256];
  unsigned long long first = 0, count = 0;
  int split = 0;
  if (std::sscanf(argument, "%255s %llu %llu %d", name, &first, &count, &split) != 4) return 90;
  std::error_code ec;
  ipc::reader r = ipc::reader::open(name, ec);
  if (ec) {
    std::printf("restart_reader: %s\n", ec.message().c_str());
    return 2;
  }
  for (uint64_t n = first; n < first + count;) {
    std::span<const std::byte> got = r.receive(WAIT, ec);
    if (ec == ipc::errc::peer_gone) continue;  // told once; the next receive waits for a new writer
    if (ec) {
      std::printf("restart_reader: waiting for %llu: %s\n", static_cast<unsigned long long>(n), ec.message().c_str());
      return 2;
    }
    uint64_t number = number_of(got, split != 0);
    if (number != n) {
      std::printf("restart_reader: message %llu where %llu was due\n", static_cast<unsigned long long>(number),
                  static_cast<unsigned long long>(n));
      return 3;
    }
    ++n;
  }
  return 0;
}
const peer_role_registration reader_role{"restart_reader", peer_reader};

std::string argument(const std::string& name, uint64_t first, uint64_t count, bool split) {
  return name + " " + std::to_string(first) + " " + std::to_string(count) + " " + (split ? "1" : "0");
}

enum class role { reader, writer };
enum class leaving { leaves, killed };

struct restart_case {
  const char* name;
  role restarts;       // the side that comes and goes, a process each time; the other stays
  leaving how;         // how each of them goes
  bool stays_created;  // the side that stays created the channel (else the first comer did)
  int rounds;
  uint64_t per_round;  // messages each comer sends or receives before it goes (0: until killed)
  bool split;          // messages larger than a block among them
};

void PrintTo(const restart_case& c, std::ostream* os) { *os << c.name; }

const restart_case RESTARTS[] = {
    {"writer_leaves", role::writer, leaving::leaves, true, 20, 200, true},
    {"writer_leaves_creator_came_first", role::writer, leaving::leaves, false, 20, 200, true},
    {"writer_killed", role::writer, leaving::killed, true, 20, 0, true},
    {"reader_leaves", role::reader, leaving::leaves, true, 20, 200, true},
    {"reader_leaves_creator_came_first", role::reader, leaving::leaves, false, 20, 200, true},
};

class Restart : public testing::TestWithParam<restart_case> {};

// The side that stays is a reader: each writer's messages arrive exactly once, in order; a
// killed one's up to where it was killed, and the next one's from its first.
void readers_stay(const restart_case& c, const std::string& name) {
  std::mt19937_64 random(test_seed("IPC_RESTART_SEED"));
  std::error_code ec;
  ipc::reader r = c.stays_created ? ipc::reader::create(name, ec) : ipc::reader();
  ASSERT_FALSE(ec) << ec.message();
  uint64_t next = 1;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t first = c.how == leaving::killed ? uint64_t(round + 1) << 32 : next;
    peer_process* w = peer_start("restart_writer", argument(name, first, c.per_round, c.split).c_str());
    ASSERT_NE(w, nullptr);
    if (!r) {
      r = ipc::reader::join(name, WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    if (c.how == leaving::leaves) {
      for (uint64_t end = next + c.per_round; next < end; ++next) {
        std::span<const std::byte> got = r.receive(WAIT, ec);
        if (ec == ipc::errc::peer_gone) {
          --next;
          continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(number_of(got, c.split), next);
      }
      ASSERT_EQ(peer_wait(w, PEER_TIMEOUT_MS), 0);
      continue;
    }
    // Killed once some messages are through; what it sent whole arrives in order, then the
    // reader is told it is gone.
    uint64_t kill_after = 1 + random() % 2000;
    uint64_t n = first;
    for (; n < first + kill_after; ++n) {
      std::span<const std::byte> got = r.receive(WAIT, ec);
      if (ec == ipc::errc::peer_gone) {
        --n;
        continue;
      }
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(number_of(got, c.split), n);
    }
    EXPECT_EQ(peer_wait(w, 0), -1);
    for (;;) {
      std::span<const std::byte> got = r.receive(WAIT, ec);
      if (ec) break;
      ASSERT_EQ(number_of(got, c.split), n++);
    }
    ASSERT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  }
}

// The side that stays is a writer: every message it sent arrives exactly once, in order, each
// comer taking up where the one before it left.
void writers_stay(const restart_case& c, const std::string& name) {
  std::error_code ec;
  ipc::writer w = c.stays_created ? ipc::writer::create(name, ec) : ipc::writer();
  ASSERT_FALSE(ec) << ec.message();
  uint64_t next = 1;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    peer_process* r = peer_start("restart_reader", argument(name, next, c.per_round, c.split).c_str());
    ASSERT_NE(r, nullptr);
    if (!w) {
      w = ipc::writer::join(name, WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    for (uint64_t end = next + c.per_round; next < end; ++next) {
      w.send(message(next, c.split), WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    ASSERT_EQ(peer_wait(r, PEER_TIMEOUT_MS), 0);
  }
}

TEST_P(Restart, EveryMessageSentArrivesOnceAndNothingIsLeft) {
  const restart_case& c = GetParam();
  std::string name = fresh_name("restart");
  if (c.restarts == role::writer) {
    readers_stay(c, name);
  } else {
    writers_stay(c, name);
  }
  EXPECT_EQ(objects_left(name), 0);
}

// Both sides restart by turns, 100 times, each time with messages still in flight: every one
// arrives exactly once, in order, and the last to leave removes the channel.
TEST(Restarts, BothSidesByTurnsAHundredTimes) {
  std::string name = fresh_name("by_turns");
  std::error_code ec;
  auto r = std::make_unique<ipc::reader>(ipc::reader::open(name, ec));
  ASSERT_FALSE(ec) << ec.message();
  auto w = std::make_unique<ipc::writer>(ipc::writer::open(name, ec));
  ASSERT_FALSE(ec) << ec.message();
  uint64_t sent = 1, received = 1;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 20; ++i) {
      w->send(message(sent++, true), WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    // All but the last 10 taken now, those across the restart.
    while (received < sent - 10) {
      std::span<const std::byte> got = r->receive(WAIT, ec);
      if (ec == ipc::errc::peer_gone) continue;  // the writer before, said once
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(number_of(got, true), received++);
    }
    if (round % 2 == 0) {
      w.reset();
      w = std::make_unique<ipc::writer>(ipc::writer::open(name, ec));
    } else {
      r.reset();
      r = std::make_unique<ipc::reader>(ipc::reader::open(name, ec));
    }
    ASSERT_FALSE(ec) << ec.message();
  }
  while (received < sent) {
    std::span<const std::byte> got = r->receive(WAIT, ec);
    if (ec == ipc::errc::peer_gone) continue;
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(number_of(got, true), received++);
  }
  r.reset();
  w.reset();
  EXPECT_EQ(objects_left(name), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, Restart, testing::ValuesIn(RESTARTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
