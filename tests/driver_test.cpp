#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "demo/driver.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;

namespace {

// The base name of the channel the last run_driver on this thread made.
std::string last_channel_base() {
  char base[NAME_BUFFER_SIZE];
  channel_base_name(base, process_id(), thread_id(), instance_counter.load(std::memory_order_relaxed));
  return base;
}

// Whether anything of that channel is left: its section name must be free again.
bool last_channel_left() {
  std::string section = object_name(last_channel_base(), object_kind::section);
  os_handle left = section_open(section.c_str());
  bool present = handle_present(left);
  handle_close(left);
  return present;
}

struct start_failure_case {
  const char* name;
  platform_call call;
  uint32_t nth;
  const char* output;
  const char* error;  // how standard error starts after the program's name; %s: the channel's base name, then the section's suffix
  uint32_t threads_started;
};

void PrintTo(const start_failure_case& c, std::ostream* os) { *os << c.name; }

const start_failure_case START_FAILURES[] = {
    {"section", platform_call::section_create, 1, "server_create: failed: 66\n", "cannot create section %s%s: ", 0},
    {"first_allocation", platform_call::heap_alloc, 1, "", "", 0},
    {"producer_thread", platform_call::thread_start, 1, "", "cannot start the producer thread\n", 1},
    // The producer's section_open is the only one: it cannot join, and says so through the main
    // thread, which tears down and returns instead of being ended from the producer's thread.
    {"producer_join", platform_call::section_open, 1, "", "the producer cannot join channel %s\n", 1},
};

class DriverStart : public testing::TestWithParam<start_failure_case> {};

TEST_P(DriverStart, FailureTearsDownAndReturnsNonZeroWithOneLine) {
  const start_failure_case& c = GetParam();
  hook_install();
  hook_fail_nth(c.call, c.nth);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = run_driver();
  std::string output = testing::internal::GetCapturedStdout();
  std::string error = testing::internal::GetCapturedStderr();
  hook_remove();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, c.output);
  char expected_error[2 * NAME_BUFFER_SIZE];
  std::snprintf(expected_error, sizeof expected_error, c.error, last_channel_base().c_str(),
                object_suffix(object_kind::section));
  std::string expected = c.error[0] == '\0' ? "" : std::string(program_name()) + ": " + expected_error;
  EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
  EXPECT_EQ(hook_calls(platform_call::thread_start), c.threads_started);
  EXPECT_FALSE(last_channel_left());
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverStart, testing::ValuesIn(START_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop asked for before or during start-up is taken at the loop's first pass: the channel
// is torn down and run_driver returns 128 + the signal. The request stays for the rest of this
// process, and the producer runs on, on a view of its own, until the process ends; on Windows
// its handles keep the objects' names until then, so the program tests check, natively, that
// a stopped program leaves nothing.
TEST(DriverStop, TearsDownAndReturns128PlusTheSignal) {
  driver_stop(15);
  driver_stop(2);  // the first request counts
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = run_driver();
  std::string output = testing::internal::GetCapturedStdout();
  std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 128 + 15);
  EXPECT_EQ(output, "");
  EXPECT_EQ(error, std::string(program_name()) + ": stopped by signal 15; removing channel " + last_channel_base() + "\n");
}

}  // namespace
