// Where channel objects outlive their creator: which ones the sweep removes, by the lock their
// creator holds, and the descriptors the objects take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "channel/stale.h"
#include "peer.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;
using namespace ipc::detail;

namespace {

bool object_exists(const std::string& name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// A channel's three objects made as server_create makes them, under a name of the caller's.
struct made_objects {
  os_handle filled, avail, section;
};

made_objects make_objects(const std::string& base) {
  return made_objects{event_create_new(object_name(base, object_kind::filled_event).c_str()),
                      event_create_new(object_name(base, object_kind::avail_event).c_str()),
                      section_create(object_name(base, object_kind::section).c_str(), REGION_SIZE)};
}

void close_objects(made_objects* m) {
  handle_close(m->filled);
  handle_close(m->avail);
  handle_close(m->section);
}

// Makes the three objects of `base` (argument), then waits to be killed with them held.
int peer_make_objects(const char* base) {
  made_objects m = make_objects(base);
  if (!handle_present(m.filled) || !handle_present(m.avail) || !handle_present(m.section)) {
    return 1;
  }
  for (;;) {
    pause();
  }
}

const peer_role_registration make_objects_role{"make_objects", peer_make_objects};

// Starts the peer on `base` and kills it once its three objects exist.
void objects_of_a_killed_creator(const std::string& base) {
  peer_process* peer = peer_start("make_objects", base.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_until([&] { return objects_left(base) == 3 && channel_creator_alive(base.c_str()); }, 60000));
  EXPECT_EQ(peer_wait(peer, 0), -1);
}

std::string next_server_name() {
  char base[NAME_BUFFER_SIZE];
  channel_base_name(base, process_id(), thread_id(), instance_counter.load(std::memory_order_relaxed) + 1);
  return base;
}

// Creates channel <base> as its reader, then waits to be killed.
int peer_channel_maker(const char* base) {
  channel_endpoint reader{};
  if (!channel_create(&reader, base, channel_role::reader, nullptr)) {
    return 1;
  }
  for (;;) {
    pause();
  }
}

const peer_role_registration channel_maker_role{"channel_maker", peer_channel_maker};

void channel_of_a_killed_creator(const std::string& base) {
  peer_process* peer = peer_start("channel_maker", base.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_until([&] { return channel_peer_alive(base.c_str(), channel_role::reader); }, 60000));
  EXPECT_EQ(peer_wait(peer, 0), -1);
}

TEST(Sweep, AChannelWithALivePartyStaysAfterItsCreatorDiedAndGoesWithThatParty) {
  // Our pid in the name, as a dead run of this process would leave it: only the marks decide.
  std::string base = next_server_name() + "1";
  peer_process* peer = peer_start("channel_maker", base.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_until([&] { return channel_peer_alive(base.c_str(), channel_role::reader); }, 60000));
  channel_endpoint writer{};
  channel_status status{};
  ASSERT_TRUE(channel_join(&writer, base.c_str(), channel_role::writer, &status)) << status.detail;
  EXPECT_EQ(peer_wait(peer, 0), -1);
  EXPECT_FALSE(channel_creator_alive(base.c_str()));

  remove_stale_channels();
  EXPECT_EQ(objects_left(base), 3);
  channel_endpoint again{};
  EXPECT_FALSE(channel_create(&again, base.c_str(), channel_role::reader, &status));
  EXPECT_EQ(status.code, errc::exists);
  EXPECT_EQ(objects_left(base), 3);
  // A new reader may join the channel the writer keeps.
  channel_endpoint reader{};
  EXPECT_TRUE(channel_join(&reader, base.c_str(), channel_role::reader, &status)) << status.detail;
  endpoint_teardown(&reader);

  endpoint_teardown(&writer);
  remove_stale_channels();
  EXPECT_EQ(objects_left(base), 0);
}

TEST(Sweep, CreateTakesOverAChosenNameWhosePartiesAndCreatorAreGone) {
  char base[NAME_BUFFER_SIZE];
  unique_name(base, "takeover");
  channel_of_a_killed_creator(base);
  EXPECT_EQ(objects_left(base), 3);
  channel_endpoint reader{};
  channel_status status{};
  ASSERT_TRUE(channel_create(&reader, base, channel_role::reader, &status)) << status.detail;
  EXPECT_TRUE(channel_creator_alive(base));
  // Laid out anew: the fresh ring's one committed block.
  EXPECT_EQ(peek(reader.view->control.write_tail), 1);
  endpoint_teardown(&reader);
  EXPECT_EQ(objects_left(base), 0);
}

TEST(Sweep, ADeadCreatorsObjectsAreRemoved) {
  // A pid that is alive (ours) in the name: only the lock says the creator is gone.
  std::string base = next_server_name() + "0";
  objects_of_a_killed_creator(base);
  EXPECT_FALSE(channel_creator_alive(base.c_str()));
  remove_stale_channels();
  EXPECT_EQ(objects_left(base), 0);
}

TEST(Sweep, ALiveCreatorsObjectsStayAlthoughThePidInTheirNameIsDead) {
  // A pid above any the kernel hands out, as a process of another pid namespace may show; our
  // own pid in the next field keeps the name apart from other test runs on the machine.
  const std::string base = base_name(4194999, process_id(), 2);
  ASSERT_FALSE(process_exists(4194999));
  made_objects m = make_objects(base);
  ASSERT_TRUE(handle_present(m.filled) && handle_present(m.avail) && handle_present(m.section))
      << platform_error_text();
  remove_stale_channels();
  EXPECT_EQ(objects_left(base), 3);
  EXPECT_TRUE(channel_creator_alive(base.c_str()));
  close_objects(&m);
  EXPECT_EQ(objects_left(base), 0);
}

TEST(Sweep, UnlockedObjectsOfAnotherLivePidStay) {
  // As an older build's live channel shows: made without the creator's lock, under the pid of a
  // process that runs (our parent), our own pid after it keeping the name apart from other runs.
  const std::string base = base_name(static_cast<uint32_t>(getppid()), process_id(), 1);
  const std::string filled_name = object_name(base, object_kind::filled_event);
  os_handle filled = event_create(filled_name.c_str());
  ASSERT_TRUE(handle_present(filled));
  remove_stale_channels();
  EXPECT_TRUE(object_exists(filled_name));
  handle_close(filled);
}

TEST(Sweep, AReusedPidStartsCleanlyOverADeadRunsObjects) {
  // A dead run of this very pid, thread and counter: the name the next server takes.
  std::string base = next_server_name();
  objects_of_a_killed_creator(base);
  testing::internal::CaptureStdout();
  channel_endpoint server{};
  server_create(&server);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(server.view, nullptr);
  EXPECT_EQ(server.name, base);
  EXPECT_TRUE(channel_creator_alive(base.c_str()));
  endpoint_teardown(&server);
  EXPECT_EQ(objects_left(base), 0);
}

TEST(Sweep, UnlockedEventsUnderAChannelsNameDoNotBlockItsServer) {
  // Events made under the name before the channel, as a joiner of an older build made them
  // when it came too early: nobody holds a creator's lock on them.
  std::string base = next_server_name();
  os_handle filled = event_create(object_name(base, object_kind::filled_event).c_str());
  os_handle avail = event_create(object_name(base, object_kind::avail_event).c_str());
  ASSERT_TRUE(handle_present(filled) && handle_present(avail));
  channel_endpoint server{};
  server_create(&server);
  EXPECT_NE(server.view, nullptr);
  endpoint_teardown(&server);
  handle_close(filled);
  handle_close(avail);
}

TEST(Sweep, AJoinerThatCameBeforeTheChannelMakesNothingThatBlocksItsServer) {
  std::string base = next_server_name();
  channel_endpoint early{};
  channel_status status{};
  EXPECT_FALSE(channel_join(&early, base.c_str(), channel_role::writer, &status));
  EXPECT_EQ(status.code, errc::no_such_channel);
  EXPECT_EQ(objects_left(base), 0);
  channel_endpoint server{};
  server_create(&server);
  EXPECT_NE(server.view, nullptr);
  endpoint_teardown(&server);
}

// Closes descriptors 0 to 2, creates a channel and checks that none of them was taken.
int peer_create_without_stdio(const char*) {
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  channel_endpoint server{};
  server_create(&server);
  channel_endpoint client{};
  client_open_name(&client, server.name);
  bool ok = server.view != nullptr && client.view != nullptr;
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    ok = ok && fcntl(fd, F_GETFD) == -1;
  }
  endpoint_teardown(&client);
  endpoint_teardown(&server);
  return ok ? 0 : 1;
}

const peer_role_registration without_stdio_role{"create_without_stdio", peer_create_without_stdio};

TEST(Descriptors, ObjectsNeverTakeTheStandardStreamsDescriptors) {
  peer_process* peer = peer_start("create_without_stdio", "-");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer_wait(peer, 60000), 0);
}

}  // namespace
