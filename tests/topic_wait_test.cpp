// wait_any over channel readers and topic subscribers together: which item is named for a
// message that came before, during or after the wait, every ready item served within one
// round, numbered streams on both kinds at once, and a publisher that leaves while the wait
// sleeps. And a subscriber's wait handle as each system's loops wait on it (poll on POSIX,
// WaitForSingleObject on Windows); topic_handle_posix_test.cpp has epoll and a killed publisher.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

#include "peer.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 10s;

std::vector<std::byte> numbered(uint64_t n) {
  std::vector<std::byte> m(8 + n % 200);
  std::memcpy(m.data(), &n, 8);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<std::byte>(n + i);
  return m;
}
// The number the message carries, or UINT64_MAX when its bytes are not those numbered() gives.
uint64_t number_in(std::span<const std::byte> m) {
  if (m.size() < 8) return UINT64_MAX;
  uint64_t n = 0;
  std::memcpy(&n, m.data(), 8);
  if (m.size() != 8 + n % 200) return UINT64_MAX;
  for (size_t i = 8; i < m.size(); ++i) {
    if (m[i] != static_cast<std::byte>(n + i)) return UINT64_MAX;
  }
  return n;
}

// Items 0 and 2 are channel readers, 1 and 3 topic subscribers, each with its sender.
struct mixed_set {
  std::vector<ipc::writer> writers;
  std::vector<ipc::reader> readers;
  std::vector<ipc::publisher> publishers;
  std::vector<ipc::subscriber> subscribers;
  std::vector<ipc::wait_item> items;

  mixed_set() {
    std::error_code ec;
    for (int i = 0; i < 2; ++i) {
      std::string channel = fresh_name(("mixc" + std::to_string(i)).c_str());
      writers.push_back(ipc::writer::create(channel, ec));
      EXPECT_FALSE(ec) << ec.message();
      readers.push_back(ipc::reader::join(channel, ec));
      EXPECT_FALSE(ec) << ec.message();
      std::string topic = fresh_name(("mixt" + std::to_string(i)).c_str());
      publishers.push_back(ipc::publisher::create(topic, ec));
      EXPECT_FALSE(ec) << ec.message();
      subscribers.push_back(ipc::subscriber::join(topic, ec));
      EXPECT_FALSE(ec) << ec.message();
    }
    for (int i = 0; i < 2; ++i) {
      items.emplace_back(readers[i]);
      items.emplace_back(subscribers[i]);
    }
  }
  void send(int item, uint64_t n) {
    std::error_code ec;
    if (item % 2 == 0) {
      writers[item / 2].send(numbered(n), WAIT, ec);
    } else {
      publishers[item / 2].send(numbered(n), WAIT, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
  }
  uint64_t receive(int item) {
    std::error_code ec;
    std::span<const std::byte> got =
        item % 2 == 0 ? readers[item / 2].receive(0s, ec) : subscribers[item / 2].receive(0s, ec);
    EXPECT_FALSE(ec) << "item " << item << ": " << ec.message();
    return ec ? UINT64_MAX : number_in(got);
  }
};

enum class when { before, during };

// A message on one item, sent before the wait or while it sleeps, names that item; the next
// wait, with nothing more, times out.
TEST(TopicWaitAny, AMessageBeforeOrDuringTheWaitNamesItsItem) {
  for (when w : {when::before, when::during}) {
    for (int item = 0; item < 4; ++item) {
      SCOPED_TRACE(std::string(w == when::before ? "before" : "during") + ", item " + std::to_string(item));
      mixed_set set;
      std::error_code ec;
      EXPECT_EQ(ipc::wait_any(set.items, 0s, ec), -1);
      EXPECT_EQ(ec, ipc::errc::timed_out);
      std::thread later;
      if (w == when::before) {
        set.send(item, 7);
      } else {
        later = std::thread([&] {
          std::this_thread::sleep_for(20ms);
          set.send(item, 7);
        });
      }
      EXPECT_EQ(ipc::wait_any(set.items, WAIT, ec), item) << ec.message();
      if (later.joinable()) later.join();
      EXPECT_EQ(set.receive(item), 7u);
      EXPECT_EQ(ipc::wait_any(set.items, 20ms, ec), -1);
      EXPECT_EQ(ec, ipc::errc::timed_out);
      // After a wait that timed out, the next message is found as well.
      set.send(item, 8);
      EXPECT_EQ(ipc::wait_any(set.items, WAIT, ec), item) << ec.message();
      EXPECT_EQ(set.receive(item), 8u);
    }
  }
}

// With every item ready, each is named once in as many waits, round after round, whatever
// kind it is.
TEST(TopicWaitAny, EveryReadyItemIsServedWithinOneRound) {
  mixed_set set;
  constexpr int ROUNDS = 3;
  for (int item = 0; item < 4; ++item) {
    for (int n = 0; n < ROUNDS; ++n) set.send(item, static_cast<uint64_t>(n));
  }
  std::error_code ec;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<int> served(4, 0);
    for (int k = 0; k < 4; ++k) {
      int i = ipc::wait_any(set.items, WAIT, ec);
      ASSERT_GE(i, 0) << ec.message();
      ++served[i];
      EXPECT_EQ(set.receive(i), static_cast<uint64_t>(round)) << "item " << i;
    }
    EXPECT_EQ(std::count(served.begin(), served.end(), 1), 4) << "round " << round;
  }
}

// Numbered streams into both channels and both topics at once, from threads, taken by one
// thread through wait_any: nothing lost, repeated or out of order on any item.
TEST(TopicWaitAny, StreamsOnEveryItemArriveWholeAndInOrder) {
  mixed_set set;
  constexpr uint64_t COUNT = 20000;
  std::vector<std::thread> senders;
  for (int item = 0; item < 4; ++item) {
    senders.emplace_back([&set, item] {
      for (uint64_t n = 0; n < COUNT; ++n) set.send(item, n);
    });
  }
  std::vector<uint64_t> next(4, 0);
  std::error_code ec;
  uint64_t taken = 0;
  while (taken < 4 * COUNT) {
    int i = ipc::wait_any(set.items, WAIT, ec);
    ASSERT_GE(i, 0) << ec.message();
    // A wait that names an item finds its message there.
    uint64_t n = set.receive(i);
    ASSERT_EQ(n, next[i]) << "item " << i;
    ++next[i];
    ++taken;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ipc::wait_any(set.items, 0s, ec), -1);
}

// A publisher that leaves while the wait sleeps: the wait names its subscriber once its last
// message was taken, and that receive says peer_gone; the set then sleeps on as before.
TEST(TopicWaitAny, APublisherThatLeavesNamesItsSubscriberThenPeerGone) {
  mixed_set set;
  std::error_code ec;
  set.send(3, 1);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    set.publishers[1] = ipc::publisher();
  });
  EXPECT_EQ(ipc::wait_any(set.items, WAIT, ec), 3) << ec.message();
  EXPECT_EQ(set.receive(3), 1u);
  EXPECT_EQ(ipc::wait_any(set.items, WAIT, ec), 3) << ec.message();
  later.join();
  set.subscribers[1].receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  EXPECT_EQ(ipc::wait_any(set.items, 30ms, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  set.send(0, 2);
  EXPECT_EQ(ipc::wait_any(set.items, WAIT, ec), 0) << ec.message();
  EXPECT_EQ(set.receive(0), 2u);
}

// An empty subscriber is misuse, as an empty reader is; subscribers alone wait as a mixed set.
TEST(TopicWaitAny, AnEmptySubscriberIsMisuseAndSubscribersAloneWait) {
  std::error_code ec;
  ipc::subscriber empty;
  std::vector<ipc::wait_item> items{ipc::wait_item(empty)};
  EXPECT_EQ(ipc::wait_any(items, 0s, ec), -1);
  EXPECT_EQ(ec, ipc::errc::misuse);
  mixed_set set;
  std::vector<ipc::wait_item> subscribers{set.subscribers[0], set.subscribers[1]};
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    set.send(1, 5);
  });
  EXPECT_EQ(ipc::wait_any(subscribers, WAIT, ec), 0) << ec.message();
  later.join();
  EXPECT_EQ(set.receive(1), 5u);
}

// Whether the handle fires within timeout_ms, as an event loop sees it.
bool fires(ipc::native_handle handle, int timeout_ms) {
#ifdef _WIN32
  return WaitForSingleObject(handle, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
#else
  pollfd p{handle, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
#endif
}

// "NAME": publishes one message on topic NAME and waits to be killed.
int peer_topic_publisher(const char* argument) {
  std::error_code ec;
  ipc::publisher p = ipc::publisher::open(argument, ec);
  if (ec) return 3;
  p.send(numbered(1), WAIT, ec);
  if (ec) return 4;
  for (;;) std::this_thread::sleep_for(1s);
}
const peer_role_registration publisher_role{"topic_publisher", peer_topic_publisher};

// "NAME": joins topic NAME, reads nothing and waits to be killed.
int peer_idle_subscriber(const char* argument) {
  std::error_code ec;
  ipc::subscriber s = ipc::subscriber::join(argument, ec);
  if (ec) return 3;
  for (;;) std::this_thread::sleep_for(1s);
}
const peer_role_registration idle_subscriber_role{"topic_idle_subscriber", peer_idle_subscriber};

// A subscriber process killed while it holds the publisher back fires the publisher's handle
// (its going writes nothing: the handle watches its process from the send that timed out), the
// next send gets through, and the handle is quiet afterwards.
TEST(TopicWaitHandle, ASubscriberKilledHoldingThePublisherBackFiresItsHandle) {
  std::string name = fresh_name("pubhandle_killed");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = pub.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  peer_process* peer = peer_start("topic_idle_subscriber", name.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_until([&] { return pub.subscribers() == 1; }, 20000));
  std::vector<std::byte> big(4000, std::byte{7});
  for (int sent = 0; sent < 1000; ++sent) {
    pub.send(big, 0s, ec);
    if (ec) break;
  }
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_FALSE(fires(h, 0)) << "fired with no room made";
  EXPECT_EQ(peer_wait(peer, 0), -1) << "the peer was to be killed";
  EXPECT_TRUE(fires(h, 10000)) << "the subscriber's death did not fire the handle";
  pub.send(big, WAIT, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fires(h, 0)) << "still readable once room came";
}

// A publisher process killed while the loop waits on the subscriber's handle fires it, on
// Linux by the hang-up of the FIFO it held, on Windows by the handle's watch of its process;
// the receive then gives what it published and peer_gone.
TEST(TopicWaitHandle, APublisherKilledWhileTheLoopWaitsFiresIt) {
  std::string name = fresh_name("subhandle_killed");
  std::error_code ec;
  ipc::subscriber sub = ipc::subscriber::open(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = sub.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  peer_process* peer = peer_start("topic_publisher", name.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(fires(h, 20000)) << "the peer's message did not fire the handle";
  EXPECT_EQ(number_in(sub.receive(0s, ec)), 1u) << ec.message();
  sub.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_EQ(peer_wait(peer, 0), -1) << "the peer was to be killed";
  EXPECT_TRUE(fires(h, 10000)) << "the publisher's death did not fire the handle";
  sub.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
}

// A message sent before the loop waits, while it waits, or after a wait that found nothing
// fires the handle; the drain takes it and leaves the handle quiet and armed. The publisher's
// leaving fires it too, and the receive then says peer_gone.
TEST(TopicWaitHandle, AMessageBeforeDuringOrAfterTheWaitFiresIt) {
  for (int arrives = 0; arrives < 3; ++arrives) {
    SCOPED_TRACE(arrives == 0 ? "before" : arrives == 1 ? "during" : "after");
    std::string name = fresh_name("subhandle");
    std::error_code ec;
    ipc::publisher pub = ipc::publisher::create(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    ipc::subscriber sub = ipc::subscriber::join(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    ipc::native_handle h = sub.wait_handle(ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_NE(h, ipc::invalid_native_handle);
    EXPECT_EQ(sub.wait_handle(ec), h);
    EXPECT_FALSE(fires(h, 0));
    std::thread later;
    if (arrives == 0) {
      pub.send(numbered(1), WAIT, ec);
    } else if (arrives == 1) {
      later = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        std::error_code pec;
        pub.send(numbered(1), WAIT, pec);
      });
    } else {
      EXPECT_FALSE(fires(h, 20));
      pub.send(numbered(1), WAIT, ec);
    }
    EXPECT_TRUE(fires(h, 10000));
    if (later.joinable()) later.join();
    EXPECT_EQ(number_in(sub.receive(0s, ec)), 1u) << ec.message();
    sub.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
    EXPECT_FALSE(fires(h, 0)) << "fired after the drain";
    pub.send(numbered(2), WAIT, ec);
    EXPECT_TRUE(fires(h, 10000));
    EXPECT_EQ(number_in(sub.receive(0s, ec)), 2u) << ec.message();
    sub.receive(0s, ec);
    pub = ipc::publisher();
    EXPECT_TRUE(fires(h, 10000)) << "the publisher's leaving did not fire it";
    sub.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  }
  std::error_code ec;
  ipc::subscriber empty;
  EXPECT_EQ(empty.wait_handle(ec), ipc::invalid_native_handle);
  EXPECT_EQ(ec, ipc::errc::misuse);
}

// The publisher's handle, under block: a send that times out on a full log arms it, and a
// subscriber that moves on (or leaves) fires it; the next send then goes through.
TEST(TopicWaitHandle, ThePublishersHandleFiresWhenASubscriberMakesRoom) {
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "the subscriber leaves" : "the subscriber moves on");
    std::string name = fresh_name("pubhandle");
    std::error_code ec;
    ipc::publisher pub = ipc::publisher::create(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    ipc::subscriber sub = ipc::subscriber::join(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    ipc::native_handle h = pub.wait_handle(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(pub.wait_handle(ec), h);
    // A block each: the log is full after as many messages as it has blocks.
    std::vector<std::byte> big(4000, std::byte{7});
    int sent = 0;
    for (; sent < 1000; ++sent) {
      pub.send(big, 0s, ec);
      if (ec) break;
    }
    EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
    EXPECT_GT(sent, 100);
    EXPECT_FALSE(fires(h, 0)) << "fired with no room made";
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      if (leaves) {
        sub = ipc::subscriber();
        return;
      }
      std::error_code sec;
      sub.receive(WAIT, sec);
      sub.receive(WAIT, sec);  // moves off the first block
    });
    EXPECT_TRUE(fires(h, 10000));
    later.join();
    pub.send(big, 0s, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::error_code ec;
  ipc::publisher empty;
  EXPECT_EQ(empty.wait_handle(ec), ipc::invalid_native_handle);
  EXPECT_EQ(ec, ipc::errc::misuse);
}

}  // namespace
