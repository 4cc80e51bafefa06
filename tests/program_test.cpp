// The built programs, run as a user runs them: started, read through a pipe, interrupted.

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct program {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;
};

bool program_start(program* p, const char* path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {const_cast<char*>(path), nullptr};
  int rc = posix_spawn(&p->pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  p->out = pipe_fds[0];
  return rc == 0;
}

// The next line of output, waiting up to timeout_ms; empty if none came.
std::string program_line(program* p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t end = p->buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = p->buffer.substr(0, end);
      p->buffer.erase(0, end + 1);
      return line;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd fd{p->out, POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, left) <= 0) {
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

// Interrupts the program as a console user would; its wait status.
int program_interrupt(program* p) {
  kill(p->pid, SIGINT);
  int status = 0;
  waitpid(p->pid, &status, 0);
  close(p->out);
  return status;
}

// A number as channel names print it: at least four digits.
std::string name_field(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(pid));
  return text;
}

std::vector<std::string> objects_of(pid_t pid) {
  std::vector<std::string> names;
  std::string prefix = "IPC_" + name_field(pid) + "_";
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

// What an interrupted run leaves behind; its next run would remove it, a test does so at once.
void remove_objects_of(pid_t pid) {
  for (const std::string& name : objects_of(pid)) {
    unlink(("/dev/shm/" + name).c_str());
  }
}

struct report {
  long long server, client;
  unsigned long long rate, amount;
};

// Reads the four numbers, then formats them again: the line must be exactly that text.
bool parse_report(const std::string& line, report* r) {
  if (std::sscanf(line.c_str(), "Server:%lld\tClient%lld\tRate: %llu\tAmount: %llu", &r->server, &r->client,
                  &r->rate, &r->amount) != 4) {
    return false;
  }
  char text[128];
  std::snprintf(text, sizeof text, "Server:%lld\tClient%lld\tRate: %llu\tAmount: %llu", r->server, r->client,
                r->rate, r->amount);
  return line == text;
}

struct program_case {
  const char* path;
  unsigned long long message_size;
};

void PrintTo(const program_case& c, std::ostream* os) { *os << c.message_size << "-byte messages"; }

class Program : public testing::TestWithParam<program_case> {};

TEST_P(Program, ReportsOnceASecondWithConsistentArithmeticAndStopsOnInterrupt) {
  program p;
  ASSERT_TRUE(program_start(&p, GetParam().path));
  std::string first_line = program_line(&p, 20000);
  std::string second_line = program_line(&p, 20000);
  report first{}, second{};
  EXPECT_TRUE(parse_report(first_line, &first)) << first_line;
  EXPECT_TRUE(parse_report(second_line, &second)) << second_line;

  // The first channel of a process carries counter 2, made on the main thread (tid == pid).
  std::string base = "IPC_" + name_field(p.pid) + "_" + name_field(p.pid) + "_0002";
  std::vector<std::string> objects = objects_of(p.pid);
  EXPECT_EQ(objects.size(), 3u);
  for (const std::string& name : objects) {
    EXPECT_TRUE(name == base + "_mem" || name == base + "_evt_avail" || name == base + "_evt_filled") << name;
  }

  int status = program_interrupt(&p);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  remove_objects_of(p.pid);

  unsigned long long size = GetParam().message_size;
  EXPECT_GT(first.server, 0);
  EXPECT_EQ(first.amount, size * static_cast<unsigned long long>(first.server));
  EXPECT_EQ(first.rate, static_cast<unsigned long long>(first.server));
  EXPECT_EQ(second.amount, size * static_cast<unsigned long long>(second.server - first.server));
  EXPECT_EQ(second.rate, static_cast<unsigned long long>(second.server - first.server));
  EXPECT_GE(first.client, first.server);
  EXPECT_GE(second.client, second.server);
}

INSTANTIATE_TEST_SUITE_P(Programs, Program,
                         testing::Values(program_case{IPC_PROGRAM, 4000}, program_case{IPC_BYTE_PROGRAM, 1}),
                         [](const auto& info) { return std::string(info.param.message_size == 1 ? "IPC_byte" : "IPC"); });

// Runs the program until its channel exists, then interrupts it; its pid.
pid_t run_until_channel_then_interrupt(const char* path) {
  program p;
  if (!program_start(&p, path)) {
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (objects_of(p.pid).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  program_interrupt(&p);
  return p.pid;
}

TEST(Program, InterruptedRunsLeaveAtMostTheLastRunsObjectsAndTheNextRunRemovesThem) {
  std::vector<pid_t> runs;
  for (int i = 0; i < 10; ++i) {
    runs.push_back(run_until_channel_then_interrupt(IPC_BYTE_PROGRAM));
    ASSERT_GT(runs.back(), 0);
  }
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_TRUE(objects_of(runs[i]).empty()) << "run " << i << " left objects behind";
  }
  EXPECT_LE(objects_of(runs.back()).size(), 3u);

  pid_t next = run_until_channel_then_interrupt(IPC_BYTE_PROGRAM);
  EXPECT_TRUE(objects_of(runs.back()).empty());
  remove_objects_of(next);
}

}  // namespace
