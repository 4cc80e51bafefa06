#include <gtest/gtest.h>

#include <thread>

#include "peer.h"
#include "support.h"

using namespace ipc;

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
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
  ASSERT_TRUE(event_set(event_));
  EXPECT_EQ(event_wait(event_, EVENT_WAIT_FOREVER), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
}

TEST_F(Event, TwoSignalsWithNobodyWaitingSatisfyOneWaitOnly) {
  ASSERT_TRUE(event_set(event_));
  ASSERT_TRUE(event_set(event_));
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 20), event_wait_result::timed_out);
}

TEST_F(Event, OpeningByNameSharesTheSignalAndKeepsItsState) {
  ASSERT_TRUE(event_set(event_));
  os_handle again = event_create(name_);
  ASSERT_TRUE(handle_present(again));
  EXPECT_EQ(event_wait(again, 0), event_wait_result::signalled);
  EXPECT_EQ(event_wait(event_, 0), event_wait_result::timed_out);
  handle_close(again);
}

TEST_F(Event, ASleepingWaiterIsWokenByASetFromAnotherThread) {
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
  EXPECT_EQ(peer_wait(peer, 30000), 0);
}

int peer_event_wait(const char* name) {
  os_handle event = event_create(name);
  if (!handle_present(event)) {
    return 2;
  }
  event_wait_result result = event_wait(event, 20000);
  handle_close(event);
  return result == event_wait_result::signalled ? 0 : 1;
}

const peer_role_registration event_wait_role{"event_wait", peer_event_wait};

}  // namespace
