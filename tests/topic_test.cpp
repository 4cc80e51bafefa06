// Topics: the API's paths and errors within one process, and streams from one publisher to
// subscriber processes (1, 4 and 64 of them, joining and leaving during the stream, under each
// policy), every message checked by number and content.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/topic.h>

#include "channel/recheck.h"
#include "peer.h"
#include "platform/hook.h"
#include "support.h"
#include "topic_stream.h"

using namespace std::chrono_literals;

namespace {

// Four minutes, well over the 60 s a reader or visitor spends in one receive, so a stalled child
// gives up first and exits with its own message and code.
constexpr uint32_t PEER_TIMEOUT_MS = 240000;

using topic_stream::bytes_of;
using topic_stream::text_of;

// ---------------------------------------------------------------------------------------------
// Subscriber processes.

// "NAME COUNT LARGE START SLOW_US": joins (START 0 next, 1 oldest), receives until message
// COUNT - 1, sleeping SLOW_US after every 64th. Exit 0 when every message it got was whole and
// in order and what it missed is exactly what lost() says; 0 missed is required unless the
// topic drops.
int peer_topic_reader(const char* argument) {
  // The %255s below writes up to 255 characters and a terminator, so this buffer must hold at
  // least 256 bytes; change the two together.
  char name[ipc::NAME_BUFFER_SIZE] = {};
  unsigned long long count = 0;
  int large = 0, start = 0;
  long slow_us = 0;
  // The parent sees only the exit code, so each stage has its own: 2 for a bad argument, 3 for a
  // failed join, 4 for a failed receive, 5 for a stream that did not add up.
  if (std::sscanf(argument, "%255s %llu %d %d %ld", name, &count, &large, &start, &slow_us) != 5) return 2;
  std::error_code ec;
  ipc::subscriber_options options;
  options.start = start != 0 ? ipc::start_at::oldest : ipc::start_at::next;
  ipc::subscriber s = ipc::subscriber::join(name, ec, options);
  if (ec) {
    std::fprintf(stderr, "topic reader: %s\n", ec.message().c_str());
    return 3;
  }
  topic_stream::tally t;
  // The end is a message number, not a count of messages taken, because under drop a reader may
  // skip many and still has to reach COUNT - 1. UINT64_MAX in last means nothing was taken yet.
  while (t.last == UINT64_MAX || t.last + 1 < count) {
    std::span<const std::byte> got = s.receive(60s, ec);
    if (ec) {
      std::fprintf(stderr, "topic reader %d: after %llu: %s\n", s.place(), static_cast<unsigned long long>(t.last),
                   ec.message().c_str());
      return 4;
    }
    // A torn message comes back from number_of() as UINT64_MAX; take() counts it as bad and leaves
    // last alone, so the reader carries on and reports the first fault at the end.
    t.take(topic_stream::number_of(got, large != 0));
    if (slow_us > 0 && t.received % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(slow_us));
  }
  bool drops = s.policy() == ipc::slow_policy::drop;
  // As numbers start at 0, the first number taken is also how many were missed before it. Taking
  // 5, 6 and 9 gives first 5 and gaps 2, so lost() must be 7.
  uint64_t missed_at_start = t.first;  // joined before the first send: nothing precedes it
  if (t.bad != 0 || t.gaps + missed_at_start != s.lost() || (!drops && s.lost() != 0)) {
    std::fprintf(stderr, "topic reader %d: %s; %llu received, %llu missed, first %llu, lost() %llu\n", s.place(),
                 t.fault.c_str(), static_cast<unsigned long long>(t.received), static_cast<unsigned long long>(t.gaps),
                 static_cast<unsigned long long>(t.first), static_cast<unsigned long long>(s.lost()));
    return 5;
  }
  return 0;
}
// The parent picks the function to run by this string, so it must match the one given to
// peer_start.
const peer_role_registration reader_role{"topic_reader", peer_topic_reader};

// "NAME COUNT SEED": joins during a stream, takes a random number of messages (1 to COUNT),
// each after the last, and leaves. Exit 0 when all were whole and in order; LATE when the
// stream and its topic had ended before this process came.
constexpr int LATE = 10;
int peer_topic_visitor(const char* argument) {
  char name[ipc::NAME_BUFFER_SIZE] = {};
  unsigned long long count = 0, seed = 0;
  if (std::sscanf(argument, "%255s %llu %llu", name, &count, &seed) != 3) return 2;
  // The parent passes the seed, so the length of each visit can be repeated from the test's own
  // seed.
  std::mt19937_64 random(seed);
  std::error_code ec;
  ipc::subscriber s = ipc::subscriber::join(name, ec);
  if (ec == ipc::errc::no_such_channel) return LATE;
  if (ec) {
    std::fprintf(stderr, "topic visitor: %s\n", ec.message().c_str());
    return 3;
  }
  topic_stream::tally t;
  uint64_t want = 1 + random() % count;
  while (t.received < want) {
    std::span<const std::byte> got = s.receive(60s, ec);
    // The publisher leaving before the visitor had all it wanted is a normal end; what it did take
    // is still checked below.
    if (ec == ipc::errc::peer_gone) break;
    if (ec) {
      std::fprintf(stderr, "topic visitor: %s\n", ec.message().c_str());
      return 4;
    }
    t.take(topic_stream::number_of(got, true));
  }
  // Only gaps after the first message count here. A visitor joins in mid-stream, so its first
  // number may be anything, but from then on a blocking topic may skip nothing.
  if (t.bad != 0 || t.gaps != 0) {
    std::fprintf(stderr, "topic visitor: %s, %llu missed\n", t.fault.c_str(), static_cast<unsigned long long>(t.gaps));
    return 5;
  }
  return 0;
}
const peer_role_registration visitor_role{"topic_visitor", peer_topic_visitor};

// ---------------------------------------------------------------------------------------------
// Subscribers asleep between every message. An echo process takes each message on one topic and
// publishes it on another; both subscribers sleep at once (WAIT_SLEEP) and the re-check interval
// is long, so a wake-up lost shows as a receive that ran to its timeout.

constexpr int ECHO_TRIPS = 1000;
// Ten minutes against a 3 s receive: the periodic re-check cannot come to the rescue of a missed
// wake-up while a receive is waiting.
constexpr uint32_t ECHO_RECHECK_MS = 600000;
constexpr auto ECHO_WAIT = 3s;
// Kept below ECHO_WAIT so that a receive which ran its full 3 s is over the mark, while an
// ordinary echo stays far under it.
constexpr auto ECHO_LOST = 2s;

ipc::subscriber_options sleeping_subscriber() {
  ipc::subscriber_options options;
  options.wait = ipc::WAIT_SLEEP;
  return options;
}

// A receive that took ECHO_LOST or more: its wake-up was lost.
std::span<const std::byte> echo_receive(ipc::subscriber& s, std::error_code& ec, bool* lost) {
  // Time is measured as well as the error, because a receive may still find the message when its
  // timeout ends and return it without an error. Such a result would otherwise hide the lost
  // wake-up.
  auto start = std::chrono::steady_clock::now();
  std::span<const std::byte> got = s.receive(ECHO_WAIT, ec);
  *lost = std::chrono::steady_clock::now() - start >= ECHO_LOST;
  return got;
}

// "THERE BACK": joins THERE, publishes on BACK each message that came, ECHO_TRIPS of them.
int peer_topic_echo(const char* argument) {
  // The test makes this call in its own process; the echo process has to make it too, before it
  // opens its topics, or its side could be woken by the re-check.
  ipc::detail::recheck_interval_set_ms(ECHO_RECHECK_MS);
  char there[ipc::NAME_BUFFER_SIZE] = {};
  char back[ipc::NAME_BUFFER_SIZE] = {};
  if (std::sscanf(argument, "%255s %255s", there, back) != 2) return 2;
  std::error_code ec;
  // BACK is opened before THERE is joined. The test starts sending once it sees a subscriber on
  // THERE, so by then the publisher for the echoes is in place.
  ipc::publisher pub = ipc::publisher::open(back, ec);
  if (ec) return 3;
  ipc::subscriber sub = ipc::subscriber::join(there, ec, sleeping_subscriber());
  if (ec) return 3;
  for (int trip = 1; trip <= ECHO_TRIPS; ++trip) {
    bool lost = false;
    std::span<const std::byte> got = echo_receive(sub, ec, &lost);
    // The view goes straight from the receive into the send without a copy, so no other receive on
    // sub may come between them. A late message is not echoed: the process stops with code 4
    // instead.
    if (!ec && !lost) pub.send(got, ECHO_WAIT, ec);
    if (ec || lost) {
      std::fprintf(stderr, "topic echo: trip %d: %s\n", trip, lost ? "the wake-up was lost" : ec.message().c_str());
      return 4;
    }
  }
  return 0;
}
const peer_role_registration echo_role{"topic_echo", peer_topic_echo};

// With the asymmetric fence refused to this process (as a seccomp filter may), its subscriber
// cannot count on a publisher that publishes quietly seeing its raise: it must still get every
// echo, its sleeps cut short. (Windows has no such fence: both run the full order.)
enum class fence { granted, refused };
class TopicAsleep : public ::testing::TestWithParam<fence> {};

// One message is in flight at a time: the test sends on one topic, sleeps on the other until the
// echo comes, and only then sends the next. Each side therefore goes back to waiting between
// messages, and a single missed wake-up stops the exchange.
TEST_P(TopicAsleep, ASubscriberAsleepIsWokenByEveryPublish) {
  ipc::detail::recheck_interval_set_ms(ECHO_RECHECK_MS);
  // A shared_ptr runs its deleter even when it holds null, so this undoes the interval and the
  // hook on every way out, including the early return of a failed ASSERT.
  std::shared_ptr<void> restore(nullptr, [](void*) {
    ipc::detail::recheck_interval_set_ms(0);
    hook_remove();
  });
  if (GetParam() == fence::refused) {
    // The refusal is set up before the publisher and subscriber are opened, so both start with the
    // fence already failing.
    hook_install();
    hook_fail_from(ipc::platform::platform_call::asymmetric_fence, 1);
  }
  std::string there = fresh_name("asleep_there");
  std::string back = fresh_name("asleep_back");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(there, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The echo process has not started yet and nobody has made this topic, so join would fail with
  // no_such_channel; open makes it. Being there first also means the subscriber cannot miss the
  // first echo.
  ipc::subscriber sub = ipc::subscriber::open(back, ec, sleeping_subscriber());
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = there + " " + back;
  peer_process* echo = peer_start("topic_echo", argument.c_str());
  ASSERT_NE(echo, nullptr);
  // The echo's subscriber starts at the next message, so a message sent before it joined would
  // never be echoed and trip 1 would fail.
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 1; }, 20000));
  for (int trip = 1; trip <= ECHO_TRIPS; ++trip) {
    pub.send(topic_stream::message(trip, false), ECHO_WAIT, ec);
    ASSERT_FALSE(ec) << "trip " << trip << ": " << ec.message();
    bool lost = false;
    std::span<const std::byte> got = echo_receive(sub, ec, &lost);
    ASSERT_FALSE(ec) << "trip " << trip << ": " << ec.message();
    ASSERT_FALSE(lost) << "trip " << trip << ": the echo came only at the receive's timeout";
    ASSERT_EQ(topic_stream::number_of(got, false), static_cast<uint64_t>(trip));
  }
  EXPECT_EQ(peer_wait(echo, PEER_TIMEOUT_MS), 0);
}

INSTANTIATE_TEST_SUITE_P(Topic, TopicAsleep, ::testing::Values(fence::granted, fence::refused),
                         [](const auto& info) { return std::string(info.param == fence::granted ? "granted" : "refused"); });

// ---------------------------------------------------------------------------------------------
// One publisher, N subscriber processes.

struct fanout_case {
  // Used twice: as the tag for the topic's fresh name and as the suffix of the test's name.
  const char* name;
  int subscribers;
  uint64_t messages;
  ipc::slow_policy policy;
  bool large;     // every 97th message split over blocks
  long slow_us;   // each subscriber's pause after every 64 messages
};

class TopicFanout : public ::testing::TestWithParam<fanout_case> {};

TEST_P(TopicFanout, EverySubscriberGetsTheStreamOrKnowsWhatItLost) {
  const fanout_case& c = GetParam();
  std::string name = fresh_name(c.name);
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec, {.policy = c.policy});
  ASSERT_FALSE(ec) << ec.message();
  std::vector<peer_process*> readers;
  // The fixed 0 is START, meaning next. The fields must stay in the order that peer_topic_reader
  // scans them.
  std::string argument = name + " " + std::to_string(c.messages) + " " + (c.large ? "1" : "0") + " 0 " +
                         std::to_string(c.slow_us);
  for (int i = 0; i < c.subscribers; ++i) {
    readers.push_back(peer_start("topic_reader", argument.c_str()));
    ASSERT_NE(readers.back(), nullptr);
  }
  // No message may go out until all have joined: a reader counts the numbers before its first as
  // missed and compares them with lost(), which does not hold for one that came late.
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == c.subscribers; }, 120000)) << pub.subscribers();
  for (uint64_t n = 0; n < c.messages; ++n) {
    pub.send(topic_stream::message(n, c.large), 60s, ec);
    ASSERT_FALSE(ec) << "message " << n << ": " << ec.message();
  }
  // EXPECT rather than ASSERT, so that every reader is waited for even after one has failed.
  for (peer_process* r : readers) EXPECT_EQ(peer_wait(r, PEER_TIMEOUT_MS), 0);
}

// Only the drop rows pause their readers, to make them fall behind. In four_slow_drop a reader
// that took all 100000 messages would pause 1562 times for 2 ms, over 3 s in sleep alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TopicFanout,
    ::testing::Values(fanout_case{"one", 1, 200000, ipc::slow_policy::block, true, 0},
                      fanout_case{"four", 4, 100000, ipc::slow_policy::block, true, 0},
                      fanout_case{"sixty_four", 64, 5000, ipc::slow_policy::block, true, 0},
                      fanout_case{"four_slow_drop", 4, 100000, ipc::slow_policy::drop, true, 2000},
                      fanout_case{"four_drop_small", 4, 200000, ipc::slow_policy::drop, false, 500}),
    [](const ::testing::TestParamInfo<fanout_case>& info) { return std::string(info.param.name); });

TEST(Topic, SubscribersJoinAndLeaveDuringAStream) {
  std::string name = fresh_name("visits");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  constexpr uint64_t MESSAGES = 60000;
  // One steady subscriber must get everything while the others come and go beside it.
  std::string steady = name + " " + std::to_string(MESSAGES) + " 1 0 0";
  peer_process* reader = peer_start("topic_reader", steady.c_str());
  ASSERT_NE(reader, nullptr);
  // The steady reader must be in before message 0, since under the default policy it accepts no
  // loss at all.
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 1; }, 60000));
  // Every visitor's seed is drawn from this one, so one number repeats the whole set of visits.
  uint64_t seed = test_seed("IPC_TOPIC_SEED");
  std::mt19937_64 random(seed);
  std::vector<peer_process*> visitors;
  for (uint64_t n = 0; n < MESSAGES; ++n) {
    // Starts 20 visitors, at n = 0, 3000, up to 57000, each wanting 1 to 2000 messages, so joins
    // and departures are spread along the stream.
    if (n % 3000 == 0) {
      std::string argument = name + " 2000 " + std::to_string(random());
      visitors.push_back(peer_start("topic_visitor", argument.c_str()));
      ASSERT_NE(visitors.back(), nullptr);
    }
    pub.send(topic_stream::message(n, true), 60s, ec);
    ASSERT_FALSE(ec) << "message " << n << ": " << ec.message();
  }
  EXPECT_EQ(peer_wait(reader, PEER_TIMEOUT_MS), 0);
  pub = ipc::publisher();  // a visitor still waiting is told the publisher went
  size_t late = 0;
  for (peer_process* v : visitors) {
    int status = peer_wait(v, PEER_TIMEOUT_MS);
    // The comparison adds 1 for each late visitor. With 20 of them, the last check allows at most
    // 9.
    late += status == LATE;
    EXPECT_TRUE(status == 0 || status == LATE) << status;
  }
  // A slow start (Wine's) may miss the stream's end, never most of it.
  EXPECT_LT(late, visitors.size() / 2);
}

// ---------------------------------------------------------------------------------------------
// The API in one process.

TEST(Topic, OpeningFailsAsEachCaseSays) {
  std::string name = fresh_name("errors");
  std::error_code ec;
  // join does not make a topic that is not there, and this failed attempt leaves none behind, as
  // the create further down succeeds.
  ipc::subscriber::join(name, ec);
  EXPECT_EQ(ec, ipc::errc::no_such_channel) << ec.message();
  ipc::publisher::create("bad name", ec);
  EXPECT_EQ(ec, ipc::errc::invalid_name) << ec.message();
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  // With a publisher in place, create objects to the topic existing at all, while open accepts the
  // topic and objects only to the taken role. Hence two different errors.
  ipc::publisher::create(name, ec);
  EXPECT_EQ(ec, ipc::errc::exists) << ec.message();
  ipc::publisher::open(name, ec);
  EXPECT_EQ(ec, ipc::errc::role_taken) << ec.message();
  std::vector<ipc::subscriber> subs;
  // Places are handed out from 0 upwards, which lets the test know below which subscriber holds
  // place 17.
  for (int i = 0; i < ipc::TOPIC_SUBSCRIBERS_MAX; ++i) {
    subs.push_back(ipc::subscriber::join(name, ec));
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    EXPECT_EQ(subs.back().place(), i);
  }
  EXPECT_EQ(pub.subscribers(), ipc::TOPIC_SUBSCRIBERS_MAX);
  ipc::subscriber::join(name, ec);
  EXPECT_EQ(ec, ipc::errc::role_taken) << ec.message();
  // A place that is left is free for the next joiner.
  subs[17] = ipc::subscriber();
  // Assigning an empty subscriber gives up the old one's place at once, and the publisher's count
  // shows it without any message being sent.
  EXPECT_EQ(pub.subscribers(), ipc::TOPIC_SUBSCRIBERS_MAX - 1);
  ipc::subscriber again = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(again.place(), 17);
}

TEST(Topic, AnEmptyPublisherOrSubscriberIsMisuse) {
  std::error_code ec;
  ipc::publisher pub;
  ipc::subscriber sub;
  std::byte buffer[8];
  // Zero timeouts throughout, so that misuse is seen to be reported at once and not after a wait.
  pub.send(bytes_of("x"), 0s, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  pub.claim(8, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  pub.commit(0, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  sub.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  sub.receive(buffer, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  EXPECT_FALSE(pub);
  EXPECT_FALSE(sub);
  EXPECT_EQ(sub.place(), -1);
  EXPECT_FALSE(sub.peer_alive());
}

// A publisher and one subscriber on a fresh topic. The publisher is created first because join
// needs the topic to exist. The constructor uses EXPECT since gtest's ASSERT returns from the
// function, which a constructor does not allow, so a test goes on after a failed setup.
struct pair_fixture {
  std::string name;
  ipc::publisher pub;
  ipc::subscriber sub;
  explicit pair_fixture(const char* tag, ipc::publisher_options po = {}, ipc::subscriber_options so = {})
      : name(fresh_name(tag)) {
    std::error_code ec;
    pub = ipc::publisher::create(name, ec, po);
    EXPECT_FALSE(ec) << ec.message();
    sub = ipc::subscriber::join(name, ec, so);
    EXPECT_FALSE(ec) << ec.message();
  }
};

TEST(Topic, ClaimAndCommitPublishInPlaceUnderEachPolicy) {
  for (ipc::slow_policy policy : {ipc::slow_policy::block, ipc::slow_policy::drop}) {
    pair_fixture p("claim", {.policy = policy});
    std::error_code ec;
    // One byte more than a block can carry: a claim is a single piece of memory in one block, so
    // unlike a send it cannot be split over several.
    p.pub.claim(ipc::TOPIC_BLOCK_PAYLOAD_MAX + 1, 0s, ec);
    EXPECT_EQ(ec, ipc::errc::too_large);
    std::span<std::byte> room = p.pub.claim(100, 1s, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(room.size(), 100u);
    // While a claim is open, a second claim and a send are both misuse. Neither disturbs the open
    // claim, which is then committed as usual.
    p.pub.claim(10, 0s, ec);
    EXPECT_EQ(ec, ipc::errc::misuse);
    p.pub.send(bytes_of("x"), 0s, ec);
    EXPECT_EQ(ec, ipc::errc::misuse);
    std::memcpy(room.data(), "claimed", 7);
    // A commit may be shorter than its claim: 7 of the 100 bytes are published, and the subscriber
    // gets exactly those.
    p.pub.commit(7, ec);
    ASSERT_FALSE(ec);
    room = p.pub.claim(4, 1s, ec);
    ASSERT_FALSE(ec);
    // Committing 5 bytes of a 4-byte claim fails and also ends the claim, or the send after it
    // would be misuse. Nothing is published by it: the subscriber sees "claimed" and then "sent".
    p.pub.commit(5, ec);
    EXPECT_EQ(ec, ipc::errc::too_large);
    p.pub.send(bytes_of("sent"), 1s, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(text_of(p.sub.receive(1s, ec)), "claimed");
    EXPECT_EQ(text_of(p.sub.receive(1s, ec)), "sent");
    EXPECT_EQ(p.sub.policy(), policy);
  }
}

TEST(Topic, ReceiveIntoAShortBufferKeepsTheMessage) {
  pair_fixture p("short");
  std::error_code ec;
  p.pub.send(bytes_of("twelve bytes"), 1s, ec);
  std::byte small[4], big[32];
  // The return value is the size needed, 12, even though nothing fits in 4 bytes. The caller can
  // come back with a larger buffer for the same message.
  EXPECT_EQ(p.sub.receive(small, 1s, ec), 12u);
  EXPECT_EQ(ec, ipc::errc::too_large);
  EXPECT_EQ(p.sub.receive(big, 1s, ec), 12u);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::memcmp(big, "twelve bytes", 12), 0);
  // The message was kept for the second try but is taken only once, so nothing is left now.
  p.sub.receive(big, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
}

TEST(Topic, AMessageOverTheSubscribersLimitIsSkipped) {
  pair_fixture p("limit", {}, {.max_message = 100});
  std::error_code ec;
  // 101 is just over the limit of 100; 50000 is a message split over several blocks, all of which
  // must be passed over to reach "after".
  for (size_t size : {size_t{101}, size_t{50000}}) {
    std::vector<std::byte> big(size, std::byte{7});
    p.pub.send(big, 1s, ec);
    p.pub.send(bytes_of("after"), 1s, ec);
    // Here too_large uses the message up, unlike a receive into a short buffer: a message over the
    // limit could never be taken, and keeping it would block those behind it.
    p.sub.receive(1s, ec);
    EXPECT_EQ(ec, ipc::errc::too_large) << size;
    EXPECT_EQ(text_of(p.sub.receive(1s, ec)), "after") << size << ": " << ec.message();
  }
}

TEST(Topic, AJoinerStartsAtTheNextMessageOrTheOldestHeld) {
  std::string name = fresh_name("start");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  // Sent with nobody subscribed, yet still held in the topic, which is what the subscriber
  // starting at oldest finds.
  pub.send(bytes_of("before"), 1s, ec);
  ipc::subscriber next = ipc::subscriber::join(name, ec);
  ipc::subscriber oldest = ipc::subscriber::join(name, ec, {.start = ipc::start_at::oldest});
  pub.send(bytes_of("after"), 1s, ec);
  EXPECT_EQ(text_of(next.receive(1s, ec)), "after");
  EXPECT_EQ(text_of(oldest.receive(1s, ec)), "before");
  EXPECT_EQ(text_of(oldest.receive(1s, ec)), "after");
}

TEST(Topic, ASubscriberMayComeFirst) {
  std::string name = fresh_name("first");
  std::error_code ec;
  ipc::subscriber sub = ipc::subscriber::open(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(sub.peer_alive());
  // With no publisher so far the receive times out; peer_gone is for one that was there and left.
  sub.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  ipc::publisher pub = ipc::publisher::open(name, ec, {.policy = ipc::slow_policy::drop});
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(sub.peer_alive());
  // The policy is the publisher's choice, and it takes effect even though the subscriber opened
  // the topic first.
  EXPECT_EQ(sub.policy(), ipc::slow_policy::drop);
  pub.send(bytes_of("hello"), 1s, ec);
  EXPECT_EQ(text_of(sub.receive(1s, ec)), "hello");
}

TEST(Topic, UnderBlockASendTimesOutNamingTheSlowestSubscriber) {
  pair_fixture p("slowest");
  std::error_code ec;
  ipc::subscriber quick = ipc::subscriber::join(p.name, ec);
  std::vector<std::byte> m(4000);
  uint64_t sent = 0;
  // quick takes each message as it comes, so only p.sub, which reads nothing, can be what holds
  // the publisher back. The loop breaks before the increment, so sent counts the successful sends
  // alone.
  for (;; ++sent) {
    p.pub.send(m, 50ms, ec);
    if (ec) break;
    quick.receive(0s, ec);
  }
  EXPECT_EQ(ec, ipc::errc::timed_out);
  std::string detail = ec.message();
  EXPECT_NE(detail.find("subscriber " + std::to_string(p.sub.place()) + " (pid "), std::string::npos) << detail;
  // The slow one reads everything, and the publisher goes on.
  for (uint64_t n = 0; n < sent; ++n) {
    // Every message counted in sent is still there: the send that timed out neither published its
    // own nor overwrote an unread one.
    EXPECT_EQ(p.sub.receive(1s, ec).size(), 4000u);
    ASSERT_FALSE(ec) << n << ": " << ec.message();
  }
  p.pub.send(m, 1s, ec);
  EXPECT_FALSE(ec) << ec.message();
  // One that leaves holds nothing back.
  p.sub = ipc::subscriber();
  quick = ipc::subscriber();
  // Enough messages to go round the log several times, so a place still counted for either
  // subscriber would make a send time out.
  for (int n = 0; n < 5000; ++n) {
    p.pub.send(m, 1s, ec);
    ASSERT_FALSE(ec) << n << ": " << ec.message();
  }
}

TEST(Topic, UnderDropALaggingSubscriberCountsWhatItLost) {
  pair_fixture p("lagging", {.policy = ipc::slow_policy::drop});
  std::error_code ec;
  constexpr uint64_t MESSAGES = 100000;
  for (uint64_t n = 0; n < MESSAGES; ++n) {
    // A zero timeout is enough under drop, where the publisher overwrites old messages instead of
    // waiting for the subscriber.
    p.pub.send(topic_stream::message(n, true), 0s, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  topic_stream::tally t;
  while (t.last != MESSAGES - 1) {
    std::span<const std::byte> got = p.sub.receive(1s, ec);
    ASSERT_FALSE(ec) << ec.message();
    t.take(topic_stream::number_of(got, true));
  }
  EXPECT_EQ(t.bad, 0u) << t.fault;
  EXPECT_GT(p.sub.lost(), 0u);
  // The subscriber read nothing during the stream, so most of the loss comes before its first
  // message. Were 99000 the first still held and the rest read without a gap, lost() would be
  // 99000 and received 1000, which add up to the 100000 sent.
  EXPECT_EQ(t.first + t.gaps, p.sub.lost());
  EXPECT_EQ(t.received + p.sub.lost(), MESSAGES);
}

// The seqlock read side against a writer overwriting the very blocks being read, in one
// process so that the thread sanitizer sees both sides.
TEST(Topic, UnderDropAReaderOvertakenMidMessageNeverTakesATornOne) {
  pair_fixture p("overtaken", {.policy = ipc::slow_policy::drop});
  constexpr uint64_t MESSAGES = 200000;
  // The publisher never waits, so it can come round to a block while the subscriber is copying it.
  // The content check in number_of() would show a mix of two messages as torn.
  std::thread publisher([&] {
    std::error_code ec;
    for (uint64_t n = 0; n < MESSAGES; ++n) {
      p.pub.send(topic_stream::message(n, true), 0s, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  });
  std::error_code ec;
  topic_stream::tally t;
  while (t.last == UINT64_MAX || t.last != MESSAGES - 1) {
    std::span<const std::byte> got = p.sub.receive(10s, ec);
    ASSERT_FALSE(ec) << ec.message();
    t.take(topic_stream::number_of(got, true));
  }
  // The thread uses p, so it has to end before the fixture is destroyed.
  publisher.join();
  EXPECT_EQ(t.bad, 0u) << t.fault;
  EXPECT_EQ(t.first + t.gaps, p.sub.lost());
  EXPECT_EQ(t.received + p.sub.lost(), MESSAGES);
}

TEST(Topic, MessagesOfEverySizeArriveWhole) {
  pair_fixture p("sizes");
  std::error_code ec;
  // The sizes go around 4060, one less and one more, then twice that, and end at 3 MiB (3145728
  // bytes). Size 0 must arrive as a message too, with an empty view and no error.
  const size_t sizes[] = {0, 1, 4059, 4060, 4061, 8120, 100000, size_t{3} << 20};
  std::thread reader([&] {
    std::error_code rec;
    for (size_t size : sizes) {
      std::span<const std::byte> got = p.sub.receive(10s, rec);
      EXPECT_FALSE(rec) << size << ": " << rec.message();
      EXPECT_EQ(got.size(), size);
      bool right = true;
      // Each byte depends on its index and on the message's size, so a piece out of place or from
      // another message shows. In the message of 4060 bytes, byte 1 is 7 + 4060 = 4067, which is
      // 227 in one byte.
      for (size_t i = 0; i < got.size() && right; ++i) right = got[i] == static_cast<std::byte>(i * 7 + size);
      EXPECT_TRUE(right) << size;
    }
  });
  for (size_t size : sizes) {
    std::vector<std::byte> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<std::byte>(i * 7 + size);
    p.pub.send(m, 10s, ec);
    EXPECT_FALSE(ec) << size << ": " << ec.message();
  }
  reader.join();
}

TEST(Topic, APublisherThatLeavesIsPeerGoneAfterItsLastMessage) {
  pair_fixture p("leaves");
  std::error_code ec;
  p.pub.send(bytes_of("last"), 1s, ec);
  EXPECT_TRUE(p.sub.peer_alive());
  p.pub = ipc::publisher();
  EXPECT_FALSE(p.sub.peer_alive());
  // Leaving does not discard what was published: the subscriber already sees the publisher gone
  // but gets the remaining message first.
  EXPECT_EQ(text_of(p.sub.receive(1s, ec)), "last");
  p.sub.receive(1s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  // The departure is reported once. After that the subscriber waits as it would for a new
  // publisher, so a loop that counts on seeing peer_gone again would go on waiting.
  p.sub.receive(10ms, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
}

}  // namespace
