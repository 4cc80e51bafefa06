/*
 * Spawns a program with its standard error on a pipe and its standard output on a pipe, on
 * /dev/full or closed, then follows it to its end through one program struct. Lines are cut from a
 * buffer that lives in the struct between calls. Waiting reaps the process and closes the output
 * pipe, so lines are read before it and the errors after it. What a process left in /dev/shm is
 * found by the creator pid in the object names, which still works once the process is gone.
 */
#include "program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support.h"

// POSIX leaves this declaration to the program; it is passed on so that the child gets our
// environment.
extern char** environ;

bool program_start(program* p, const std::vector<std::string>& argv, output_to out) {
  int out_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  // Without an output pipe out_fds stays at -1, and p->out with it, which program_line and
  // program_wait take as nothing to read or close.
  if ((out == output_to::pipe && pipe(out_fds) != 0) || pipe(err_fds) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (out) {
    case output_to::pipe:
      // File actions run in the child in the order added, so the pipe must be duplicated onto
      // descriptor 1 before its original ends are closed.
      posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out_fds[0]);
      posix_spawn_file_actions_addclose(&actions, out_fds[1]);
      break;
    case output_to::dev_full:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case output_to::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, err_fds[0]);
  posix_spawn_file_actions_addclose(&actions, err_fds[1]);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  // The argument array must end with a null pointer.
  args.push_back(nullptr);
  int rc = posix_spawnp(&p->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go: while one is open, reading never reaches end of file,
  // and program_errors would block even after the child has ended.
  if (out_fds[1] >= 0) {
    close(out_fds[1]);
  }
  close(err_fds[1]);
  p->out = out_fds[0];
  p->err = err_fds[0];
  return rc == 0;
}

std::string program_line(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer is searched before reading, since one read can bring several lines. After "a\nb"
    // arrives, "a" is returned and "b" stays until its newline comes; an unfinished last line is
    // never returned.
    size_t end = p->buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = p->buffer.substr(0, end);
      p->buffer.erase(0, end + 1);
      return line;
    }
    // Recomputed on each pass, so the timeout bounds the whole call and not each read.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd fd{p->out, POLLIN, 0};
    if (p->out < 0 || left <= 0 || poll(&fd, 1, left) <= 0) {
      return "";
    }
    char chunk[512];
    ssize_t n = read(p->out, chunk, sizeof chunk);
    if (n <= 0) {
      return "";
    }
    p->buffer.append(chunk, static_cast<size_t>(n));
  }
}

int program_wait(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so done stays 0 only if the
  // deadline passed first.
  while ((done = waitpid(p->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    kill(p->pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait comes to an end; it reaps the child, leaving
    // no zombie.
    waitpid(p->pid, &status, 0);
  }
  if (p->out >= 0) {
    close(p->out);
    p->out = -1;
  }
  return done == 0 ? -1 : status;
}

std::string program_errors(program* p) {
  std::string text;
  char chunk[512];
  ssize_t n = 0;
  // Reads to end of file, which comes only when no process holds the write end any more; on a
  // running program this would block.
  while (p->err >= 0 && (n = read(p->err, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  if (p->err >= 0) {
    close(p->err);
    p->err = -1;
  }
  return text;
}

std::string first_channel_of(pid_t pid) { return base_name(static_cast<uint32_t>(pid), static_cast<uint32_t>(pid), 2); }

std::vector<std::string> objects_of(pid_t pid) {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      uint32_t creator = 0;
      // The parse both filters out entries that are not channel objects and yields the creator,
      // which is compared only if it succeeded.
      if (ipc::parse_channel_object_name(entry->d_name, &creator) && creator == static_cast<uint32_t>(pid)) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

void remove_objects_of(pid_t pid) {
  // The list is complete before the first unlink, so the directory does not change while it is
  // being read.
  for (const std::string& name : objects_of(pid)) {
    unlink(("/dev/shm/" + name).c_str());
  }
}
