// The messages API's errors that only a system's limits give: no room for the region, an
// object another user owns, no descriptor left. Each runs in a child process that sets the
// limit up, so this process keeps its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include "channel/extension.h"
#include "platform/platform.h"
#include "process_posix.h"
#include "support.h"

namespace {

// Runs `body` in a child; true when it gave `expected`, its message printed either way.
bool child_gives(ipc::errc expected, const std::function<std::error_code()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code ec = body();
    std::printf("%s\n", ec.message().c_str());
    std::fflush(stdout);
    _exit(ec == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return exited_with(status, 0);
}

TEST(MessagesPosix, ASectionTooSmallForARegionIsNotAChannel) {
  std::string name = fresh_name("small");
  ipc::platform::os_handle small = ipc::platform::section_create((name + "_mem").c_str(), 4096);
  ASSERT_TRUE(ipc::platform::handle_present(small));
  std::error_code ec;
  ipc::reader::join(name, ec);
  ipc::platform::handle_close(small);
  EXPECT_EQ(ec, ipc::errc::not_a_channel) << ec.message();
  EXPECT_NE(ec.message().find(name + "_mem"), std::string::npos) << ec.message();
  std::printf("%s\n", ec.message().c_str());
}

TEST(MessagesPosix, NoRoomForTheRegionIsNoSpace) {
  REQUIRE_ROOT("it mounts a small tmpfs on /dev/shm in a mount namespace of its own");
  std::string name = fresh_name("no_space");
  EXPECT_TRUE(child_gives(ipc::errc::no_space, [&] {
    std::error_code ec;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0) {
      std::perror("messages_posix_test: a tmpfs of 1 MB on /dev/shm");
      return ec;
    }
    ipc::reader::create(name, ec);
    return ec;
  }));
}

TEST(MessagesPosix, AnotherUsersChannelIsPermissionDenied) {
  REQUIRE_ROOT("it joins, as another user, a channel root created");
  std::string name = fresh_name("permission");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(child_gives(ipc::errc::permission, [&] {
    std::error_code join;
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      std::perror("messages_posix_test: becoming nobody");
      return join;
    }
    ipc::writer::join(name, join);
    return join;
  }));
}

TEST(MessagesPosix, NoDescriptorLeftIsTooManyFiles) {
  std::string name = fresh_name("files");
  EXPECT_TRUE(child_gives(ipc::errc::too_many_files, [&] {
    std::error_code ec;
    // One reader made and left first, with descriptors to spare: UndefinedBehaviorSanitizer
    // checks a type the first time it meets it by writing to a pipe, which it cannot make
    // once the limit is reached, and would then report the reader's own objects as bad.
    ipc::reader::create(name + "-warm", ec);
    if (ec) {
      return ec;
    }
    // A limit at the lowest free descriptor: no new one can be opened.
    int next = dup(0);
    close(next);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit limit{static_cast<rlim_t>(next), old.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("messages_posix_test: setrlimit");
      return ec;
    }
    ipc::reader::create(name, ec);
    // Back to what it was: the sanitizers' checks open descriptors too.
    setrlimit(RLIMIT_NOFILE, &old);
    return ec;
  }));
}


// A service and its clients as different users of one group: what the creator's mode gives the
// group, a member gets; a user of another group, or a member under the default mode, is refused
// with permission. The service leaves last and removes the channel.
TEST(MessagesPosix, TheCreatorsModeDecidesWhoMayJoin) {
  REQUIRE_ROOT("it runs a service and its clients as users of its choosing");
  constexpr uid_t SERVICE = 61001, MEMBER = 61002, STRANGER = 61003;
  constexpr gid_t GROUP = 61000, OTHER_GROUP = 61004;
  auto become = [](uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
  };
  for (unsigned mode : {0660u, 0600u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string name = fresh_name("mode");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    std::fflush(stdout);
    pid_t service = fork();
    if (service == 0) {
      std::error_code ec;
      ipc::reader_options options;
      options.mode = mode;
      ipc::reader r = become(SERVICE, GROUP) ? ipc::reader::create(name, ec, options) : ipc::reader();
      char c = r ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(done[0], &c, 1);
      bool made = static_cast<bool>(r);
      r = ipc::reader();  // leaves last: the channel goes with it
      _exit(made ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // A member's join and send; misuse stands for success, which child_gives cannot expect.
    EXPECT_TRUE(child_gives(mode == 0660u ? ipc::errc::misuse : ipc::errc::permission, [&] {
      std::error_code ec;
      if (!become(MEMBER, GROUP)) {
        std::perror("messages_posix_test: becoming a member of the group");
        return make_error_code(ipc::errc::system);
      }
      ipc::writer w = ipc::writer::join(name, ec);
      if (!ec) w.send(std::vector<std::byte>(3), std::chrono::seconds(1), ec);
      return ec ? ec : make_error_code(ipc::errc::misuse);
    }));
    EXPECT_TRUE(child_gives(ipc::errc::permission, [&] {
      std::error_code ec;
      if (!become(STRANGER, OTHER_GROUP)) {
        return make_error_code(ipc::errc::system);
      }
      ipc::writer::join(name, ec);
      return ec;
    }));
    (void)!write(done[1], &c, 1);
    int status = 0;
    waitpid(service, &status, 0);
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(objects_left(name), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

// Parties killed with the channel held leave its objects; the next create takes them over, as
// it takes over a channel whose creator died before laying it out.
TEST(MessagesPosix, WhatNobodyHoldsIsTakenOverByTheNextCreate) {
  std::string name = fresh_name("takeover");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code ec;
    ipc::reader r = ipc::reader::create(name, ec);
    ipc::writer w = ipc::writer::join(name, ec);
    _exit(ec ? 1 : 0);  // as killed: no destructor runs
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(exited_with(status, 0));
  EXPECT_EQ(objects_left(name), 3);
  std::error_code ec;
  ipc::writer w = ipc::writer::create(name, ec);
  EXPECT_FALSE(ec) << ec.message();
  w = ipc::writer();
  EXPECT_EQ(objects_left(name), 0);

  // A creator that died with the section made and the page not laid out.
  ipc::platform::os_handle section = ipc::platform::section_create(
      object_name(name, ipc::object_kind::section).c_str(), ipc::detail::EXTENDED_REGION_SIZE);
  ASSERT_TRUE(ipc::platform::handle_present(section));
  ipc::platform::handle_keep_name(section);
  ipc::platform::handle_close(section);  // its lock goes as with a dead process
  ipc::reader::join(name, ec);
  EXPECT_EQ(ec, ipc::errc::not_a_channel) << ec.message();
  ipc::reader r = ipc::reader::create(name, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace

namespace {

// Message n of the killed writers: its size follows from n, some of them split over blocks.
size_t killed_size(uint64_t n) { return static_cast<size_t>(n % 7 == 0 ? (n * 7919) % 30000 : (n * 31) % 300); }

std::vector<std::byte> killed_message(uint64_t n) {
  std::vector<std::byte> m(killed_size(n));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::byte>(n * 131 + i);
  if (m.size() >= 8) std::memcpy(m.data(), &n, 8);
  return m;
}

TEST(MessagesPosix, AWriterKilledAnywhereLeavesWholeMessagesAndANewWriterGoesOn) {
  std::mt19937_64 random(test_seed("IPC_MESSAGES_KILL_SEED"));
  std::string name = fresh_name("killed");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  uint64_t next = 1;  // the number the next message carries, whoever sends it
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    pid_t pid = fork();
    if (pid == 0) {
      std::error_code wec;
      ipc::writer w = ipc::writer::join(name, wec);
      for (uint64_t n = next; !wec; ++n) w.send(killed_message(n), std::chrono::seconds(30), wec);
      _exit(1);
    }
    // Kill it once some messages are through, at a point of the clock's choosing.
    uint64_t before = next + 1 + random() % 3000;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next < before) {
      std::span<const std::byte> got = r.receive(std::chrono::seconds(30), ec);
      // Until the new writer has joined, the old one is gone.
      if (ec == ipc::errc::peer_gone && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ASSERT_FALSE(ec) << ec.message();
      std::vector<std::byte> expected = killed_message(next);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end())) << "message " << next;
      ++next;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // What it sent whole arrives, in order; then the reader is told it is gone.
    for (;;) {
      std::span<const std::byte> got = r.receive(std::chrono::seconds(30), ec);
      if (ec) break;
      std::vector<std::byte> expected = killed_message(next);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end())) << "message " << next;
      ++next;
    }
    ASSERT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  }
  // A writer after them all goes on where they stopped.
  ipc::writer w = ipc::writer::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  w.send(killed_message(next), std::chrono::seconds(30), ec);
  ASSERT_FALSE(ec);
  std::span<const std::byte> got = r.receive(std::chrono::seconds(30), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::byte> expected = killed_message(next);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
}

// The bytes of a large message numbered n, each depending on both.
std::vector<std::byte> held_message(uint64_t n, size_t size) {
  std::vector<std::byte> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<std::byte>((n * 0x9E3779B97F4A7C15ull + i * 0x2545F4914F6CDD1Dull) >> 56);
  return m;
}

bool views_right(std::span<const std::span<const std::byte>> views, const std::vector<std::byte>& expected) {
  size_t at = 0;
  for (std::span<const std::byte> v : views) {
    if (v.size() > expected.size() - at || std::memcmp(v.data(), expected.data() + at, v.size()) != 0) return false;
    at += v.size();
  }
  return at == expected.size();
}

// A writer killed in the middle of a split message, while it waits for the blocks the reader's
// views hold: the views stay as they were, the cut message is never given (peer_gone once what
// was committed of it is read), and a new writer's next message comes after it.
TEST(MessagesPosix, AWriterKilledMidMessageLeavesTheHeldViewsAndIsNeverGivenItsCutMessage) {
  constexpr size_t HELD = 1200000;  // about 294 blocks, held through the views
  constexpr size_t CUT = 1000000;   // more than the ring has left beside them
  std::string name = fresh_name("killed_views");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::error_code wec;
    ipc::writer w = ipc::writer::join(name, wec);
    if (!wec) w.send(held_message(1, HELD), std::chrono::seconds(30), wec);
    if (!wec) w.send(held_message(2, CUT), std::chrono::seconds(30), wec);
    _exit(1);
  }
  std::vector<std::span<const std::byte>> views(ipc::reader::PARTS_MOST);
  size_t n = r.receive_parts(views, std::chrono::seconds(30), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::byte> held = held_message(1, HELD);
  ASSERT_TRUE(views_right(std::span(views.data(), n), held));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer waits inside message 2
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(views_right(std::span(views.data(), n), held));
  do {
    n = r.receive_parts(views, std::chrono::seconds(30), ec);
  } while (ec == ipc::errc::timed_out);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  ipc::writer w = ipc::writer::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::byte> next = held_message(3, 70000);
  w.send(next, std::chrono::seconds(30), ec);
  ASSERT_FALSE(ec) << ec.message();
  n = r.receive_parts(views, std::chrono::seconds(30), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(views_right(std::span(views.data(), n), next));
}

}  // namespace
