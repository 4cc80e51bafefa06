#pragma once
// Runs a built program as a user does: from a shell-like spawn, with its output on a pipe, a
// file or nothing, and looks at what it leaves in /dev/shm.

#include <sys/types.h>

#include <string>
#include <vector>

// Where the program's standard output goes.
enum class output_to { pipe, dev_full, closed };

struct program {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, when that is a pipe
  int err = -1;  // read end of its stderr
  std::string buffer;
};

// Starts argv[0] with the given arguments; stderr always goes to a pipe.
bool program_start(program* p, const std::vector<std::string>& argv, output_to out = output_to::pipe);

// The next line of standard output, waiting up to timeout_ms; empty if none came.
std::string program_line(program* p, int timeout_ms);

// Waits up to timeout_ms for the program to end and returns its wait status; a program that
// has not ended by then is killed and -1 returned. Closes its stdout pipe.
int program_wait(program* p, int timeout_ms);

// Everything the program wrote on standard error; call once it has ended.
std::string program_errors(program* p);

// The base name of the first channel a program makes: counter 2, on its main thread (tid == pid).
std::string first_channel_of(pid_t pid);

// The names in /dev/shm of channels made by process pid.
std::vector<std::string> objects_of(pid_t pid);

// What a killed run leaves behind; its next run would remove it, a test does so at once.
void remove_objects_of(pid_t pid);
