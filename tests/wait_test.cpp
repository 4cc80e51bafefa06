// How a side waits: the wait policies, timeouts finer than a millisecond, and one wait on
// several readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "channel/adaptive.h"
#include "ring_fixture.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

using steady = std::chrono::steady_clock;

// A fresh ring, the hook counting calls; the writer side can be given a full ring.
class Policy : public ring_fixture {};

struct policy_case {
  const char* name;
  wait_policy wait;
  uint64_t timeout_ns;
  bool sleeps;  // whether the wait goes to sleep in the kernel
};

void PrintTo(const policy_case& c, std::ostream* os) { *os << c.name; }

class PolicyTimeout : public Policy, public testing::WithParamInterface<std::tuple<policy_case, bool>> {};

// Nothing comes: each policy times out, and only those that may sleep do. The count of sleeps
// is the hook's, asked right before each sleep in the kernel, not a measure of time.
TEST_P(PolicyTimeout, NothingComesAndTheWaitSleepsOnlyAsThePolicySays) {
  const auto& [c, writer] = GetParam();
  if (writer) {
    fill();
  }
  acquire_result why = acquire_result::ok;
  auto start = steady::now();
  EXPECT_EQ(acquire(writer, c.timeout_ns, c.wait, &why), nullptr);
  auto spent = steady::now() - start;
  EXPECT_EQ(why, acquire_result::timed_out);
  EXPECT_GE(spent, std::chrono::nanoseconds(c.timeout_ns)) << "returned before its time";
  EXPECT_EQ(sleeps() > 0, c.sleeps) << sleeps() << " sleeps";
}

INSTANTIATE_TEST_SUITE_P(
    Wait, PolicyTimeout,
    testing::Combine(testing::Values(policy_case{"spin_never_sleeps", WAIT_SPIN, 30000000, false},
                                     policy_case{"sleep_sleeps", WAIT_SLEEP, 30000000, true},
                                     policy_case{"default_spins_then_sleeps", WAIT_DEFAULT, 30000000, true},
                                     policy_case{"a_spin_longer_than_the_timeout", wait_policy{50000000}, 20000000,
                                                 false},
                                     policy_case{"zero_only_looks", WAIT_SLEEP, 0, false}),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_writer" : "_reader");
    });

// The other side answers after a while: a spinning side takes the block without ever sleeping,
// however long it had to spin; a sleeping one is woken.
TEST_F(Policy, ASpinningSideGetsItsBlockWithoutSleepingAndASleepingOneIsWoken) {
  for (wait_policy wait : {WAIT_SPIN, WAIT_SLEEP}) {
    SCOPED_TRACE(wait.spin_ns == WAIT_SPIN.spin_ns ? "spin" : "sleep");
    hook_install();
    std::thread writer([this] {
      // Until the reader waits: its sleep, or (spinning) long enough for several re-checks.
      wait_until([this] { return sleeps() > 0; }, 50);
      ring_block* b = client_acquire(ep());
      b->size = 1;
      client_release(b, ep());
    });
    acquire_result why = acquire_result::timed_out;
    ring_block* b = acquire(false, TIMEOUT_FOREVER_NS, wait, &why);
    writer.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(why, acquire_result::ok);
    server_release(b, ep());
    EXPECT_EQ(sleeps() > 0, wait.spin_ns == WAIT_SLEEP.spin_ns);
  }
}

// Timeouts under a millisecond end in about their time, not at the next millisecond or tick:
// the median of many short waits stays below one millisecond (a loaded machine may delay any
// single one, so the median of a few attempts is asked).
TEST_F(Policy, TimeoutsFinerThanAMillisecondAreKept) {
  for (uint64_t timeout_ns : {50000u, 200000u}) {
    bool kept = false;
    std::chrono::nanoseconds median{};
    for (int attempt = 0; attempt < 3 && !kept; ++attempt) {
      std::vector<std::chrono::nanoseconds> spent;
      for (int i = 0; i < 21; ++i) {
        acquire_result why = acquire_result::ok;
        auto start = steady::now();
        ASSERT_EQ(acquire(false, timeout_ns, WAIT_SLEEP, &why), nullptr);
        spent.push_back(steady::now() - start);
        ASSERT_EQ(why, acquire_result::timed_out);
        ASSERT_GE(spent.back(), std::chrono::nanoseconds(timeout_ns));
      }
      std::nth_element(spent.begin(), spent.begin() + 10, spent.end());
      median = spent[10];
      kept = median < std::chrono::milliseconds(1);
    }
    EXPECT_TRUE(kept) << timeout_ns << " ns: median " << median.count() << " ns";
  }
}

// ---------------------------------------------------------------------------------------------
// One wait on several readers.

struct any_case {
  int channels;
  bool one_at_a_time;  // the hook makes futex_waitv look missing, as on a kernel before 5.16
};

std::string any_name(const testing::TestParamInfo<any_case>& info) {
  return std::to_string(info.param.channels) + (info.param.one_at_a_time ? "_one_at_a_time" : "");
}

// `channels` fresh rings; reader i of the wait is ring i's endpoint.
class WaitAny : public testing::TestWithParam<any_case> {
 protected:
  void SetUp() override {
    rings_.resize(GetParam().channels);
    for (auto& ring : rings_) {
      ring = std::make_unique<heap_ring>();
      heap_ring_open(ring.get());
      ASSERT_TRUE(handle_present(ring->endpoint.filled_event));
      readers_.push_back(&ring->endpoint);
    }
    hook_install();
    if (GetParam().one_at_a_time) {
      hook_fail_from(platform_call::event_sleep_any, 1);
    }
  }
  void TearDown() override {
    hook_remove();
    for (auto& ring : rings_) {
      heap_ring_close(ring.get());
    }
  }
  int count() { return static_cast<int>(readers_.size()); }
  // Commits one block numbered `sequence` on ring i.
  void commit(int i, uint64_t sequence) {
    ring_block* b = client_acquire(readers_[i]);
    ASSERT_NE(b, nullptr);
    payload_write(b, sequence);
    client_release(b, readers_[i]);
  }
  int wait(uint64_t timeout_ns, acquire_result* why, const uint32_t* seen = nullptr,
           wait_policy policy = WAIT_DEFAULT) {
    return server_wait_any(readers_.data(), count(), seen, timeout_ns, why, policy);
  }

  std::vector<std::unique_ptr<heap_ring>> rings_;
  std::vector<channel_endpoint*> readers_;
};

// A writer thread commits on each channel in turn, twice round, each time after the reader has
// taken the previous block: the wait names that channel, which then hands out its block.
TEST_P(WaitAny, MessagesArrivingOnEachChannelInTurn) {
  std::atomic<int> taken{0};
  // Each ring first gives the empty block 0 once block 1 is committed.
  std::vector<uint64_t> expected(count(), 0);
  std::thread writer([&] {
    for (int k = 0; k < 2 * count(); ++k) {
      // Until the reader has taken the previous message. Acquire: pairs with its release
      // increment, so the reader's wait comes before this commit or is already under way.
      while (taken.load(std::memory_order_acquire) < k) {
        std::this_thread::yield();
      }
      commit(k % count(), static_cast<uint64_t>(k / count() + 1));
    }
  });
  for (int k = 0; k < 2 * count(); ++k) {
    acquire_result why = acquire_result::timed_out;
    int i = wait(TIMEOUT_FOREVER_NS, &why);
    ASSERT_EQ(i, k % count()) << k;
    ASSERT_EQ(why, acquire_result::ok);
    ring_block* b = server_acquire_for(readers_[i], 0, nullptr);
    ASSERT_NE(b, nullptr);
    // Block 0 (empty) first, then the messages numbered 1, 2, ...
    EXPECT_TRUE(expected[i] == 0 ? b->size == 0 : payload_matches(b, expected[i])) << k;
    ++expected[i];
    server_release(b, readers_[i]);
    taken.store(k + 1, std::memory_order_release);
  }
  writer.join();
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(wait(0, &why), -1);
  EXPECT_EQ(why, acquire_result::timed_out);
}

// Messages on several channels before the wait: it names the lowest ready one each time, and
// each of them once its turn comes; then none is left.
TEST_P(WaitAny, MessagesOnSeveralChannelsAtOnce) {
  std::vector<int> ready;
  for (int i = count() - 1; i >= 0; i -= 2) {
    commit(i, 1);
    ready.insert(ready.begin(), i);
  }
  for (int i : ready) {
    acquire_result why = acquire_result::timed_out;
    ASSERT_EQ(wait(TIMEOUT_FOREVER_NS, &why), i);
    EXPECT_EQ(why, acquire_result::ok);
    ring_block* b = server_acquire_for(readers_[i], 0, nullptr);
    ASSERT_NE(b, nullptr);
    server_release(b, readers_[i]);
  }
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(wait(200000, &why), -1);
  EXPECT_EQ(why, acquire_result::timed_out);
}

// A reader asleep in the wait is woken by a commit on the last channel, from another thread.
TEST_P(WaitAny, ASleepingWaitIsWokenByAnyChannel) {
  int last = count() - 1;
  std::thread writer([&] {
    wait_until([] { return hook_calls(platform_call::event_sleep) > 0; });
    commit(last, 1);
  });
  acquire_result why = acquire_result::timed_out;
  EXPECT_EQ(wait(TIMEOUT_FOREVER_NS, &why, nullptr, WAIT_SLEEP), last);
  EXPECT_EQ(why, acquire_result::ok);
  writer.join();
  EXPECT_GT(hook_calls(platform_call::event_sleep), 0u);
}

// The held-back block grows, as the messages layer appends to it: with seen_size the wait ends
// once its size passes what was seen, and not before.
TEST_P(WaitAny, AHeldBackBlockThatGrowsPastWhatWasSeen) {
  int last = count() - 1;
  std::vector<uint32_t> seen(count(), 0);
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(wait(0, &why, seen.data()), -1);
  EXPECT_EQ(why, acquire_result::timed_out);
  // Ring `last`'s head stands on block 0, held back behind write_tail 1: the writer appends.
  std::thread writer([&] {
    wait_until([] { return hook_calls(platform_call::event_sleep) > 0; });
    ring_block& held = readers_[last]->view->blocks[0];
    // seq_cst: pairs with the wait's seq_cst load of the size, then the writer's seq_cst load
    // of the reader's head decides the signal, as an append does.
    std::atomic_ref<uint32_t>(held.size).store(5, std::memory_order_seq_cst);
    if (readers_[last]->view->control.read_head.load(std::memory_order_seq_cst) == 0) {
      event_set(readers_[last]->filled_event);
    }
  });
  EXPECT_EQ(wait(TIMEOUT_FOREVER_NS, &why, seen.data(), WAIT_SLEEP), last);
  EXPECT_EQ(why, acquire_result::ok);
  writer.join();
  seen[last] = 5;
  EXPECT_EQ(wait(100000, &why, seen.data()), -1);
  EXPECT_EQ(why, acquire_result::timed_out);
  // Without seen_size only a block to hand out counts.
  EXPECT_EQ(wait(0, &why), -1);
}

// A spinning wait takes its message without sleeping.
TEST_P(WaitAny, ASpinningWaitNeverSleeps) {
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    commit(0, 1);
  });
  acquire_result why = acquire_result::timed_out;
  EXPECT_EQ(wait(TIMEOUT_FOREVER_NS, &why, nullptr, WAIT_SPIN), 0);
  writer.join();
  EXPECT_EQ(hook_calls(platform_call::event_sleep), 0u);
}

TEST_P(WaitAny, ACorruptRegionIsNamedAsSuch) {
  int last = count() - 1;
  poke(readers_[last]->view->control.write_tail, 4096);
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(wait(TIMEOUT_FOREVER_NS, &why), last);
  EXPECT_EQ(why, acquire_result::corrupt);
}

INSTANTIATE_TEST_SUITE_P(Wait, WaitAny,
                         testing::Values(any_case{1, false}, any_case{2, false}, any_case{64, false},
                                         any_case{2, true}, any_case{64, true}, any_case{129, false},
                                         any_case{129, true}),
                         any_name);

TEST(WaitAnyMisuse, ACountBelowOneOrAnEndpointWithoutAViewFails) {
  heap_ring ring;
  heap_ring_open(&ring);
  std::vector<channel_endpoint*> readers(2, &ring.endpoint);
  channel_endpoint broken{};
  for (int n : {0, -1}) {
    acquire_result why = acquire_result::ok;
    EXPECT_EQ(server_wait_any(readers.data(), n, nullptr, 0, &why), -1) << n;
    EXPECT_EQ(why, acquire_result::wait_failed) << n;
  }
  readers[1] = &broken;
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(server_wait_any(readers.data(), 2, nullptr, 0, &why), -1);
  EXPECT_EQ(why, acquire_result::wait_failed);
  heap_ring_close(&ring);
}

// The adaptive rule, wait by wait: what each sequence of answer times makes the next spin.
struct adaptive_case {
  const char* name;
  std::vector<uint64_t> answers_ns;  // how long each wait took, oldest first
  uint64_t spin_min_ns, spin_max_ns;  // what the next wait spins
};

TEST(AdaptiveWait, TheSpinFollowsTheRecentAnswers) {
  const adaptive_case cases[] = {
      {"none_yet_spins_the_floor", {}, SPIN_FLOOR_NS, SPIN_FLOOR_NS},
      {"quick_answers_spin_the_floor", {500, 300, 800, 400}, SPIN_FLOOR_NS, SPIN_FLOOR_NS},
      // A ping-pong whose other side takes 30 us to wake: caught spinning from then on.
      {"answers_of_30us_spin_60us", std::vector<uint64_t>(12, 30000), 55000, 65000},
      // A stream of 20k messages a second: the spin covers the 50 us between them.
      {"a_stream_at_50us_spins_the_ceiling", std::vector<uint64_t>(12, 50000), SPIN_CEILING_NS, SPIN_CEILING_NS},
      // Slower than the ceiling (1k messages a second): spinning would not catch them.
      {"answers_of_1ms_spin_the_floor", std::vector<uint64_t>(12, 1000000), SPIN_FLOOR_NS, SPIN_FLOOR_NS},
      {"an_idle_spell_after_quick_answers", {1000, 1000, 1000, 5000000000}, SPIN_FLOOR_NS, SPIN_CEILING_NS},
      // One odd slow answer in a quick ping-pong does not throw the spin to the floor...
      {"one_hiccup_in_a_ping_pong", {2000, 2000, 2000, 2000, 150000}, 2 * 30000, SPIN_CEILING_NS},
      // ...and a stream resumed after an idle spell is caught again within a few waits.
      {"a_stream_resumed_after_idle", {5000000000, 5000000000, 40000, 40000, 40000, 40000, 40000, 40000}, 70000,
       SPIN_CEILING_NS},
  };
  for (const adaptive_case& c : cases) {
    uint32_t mean = 0;
    for (uint64_t took : c.answers_ns) {
      mean = detail::adaptive_learn(mean, took);
    }
    uint64_t spin = detail::adaptive_spin(mean);
    EXPECT_GE(spin, c.spin_min_ns) << c.name;
    EXPECT_LE(spin, c.spin_max_ns) << c.name;
  }
}

// The adaptive wait as the exchange runs it, counted by the platform hook, never timed: the
// mean answer of a sequence of waits (the rule above) is put in the endpoint as its recent waits
// would have left it, and one wait with nothing to come either spins to its timeout or stops
// spinning before it and sleeps (Windows, under a millisecond: polls with the processor
// yielded). A spin at least the timeout never stops early, however slow the machine; a spin far
// under it stops early unless the thread was kept off the processor for the whole gap, so of a
// few tries one is asked to.
struct answered_case {
  const char* name;
  std::vector<uint64_t> answers_ns;  // how long the recent waits took, oldest first
  uint64_t timeout_ns;
  bool stops_early;  // the spin ends before the timeout
};

// The timeout a floor spin is to stop before. POSIX sleeps at once after the spin; Windows
// polls a remainder under a millisecond, a system call each, and under Wine on a loaded machine
// one may take longer than 80 us, so there the gap is nearly a millisecond (and the floor is
// told from the ceiling on POSIX only).
#ifdef _WIN32
constexpr uint64_t PAST_THE_FLOOR_NS = 900000;
#else
constexpr uint64_t PAST_THE_FLOOR_NS = 80000;
#endif

class AdaptivePolicy : public Policy, public testing::WithParamInterface<bool> {};

TEST_P(AdaptivePolicy, TheSpinTheRecentAnswersGiveIsTheOneSpun) {
  const bool writer = GetParam();
  if (writer) {
    fill();
  }
  const channel_role self = writer ? channel_role::writer : channel_role::reader;
  const answered_case cases[] = {
      {"none_yet_spins_the_floor", {}, PAST_THE_FLOOR_NS, true},
      {"quick_answers_spin_the_floor", {500, 300, 800, 400}, PAST_THE_FLOOR_NS, true},
      {"answers_of_30us_cover_a_wait_of_40us", std::vector<uint64_t>(12, 30000), 40000, false},
      {"answers_of_30us_spin_less_than_900us", std::vector<uint64_t>(12, 30000), 900000, true},
      {"a_stream_at_50us_covers_a_wait_of_80us", std::vector<uint64_t>(12, 50000), 80000, false},
      {"answers_of_1ms_spin_the_floor", std::vector<uint64_t>(12, 1000000), PAST_THE_FLOOR_NS, true},
      {"an_idle_spell_spins_the_floor", {5000000000}, PAST_THE_FLOOR_NS, true},
  };
  for (const answered_case& c : cases) {
    uint32_t mean = 0;
    for (uint64_t took : c.answers_ns) {
      mean = detail::adaptive_learn(mean, took);
    }
    int stopped = 0;
    const int tries = c.stops_early ? 5 : 3;
    for (int t = 0; t < tries; ++t) {
      ep()->answer_ns[static_cast<int>(self)] = mean;
      uint32_t before = sleeps() + hook_calls(platform_call::event_yield);
      acquire_result why = acquire_result::ok;
      EXPECT_EQ(acquire(writer, c.timeout_ns, WAIT_DEFAULT, &why), nullptr) << c.name;
      EXPECT_EQ(why, acquire_result::timed_out) << c.name;
      stopped += sleeps() + hook_calls(platform_call::event_yield) > before ? 1 : 0;
    }
    if (c.stops_early) {
      EXPECT_GE(stopped, 1) << c.name << ": spun to the timeout in every try";
    } else {
      EXPECT_EQ(stopped, 0) << c.name << ": slept with a spin longer than the timeout";
    }
  }
  // And what a wait took is what the next one learns from: an idle spell from none yet leaves
  // the mean at twice the ceiling (the most one wait counts), and so the floor.
  ep()->answer_ns[static_cast<int>(self)] = 0;
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(acquire(writer, 5000000, WAIT_DEFAULT, &why), nullptr);
  EXPECT_EQ(ep()->answer_ns[static_cast<int>(self)], 2 * SPIN_CEILING_NS);
  EXPECT_EQ(detail::adaptive_spin(ep()->answer_ns[static_cast<int>(self)]), SPIN_FLOOR_NS);
}

INSTANTIATE_TEST_SUITE_P(Wait, AdaptivePolicy, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "writer" : "reader"); });

}  // namespace
