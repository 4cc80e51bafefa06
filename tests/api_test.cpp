// The calls a program that embeds the channel relies on: joining by an explicit name, timed
// acquires and why they came back empty, the flush of the held-back block, creator liveness.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "channel/stale.h"
#include "peer.h"
#include "ring_fixture.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;
using namespace ipc::detail;

namespace {

// Runs the join and the liveness query over each refused name with the platform hook counting, so
// the refusal is proved twice: the endpoint stays empty, and the hooked create, open and allocate
// calls are never reached.
TEST(JoinByName, ANameThatIsNotPlainOrTooLongIsRefusedAndNothingIsMade) {
  const std::string longest(CHANNEL_NAME_MAX, 'a');
  const std::string too_long = longest + "a";
  // One entry for each way to fail: empty, path separators, dots, a space, punctuation, bytes
  // outside ASCII, and one character over the limit. The last entry points into too_long, which
  // must outlive the array.
  const char* refused[] = {"", "a/b", "../x", "a b", "x;rm", "a\\b", "caf\xc3\xa9", "a.b", too_long.c_str()};
  // Every object is made or opened through these hooked calls: none may be reached.
  hook_install();
  for (const char* name : refused) {
    channel_endpoint ep{};
    client_open_name(&ep, name);
    EXPECT_EQ(ep.view, nullptr) << name;
    EXPECT_EQ(ep.name, nullptr) << name;
    EXPECT_FALSE(handle_present(ep.filled_event) || handle_present(ep.avail_event) || handle_present(ep.section))
        << name;
    EXPECT_FALSE(channel_creator_alive(name)) << name;
    endpoint_teardown(&ep);
  }
  // Read before the hook is removed. Each count covers all nine names together, so a single stray
  // call for any of them shows.
  EXPECT_EQ(hook_calls(platform_call::event_create), 0u);
  EXPECT_EQ(hook_calls(platform_call::section_open), 0u);
  EXPECT_EQ(hook_calls(platform_call::section_create), 0u);
  EXPECT_EQ(hook_calls(platform_call::heap_alloc), 0u);
  hook_remove();

  // The accepting side of the same border: exactly CHANNEL_NAME_MAX characters pass, where one
  // more was refused above.
  EXPECT_TRUE(channel_name_valid(longest.c_str()));
  EXPECT_TRUE(channel_name_valid("IPC_0042_0043_0002"));
  EXPECT_TRUE(channel_name_valid("my-channel_7"));
  EXPECT_FALSE(channel_name_valid(nullptr));
}

// A name at the limit has to survive the whole path, from creation to a second endpoint that finds
// the events and the view by that name alone.
TEST(JoinByName, TheLongestNameMakesObjectNamesThatFit) {
  std::string name(CHANNEL_NAME_MAX, 'z');
  channel_endpoint reader{};
  channel_status status{};
  ASSERT_TRUE(channel_create(&reader, name.c_str(), channel_role::reader, &status)) << status.detail;
  channel_endpoint ep{};
  client_open_name(&ep, name.c_str());
  EXPECT_STREQ(ep.name, name.c_str());
  EXPECT_TRUE(handle_present(ep.filled_event));
  EXPECT_TRUE(handle_present(ep.avail_event));
  EXPECT_NE(ep.view, nullptr);
  endpoint_teardown(&ep);
  endpoint_teardown(&reader);
}

TEST(JoinByName, OneThreadJoinsTwoChannelsAtOnce) {
  channel_endpoint servers[2] = {};
  channel_endpoint clients[2] = {};
  for (int i = 0; i < 2; ++i) {
    server_create(&servers[i]);
    ASSERT_NE(servers[i].view, nullptr);
    client_open_name(&clients[i], servers[i].name);
    ASSERT_NE(clients[i].view, nullptr);
  }
  // Each client's block reaches its own server only.
  for (int i = 0; i < 2; ++i) {
    ring_block* b = client_acquire(&clients[i]);
    ASSERT_NE(b, nullptr);
    // The sizes tell the channels apart: client 0 sends 10 and client 1 sends 11, so a crossed
    // connection would show as the wrong size at the server.
    b->size = 10u + static_cast<uint32_t>(i);
    client_release(b, &clients[i]);
    // The flush puts an empty block behind this one. Without it the sized block would be the
    // newest, and the server's timed acquire below would not get it.
    ASSERT_TRUE(client_flush(&clients[i], 1000, nullptr));
  }
  for (int i = 0; i < 2; ++i) {
    ring_block* first = server_acquire(&servers[i]);  // the fresh ring's empty block
    ASSERT_NE(first, nullptr);
    server_release(first, &servers[i]);
    ring_block* b = server_acquire_for(&servers[i], 1000, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 10u + static_cast<uint32_t>(i));
    server_release(b, &servers[i]);
  }
  for (int i = 0; i < 2; ++i) {
    endpoint_teardown(&clients[i]);
    endpoint_teardown(&servers[i]);
  }
}

class TimedAcquire : public ring_fixture {};

TEST_F(TimedAcquire, AnEmptyOrFullRingTimesOutAndSaysSo) {
  // 0 asks without waiting and 30 goes through a real wait; both must give the same answer. The
  // result starts as ok, so a call that left it unset would fail the check.
  for (uint32_t timeout : {0u, 30u}) {
    acquire_result why = acquire_result::ok;
    EXPECT_EQ(server_acquire_for(ep(), timeout, &why), nullptr) << timeout;
    EXPECT_EQ(why, acquire_result::timed_out) << timeout;
  }
  // Acquiring alone uses up the room: after BLOCK_COUNT - 2 blocks, none of them released, a fresh
  // ring has nothing more for the writer.
  for (int i = 0; i < BLOCK_COUNT - 2; ++i) {
    ASSERT_NE(client_acquire_for(ep(), 0, nullptr), nullptr) << i;
  }
  acquire_result why = acquire_result::ok;
  EXPECT_EQ(client_acquire_for(ep(), 30, &why), nullptr);
  EXPECT_EQ(why, acquire_result::timed_out);
  // A null result is allowed.
  EXPECT_EQ(client_acquire_for(ep(), 0, nullptr), nullptr);
}

TEST_F(TimedAcquire, ACorruptRingAndAFailedWaitAreToldApartFromATimeOut) {
  acquire_result why = acquire_result::ok;
  // The copy shares the ring's view but gets its own null event, so the fixture's endpoint stays
  // usable for the second half.
  channel_endpoint broken = *ep();
  broken.filled_event = nullptr;
  EXPECT_EQ(server_acquire_for(&broken, 30, &why), nullptr);
  EXPECT_EQ(why, acquire_result::wait_failed);

  // This damages the shared region itself, so it comes last. With ACQUIRE_FOREVER the call can
  // return only if the bad index is noticed; a reader that merely waited would hang here.
  poke(ep()->view->control.write_tail, -1);
  EXPECT_EQ(server_acquire_for(ep(), ACQUIRE_FOREVER, &why), nullptr);
  EXPECT_EQ(why, acquire_result::corrupt);
  EXPECT_EQ(server_acquire(ep()), nullptr);
}

TEST_F(TimedAcquire, TheLastBlockIsHeldBackUntilTheWriterFlushes) {
  // The ring now holds the fresh empty block and then the block of size 5. The reader gets size 0,
  // then nothing, and gets 5 only once the flush has added a newer block.
  commit(5);
  ring_block* first = server_acquire_for(ep(), 1000, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size, 0u);
  server_release(first, ep());

  acquire_result why = acquire_result::ok;
  EXPECT_EQ(server_acquire_for(ep(), 30, &why), nullptr) << "the newest block was handed out";
  EXPECT_EQ(why, acquire_result::timed_out);

  ASSERT_TRUE(client_flush(ep(), 1000, &why));
  ring_block* last = server_acquire_for(ep(), 1000, &why);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(why, acquire_result::ok);
  EXPECT_EQ(last->size, 5u);
  server_release(last, ep());
  // The flush's own empty block is the newest now, and held back in its turn.
  EXPECT_EQ(server_acquire_for(ep(), 0, nullptr), nullptr);
}

TEST_F(TimedAcquire, AFlushOnAFullRingTimesOut) {
  // A flush needs a block of its own, so with no reader making room it times out just as an
  // acquire does.
  for (int i = 0; i < BLOCK_COUNT - 2; ++i) {
    commit(1);
  }
  acquire_result why = acquire_result::ok;
  EXPECT_FALSE(client_flush(ep(), 30, &why));
  EXPECT_EQ(why, acquire_result::timed_out);
}

TEST_F(TimedAcquire, ASleepingReaderFindsABlockWhoseSignalWasLost) {
  // The writer's one signal fails, as when it dies between its commit and its signal.
  hook_install();
  hook_fail_nth(platform_call::event_set, 1);
  ring_block* got = nullptr;
  std::thread reader([&] { got = server_acquire(ep()); });
  // The commit must come after the reader has gone to sleep; otherwise the reader could find the
  // block without sleeping and the lost signal would not matter.
  ASSERT_TRUE(wait_until([] { return hook_calls(platform_call::event_sleep) >= 1; }));
  commit(3);
  reader.join();
  // The failed signal was the only one, so the reader came back by looking at the ring again, not
  // by being woken.
  EXPECT_EQ(hook_calls(platform_call::event_set), 1u);
  hook_remove();
  ASSERT_NE(got, nullptr);
  // The block of size 3 is the newest and held back; what its commit frees for the reader is the
  // fresh ring's empty block.
  EXPECT_EQ(got->size, 0u);
}

TEST(CreatorAlive, WhileTheCreatorLivesAndNotAfterItsTeardownOrItsDeath) {
  channel_endpoint server{};
  server_create(&server);
  ASSERT_NE(server.view, nullptr);
  // Copied while the endpoint is open, because the name is still needed after the teardown.
  std::string name = server.name;
  EXPECT_TRUE(channel_creator_alive(name.c_str()));
  endpoint_teardown(&server);
  EXPECT_FALSE(channel_creator_alive(name.c_str()));
  EXPECT_FALSE(channel_creator_alive("IPC_0001_0001_0001"));

  // A creator in another process, killed: its channel's creator is not alive, whatever is left.
  char seen[NAME_BUFFER_SIZE] = {};
  unique_name(seen, "alive");
  peer_process* peer = peer_start("channel_creator", seen);
  ASSERT_NE(peer, nullptr);
  std::string created;
  // The note stays empty until the peer has written its channel's name, so both conditions are
  // polled together.
  ASSERT_TRUE(wait_until([&] {
    created = read_note(seen);
    return !created.empty() && channel_creator_alive(created.c_str());
  }, 60000));
  EXPECT_EQ(peer_wait(peer, 0), -1);  // killed
  EXPECT_FALSE(channel_creator_alive(created.c_str()));
  remove_note(seen);
  // The killed peer never ran its own teardown, so the sweep clears what it may have left behind.
  remove_stale_channels();
}


}  // namespace
