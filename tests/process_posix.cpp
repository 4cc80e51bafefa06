/*
 * Starts programs with chosen destinations for their output, collects what they print against a
 * deadline and reports how they ended. A caller either uses program_run for the whole course, or
 * starts a program, reads lines or output, waits for it and then reads its errors. That order
 * matters, because waiting closes the output pipe but leaves the error pipe open. Bytes read past
 * a line stay in the program's buffer for the next read. The remaining functions find a process's
 * channel objects in /dev/shm and check failure messages that name them.
 */
#include "process_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support.h"

extern char** environ;

namespace {

// Rounds down and stops at 0, so 0.9 ms left counts as no time. A negative value must not reach
// poll, which would take it as no limit.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what is there to read on fd within timeout_ms; false at the end of the stream, on
// a failed read, or when nothing came in time.
bool read_some(int fd, int timeout_ms, std::string* into) {
  pollfd p{fd, POLLIN, 0};
  if (fd < 0 || timeout_ms <= 0 || poll(&p, 1, timeout_ms) <= 0) {
    return false;
  }
  char chunk[4096];
  // A closed write end wakes poll as well; read then returns 0, the end of the stream.
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    return false;
  }
  into->append(chunk, static_cast<size_t>(n));
  return true;
}

void close_fd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

bool program_start(program* p, const std::vector<std::string>& argv, start_options options) {
  int out_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  // Close-on-exec, so no other program started meanwhile holds a write end open.
  if ((options.out == output_to::pipe && pipe2(out_fds, O_CLOEXEC) != 0) ||
      (options.err == errors_to::pipe && pipe2(err_fds, O_CLOEXEC) != 0)) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.out) {
    case output_to::pipe:
      // The duplicate does not inherit close-on-exec, so the program keeps its standard output
      // while the original pipe ends close.
      posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
      break;
    case output_to::dev_null:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case output_to::dev_full:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case output_to::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
    case output_to::inherit:
      break;
  }
  switch (options.err) {
    case errors_to::pipe:
      posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
      break;
    case errors_to::output:
      // File actions run in the order added, so this must follow the ones for standard output:
      // errors then go wherever output was just sent, /dev/null included.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case errors_to::inherit:
      break;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the program leader of a new group numbered by its own pid, which lets a later
    // kill of -pid reach its children too.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    // The pointers refer to the strings in argv, which outlive the spawn call.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&p->pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or its reads would never see the end of the stream.
  close_fd(&out_fds[1]);
  close_fd(&err_fds[1]);
  p->out = out_fds[0];
  p->err = err_fds[0];
  p->own_group = options.own_group;
  if (rc != 0) {
    close_fd(&p->out);
    close_fd(&p->err);
    p->pid = -1;
  }
  return rc == 0;
}

// Returns the next line without its newline: from "ab\ncd" it gives "ab" and keeps "cd". An empty
// result means an empty line, the end of the output or no time left.
std::string program_line(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t end = p->buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = p->buffer.substr(0, end);
      p->buffer.erase(0, end + 1);
      return line;
    }
    if (!read_some(p->out, milliseconds_until(deadline), &p->buffer)) {
      return "";
    }
  }
}

// Starts with what program_line left over, and the swap leaves the buffer empty for later calls.
std::string program_output(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (read_some(p->out, milliseconds_until(deadline), &p->buffer)) {
  }
  std::string text;
  text.swap(p->buffer);
  return text;
}

// The result is a raw wait status to be decoded with exited or exited_with, or -1 if the program
// had to be killed.
int program_wait(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(p->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (p->own_group) {
    // Whatever the program started and left behind goes with it.
    kill(-p->pid, SIGKILL);
  }
  if (done == 0) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, &status, 0);
  }
  close_fd(&p->out);
  return done == 0 ? -1 : status;
}

// Reads without a deadline until every write end is closed, so it belongs after program_wait.
std::string program_errors(program* p) {
  std::string text;
  char chunk[512];
  ssize_t n = 0;
  while (p->err >= 0 && (n = read(p->err, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  close_fd(&p->err);
  return text;
}

// Output is appended to what the string already holds. The result is -1 both when the program did
// not start and when time ran out.
int program_run(const std::vector<std::string>& argv, int timeout_ms, std::string* output, start_options options) {
  program p;
  if (!program_start(&p, argv, options)) {
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  bool ended = false;
  // Read while output comes; between bursts, see whether the program ended. Something it started
  // may hold its output open after it ends, so the end of the output is not waited for.
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (p.out >= 0) {
      pollfd fd{p.out, POLLIN, 0};
      if (poll(&fd, 1, 50) > 0) {
        char chunk[4096];
        ssize_t n = read(p.out, chunk, sizeof chunk);
        if (n > 0) {
          output->append(chunk, static_cast<size_t>(n));
          // Going round again without asking for the end lets output already in the pipe be
          // drained first.
          continue;
        }
        // Once closed, the stream is no longer polled, as it would be ready at every turn; the
        // loop sleeps instead.
        close_fd(&p.out);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended = waitpid(p.pid, &status, WNOHANG) == p.pid;
  }
  if (p.own_group) {
    kill(-p.pid, SIGKILL);
  }
  if (!ended) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
  }
  close_fd(&p.out);
  close_fd(&p.err);
  return ended ? status : -1;
}

bool exited_with(int wait_status, int code) { return exited(wait_status) && WEXITSTATUS(wait_status) == code; }

// -1 stands for no status at all, so it is ruled out before the macros decode it.
bool exited(int wait_status) { return wait_status != -1 && WIFEXITED(wait_status); }

std::string first_channel_of(pid_t pid) { return base_name(static_cast<uint32_t>(pid), static_cast<uint32_t>(pid), 2); }

std::vector<std::string> objects_of(pid_t pid) {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      uint32_t creator = 0;
      if (ipc::parse_channel_object_name(entry->d_name, &creator) && creator == static_cast<uint32_t>(pid)) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

void remove_objects_of(pid_t pid) {
  // The names are gathered before the first unlink, so the directory is not changed while it is
  // being read.
  for (const std::string& name : objects_of(pid)) {
    unlink(("/dev/shm/" + name).c_str());
  }
}

bool is_first_channel_failure(const std::string& text, const std::string& what, ipc::object_kind kind,
                              const std::string& reason) {
  const std::string head = "IPC: " + what + " ";
  const std::string tail = ": " + reason + "\n";
  // The text must be longer than head and tail together, so the two cannot overlap and the name
  // between them is not empty.
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string name = text.substr(head.size(), text.size() - head.size() - tail.size());
  uint32_t pid = 0;
  // The pid is taken from the name itself, and the whole name is then rebuilt from it and
  // compared, so the caller need not know which process failed.
  return ipc::parse_channel_object_name(name.c_str(), &pid) &&
         name == object_name(first_channel_of(static_cast<pid_t>(pid)), kind);
}

bool running_as_root() { return geteuid() == 0; }

bool all_legs_required() {
  const char* required = std::getenv("IPC_REQUIRE_ALL_LEGS");
  return required != nullptr && std::string(required) == "1";
}
