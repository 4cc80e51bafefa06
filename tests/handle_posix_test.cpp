// The wait handle under epoll beside other descriptors, and a peer that leaves or dies while
// the loop waits: its process's end of the handle closes, so the handle fires and the next
// receive says peer_gone; then it goes quiet. POSIX: on Windows the handle is the side's event,
// which a dead peer does not set, and its death is seen by the next receive instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 20s;
constexpr int LONG_MS = 10000;

std::vector<std::byte> numbered(uint64_t n) {
  std::vector<std::byte> m(16);
  std::memcpy(m.data(), &n, sizeof n);
  return m;
}

bool is_numbered(std::span<const std::byte> m, uint64_t n) {
  uint64_t got = 0;
  return m.size() == 16 && (std::memcpy(&got, m.data(), sizeof got), got == n);
}

// The events epoll_wait gives within timeout_ms.
std::vector<epoll_event> wait_events(int set, int timeout_ms) {
  std::vector<epoll_event> events(80);
  int n = epoll_wait(set, events.data(), static_cast<int>(events.size()), timeout_ms);
  events.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return events;
}

// One thread, one epoll set: 64 channels' handles, an eventfd and a pipe. A writer thread sends
// numbered messages on channels picked at random and now and then signals the eventfd and
// writes to the pipe; the loop takes everything, each channel's messages in order.
TEST(HandlePosix, OneEpollSetServesSixtyFourChannelsBesideOtherDescriptors) {
  constexpr int CHANNELS = 64;
  constexpr int MESSAGES = 20000;
  std::vector<ipc::reader> readers(CHANNELS);
  std::vector<ipc::writer> writers(CHANNELS);
  int set = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(set, 0);
  std::error_code ec;
  for (int i = 0; i < CHANNELS; ++i) {
    std::string name = fresh_name(("ep" + std::to_string(i)).c_str());
    readers[i] = ipc::reader::create(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    writers[i] = ipc::writer::join(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(i);
    ASSERT_EQ(epoll_ctl(set, EPOLL_CTL_ADD, readers[i].wait_handle(ec), &event), 0);
    ASSERT_FALSE(ec) << ec.message();
  }
  int counter = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  for (auto [fd, tag] : {std::pair{counter, 100}, std::pair{pipe_ends[0], 101}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(tag);
    ASSERT_EQ(epoll_ctl(set, EPOLL_CTL_ADD, fd, &event), 0);
  }
  uint64_t seed = test_seed("IPC_HANDLE_EPOLL_SEED");
  std::thread sender([&] {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> sent(CHANNELS, 0);
    std::error_code sec;
    for (int k = 1; k <= MESSAGES && !sec; ++k) {
      int i = static_cast<int>(random() % CHANNELS);
      writers[i].send(numbered(++sent[i]), WAIT, sec);
      if (k % 500 == 0) {
        uint64_t one = 1;
        (void)!write(counter, &one, sizeof one);
        (void)!write(pipe_ends[1], "x", 1);
        std::this_thread::sleep_for(200us);
      }
    }
  });
  std::vector<uint64_t> got(CHANNELS, 0);
  int total = 0;
  uint64_t counted = 0;
  int piped = 0;
  while (total < MESSAGES || counted < MESSAGES / 500 || piped < MESSAGES / 500) {
    std::vector<epoll_event> events = wait_events(set, LONG_MS);
    ASSERT_FALSE(events.empty()) << "nothing for 10 s after " << total << " messages";
    for (const epoll_event& e : events) {
      if (e.data.u64 == 100) {
        uint64_t n = 0;
        if (read(counter, &n, sizeof n) == sizeof n) counted += n;
      } else if (e.data.u64 == 101) {
        char bytes[64];
        for (ssize_t n; (n = read(pipe_ends[0], bytes, sizeof bytes)) > 0;) piped += static_cast<int>(n);
      } else {
        int i = static_cast<int>(e.data.u64);
        for (;;) {
          std::span<const std::byte> m = readers[i].receive(0ns, ec);
          if (ec == ipc::errc::timed_out) break;
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_TRUE(is_numbered(m, got[i] + 1)) << "channel " << i << " message " << got[i] + 1;
          ++got[i];
          ++total;
        }
      }
    }
  }
  sender.join();
  EXPECT_TRUE(wait_events(set, 0).empty()) << "a handle stays readable with nothing to take";
  close(counter);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(set);
}

// How the writer's process ends while the reader's loop waits on the handle.
enum class ending { killed, leaves, exits };

class HandlePeerEnds : public testing::TestWithParam<ending> {};

TEST_P(HandlePeerEnds, TheHandleFiresTheReceiveSaysPeerGoneAndThenItIsQuiet) {
  std::string name = fresh_name("handle_gone");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = r.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  r.receive(0ns, ec);
  ASSERT_EQ(ec, ipc::errc::timed_out);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code wec;
    ipc::writer w = ipc::writer::join(name, wec);
    for (uint64_t n = 1; n <= 5 && !wec; ++n) w.send(numbered(n), WAIT, wec);
    char byte;
    // Until the parent says how to end.
    if (read(go[0], &byte, 1) != 1 || wec) _exit(2);
    if (byte == 'l') {
      w = ipc::writer();  // leaves, then lingers
      pause();
    }
    _exit(0);  // the writer's end closes with the process, without its destructor
  }
  int epoll_set = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(epoll_set, EPOLL_CTL_ADD, h, &event), 0);
  uint64_t next = 1;
  while (next <= 5) {
    ASSERT_FALSE(wait_events(epoll_set, LONG_MS).empty());
    for (;;) {
      std::span<const std::byte> m = r.receive(0ns, ec);
      if (ec) break;
      ASSERT_TRUE(is_numbered(m, next));
      ++next;
    }
    ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
  }
  // The loop waits; the writer ends a little later.
  std::thread end([&] {
    std::this_thread::sleep_for(30ms);
    if (GetParam() == ending::killed) {
      kill(pid, SIGKILL);
    } else {
      (void)!write(go[1], GetParam() == ending::leaves ? "l" : "x", 1);
    }
  });
  EXPECT_FALSE(wait_events(epoll_set, LONG_MS).empty()) << "the handle did not fire";
  end.join();
  r.receive(0ns, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  EXPECT_TRUE(wait_events(epoll_set, 50).empty()) << "still readable after peer_gone was told";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(go[0]);
  close(go[1]);
  close(epoll_set);
}

INSTANTIATE_TEST_SUITE_P(Handle, HandlePeerEnds, testing::Values(ending::killed, ending::leaves, ending::exits),
                         [](const auto& info) {
                           return std::string(info.param == ending::killed   ? "killed"
                                              : info.param == ending::leaves ? "leaves"
                                                                             : "exits");
                         });

// The writer's handle fires when its reader's process dies, and the next send says peer_gone.
TEST(HandlePosix, TheWritersHandleFiresWhenTheReaderDies) {
  std::string name = fresh_name("handle_reader_gone");
  std::error_code ec;
  ipc::writer w = ipc::writer::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = w.wait_handle(ec);
  ASSERT_FALSE(ec);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code rec;
    ipc::reader r = ipc::reader::join(name, rec);
    pause();
    _exit(0);
  }
  // Fill the ring once the reader is there, so that a send times out and arms the handle.
  ASSERT_TRUE(wait_until([&] { return w.peer_alive(); }));
  for (uint64_t n = 1;; ++n) {
    w.send(numbered(n), 0ns, ec);
    if (ec) break;
  }
  ASSERT_EQ(ec, ipc::errc::timed_out);
  pollfd p{h, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(poll(&p, 1, LONG_MS), 1) << "the handle did not fire";
  w.send(numbered(0), 0ns, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
}

// A reader whose system refuses it the asymmetric fence cannot know that a writer appending
// quietly will see its arm: the handle fires at once instead, and every message still comes.
TEST(HandlePosix, AnArmWithoutTheFenceFiresAtOnceAndLosesNothing) {
  if (!ipc::platform::asymmetric_fence_possible()) {
    GTEST_SKIP() << "this system has no asymmetric fence: every append is fenced";
  }
  std::string name = fresh_name("handle_unfenced");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::writer w = ipc::writer::join(name, 1s, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = r.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  std::shared_ptr<void> unhook(nullptr, [](void*) { hook_remove(); });
  hook_install();
  hook_fail_from(ipc::platform::platform_call::asymmetric_fence, 1);
  for (uint64_t n = 1; n <= 3; ++n) {
    r.receive(0ns, ec);
    ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
    pollfd p{h, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "an arm the writer may not see left the handle quiet";
    w.send(numbered(n), 0ns, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::span<const std::byte> got = r.receive(0ns, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(is_numbered(got, n));
  }
  EXPECT_GE(hook_calls(ipc::platform::platform_call::asymmetric_fence), 3u);
}

}  // namespace
