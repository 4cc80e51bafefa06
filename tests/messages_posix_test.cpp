// The messages API's errors that only a system's limits give: no room for the region, an
// object another user owns, no descriptor left. Each runs in a child process that sets the
// limit up, so this process keeps its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "api/messages.h"
#include "process_posix.h"
#include "support.h"

namespace {

std::string channel(const char* tag) {
  char name[ipc::NAME_BUFFER_SIZE];
  unique_name(name, tag);
  return name;
}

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

TEST(MessagesPosix, NoRoomForTheRegionIsNoSpace) {
  REQUIRE_ROOT("it mounts a small tmpfs on /dev/shm in a mount namespace of its own");
  std::string name = channel("no_space");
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
  std::string name = channel("permission");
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
  std::string name = channel("files");
  EXPECT_TRUE(child_gives(ipc::errc::too_many_files, [&] {
    std::error_code ec;
    // A limit at the lowest free descriptor: no new one can be opened.
    int next = dup(0);
    close(next);
    rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("messages_posix_test: setrlimit");
      return ec;
    }
    ipc::reader::create(name, ec);
    return ec;
  }));
}

}  // namespace
