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
  ipc::object_kind object;  // the object that could not be made
  const char* what;         // what the line on standard error says of it
  const char* reason;
};

// The root directory takes one of a tmpfs's inodes; each object takes one more.
const create_failure_case CREATE_FAILURES[] = {
    {"read_only", "ro", 55, ipc::object_kind::filled_event, "cannot create filled event", "Read-only file system"},
    {"no_inode_for_avail_event", "nr_inodes=2", 57, ipc::object_kind::avail_event, "cannot create avail event",
     "No space left on device"},
    {"no_inode_for_section", "nr_inodes=3", 66, ipc::object_kind::section, "cannot create section",
     "No space left on device"},
    {"no_room_for_section", "size=1m", 66, ipc::object_kind::section, "cannot create section",
     "No space left on device"},
};

void PrintTo(const create_failure_case& c, std::ostream* os) { *os << c.name; }

// A user namespace lets a user who is not root mount a tmpfs of its own, where the system allows it.
bool private_mounts_allowed() {
  std::string output;
  return running_as_root() ||
         exited_with(program_run({"unshare", "--map-root-user", "--mount", "true"}, 20000, &output), 0);
}

class ProgramCreateFailure : public testing::TestWithParam<create_failure_case> {};

TEST_P(ProgramCreateFailure, SaysWhichObjectAndWhyAndLeavesNothing) {
  const create_failure_case& c = GetParam();
  SKIP_UNLESS(private_mounts_allowed(), "needs root or user namespaces, to mount a tmpfs on a private /dev/shm");
  // As root a mount namespace of its own; otherwise a user namespace too, where that is allowed.
  std::vector<std::string> argv{"unshare"};
  if (!running_as_root()) {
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
  ASSERT_FALSE(exited_with(status, 99)) << "cannot mount a tmpfs in a private namespace: " << errors;
  EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
  EXPECT_EQ(output, "server_create: failed: " + std::to_string(c.number) + "\n");
  EXPECT_TRUE(is_first_channel_failure(errors, c.what, c.object, c.reason)) << errors;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCreateFailure, testing::ValuesIn(CREATE_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
