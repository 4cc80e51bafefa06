// A topic subscriber's wait handle in an event loop: under epoll and poll with messages that
// come before, during and after the wait, a numbered stream taken through it, a publisher
// killed while the loop (or wait_any) waits, and no FIFO write for a subscriber that never
// made one. POSIX
// only: Windows hands out the place's event, which the portable tests' wait_any covers, and
// has no fork.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

#include "platform/hook.h"
#include "support.h"
#include "topic_stream.h"

using namespace std::chrono_literals;

namespace {

using topic_stream::bytes_of;
using topic_stream::text_of;

enum class loop_kind { epoll, poll };

// The user's loop: one descriptor, waited on as epoll or poll waits.
class event_loop {
 public:
  event_loop(loop_kind kind, int fd) : kind_(kind), fd_(fd) {
    if (kind_ == loop_kind::epoll) {
      set_ = epoll_create1(EPOLL_CLOEXEC);
      epoll_event event{};
      event.events = EPOLLIN;
      EXPECT_EQ(epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &event), 0);
    }
  }
  ~event_loop() {
    if (set_ >= 0) close(set_);
  }
  // True when the descriptor became readable within timeout_ms.
  bool readable(int timeout_ms) {
    if (kind_ == loop_kind::epoll) {
      epoll_event event{};
      return epoll_wait(set_, &event, 1, timeout_ms) == 1;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

 private:
  loop_kind kind_;
  int fd_;
  int set_ = -1;
};

// What a loop does once the handle fired: receive(0) until timed_out.
std::vector<std::string> drain(ipc::subscriber& sub, std::error_code& last) {
  std::vector<std::string> got;
  for (;;) {
    std::span<const std::byte> m = sub.receive(0s, last);
    if (last) return got;
    got.push_back(text_of(m));
  }
}

enum class when { before, during, after };

struct handle_case {
  loop_kind kind;
  when arrives;
};

class TopicHandle : public testing::TestWithParam<handle_case> {};

// One message, sent after the handle was made and before the loop waits, while it waits, or
// after a wait that found nothing: the handle fires, the drain takes it, and then the handle
// keeps quiet (nothing left to fire for).
TEST_P(TopicHandle, AMessageFiresTheHandleOnceWhenEverItComes) {
  std::string name = fresh_name("handle");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::subscriber sub = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  int fd = sub.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sub.wait_handle(ec), fd) << "a second call gives the same handle";
  event_loop loop(GetParam().kind, fd);
  EXPECT_FALSE(loop.readable(0)) << "fired with nothing published";
  std::thread later;
  switch (GetParam().arrives) {
    case when::before:
      pub.send(bytes_of("one"), 1s, ec);
      break;
    case when::during:
      later = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        std::error_code pec;
        pub.send(bytes_of("one"), 1s, pec);
      });
      break;
    case when::after:
      EXPECT_FALSE(loop.readable(20));
      pub.send(bytes_of("one"), 1s, ec);
      break;
  }
  EXPECT_TRUE(loop.readable(10000));
  if (later.joinable()) later.join();
  std::vector<std::string> got = drain(sub, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_FALSE(loop.readable(0)) << "still readable after the drain";
  // Armed again by the drain's last receive: the next message fires it again.
  pub.send(bytes_of("two"), 1s, ec);
  EXPECT_TRUE(loop.readable(10000));
  EXPECT_EQ(drain(sub, ec), std::vector<std::string>{"two"});
}

INSTANTIATE_TEST_SUITE_P(
    Loops, TopicHandle,
    testing::Values(handle_case{loop_kind::epoll, when::before}, handle_case{loop_kind::epoll, when::during},
                    handle_case{loop_kind::epoll, when::after}, handle_case{loop_kind::poll, when::before},
                    handle_case{loop_kind::poll, when::during}, handle_case{loop_kind::poll, when::after}),
    [](const testing::TestParamInfo<handle_case>& info) {
      const char* w = info.param.arrives == when::before ? "Before" : info.param.arrives == when::during ? "During" : "After";
      return std::string(info.param.kind == loop_kind::epoll ? "Epoll" : "Poll") + w;
    });

// A numbered stream from a publisher thread taken by a loop that sleeps on the handle between
// drains: nothing lost, repeated or out of order, under both policies.
TEST(TopicHandleStream, EveryMessageOfAStreamIsTakenThroughTheHandle) {
  for (ipc::slow_policy policy : {ipc::slow_policy::block, ipc::slow_policy::drop}) {
    std::string name = fresh_name("handle_stream");
    std::error_code ec;
    ipc::publisher pub = ipc::publisher::create(name, ec, {.policy = policy});
    ASSERT_FALSE(ec) << ec.message();
    ipc::subscriber sub = ipc::subscriber::join(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    event_loop loop(loop_kind::epoll, sub.wait_handle(ec));
    ASSERT_FALSE(ec) << ec.message();
    constexpr uint64_t COUNT = 20000;
    std::thread sender([&] {
      std::error_code pec;
      for (uint64_t n = 0; n < COUNT; ++n) {
        pub.send(topic_stream::message(n, false), 10s, pec);
        if (pec) return;
        // Now and then the loop catches up and sleeps.
        if (n % 1000 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    topic_stream::tally t;
    while (t.last != COUNT - 1) {
      ASSERT_TRUE(loop.readable(10000)) << "the handle did not fire after message " << t.last;
      for (;;) {
        std::span<const std::byte> m = sub.receive(0s, ec);
        if (ec) break;
        t.take(topic_stream::number_of(m, false));
      }
      ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
    }
    sender.join();
    EXPECT_EQ(t.bad, 0u) << t.fault;
    // Under drop what was overwritten is counted, exactly.
    EXPECT_EQ(t.gaps, sub.lost());
    EXPECT_EQ(t.received + sub.lost(), COUNT);
    if (policy == ipc::slow_policy::block) {
      EXPECT_EQ(t.gaps, 0u);
    }
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A publisher process that opens `name`, sends `text` and then waits to be killed; returned
// once it has sent (-1 when it could not be started or did not send).
pid_t start_publisher(const std::string& name, const char* text) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::error_code cec;
    ipc::publisher p = ipc::publisher::open(name, cec);
    if (cec) _exit(3);
    p.send(bytes_of(text), 1s, cec);
    if (cec) _exit(4);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  bool sent = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!sent && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return sent ? child : -1;
}

// A publisher process killed while the loop waits: the handle fires, the drain takes what it
// published and then says peer_gone, and the handle keeps quiet afterwards; a new publisher's
// message fires it again, and its leaving fires it with peer_gone once more.
TEST(TopicHandleDeath, APublisherKilledWhileTheLoopWaitsFiresTheHandle) {
  for (loop_kind kind : {loop_kind::epoll, loop_kind::poll}) {
    std::string name = fresh_name("handle_killed");
    std::error_code ec;
    ipc::subscriber sub = ipc::subscriber::open(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    event_loop loop(kind, sub.wait_handle(ec));
    ASSERT_FALSE(ec) << ec.message();
    pid_t child = start_publisher(name, "left behind");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(loop.readable(10000));
    EXPECT_EQ(drain(sub, ec), std::vector<std::string>{"left behind"});
    EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
    EXPECT_FALSE(loop.readable(0));
    std::thread killer([&] {
      std::this_thread::sleep_for(20ms);
      kill(child, SIGKILL);
    });
    EXPECT_TRUE(loop.readable(10000)) << "the publisher's death did not fire the handle";
    killer.join();
    EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
    sub.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
    sub.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
    EXPECT_FALSE(loop.readable(0)) << "still readable after peer_gone was told";
    {
      ipc::publisher next = ipc::publisher::open(name, ec);
      ASSERT_FALSE(ec) << ec.message();
      next.send(bytes_of("from the next"), 1s, ec);
      EXPECT_TRUE(loop.readable(10000));
      EXPECT_EQ(drain(sub, ec), std::vector<std::string>{"from the next"});
    }
    EXPECT_TRUE(loop.readable(10000)) << "the next publisher's leaving did not fire the handle";
    sub.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
    sub.receive(0s, ec);
    EXPECT_FALSE(loop.readable(0));
  }
}

// wait_any over a channel reader and a subscriber whose publisher process is killed while the
// set sleeps: the wait names the subscriber, which gives what was published and then peer_gone.
TEST(TopicHandleDeath, APublisherKilledWhileWaitAnySleepsNamesItsSubscriber) {
  std::string name = fresh_name("waitany_killed");
  std::string channel = fresh_name("waitany_channel");
  std::error_code ec;
  ipc::writer writer = ipc::writer::create(channel, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::reader reader = ipc::reader::join(channel, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::subscriber sub = ipc::subscriber::open(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  pid_t child = start_publisher(name, "left behind");
  ASSERT_GT(child, 0);
  std::vector<ipc::wait_item> items{reader, sub};
  EXPECT_EQ(ipc::wait_any(items, 10s, ec), 1) << ec.message();
  EXPECT_EQ(text_of(sub.receive(0s, ec)), "left behind");
  std::thread killer([&] {
    std::this_thread::sleep_for(20ms);
    kill(child, SIGKILL);
  });
  EXPECT_EQ(ipc::wait_any(items, 10s, ec), 1) << ec.message();
  killer.join();
  EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
  sub.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  EXPECT_EQ(ipc::wait_any(items, 30ms, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out);
}

using ipc::platform::platform_call;

// The handle's cost lands only on those that use it: a publisher writes no FIFO byte for a
// subscriber that never made a handle, nor a subscriber moving from block to block for a
// publisher without one; one per fire for a handle armed.
TEST(TopicHandleCost, ASubscriberWithoutAHandleCausesNoFifoWrite) {
  std::string name = fresh_name("handle_cost");
  std::error_code ec;
  ipc::publisher pub = ipc::publisher::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::subscriber plain = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  hook_install();
  std::vector<std::byte> quarter(1000, std::byte{1});
  for (int i = 0; i < 100; ++i) {
    pub.send(quarter, 1s, ec);
    plain.receive(0s, ec);
    plain.receive(0s, ec);
  }
  EXPECT_EQ(hook_calls(platform_call::wake_signal), 0u);
  ipc::subscriber with = ipc::subscriber::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  with.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  pub.send(bytes_of("m"), 1s, ec);
  pub.send(bytes_of("m"), 1s, ec);
  EXPECT_EQ(hook_calls(platform_call::wake_signal), 1u) << "one fire for one arm";
  hook_remove();
}

}  // namespace
