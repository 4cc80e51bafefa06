/*
 * Checks how a channel's section and two events are named, made, opened and torn down, on the
 * server's side and the client's. The naming tests are pure string work. The others share a
 * fixture that hooks the platform calls, so that a chosen call can be made to fail or the calls
 * counted, and that tears its endpoint down after the test. Expected names are worked out from the
 * process, the thread and a global instance counter, so they hold while nothing else moves the
 * counter in between. The last test starts a second process, which finds its work through the role
 * registered at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "peer.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;

namespace {

struct base_name_case {
  uint32_t pid, tid, counter;
  const char* expected;
};

// Four digits is a minimum width, not a limit: 42 becomes 0042, while 12345 stays whole. The row
// with the largest 32-bit value in all three places gives the longest base name, which must still
// fit in NAME_BUFFER_SIZE.
TEST(ChannelName, PadsEachNumberToFourDigitsAndPrintsLongerOnesInFull) {
  const base_name_case cases[] = {
      {7, 42, 2, "IPC_0007_0042_0002"},
      {0, 0, 0, "IPC_0000_0000_0000"},
      {1234, 9999, 3, "IPC_1234_9999_0003"},
      {12345, 678901, 10000, "IPC_12345_678901_10000"},
      {4294967295u, 4294967295u, 4294967295u, "IPC_4294967295_4294967295_4294967295"},
  };
  for (const base_name_case& c : cases) {
    char name[NAME_BUFFER_SIZE];
    channel_base_name(name, c.pid, c.tid, c.counter);
    EXPECT_STREQ(name, c.expected);
  }
}

// The names other programs and older builds see: the one place the tests spell them out.
TEST(ChannelName, EachObjectIsTheBaseNameAndItsKindsSuffix) {
  const struct {
    object_kind kind;
    const char* expected;
  } cases[] = {
      {object_kind::section, "IPC_0007_0042_0002_mem"},
      {object_kind::avail_event, "IPC_0007_0042_0002_evt_avail"},
      {object_kind::filled_event, "IPC_0007_0042_0002_evt_filled"},
  };
  // Each name is built and then parsed back, so the builder and the parser must agree on the
  // suffixes. The pid is compared in the next test.
  for (const auto& c : cases) {
    char name[NAME_BUFFER_SIZE];
    EXPECT_TRUE(channel_object_name(name, "IPC_0007_0042_0002", c.kind));
    EXPECT_STREQ(name, c.expected);
    uint32_t pid = 0;
    object_kind kind{};
    EXPECT_TRUE(parse_channel_object_name(name, &pid, &kind));
    EXPECT_EQ(kind, c.kind) << name;
  }
  // A base name of the greatest allowed length must leave room in the buffer for each kind's
  // suffix, the longest being the 11 characters of _evt_filled.
  std::string longest(CHANNEL_NAME_MAX, 'x');
  EXPECT_TRUE(channel_name_valid(longest.c_str()));
  char name[NAME_BUFFER_SIZE];
  for (object_kind kind : OBJECT_KINDS) {
    EXPECT_TRUE(channel_object_name(name, longest.c_str(), kind)) << object_suffix(kind);
  }
  EXPECT_FALSE(channel_name_valid((longest + "x").c_str()));
  // Twelve characters over the limit, the base alone is already longer than the longest name
  // accepted above (limit plus 11), so even the short _mem suffix cannot make it fit.
  EXPECT_FALSE(channel_object_name(name, (longest + "xxxxxxxxxxxx").c_str(), object_kind::section));
}

TEST(ChannelName, ObjectNamesAreRecognisedForTheStaleSweepAndNothingElseIs) {
  struct parse_case {
    const char* name;
    bool channel;
    uint32_t pid;
  };
  // The refused rows each break one thing: no suffix, text after the suffix, two numbers instead
  // of three, a letter among the digits, a pid of 99999999999 that exceeds 32 bits (4294967295 at
  // most), another prefix, and text before the prefix.
  const parse_case cases[] = {
      {"IPC_0007_0042_0002_mem", true, 7},
      {"IPC_12345_678901_0003_evt_avail", true, 12345},
      {"IPC_0007_0042_0002_evt_filled", true, 7},
      {"IPC_0007_0042_0002", false, 0},
      {"IPC_0007_0042_0002_memx", false, 0},
      {"IPC_0007_0042_mem", false, 0},
      {"IPC_x007_0042_0002_mem", false, 0},
      {"IPC_99999999999_0042_0002_mem", false, 0},
      {"ipctest_7_0_ring_mem", false, 0},
      {"XIPC_0007_0042_0002_mem", false, 0},
  };
  for (const parse_case& c : cases) {
    uint32_t pid = 0;
    EXPECT_EQ(parse_channel_object_name(c.name, &pid), c.channel) << c.name;
    // The pid is compared for accepted names alone; what a refused name leaves in it is not part
    // of the check.
    if (c.channel) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

// Counts this process's objects whose name starts with `prefix` (only where named objects
// outlive their handles; elsewhere there is nothing to count and the answer is 0).
int objects_named(const char* prefix) {
  // The visitor takes a plain function and a context pointer, so its lambda cannot capture; the
  // prefix and the running count travel through this struct instead.
  struct search {
    const char* prefix;
    int found;
  } s{prefix, 0};
  named_objects_visit(
      [](const char* name, void* context) {
        auto* s = static_cast<search*>(context);
        s->found += std::strncmp(name, s->prefix, std::strlen(s->prefix)) == 0 ? 1 : 0;
      },
      &s);
  return s.found;
}

// The hooks go in before the test body, so an nth call is counted from there, and come out before
// the final teardown, so that cleaning up is not made to fail. Some tests tear the endpoint down
// themselves, so endpoint_teardown must accept one that is already empty.
class Endpoint : public testing::Test {
 protected:
  void SetUp() override { hook_install(); }
  void TearDown() override {
    hook_remove();
    endpoint_teardown(&endpoint_);
  }
  std::string create_capturing_output() {
    testing::internal::CaptureStdout();
    server_create(&endpoint_);
    return testing::internal::GetCapturedStdout();
  }
  // Zeroed from the start, so the teardown has nothing to close when a test made nothing.
  channel_endpoint endpoint_{};
};

// The counter moves on before it is used: if it stands at 4, the first channel ends in 0005 and
// the second in 0006.
TEST_F(Endpoint, ServerCreateNamesTheChannelAfterThisProcessThreadAndNextCounter) {
  uint32_t before = instance_counter.load(std::memory_order_relaxed);
  EXPECT_EQ(create_capturing_output(), "");
  ASSERT_NE(endpoint_.view, nullptr);
  char expected[NAME_BUFFER_SIZE];
  channel_base_name(expected, process_id(), thread_id(), before + 1);
  EXPECT_STREQ(endpoint_.name, expected);

  // The fixture knows nothing of this second endpoint, so the test has to tear it down itself.
  channel_endpoint second{};
  server_create(&second);
  ASSERT_NE(second.view, nullptr);
  channel_base_name(expected, process_id(), thread_id(), before + 2);
  EXPECT_STREQ(second.name, expected);
  endpoint_teardown(&second);
}

TEST_F(Endpoint, ServerCreateMakesTheThreeNamedObjectsAndLaysOutTheRing) {
  create_capturing_output();
  ASSERT_NE(endpoint_.view, nullptr);
  EXPECT_EQ(peek(endpoint_.view->control.write_tail), 1);
  // The link of block 511 leads back to block 0, which closes the ring.
  EXPECT_EQ(endpoint_.view->blocks[511].next, 0);

  os_handle section = section_open(object_name(endpoint_.name, object_kind::section).c_str());
  ASSERT_TRUE(handle_present(section));
  handle_close(section);
  struct event_case {
    object_kind kind;
    os_handle own;
  };
  for (const event_case& e : {event_case{object_kind::avail_event, endpoint_.avail_event},
                              event_case{object_kind::filled_event, endpoint_.filled_event}}) {
    // Opening by name must reach the server's own event, not a new one. Setting it through this
    // handle and finding the server's handle signalled, with a wait of 0, proves they are the same
    // object.
    os_handle opened = event_create(object_name(endpoint_.name, e.kind).c_str());
    ASSERT_TRUE(handle_present(opened)) << object_suffix(e.kind);
    ASSERT_TRUE(event_set(opened));
    EXPECT_EQ(event_wait(e.own, 0), event_wait_result::signalled) << object_suffix(e.kind);
    handle_close(opened);
  }
}

TEST_F(Endpoint, TeardownRemovesEveryNameTheServerMade) {
  create_capturing_output();
  ASSERT_NE(endpoint_.view, nullptr);
  // Copied because teardown clears the endpoint's name, which is still needed for the checks that
  // follow.
  std::string base = endpoint_.name;
  endpoint_teardown(&endpoint_);
  EXPECT_EQ(endpoint_.name, nullptr);
  EXPECT_EQ(endpoint_.view, nullptr);
  EXPECT_EQ(objects_named(base.c_str()), 0);
  EXPECT_FALSE(handle_present(section_open(object_name(base, object_kind::section).c_str())));
}

struct failure_case {
  const char* name;
  platform_call call;
  uint32_t nth;
  const char* output;
  const char* error;  // the line on standard error after the program's name, up to the object's name
  const char* object;  // what follows the base name in that line
  bool filled, avail, section;  // what the endpoint holds afterwards, besides its name
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// The rows follow the order in which the server works: names for avail, filled and section
// (allocations 2 to 4), then the filled event, the avail event, the section and the view. What is
// held grows with it: a failure at the section leaves both events, one at the view leaves the
// section too. Allocation 1 has a test of its own, since it leaves no name.
const failure_case FAILURES[] = {
    {"avail_name", platform_call::heap_alloc, 2, "server_create: failed: 42\n",
     "no memory for the name of the avail event of ", "", false, false, false},
    {"filled_name", platform_call::heap_alloc, 3, "server_create: failed: 46\n",
     "no memory for the name of the filled event of ", "", false, false, false},
    {"section_name", platform_call::heap_alloc, 4, "server_create: failed: 50\n",
     "no memory for the name of the section of ", "", false, false, false},
    {"filled_event", platform_call::event_create, 1, "server_create: failed: 55\n",
     "cannot create filled event ", object_suffix(object_kind::filled_event), false, false, false},
    {"avail_event", platform_call::event_create, 2, "server_create: failed: 57\n",
     "cannot create avail event ", object_suffix(object_kind::avail_event), true, false, false},
    {"section", platform_call::section_create, 1, "server_create: failed: 66\n", "cannot create section ",
     object_suffix(object_kind::section), true, true, false},
    {"view", platform_call::view_map, 1, "server_create: failed: 74\n", "cannot map section ", object_suffix(object_kind::section), true,
     true, true},
};

class CreateFailure : public Endpoint, public testing::WithParamInterface<failure_case> {};

TEST_P(CreateFailure, PrintsItsNumberAndWhyKeepsWhatWasMadeAndTeardownClosesIt) {
  const failure_case& c = GetParam();
  hook_fail_nth(c.call, c.nth);
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_capturing_output(), c.output);
  std::string error = testing::internal::GetCapturedStderr();
  ASSERT_NE(endpoint_.name, nullptr);
  EXPECT_EQ(std::strncmp(endpoint_.name, CHANNEL_NAME_PREFIX, std::strlen(CHANNEL_NAME_PREFIX)), 0);
  // For the section row this gives the program's name, "cannot create section ", the base name
  // with _mem, and the hook's own error text.
  EXPECT_EQ(error, std::string(program_name()) + ": " + c.error + endpoint_.name + c.object +
                       ": failed on purpose by a test\n");
  EXPECT_EQ(handle_present(endpoint_.filled_event), c.filled);
  EXPECT_EQ(handle_present(endpoint_.avail_event), c.avail);
  EXPECT_EQ(handle_present(endpoint_.section), c.section);
  EXPECT_EQ(endpoint_.view, nullptr);
  std::string base = endpoint_.name;
  endpoint_teardown(&endpoint_);
  EXPECT_EQ(objects_named(base.c_str()), 0);
}

// The library's own call prints nothing: it hands the programs the number and the detail.
TEST_P(CreateFailure, TheLibraryReturnsTheNumberAndTheDetailAndPrintsNothing) {
  const failure_case& c = GetParam();
  hook_fail_nth(c.call, c.nth);
  channel_status status{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Qualified to pick the library's call rather than the demo's. Its number must be the one the
  // demo prints, 66 for the section row, and its detail the demo's error line without the
  // program's name and the newline.
  int number = ipc::server_create(&endpoint_, 7, &status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ("server_create: failed: " + std::to_string(number) + "\n", c.output);
  ASSERT_NE(endpoint_.name, nullptr);
  EXPECT_EQ(std::string(status.detail), std::string(c.error) + endpoint_.name + c.object + ": failed on purpose by a test");
  EXPECT_EQ(endpoint_.view, nullptr);
  endpoint_teardown(&endpoint_);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, CreateFailure, testing::ValuesIn(FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoint, AnEventSomeoneElseMadeFirstUnderTheServersNameIsRefused) {
  struct taken_case {
    const char* suffix;
    const char* output;
  };
  for (const taken_case& c : {taken_case{object_suffix(object_kind::filled_event), "server_create: failed: 55\n"},
                              taken_case{object_suffix(object_kind::avail_event), "server_create: failed: 57\n"}}) {
    char base[NAME_BUFFER_SIZE];
    // Foretells the name the next server_create will take, without moving the counter. It is read
    // again on each pass because the refused attempt before has used a number up.
    channel_base_name(base, process_id(), thread_id(), instance_counter.load(std::memory_order_relaxed) + 1);
    // Made first by a live creator, so no sweep may take it away either.
    os_handle first = event_create_new((std::string(base) + c.suffix).c_str());
    ASSERT_TRUE(handle_present(first)) << c.suffix;
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_capturing_output(), c.output);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(std::string(base) + c.suffix), std::string::npos) << error;
    EXPECT_FALSE(handle_present(endpoint_.section));
    endpoint_teardown(&endpoint_);
    // The refused event is still the first maker's, signal state and all.
    ASSERT_TRUE(event_set(first));
    // A newly made event would not be signalled, so finding the signal here shows that the name
    // still leads to the first maker's event.
    os_handle again = event_create((std::string(base) + c.suffix).c_str());
    EXPECT_EQ(event_wait(again, 0), event_wait_result::signalled) << c.suffix;
    handle_close(again);
    handle_close(first);
  }
}

TEST_F(Endpoint, FirstAllocationFailingPrintsNothingLeavesAllZeroAndUsesUpTheCounter) {
  uint32_t before = instance_counter.load(std::memory_order_relaxed);
  hook_fail_nth(platform_call::heap_alloc, 1);
  EXPECT_EQ(create_capturing_output(), "");
  EXPECT_EQ(endpoint_.name, nullptr);
  EXPECT_EQ(endpoint_.section, nullptr);
  EXPECT_EQ(endpoint_.filled_event, nullptr);
  EXPECT_EQ(endpoint_.avail_event, nullptr);
  EXPECT_EQ(endpoint_.view, nullptr);

  // Installing again starts the hooks afresh. The failed attempt took before + 1, so this one must
  // be named with before + 2.
  hook_install();
  server_create(&endpoint_);
  ASSERT_NE(endpoint_.name, nullptr);
  char expected[NAME_BUFFER_SIZE];
  channel_base_name(expected, process_id(), thread_id(), before + 2);
  EXPECT_STREQ(endpoint_.name, expected);
}

TEST_F(Endpoint, ClientOpenOfNoSuchChannelMakesNothingAndPrintsNothing) {
  char base[NAME_BUFFER_SIZE];
  unique_name(base, "absent");
  channel_name = base;
  testing::internal::CaptureStdout();
  client_open(&endpoint_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(endpoint_.name, nullptr);
  EXPECT_FALSE(handle_present(endpoint_.filled_event));
  EXPECT_FALSE(handle_present(endpoint_.avail_event));
  EXPECT_FALSE(handle_present(endpoint_.section));
  EXPECT_EQ(endpoint_.view, nullptr);
  EXPECT_EQ(objects_named(base), 0);
  // Counting the calls shows that the client never even tried to create an object, which the
  // absence of names alone would not prove.
  EXPECT_EQ(hook_calls(platform_call::section_create), 0u);
  EXPECT_EQ(hook_calls(platform_call::event_create), 0u);
  endpoint_teardown(&endpoint_);
  // The global points into this function's own array, so it must be cleared before the array goes
  // away.
  channel_name = nullptr;
}

TEST_F(Endpoint, ClientOpenFailingToAllocateReturnsWithoutAView) {
  char base[NAME_BUFFER_SIZE];
  unique_name(base, "noalloc");
  channel_name = base;
  // Whichever of the four allocations fails, the client must give up before it reaches the events.
  // The hooks are installed anew on each pass so that nth counts from 1 again.
  for (uint32_t nth = 1; nth <= 4; ++nth) {
    hook_install();
    hook_fail_nth(platform_call::heap_alloc, nth);
    client_open(&endpoint_);
    EXPECT_EQ(endpoint_.view, nullptr) << nth;
    EXPECT_EQ(hook_calls(platform_call::event_create), 0u) << nth;
    endpoint_teardown(&endpoint_);
  }
  channel_name = nullptr;
}

// Shared by the reading and the writing process, which must agree on the count.
constexpr uint64_t ENDPOINT_BLOCKS = 200000;

TEST_F(Endpoint, AServerAndAClientInTwoProcessesPassBlocks) {
  create_capturing_output();
  ASSERT_NE(endpoint_.view, nullptr);
  peer_process* client = peer_start("channel_client", endpoint_.name);
  ASSERT_NE(client, nullptr);
  // The server reads before it waits, because the client exits only after its writing is over.
  EXPECT_EQ(read_sequence(&endpoint_, ENDPOINT_BLOCKS), 0u);
  EXPECT_EQ(peer_wait(client, 120000), 0);
}

// Runs in the second process. The view is tested first, so a failed open writes nothing; the
// result, 0 or 1, is what the server's test checks through peer_wait.
int peer_channel_client(const char* base) {
  channel_name = base;
  channel_endpoint endpoint{};
  client_open(&endpoint);
  bool wrote = endpoint.view != nullptr && write_sequence(&endpoint, ENDPOINT_BLOCKS);
  endpoint_teardown(&endpoint);
  return wrote ? 0 : 1;
}

// A global object, so the role is registered during start-up; its name must match the one given to
// peer_start.
const peer_role_registration channel_client_role{"channel_client", peer_channel_client};

}  // namespace
