// A program whose channel cannot be made, each in a private mount namespace whose /dev/shm is
// a tmpfs that refuses one of the steps: the numbered line on standard output, one line with
// the object and the system's reason on standard error, and nothing left behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process_posix.h"

namespace {

struct create_failure_case {
  const char* name;
  const char* mount_options;
  int number;
  const char* object;  // the suffix of the object that could not be made
  const char* reason;
};

// The root directory takes one of a tmpfs's inodes; each object takes one more.
const create_failure_case CREATE_FAILURES[] = {
    {"read_only", "ro", 55, "_evt_filled", "Read-only file system"},
    {"no_inode_for_avail_event", "nr_inodes=2", 57, "_evt_avail", "No space left on device"},
    {"no_inode_for_section", "nr_inodes=3", 66, "_mem", "No space left on device"},
    {"no_room_for_section", "size=1m", 66, "_mem", "No space left on device"},
};

void PrintTo(const create_failure_case& c, std::ostream* os) { *os << c.name; }

// "<program>: cannot create <object kind> IPC_<pid>_<tid>_0002<suffix>: <reason>\n", one line.
bool is_reason_line(const std::string& text, const std::string& suffix, const std::string& reason) {
  const std::string create = ": cannot create ";
  size_t at = text.find(create);
  size_t name = text.find(" IPC_");
  std::string tail = "_0002" + suffix + ": " + reason + "\n";
  if (at == 0 || at == std::string::npos || name == std::string::npos || name <= at + create.size() ||
      text.find('\n') != text.size() - 1 || text.size() < name + 5 + tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  // Between "IPC_" and the tail: the pid and the thread id, each at least four digits.
  std::string ids = text.substr(name + 5, text.size() - tail.size() - (name + 5));
  size_t underscore = ids.find('_');
  auto digits = [](const std::string& part) {
    return part.size() >= 4 && part.find_first_not_of("0123456789") == std::string::npos;
  };
  return underscore != std::string::npos && digits(ids.substr(0, underscore)) && digits(ids.substr(underscore + 1));
}

class ProgramCreateFailure : public testing::TestWithParam<create_failure_case> {};

TEST_P(ProgramCreateFailure, SaysWhichObjectAndWhyAndLeavesNothing) {
  const create_failure_case& c = GetParam();
  // As root a mount namespace of its own; otherwise a user namespace too, where that is allowed.
  std::vector<std::string> argv{"unshare"};
  if (geteuid() != 0) {
    argv.push_back("--map-root-user");
  }
  // What is left in the namespace's /dev/shm is listed after the program's own output.
  argv.insert(argv.end(), {"--mount", "sh", "-c",
                           "mount -t tmpfs -o \"$1\" tmpfs /dev/shm || exit 99; \"$0\"; status=$?; "
                           "ls -A /dev/shm; exit $status",
                           IPC_PROGRAM, c.mount_options});
  program p;
  ASSERT_TRUE(program_start(&p, argv));
  std::string output;
  for (std::string line; !(line = program_line(&p, 20000)).empty();) {
    output += line + "\n";
  }
  int status = program_wait(&p, 20000);
  std::string errors = program_errors(&p);
  ASSERT_FALSE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 99)
      << "cannot mount a tmpfs in a private namespace: " << errors;
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_EQ(output, "server_create: failed: " + std::to_string(c.number) + "\n");
  EXPECT_TRUE(is_reason_line(errors, c.object, c.reason)) << errors;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCreateFailure, testing::ValuesIn(CREATE_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
