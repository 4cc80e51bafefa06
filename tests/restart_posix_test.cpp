// Parties of a channel killed with SIGKILL, or stopped in the middle of a message, while the
// other side goes on: no message is handed out twice, a message cut by the takeover is dropped
// without corrupt (and counted), and every send that returned success reaches the reader
// unless the reader it was handed to died. The parties are forked children; the test process
// only forks, kills and checks, with no thread of its own, so each fork is safe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <ipc_channel/messages.h>
#include "process_posix.h"
#include "restart_messages.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr int MAX_LIVES = 128;

// Shared with the forked parties (fork keeps the mapping). Relaxed throughout: each word is
// written by one process and read by the test after that process ended, or polled.
struct shared_page {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> stop;
  std::atomic<uint64_t> first[MAX_LIVES];  // per reader life: the first message it was handed
  std::atomic<uint64_t> last[MAX_LIVES];   // ... and the last one; per writer life: last sent
  std::atomic<uint64_t> received[MAX_LIVES];  // per writer life: the reader's last of it
  char failure[512];
};

class RestartPosix : public testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(shared_page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    page = new (shared) shared_page{};
  }
  void TearDown() override { munmap(page, sizeof(shared_page)); }

  // Runs body in a child that exits with its result (0 fine).
  template <class F>
  pid_t fork_party(F body) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      _exit(body());
    }
    return pid;
  }

  // The first failure of any party is kept: the others' often follow from it.
  void fail_in_child(const std::string& text) {
    if (page->failure[0] == '\0') std::snprintf(page->failure, sizeof page->failure, "%s", text.c_str());
  }

  // In a party's child: creates channel `name` in that party's role, or notes why it could not
  // and gives an empty one.
  template <class Party>
  Party create_in_child(const std::string& name) {
    std::error_code ec;
    Party party = Party::create(name, ec);
    if (ec) fail_in_child("create: " + ec.message());
    return party;
  }

  static int ended(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  static void kill_and_wait(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  static bool wait_for(const std::atomic<uint64_t>& word, uint32_t timeout_ms = 10000) {
    return wait_until([&] { return word.load(std::memory_order_relaxed) != 0; }, timeout_ms);
  }

  shared_page* page = nullptr;
};

// A joiner's retry while the role's last holder is still letting go, or the channel still
// being made.
template <class Party>
Party join_soon(const std::string& name, std::error_code& ec) {
  for (int i = 0; i < 2000; ++i) {
    Party p = Party::join(name, ec);
    if (!ec || (ec != ipc::errc::role_taken && ec != ipc::errc::no_such_channel)) return p;
    std::this_thread::sleep_for(1ms);
  }
  return Party();
}

struct kill_case {
  const char* what;
  restart::size_range sizes;
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.what; }

class ReaderKilled : public RestartPosix, public testing::WithParamInterface<kill_case> {};

// At most once: a killed reader's successor starts right after the last message the killed one
// was handed, or one later (the one it was taking when it died, or had taken and not yet
// noted). Split messages are cut by most kills: the successor drops the rest, as lost.
TEST_P(ReaderKilled, ItsSuccessorNeverGetsAMessageAgainAndLosesAtMostTheOneInHand) {
  const kill_case& c = GetParam();
  std::string name = fresh_name("rkilled");
  uint64_t seed = test_seed("IPC_RESTART_SEED");
  std::mt19937_64 random(seed);
  pid_t writer = fork_party([&] {
    std::error_code ec;
    ipc::writer w = create_in_child<ipc::writer>(name);
    if (!w) return 1;
    page->ready.store(1, std::memory_order_relaxed);
    for (uint64_t seq = 1; page->stop.load(std::memory_order_relaxed) == 0;) {
      w.send(restart::make(seq, c.sizes), 50ms, ec);
      if (!ec) {
        ++seq;
      } else if (ec != ipc::errc::peer_gone && ec != ipc::errc::timed_out) {
        fail_in_child("send: " + ec.message());
        return 1;
      }
    }
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return page->ready.load(std::memory_order_relaxed) != 0; }));
  constexpr int LIVES = 40;
  for (int life = 0; life < LIVES && page->failure[0] == '\0'; ++life) {
    pid_t reader = fork_party([&] {
      std::error_code ec;
      ipc::reader r = join_soon<ipc::reader>(name, ec);
      if (ec) {
        fail_in_child("join: " + ec.message());
        return 1;
      }
      uint64_t previous = 0;
      for (int taken = 0; life + 1 < LIVES || taken < 100; ++taken) {
        std::span<const std::byte> m = r.receive(10s, ec);
        uint64_t seq = ec ? 0 : restart::number_of(m, c.sizes);
        if (seq == 0 || (previous != 0 && seq != previous + 1)) {
          fail_in_child("reader " + std::to_string(life) + " after message " + std::to_string(previous) + " got " +
                        (ec ? ec.message() : seq == 0 ? "a message not whole" : "message " + std::to_string(seq)));
          return 1;
        }
        if (previous == 0) page->first[life].store(seq, std::memory_order_relaxed);
        page->last[life].store(seq, std::memory_order_relaxed);
        previous = seq;
      }
      return 0;
    });
    if (life + 1 < LIVES) {
      wait_for(page->first[life]);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      kill_and_wait(reader);
    } else {
      EXPECT_TRUE(exited_with(ended(reader), 0));
    }
  }
  // Read while the writer, the channel's creator, still holds it.
  restart::counters n = restart::counters_of(name);
  page->stop.store(1, std::memory_order_relaxed);
  EXPECT_TRUE(exited_with(ended(writer), 0));
  ASSERT_EQ(std::string(page->failure), "") << "seed " << seed;
  uint64_t before = 0;
  int lost_in_hand = 0;
  for (int life = 0; life < LIVES; ++life) {
    uint64_t first = page->first[life].load(std::memory_order_relaxed);
    if (first == 0) continue;  // killed before it was handed anything
    if (before != 0) {
      EXPECT_TRUE(first == before + 1 || first == before + 2)
          << "reader " << life << " started at " << first << " after " << before << "; seed " << seed;
      lost_in_hand += first == before + 2 ? 1 : 0;
    }
    before = page->last[life].load(std::memory_order_relaxed);
  }
  EXPECT_EQ(n.corrupt, 0u);
  EXPECT_EQ(n.reader_joins, static_cast<uint32_t>(LIVES));
  std::printf("%s: %d readers, %d killed; %d successors began one message later; %llu messages dropped as lost\n",
              c.what, LIVES, LIVES - 1, lost_in_hand, static_cast<unsigned long long>(n.lost));
}

const kill_case KILL_CASES[] = {
    {"small", {8, 300}},
    {"split", {300000, 1200000}},
};

INSTANTIATE_TEST_SUITE_P(Restart, ReaderKilled, testing::ValuesIn(KILL_CASES),
                         [](const testing::TestParamInfo<kill_case>& info) { return std::string(info.param.what); });

// A reader leaves normally while a split message is under way (its receive timed out with the
// writer stopped): its successor lands inside that message, drops the rest of it as lost and
// is handed the next message whole.
TEST_F(RestartPosix, AReaderLandingInsideASplitMessageDropsItAndGetsTheNext) {
  std::string name = fresh_name("landing");
  const restart::size_range big{3 << 20, 3 << 20};
  const restart::size_range small{100, 100};
  pid_t writer = fork_party([&] {
    std::error_code ec;
    ipc::writer w = create_in_child<ipc::writer>(name);
    if (!w) return 1;
    page->ready.store(1, std::memory_order_relaxed);
    w.send(restart::make(1, big), 20s, ec);
    if (!ec) w.send(restart::make(2, small), 20s, ec);
    if (ec) {
      fail_in_child("send: " + ec.message());
      return 1;
    }
    page->last[0].store(2, std::memory_order_relaxed);
    return wait_until([&] { return page->stop.load(std::memory_order_relaxed) != 0; }) ? 0 : 1;
  });
  ASSERT_TRUE(wait_until([&] { return page->ready.load(std::memory_order_relaxed) != 0; }));
  std::error_code ec;
  {
    ipc::reader first = join_soon<ipc::reader>(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The writer fills the ring and waits for room; stopped there, it leaves the message cut.
    std::this_thread::sleep_for(300ms);
    kill(writer, SIGSTOP);
    first.receive(300ms, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  }
  ipc::reader second = join_soon<ipc::reader>(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  kill(writer, SIGCONT);
  std::span<const std::byte> m = second.receive(20s, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(restart::number_of(m, small), 2u);
  EXPECT_TRUE(wait_for(page->last[0]));
  restart::counters n = restart::counters_of(name);  // the writer, the creator, still holds it
  EXPECT_EQ(n.lost, 1u);
  EXPECT_EQ(n.corrupt, 0u);
  EXPECT_EQ(n.received, 1u);
  page->stop.store(1, std::memory_order_relaxed);
  EXPECT_TRUE(exited_with(ended(writer), 0));
  EXPECT_EQ(std::string(page->failure), "");
}

// Writers killed at random moments, most in the middle of a split message, each replaced at
// once by a new one: the reader never reports corrupt, drops each cut message as lost, and is
// handed every message whose send returned success.
TEST_F(RestartPosix, AWriterKilledMidSplitAndANewOneJoiningAtOnceNeverLookCorrupt) {
  std::string name = fresh_name("wkilled");
  uint64_t seed = test_seed("IPC_RESTART_SEED");
  std::mt19937_64 random(seed);
  const restart::size_range sizes{100000, 3000000};
  constexpr int KILLS = 100;
  // Life l's messages are numbered l << 32 | 1, 2, ...; the last life sends three and ends.
  pid_t reader = fork_party([&] {
    std::error_code ec;
    ipc::reader r = create_in_child<ipc::reader>(name);
    if (!r) return 1;
    page->ready.store(1, std::memory_order_relaxed);
    for (;;) {
      std::span<const std::byte> m = r.receive(20s, ec);
      if (ec == ipc::errc::peer_gone) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      uint64_t seq = ec ? 0 : restart::number_of(m, sizes);
      uint64_t life = seq >> 32;
      if (seq == 0 || life >= MAX_LIVES) {
        fail_in_child(ec ? "receive: " + ec.message() : "a message not whole");
        return 1;
      }
      uint64_t before = page->received[life].load(std::memory_order_relaxed);
      if ((seq & 0xFFFFFFFFu) != before + 1) {
        fail_in_child("life " + std::to_string(life) + " gave message " + std::to_string(seq & 0xFFFFFFFFu) +
                      " after " + std::to_string(before));
        return 1;
      }
      page->received[life].store(before + 1, std::memory_order_relaxed);
      if (life == KILLS && before + 1 == 3) {
        // The channel's creator holds it until the test has read its counters.
        page->ready.store(2, std::memory_order_relaxed);
        return wait_until([&] { return page->stop.load(std::memory_order_relaxed) != 0; }) ? 0 : 1;
      }
    }
  });
  ASSERT_TRUE(wait_until([&] { return page->ready.load(std::memory_order_relaxed) != 0; }));
  for (int life = 0; life <= KILLS && page->failure[0] == '\0'; ++life) {
    pid_t writer = fork_party([&] {
      std::error_code ec;
      ipc::writer w = join_soon<ipc::writer>(name, ec);
      if (ec) {
        fail_in_child("join: " + ec.message());
        return 1;
      }
      page->first[life].store(1, std::memory_order_relaxed);
      for (uint64_t i = 1; life < KILLS || i <= 3; ++i) {
        w.send(restart::make(uint64_t(life) << 32 | i, sizes), 20s, ec);
        if (ec) {
          fail_in_child("send: " + ec.message());
          return 1;
        }
        page->last[life].store(i, std::memory_order_relaxed);
      }
      return 0;
    });
    if (life < KILLS) {
      wait_for(page->first[life]);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
      kill_and_wait(writer);
    } else {
      EXPECT_TRUE(exited_with(ended(writer), 0));
    }
  }
  wait_until([&] { return page->ready.load(std::memory_order_relaxed) == 2 || page->failure[0] != '\0'; });
  restart::counters n = restart::counters_of(name);
  page->stop.store(1, std::memory_order_relaxed);
  EXPECT_TRUE(exited_with(ended(reader), 0));
  ASSERT_EQ(std::string(page->failure), "") << "seed " << seed;
  for (int life = 0; life <= KILLS; ++life) {
    uint64_t sent = page->last[life].load(std::memory_order_relaxed);
    uint64_t got = page->received[life].load(std::memory_order_relaxed);
    // The one in flight at the kill may have been sent whole before the writer noted it.
    EXPECT_TRUE(got == sent || got == sent + 1) << "life " << life << ": " << sent << " sent, " << got
                                                << " received; seed " << seed;
  }
  EXPECT_EQ(n.corrupt, 0u);
  EXPECT_LE(n.lost, static_cast<uint64_t>(KILLS));
  EXPECT_EQ(n.writer_joins, static_cast<uint32_t>(KILLS + 1));
  std::printf("%d writers killed, each replaced at once; %llu messages cut by a kill dropped as lost\n", KILLS,
              static_cast<unsigned long long>(n.lost));
}

}  // namespace
