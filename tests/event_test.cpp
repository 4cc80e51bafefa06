/*
 * Checks the named event first within one thread, then between threads, then between processes.
 * The fixture gives each test a new event under a unique name. The cross-process tests start a
 * peer by role name, pass it event names as its argument and judge it by its exit status. The role
 * functions further down run in that peer, find the same events by name and turn the result of
 * their wait into that status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "peer.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

class Event : public testing::Test {
 protected:
  void SetUp() override {
    unique_name(name_, "event");
    event_ = event_create(name_);
    ASSERT_TRUE(handle_present(event_));
  }
  void TearDown() override { handle_close(event_); }
  char name_[NAME_BUFFER_SIZE];
  os_handle event_ = nullptr;
};

TEST_F(Event, StartsResetAndASignalBeforeTheWaitSatisfiesIt) {
  // A wait of 0 polls: it times out on a new event, and again at the end because the successful
  // wait used the signal up.
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
  ASSERT_TRUE(event_set(event_));
  EXPECT_EQ(event_wait(event_, EVENT_WAIT_FOREVER), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
}

TEST_F(Event, TwoSignalsWithNobodyWaitingSatisfyOneWaitOnly) {
  ASSERT_TRUE(event_set(event_));
  // The event holds a state, not a count: the second set finds it already signalled and adds
  // nothing, so one wait takes both.
  ASSERT_TRUE(event_set(event_));
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 20), event_wait_result::timed_out);
}

TEST_F(Event, OpeningByNameSharesTheSignalAndKeepsItsState) {
  ASSERT_TRUE(event_set(event_));
  // Creating under a name in use opens the same event without resetting it. The signal taken
  // through one handle is then gone for the other.
  os_handle again = event_create(name_);
  ASSERT_TRUE(handle_present(again));
  EXPECT_EQ(event_wait(again, 0), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
  handle_close(again);
}

TEST_F(Event, ASleepingWaiterIsWokenByASetFromAnotherThread) {
  // The hook must be in place before the thread starts, or its sleep could go uncounted.
  hook_install();
  std::thread waiter([this] { EXPECT_EQ(event_wait(event_, EVENT_WAIT_FOREVER), event_wait_result::signalled); });
  EXPECT_TRUE(wait_until([] { return hook_calls(platform_call::event_sleep) >= 1; }));
  ASSERT_TRUE(event_set(event_));
  waiter.join();
  hook_remove();
}

TEST_F(Event, AWaitInAnotherProcessIsWokenByASetHere) {
  peer_process* peer = peer_start("event_wait", name_);
  ASSERT_NE(peer, nullptr);
  // The set comes once the peer sleeps on the event, the case worth exercising. Where the
  // system does not show an event's sleepers it comes at once, and the peer is woken all the same.
  uint32_t signalled = 0;
  uint32_t sleepers = 0;
  if (event_peek(name_, &signalled, &sleepers)) {
    EXPECT_TRUE(wait_until([&] { return event_peek(name_, &signalled, &sleepers) && sleepers >= 1; }, 20000))
        << "the peer never slept on the event";
  }
  ASSERT_TRUE(event_set(event_));
  // The peer gives up after 20 s and this wait after 30 s, so a lost wake shows as exit status 1,
  // not as a peer still running.
  EXPECT_EQ(peer_wait(peer, 30000), 0);
}

int peer_event_wait(const char* name) {
  os_handle event = event_create(name);
  if (!handle_present(event)) {
    return 2;
  }
  // Exit statuses: 0 for a signalled wait, 1 for any other result, 2 if the event could not be
  // opened.
  event_wait_result result = event_wait(event, 20000);
  handle_close(event);
  return result == event_wait_result::signalled ? 0 : 1;
}

const peer_role_registration event_wait_role{"event_wait", peer_event_wait};

// A wait on several events in another process: the set of the last one here wakes it, and it
// names that event (its exit status is 10 + the index it was given).
TEST_F(Event, AWaitOnSeveralEventsInAnotherProcessIsWokenByASetHere) {
  char names[3][NAME_BUFFER_SIZE];
  os_handle events[3];
  for (int i = 0; i < 3; ++i) {
    unique_name(names[i], "any");
    events[i] = event_create(names[i]);
    ASSERT_TRUE(handle_present(events[i]));
  }
  // The names travel as one argument split at spaces, so a name must not contain white space.
  std::string argument = std::string(names[0]) + " " + names[1] + " " + names[2];
  peer_process* peer = peer_start("event_wait_any", argument.c_str());
  ASSERT_NE(peer, nullptr);
  uint32_t signalled = 0;
  uint32_t sleepers = 0;
  if (event_peek(names[2], &signalled, &sleepers)) {
    EXPECT_TRUE(wait_until([&] { return event_peek(names[2], &signalled, &sleepers) && sleepers >= 1; }, 20000))
        << "the peer never slept on the events";
  }
  ASSERT_TRUE(event_set(events[2]));
  EXPECT_EQ(peer_wait(peer, 30000), 12);
  for (os_handle event : events) {
    handle_close(event);
  }
}

int peer_event_wait_any(const char* argument) {
  char names[3][NAME_BUFFER_SIZE] = {};
  // Each %255s may store 255 characters and a terminator, so the buffers must hold at least 256
  // bytes.
  if (std::sscanf(argument, "%255s %255s %255s", names[0], names[1], names[2]) != 3) {
    return 2;
  }
  os_handle events[3];
  for (int i = 0; i < 3; ++i) {
    events[i] = event_create(names[i]);
    if (!handle_present(events[i])) {
      return 3;
    }
  }
  int index = -1;
  // The timeout is in nanoseconds, here 20 s, and the spin time of 0 makes the peer sleep at once,
  // which the test waits to see.
  event_wait_result result = event_wait_any(events, 3, 20000000000u, 0, &index);
  for (os_handle event : events) {
    handle_close(event);
  }
  // Adding 10 keeps the index apart from the failure statuses 1 to 3: the third event, index 2,
  // gives 12.
  return result == event_wait_result::signalled ? 10 + index : 1;
}

const peer_role_registration event_wait_any_role{"event_wait_any", peer_event_wait_any};

}  // namespace
