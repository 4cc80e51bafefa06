#include <gtest/gtest.h>

#include <string>

#include "demo/driver.h"
#include "support.h"

namespace {

struct start_failure_case {
  const char* name;
  platform_call call;
  uint32_t nth;
  const char* output;
  const char* error;  // how standard error starts
};

void PrintTo(const start_failure_case& c, std::ostream* os) { *os << c.name; }

const start_failure_case START_FAILURES[] = {
    {"section", platform_call::section_create, 1, "server_create: failed: 66\n", "IPC: cannot create section IPC_"},
    {"first_allocation", platform_call::heap_alloc, 1, "", ""},
    {"producer_thread", platform_call::thread_start, 1, "", "IPC: cannot start the producer thread\n"},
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
  EXPECT_NE(status, 0);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  EXPECT_EQ(hook_calls(platform_call::thread_start), c.call == platform_call::thread_start ? 1u : 0u);
  // Nothing of the channel is left: the section name is free again.
  char base[NAME_BUFFER_SIZE];
  channel_base_name(base, process_id(), thread_id(), instance_counter.load(std::memory_order_relaxed));
  std::string section = std::string(base) + "_mem";
  os_handle left = section_open(section.c_str());
  EXPECT_FALSE(handle_present(left));
  handle_close(left);
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverStart, testing::ValuesIn(START_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
