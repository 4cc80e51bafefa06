#pragma once
// Starting another program and capturing what it prints, for every POSIX test that runs one:
// the built programs as a user runs them, ipc_inspect, and shells in namespaces of their own;
// and what such a program leaves in /dev/shm.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ipc_channel/names.h>

// Where a started program's standard output goes.
enum class output_to { pipe, dev_null, dev_full, closed, inherit };
// Where its standard error goes: a pipe of its own, the same pipe as standard output, or ours.
enum class errors_to { pipe, output, inherit };

struct start_options {
  output_to out = output_to::pipe;
  errors_to err = errors_to::pipe;
  // In a process group of its own, which is killed whole when the program ends or is killed,
  // so nothing it started outlives the test.
  bool own_group = false;
};

struct program {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, when that is a pipe
  int err = -1;  // read end of its stderr, when that is a pipe of its own
  bool own_group = false;
  std::string buffer;
};

// Starts argv[0], looked up on the PATH, with the given arguments. False if it could not start.
bool program_start(program* p, const std::vector<std::string>& argv, start_options options = {});

// The next line of standard output, waiting up to timeout_ms; empty if none came.
std::string program_line(program* p, int timeout_ms);

// Everything still to come on standard output until the program closes it or timeout_ms passes.
std::string program_output(program* p, int timeout_ms);

// Waits up to timeout_ms for the program to end and returns its wait status; a program that
// has not ended by then is killed and -1 returned. Closes its stdout pipe.
int program_wait(program* p, int timeout_ms);

// Everything the program wrote on standard error; call once it has ended.
std::string program_errors(program* p);

// Runs argv to its end, within timeout_ms, with its standard output read into *output; by
// default with standard error there too, in a process group of its own. Its wait status, or
// -1 if it did not start or had to be killed.
int program_run(const std::vector<std::string>& argv, int timeout_ms, std::string* output,
                start_options options = {output_to::pipe, errors_to::output, true});

// True when a wait status is that of a program that returned `code`.
bool exited_with(int wait_status, int code);
// True when a wait status is that of a program that returned, whatever it returned.
bool exited(int wait_status);

// The base name of the first channel a program makes: counter 2, on its main thread (tid == pid).
std::string first_channel_of(pid_t pid);

// The names in /dev/shm of channels made by process pid.
std::vector<std::string> objects_of(pid_t pid);

// What a killed run leaves behind; its next run would remove it, a test does so at once.
void remove_objects_of(pid_t pid);

// True when `text` is exactly the line on standard error of a failed step of a program's
// first channel: "IPC: <what> <object>: <reason>", where <object> is that channel's object of
// `kind`, named after the creator's pid, whatever pid namespace it ran in.
bool is_first_channel_failure(const std::string& text, const std::string& what, ipc::object_kind kind,
                              const std::string& reason);

// True when the tests run as root.
bool running_as_root();
// True when every test must run (IPC_REQUIRE_ALL_LEGS=1, as in CI): one that cannot fails.
bool all_legs_required();

// Opens a test that cannot run here, for the reason given: skipped with a line that says so,
// or failed when every leg is required.
#define SKIP_UNLESS(condition, why)                              \
  do {                                                           \
    if (!(condition)) {                                          \
      if (all_legs_required()) {                                 \
        FAIL() << "cannot run: " << why;                         \
      }                                                          \
      GTEST_SKIP() << "skipped: " << why;                        \
    }                                                            \
  } while (0)

// Opens a test that needs root.
#define REQUIRE_ROOT(why) SKIP_UNLESS(running_as_root(), "needs root: " << why)
