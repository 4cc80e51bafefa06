// Topics with parties that die or stop: subscribers killed mid-message, stopped with SIGSTOP
// under each policy, and a publisher killed mid-stream and followed by a new one. POSIX only:
// Windows has no SIGSTOP, and a process killed there takes its marks with it the same way (the
// named objects go with its last handle), which the portable tests' leaving subscribers cover.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/topic.h>

#include "platform/platform.h"
#include "process_posix.h"
#include "support.h"
#include "api/frame.h"
#include "topic/inspect_topics.h"
#include "topic/region.h"
#include "topic_stream.h"

using namespace std::chrono_literals;

namespace {

// A child that joins `name` and reads messages, checking each, until killed or `count` came.
pid_t start_reader(const std::string& name, uint64_t count, bool large) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code ec;
    ipc::subscriber s = ipc::subscriber::join(name, ec);
    if (ec) _exit(3);
    topic_stream::tally t;
    while (t.received < count) {
      std::span<const std::byte> got = s.receive(30s, ec);
      if (ec) _exit(4);
      t.take(topic_stream::number_of(got, large));
      if (t.bad != 0 || t.gaps != 0) _exit(5);
    }
    _exit(0);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Messages of the stream that fill more than the whole log (about 400 bytes each on average).
constexpr int LAP_MESSAGES = 6000;

TEST(TopicPosix, AHundredSubscribersKilledMidMessageNeverHoldThePublisher) {
  std::string name = fresh_name("kills");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The steady one gets everything while the others die around it.
  ipc::subscriber steady = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec);
  std::mt19937_64 random(test_seed("IPC_TOPIC_SEED"));
  topic_stream::tally t;
  uint64_t n = 0;
  auto send_some = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      // Each send waits at most for a dead subscriber to be noticed: never for the timeout.
      pub.send(topic_stream::message(n, true), 10s, ec);
      ASSERT_FALSE(ec) << "message " << n << ": " << ec.message();
      std::span<const std::byte> got = steady.receive(1s, ec);
      ASSERT_FALSE(ec) << ec.message();
      t.take(topic_stream::number_of(got, true));
    }
  };
  for (int kill_no = 0; kill_no < 100; ++kill_no) {
    pid_t child = start_reader(name, UINT64_MAX, true);
    ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 2; }, 10000));
    // Enough to fill the log several times over while the child reads, then a kill anywhere.
    auto delay = std::chrono::microseconds(random() % 3000);
    std::thread killer([delay, child] {
      std::this_thread::sleep_for(delay);
      kill(child, SIGKILL);
    });
    send_some(200 + static_cast<int>(random() % 1500));
    killer.join();
    EXPECT_TRUE(WIFSIGNALED(wait_status(child))) << "kill " << kill_no;
    if (HasFatalFailure()) return;
    // More than a lap of the log: the dead one's place stands in the way until it is noticed.
    send_some(LAP_MESSAGES);
    if (HasFatalFailure()) return;
  }
  // With every killed one noticed, a lap of the log goes by without a wait.
  send_some(LAP_MESSAGES);
  EXPECT_EQ(t.bad, 0u) << t.fault;
  EXPECT_EQ(t.gaps, 0u);
  EXPECT_EQ(t.received, n);
  EXPECT_EQ(pub.subscribers(), 1);
}

struct stop_case {
  const char* name;
  ipc::slow_policy policy;
};
class TopicStopped : public ::testing::TestWithParam<stop_case> {};

TEST_P(TopicStopped, AStoppedSubscriberIsWaitedForOrLosesByPolicy) {
  std::string name = fresh_name(GetParam().name);
  bool drop = GetParam().policy == ipc::slow_policy::drop;
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec, {.policy = GetParam().policy});
  ASSERT_FALSE(ec);
  constexpr uint64_t MESSAGES = 20000;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::error_code cec;
    ipc::subscriber s = ipc::subscriber::join(name, cec);
    if (cec) _exit(3);
    topic_stream::tally t;
    while (t.last == UINT64_MAX || t.last + 1 < MESSAGES) {
      std::span<const std::byte> got = s.receive(30s, cec);
      if (cec) _exit(4);
      t.take(topic_stream::number_of(got, false));
    }
    // Block: all of them. Drop: whatever was missed is what lost() says, and something was.
    bool right = t.bad == 0 && t.first + t.gaps == s.lost() && (drop ? s.lost() > 0 : s.lost() == 0);
    char line[64];
    int length = std::snprintf(line, sizeof line, "%llu %llu\n", static_cast<unsigned long long>(t.received),
                               static_cast<unsigned long long>(s.lost()));
    if (write(pipe_fds[1], line, length) != length) _exit(6);
    _exit(right ? 0 : 5);
  }
  close(pipe_fds[1]);
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 1; }, 10000));
  kill(child, SIGSTOP);
  uint64_t n = 0;
  for (; n < MESSAGES; ++n) {
    pub.send(topic_stream::message(n, false), 200ms, ec);
    if (ec) break;
  }
  if (drop) {
    EXPECT_FALSE(ec) << "drop never waits: " << ec.message();
  } else {
    ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
    EXPECT_NE(ec.message().find("subscriber 0 (pid " + std::to_string(child) + ")"), std::string::npos)
        << ec.message();
  }
  kill(child, SIGCONT);
  for (; n < MESSAGES; ++n) {
    pub.send(topic_stream::message(n, false), 30s, ec);
    ASSERT_FALSE(ec) << "message " << n << ": " << ec.message();
  }
  int status = wait_status(child);
  char line[64] = {};
  ssize_t got = read(pipe_fds[0], line, sizeof line - 1);
  close(pipe_fds[0]);
  EXPECT_TRUE(exited_with(status, 0)) << status << ": received and lost: " << (got > 0 ? line : "nothing");
}

INSTANTIATE_TEST_SUITE_P(Policies, TopicStopped,
                         ::testing::Values(stop_case{"block", ipc::slow_policy::block},
                                           stop_case{"drop", ipc::slow_policy::drop}),
                         [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

// The number of messages published, as the region shows them: those begun before the block
// head stands on and the records begun in it below head's fill, and past it those sealed (a
// header stored after its record, which a watching subscriber takes before head moves). (The
// header's count of messages begun may run one ahead: a publisher killed while writing one.)
uint64_t messages_published(const std::string& name) {
  namespace t = ipc::topic;
  char section_name[ipc::NAME_BUFFER_SIZE];
  t::object_name(section_name, name.c_str(), t::topic_object::section);
  ipc::platform::os_handle section = ipc::platform::section_open(section_name);
  const void* view = ipc::platform::view_map_readonly(section, t::REGION_BYTES);
  uint64_t published = UINT64_MAX;
  if (view != nullptr) {
    t::region_view r = t::view_of(const_cast<void*>(view));
    uint64_t head = r.head->head.load(std::memory_order_acquire);
    const t::block& b = t::block_at(r, t::head_block(head));
    published = b.next_msg.load(std::memory_order_relaxed);
    for (uint32_t at = 0; at + 4 <= t::DATA_BYTES;) {
      uint32_t length = b.data[at] | b.data[at + 1] << 8;
      uint8_t kind = b.data[at + 2];
      if (at >= t::head_fill(head) && (b.data[at + 3] != ipc::frame::check_byte(length, kind) || kind == 0)) break;
      published += kind == ipc::frame::whole || kind == ipc::frame::first;
      at = ipc::frame::align4(at + 4 + (kind == ipc::frame::first ? 8 : 0) + length);
    }
    ipc::platform::view_unmap(view, t::REGION_BYTES);
  }
  ipc::platform::handle_close(section);
  return published;
}

// The header's count of subscribers that may sleep and place i's sleep word, as the region
// shows them; false when the section could not be mapped.
bool sleep_words(const std::string& name, int place, uint32_t* sleepers, uint32_t* sleeping) {
  namespace t = ipc::topic;
  char section_name[ipc::NAME_BUFFER_SIZE];
  t::object_name(section_name, name.c_str(), t::topic_object::section);
  ipc::platform::os_handle section = ipc::platform::section_open(section_name);
  const void* view = ipc::platform::view_map_readonly(section, t::REGION_BYTES);
  if (view != nullptr) {
    t::region_view r = t::view_of(const_cast<void*>(view));
    *sleepers = r.head->sleepers.load(std::memory_order_relaxed);
    *sleeping = r.places[place].sleeping.load(std::memory_order_relaxed);
    ipc::platform::view_unmap(view, t::REGION_BYTES);
  }
  ipc::platform::handle_close(section);
  return view != nullptr;
}

// A subscriber killed while asleep in its receive leaves its word raised: the publisher takes it
// off once it sees the place's mark free, and stops setting the dead one's event at every
// publish. Under drop as well, where no wait for room ever looks at the dead place.
class TopicKilledAsleep : public ::testing::TestWithParam<stop_case> {};

TEST_P(TopicKilledAsleep, IsNoLongerWokenByEveryPublish) {
  std::string name = fresh_name(GetParam().name);
  std::error_code ec;
  ipc::publisher_options options;
  options.policy = GetParam().policy;
  ipc::publisher pub = ipc::publisher::create(name, ec, options);
  ASSERT_FALSE(ec) << ec.message();
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    ipc::subscriber_options sleeping;
    sleeping.wait = ipc::WAIT_SLEEP;
    ipc::subscriber s = ipc::subscriber::join(name, ec, sleeping);
    if (ec) _exit(3);
    for (;;) {
      s.receive(30s, ec);
      if (ec && ec != ipc::errc::timed_out) _exit(4);
    }
  }
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 1; }, 10000));
  uint32_t sleepers = 0, sleeping = 0;
  // Its place is the first, the only one taken.
  EXPECT_TRUE(wait_until([&] { return sleep_words(name, 0, &sleepers, &sleeping) && sleeping != 0; }, 10000));
  kill(child, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
  hook_install();
  constexpr int MESSAGES = 1000;
  for (int n = 0; n < MESSAGES; ++n) {
    pub.send(topic_stream::message(n, false), 10s, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  uint32_t wakes = hook_calls(ipc::platform::platform_call::event_set);
  hook_remove();
  // The mark is looked at once in a while (every 64 wakes of the place), never at every publish.
  EXPECT_LT(wakes, 200u) << "the dead subscriber was woken at " << wakes << " of " << MESSAGES << " publishes";
  ASSERT_TRUE(sleep_words(name, 0, &sleepers, &sleeping));
  EXPECT_EQ(sleeping, 0u);
  EXPECT_EQ(sleepers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, TopicKilledAsleep,
                         ::testing::Values(stop_case{"block", ipc::slow_policy::block},
                                           stop_case{"drop", ipc::slow_policy::drop}),
                         [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

TEST(TopicPosix, AKilledPublishersMessagesAllArriveThenPeerGoneThenANewOneGoesOn) {
  std::mt19937_64 random(test_seed("IPC_TOPIC_SEED"));
  for (int round = 0; round < 10; ++round) {
    std::string name = fresh_name("publisher_killed");
    std::error_code ec;
    ipc::subscriber sub = ipc::subscriber::open(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      std::error_code cec;
      ipc::publisher p = ipc::publisher::open(name, cec);
      if (cec) _exit(3);
      for (uint64_t n = 0;; ++n) {
        p.send(topic_stream::message(n, false), 30s, cec);
        if (cec) _exit(4);
      }
    }
    topic_stream::tally t;
    ASSERT_TRUE(wait_until([&] { return sub.peer_alive(); }, 10000));
    uint64_t until = random() % 20000;
    while (t.received < until) {
      std::span<const std::byte> got = sub.receive(10s, ec);
      ASSERT_FALSE(ec) << ec.message();
      t.take(topic_stream::number_of(got, false));
    }
    kill(child, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
    for (;;) {
      std::span<const std::byte> got = sub.receive(10s, ec);
      if (ec) break;
      t.take(topic_stream::number_of(got, false));
    }
    EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
    EXPECT_EQ(t.bad, 0u) << t.fault;
    EXPECT_EQ(t.gaps, 0u);
    EXPECT_EQ(t.received, messages_published(name)) << "round " << round;
    // The next publisher goes on after the last message of the dead one.
    ipc::publisher next = ipc::publisher::open(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    uint64_t n = t.last == UINT64_MAX ? 0 : t.last + 1;
    for (int i = 0; i < 2000; ++i, ++n) {
      next.send(topic_stream::message(n, false), 10s, ec);
      ASSERT_FALSE(ec) << ec.message();
      std::span<const std::byte> got = sub.receive(10s, ec);
      ASSERT_FALSE(ec) << ec.message();
      t.take(topic_stream::number_of(got, false));
    }
    EXPECT_EQ(t.bad, 0u) << t.fault;
    EXPECT_EQ(t.gaps, 0u);
    // The dead publisher was the creator: its objects are gone with this test.
    char section_name[ipc::NAME_BUFFER_SIZE];
    ipc::topic::object_name(section_name, name.c_str(), ipc::topic::topic_object::section);
    next = ipc::publisher();
    sub = ipc::subscriber();
    ipc::platform::named_object_remove(section_name);
  }
}

// ipc_inspect's listing: the topic, its live publisher and its subscribers, judged sound.
TEST(TopicPosix, TheInspectorListsATopicWithItsSubscribers) {
  std::string name = fresh_name("listed");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec, {.policy = ipc::slow_policy::drop});
  ipc::subscriber a = ipc::subscriber::join(name, ec);
  ipc::subscriber b = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int n = 0; n < 3; ++n) pub.send(topic_stream::message(n, false), 1s, ec);
  // All of them: a subscriber stores its count once it has read all it knows of (or per block).
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(a.receive(1s, ec).size() > 0) << n;
  bool broken = false;
  // Other tests' topics may be listed too; this one's lines are looked for.
  std::string text = ipc::topic::topics_text(&broken);
  EXPECT_NE(text.find("topic " + name + ": publisher live (pid " + std::to_string(getpid()) + "), policy drop"),
            std::string::npos) << text;
  EXPECT_NE(text.find("keeps the topic's rules"), std::string::npos) << text;
  EXPECT_NE(text.find("subscriber  0: live, pid " + std::to_string(getpid()) + ", block 0, 0 behind, lost 0, received 3"),
            std::string::npos) << text;
  EXPECT_NE(text.find("subscriber  1: live"), std::string::npos) << text;
}

}  // namespace
