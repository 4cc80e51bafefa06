// The built programs, run as a user runs them: started, read through a pipe, stopped by a
// signal, killed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process_posix.h"
#include "support.h"

namespace {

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

const program_case PROGRAMS[] = {{IPC_PROGRAM, 4000}, {IPC_BYTE_PROGRAM, 1}};

std::string program_case_name(const program_case& c) { return c.message_size == 1 ? "IPC_byte" : "IPC"; }

class Program : public testing::TestWithParam<program_case> {};

TEST_P(Program, ReportsOnceASecondWithConsistentArithmeticAndStopsOnInterrupt) {
  program p;
  ASSERT_TRUE(program_start(&p, {GetParam().path}));
  std::string first_line = program_line(&p, 20000);
  std::string second_line = program_line(&p, 20000);
  report first{}, second{};
  EXPECT_TRUE(parse_report(first_line, &first)) << first_line;
  EXPECT_TRUE(parse_report(second_line, &second)) << second_line;

  std::string base = first_channel_of(p.pid);
  std::vector<std::string> objects = objects_of(p.pid);
  EXPECT_EQ(objects.size(), 3u);
  for (const std::string& name : objects) {
    EXPECT_TRUE(name == object_name(base, ipc::object_kind::section) ||
                name == object_name(base, ipc::object_kind::avail_event) ||
                name == object_name(base, ipc::object_kind::filled_event))
        << name;
  }

  kill(p.pid, SIGINT);
  EXPECT_TRUE(exited_with(program_wait(&p, 20000), 128 + SIGINT));
  program_errors(&p);
  EXPECT_TRUE(objects_of(p.pid).empty());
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

INSTANTIATE_TEST_SUITE_P(Programs, Program, testing::ValuesIn(PROGRAMS),
                         [](const auto& info) { return program_case_name(info.param); });

// The signals that end a program from a terminal or from a service manager. Each ends it with
// its objects removed, one line on standard error, and the status a shell shows for it.
struct stop_case {
  const char* name;
  int signal;
};

const stop_case STOP_SIGNALS[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class ProgramStop : public testing::TestWithParam<std::tuple<program_case, stop_case>> {};

TEST_P(ProgramStop, SignalRemovesTheChannelAndExitsWith128PlusTheSignal) {
  const auto& [program_kind, stop] = GetParam();
  program p;
  ASSERT_TRUE(program_start(&p, {program_kind.path}));
  // A report line: the consumer loop is running and both sides are busy in the ring.
  report first{};
  EXPECT_TRUE(parse_report(program_line(&p, 20000), &first));
  EXPECT_EQ(objects_of(p.pid).size(), 3u);

  kill(p.pid, stop.signal);
  int status = program_wait(&p, 20000);
  std::string errors = program_errors(&p);
  EXPECT_TRUE(exited_with(status, 128 + stop.signal)) << "wait status " << status;
  std::string base = first_channel_of(p.pid);
  // Each program names itself.
  EXPECT_EQ(errors, program_case_name(program_kind) + ": stopped by signal " + std::to_string(stop.signal) +
                        "; removing channel " + base + "\n");
  EXPECT_TRUE(objects_of(p.pid).empty());
  remove_objects_of(p.pid);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramStop, testing::Combine(testing::ValuesIn(PROGRAMS), testing::ValuesIn(STOP_SIGNALS)),
                         [](const auto& info) {
                           return program_case_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A cursor of a running program's region overwritten from outside with an index that names
// no block: the program says so, tears down and exits 1, instead of spinning on a region from
// which no block will ever come.
struct corrupt_case {
  const char* name;
  size_t offset;  // of the cursor word in the region
  int32_t value;
};

void PrintTo(const corrupt_case& c, std::ostream* os) { *os << c.name; }

// The cursor record follows the 512 blocks of 4120 bytes: read_tail, read_head, write_tail,
// write_head.
constexpr size_t CURSORS_OFFSET = 512 * 4120;
const corrupt_case CORRUPTIONS[] = {
    {"write_tail", CURSORS_OFFSET + 8, -1},
    {"read_head", CURSORS_OFFSET + 4, 512},
};

class ProgramCorrupt : public testing::TestWithParam<corrupt_case> {};

TEST_P(ProgramCorrupt, CorruptRegionEndsTheProgramWithALineAndLeavesNothing) {
  const corrupt_case& c = GetParam();
  program p;
  ASSERT_TRUE(program_start(&p, {IPC_PROGRAM}));
  report first{};
  EXPECT_TRUE(parse_report(program_line(&p, 20000), &first));
  std::string base = first_channel_of(p.pid);
  int fd = open(("/dev/shm/" + object_name(base, ipc::object_kind::section)).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* view = mmap(nullptr, CURSORS_OFFSET + 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  // Relaxed: the program reads the word with its own orders; any moment will do.
  reinterpret_cast<std::atomic<int32_t>*>(static_cast<char*>(view) + c.offset)->store(c.value, std::memory_order_relaxed);
  munmap(view, CURSORS_OFFSET + 16);

  int status = program_wait(&p, 20000);
  std::string errors = program_errors(&p);
  EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
  EXPECT_EQ(errors, "IPC: the region of channel " + base + " is corrupt; stopping\n");
  EXPECT_TRUE(objects_of(p.pid).empty());
  remove_objects_of(p.pid);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCorrupt, testing::ValuesIn(CORRUPTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the program until its channel exists, then sends it `signal`; its pid, and its wait
// status in *status.
pid_t run_until_channel_then_signal(const char* path, int signal, int* status) {
  program p;
  if (!program_start(&p, {path})) {
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (objects_of(p.pid).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(p.pid, signal);
  *status = program_wait(&p, 20000);
  program_errors(&p);
  return p.pid;
}

// Early: the interrupt comes while the producer is still joining or the loop has just begun.
TEST(Program, RunsInterruptedAsSoonAsTheirChannelExistsLeaveNothing) {
  for (int i = 0; i < 10; ++i) {
    int status = 0;
    pid_t pid = run_until_channel_then_signal(IPC_BYTE_PROGRAM, SIGINT, &status);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(exited_with(status, 128 + SIGINT)) << "run " << i << ": wait status " << status;
    EXPECT_TRUE(objects_of(pid).empty()) << "run " << i << " left objects behind";
    remove_objects_of(pid);
  }
}

// SIGKILL cannot be caught: what such a run leaves, the next run removes.
TEST(Program, KilledRunsLeaveAtMostTheLastRunsObjectsAndTheNextRunRemovesThem) {
  std::vector<pid_t> runs;
  for (int i = 0; i < 10; ++i) {
    int status = 0;
    runs.push_back(run_until_channel_then_signal(IPC_BYTE_PROGRAM, SIGKILL, &status));
    ASSERT_GT(runs.back(), 0);
  }
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_TRUE(objects_of(runs[i]).empty()) << "run " << i << " left objects behind";
  }
  // Any channel made meanwhile on this machine, by a test running beside this one too, may
  // already have swept the last run's objects: at most three are left.
  EXPECT_LE(objects_of(runs.back()).size(), 3u);

  int status = 0;
  pid_t next = run_until_channel_then_signal(IPC_BYTE_PROGRAM, SIGINT, &status);
  EXPECT_TRUE(objects_of(runs.back()).empty());
  remove_objects_of(runs.back());
  remove_objects_of(next);
}

}  // namespace
