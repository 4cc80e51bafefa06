// Channels made and joined by a chosen name in a role: one party per role, the errors a create
// or a join gives, and the presence of each role as another process sees it, a killed party's
// included (natively and under Wine).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "peer.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

std::string fresh_name(const char* tag) {
  char name[NAME_BUFFER_SIZE];
  unique_name(name, tag);
  return name;
}

// A snapshot of the four ring positions. The defaulted comparison covers all of them, so one check
// shows that a refused join moved none.
struct cursors {
  int32_t read_tail, read_head, write_tail, write_head;
  bool operator==(const cursors&) const = default;
};

// The four positions are read one after another, so the snapshot is coherent only while neither
// party is moving them.
cursors cursors_of(const channel_region* region) {
  return {peek(region->control.read_tail), peek(region->control.read_head), peek(region->control.write_tail),
          peek(region->control.write_head)};
}

// Each role takes its turn as creator, so a role is refused both when it was taken by creating and
// when it was taken by joining.
TEST(Presence, ASecondPartyInAHeldRoleIsRefusedAndTheChannelIsLeftAsItWas) {
  for (channel_role creator : {channel_role::reader, channel_role::writer}) {
    std::string name = fresh_name("taken");
    channel_role joiner = creator == channel_role::reader ? channel_role::writer : channel_role::reader;
    channel_endpoint first{};
    channel_endpoint second{};
    channel_status status{};
    ASSERT_TRUE(channel_create(&first, name.c_str(), creator, &status)) << status.detail;
    ASSERT_TRUE(channel_join(&second, name.c_str(), joiner, &status)) << status.detail;
    channel_endpoint& writer = creator == channel_role::writer ? first : second;
    // The writer keeps a block unreleased while the joins are tried, so a joiner that took over
    // the role would have work in progress to disturb.
    ring_block* held = client_acquire_for(&writer, 0, nullptr);
    ASSERT_NE(held, nullptr);
    cursors before = cursors_of(first.view);

    for (channel_role role : {channel_role::reader, channel_role::writer}) {
      channel_endpoint third{};
      EXPECT_FALSE(channel_join(&third, name.c_str(), role, &status));
      EXPECT_EQ(status.code, errc::role_taken);
      EXPECT_EQ(std::string(status.detail),
                "channel " + name + " has a live " + (role == channel_role::reader ? "reader" : "writer") + " already");
      // A refused join leaves the endpoint with neither view nor name, which is why the third one
      // is not torn down.
      EXPECT_EQ(third.view, nullptr);
      EXPECT_EQ(third.name, nullptr);
    }
    // The refused joiners took over nothing: the block the writer holds is still its own.
    EXPECT_TRUE(cursors_of(first.view) == before);
    held->size = 0;
    client_release(held, &writer);
    // Releasing the one held block brings the write tail up to where the head stood while it was
    // held.
    EXPECT_EQ(peek(first.view->control.write_tail), before.write_head);
    endpoint_teardown(&second);
    endpoint_teardown(&first);
  }
}

// The reader stays throughout, so the channel itself persists. A teardown that kept the writer's
// role held would make the next round's join fail, which is why one round is not enough.
TEST(Presence, ARoleGivenUpIsJoinedAgain) {
  std::string name = fresh_name("again");
  channel_endpoint reader{};
  channel_status status{};
  ASSERT_TRUE(channel_create(&reader, name.c_str(), channel_role::reader, &status)) << status.detail;
  for (int round = 0; round < 3; ++round) {
    channel_endpoint writer{};
    ASSERT_TRUE(channel_join(&writer, name.c_str(), channel_role::writer, &status)) << round << status.detail;
    EXPECT_TRUE(channel_peer_alive(name.c_str(), channel_role::writer));
    endpoint_teardown(&writer);
    EXPECT_FALSE(channel_peer_alive(name.c_str(), channel_role::writer));
  }
  endpoint_teardown(&reader);
}

// Presence is asked in two ways: by channel name, which needs no endpoint, and through an endpoint
// already in the channel. They agree until the creator leaves.
TEST(Presence, EachRoleIsAliveWhileJoinedAndNotBeforeOrAfter) {
  std::string name = fresh_name("alive");
  EXPECT_FALSE(channel_peer_alive(name.c_str(), channel_role::reader));
  channel_endpoint reader{};
  channel_endpoint writer{};
  ASSERT_TRUE(channel_create(&reader, name.c_str(), channel_role::reader, nullptr));
  EXPECT_TRUE(channel_peer_alive(name.c_str(), channel_role::reader));
  EXPECT_FALSE(channel_peer_alive(name.c_str(), channel_role::writer));
  // Gone also covers a role that nobody has taken yet, not just one whose party left.
  EXPECT_TRUE(endpoint_peer_gone(&reader, channel_role::writer));
  ASSERT_TRUE(channel_join(&writer, name.c_str(), channel_role::writer, nullptr));
  EXPECT_TRUE(channel_peer_alive(name.c_str(), channel_role::writer));
  EXPECT_FALSE(endpoint_peer_gone(&reader, channel_role::writer));
  EXPECT_FALSE(endpoint_peer_gone(&writer, channel_role::reader));
  endpoint_teardown(&reader);
  // The creator's teardown removed the names; the writer's own section still tells.
  EXPECT_FALSE(channel_peer_alive(name.c_str(), channel_role::reader));
  EXPECT_TRUE(endpoint_peer_gone(&writer, channel_role::reader));
  endpoint_teardown(&writer);
  EXPECT_FALSE(channel_peer_alive("not a name", channel_role::reader));
}

// The message is matched by its beginning because what follows can vary, as with the fresh name in
// the first case.
struct join_failure_case {
  const char* label;
  const char* name;  // null: a fresh name of no channel
  errc code;
  const char* detail_start;
};

TEST(Presence, AJoinThatFailsSaysWhyNamesTheObjectAndMakesNothing) {
  const join_failure_case cases[] = {
      {"no channel", nullptr, errc::no_such_channel, "cannot open section "},
      {"empty name", "", errc::invalid_name, "\"\": 1 to 244 letters"},
      {"slash", "a/b", errc::invalid_name, "\"a/b\": 1 to 244 letters"},
  };
  for (const join_failure_case& c : cases) {
    // Null and the empty string differ here: null asks for a fresh name, while "" is itself an
    // invalid name to be tried.
    std::string name = c.name != nullptr ? c.name : fresh_name("none");
    for (channel_role role : {channel_role::reader, channel_role::writer}) {
      channel_endpoint ep{};
      channel_status status{};
      EXPECT_FALSE(channel_join(&ep, name.c_str(), role, &status)) << c.label;
      EXPECT_EQ(status.code, c.code) << c.label;
      // Comparing over the length of the expected start ignores the rest, so "cannot open section
      // " matches whatever object name comes after it.
      EXPECT_EQ(std::strncmp(status.detail, c.detail_start, std::strlen(c.detail_start)), 0)
          << c.label << ": " << status.detail;
      EXPECT_EQ(ep.name, nullptr) << c.label;
      // A fresh name is known only at run time, so its place in the message is checked separately,
      // with the section's suffix "_mem".
      if (c.name == nullptr) {
        EXPECT_NE(std::strstr(status.detail, (name + "_mem").c_str()), nullptr) << status.detail;
      }
    }
    // Nothing made: a creator still finds the name free.
    if (c.code != errc::invalid_name) {
      channel_endpoint creator{};
      EXPECT_TRUE(channel_create(&creator, name.c_str(), channel_role::reader, nullptr)) << c.label;
      endpoint_teardown(&creator);
    }
  }
}

// The writer's role is free here, yet creating as writer is refused too: a live party in either
// role protects the name.
TEST(Presence, CreatingUnderALiveChannelsNameIsRefusedAndLeavesItWhole) {
  std::string name = fresh_name("live");
  channel_endpoint reader{};
  ASSERT_TRUE(channel_create(&reader, name.c_str(), channel_role::reader, nullptr));
  for (channel_role role : {channel_role::reader, channel_role::writer}) {
    channel_endpoint again{};
    channel_status status{};
    EXPECT_FALSE(channel_create(&again, name.c_str(), role, &status));
    EXPECT_EQ(status.code, errc::exists);
    EXPECT_EQ(std::string(status.detail),
              "channel " + name + " exists and has a live party or creator: join it instead");
    EXPECT_EQ(again.view, nullptr);
  }
  // After both refusals the free role can still be joined, which shows that the channel was left
  // usable.
  channel_endpoint writer{};
  channel_status status{};
  EXPECT_TRUE(channel_join(&writer, name.c_str(), channel_role::writer, &status)) << status.detail;
  endpoint_teardown(&writer);
  endpoint_teardown(&reader);
}

// Joins channel <name> in role <role> ("reader" or "writer"), says so in note <note>, and
// waits to be killed.
int peer_party(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  char role[16] = {};
  char note[NAME_BUFFER_SIZE] = {};
  // Fields are split at white space, so neither the channel name nor the note name may contain
  // any. The width 15 leaves room for the terminator in the 16 bytes of role.
  if (std::sscanf(argument, "%255s %15s %255s", name, role, note) != 3) {
    return 2;
  }
  channel_endpoint ep{};
  // Any word other than "reader" counts as writer.
  channel_role r = std::strcmp(role, "reader") == 0 ? channel_role::reader : channel_role::writer;
  // The note is written only once the join has succeeded, so a parent that reads "joined" knows
  // the role is held.
  if (!channel_join(&ep, name, r, nullptr) || !write_note(note, "joined")) {
    return 1;
  }
  // The loop has no way out, so no teardown runs and the role is given up by the death of the
  // process alone.
  for (;;) {
    event_wait(ep.filled_event, 1000);
  }
}

// The name must match the one passed to peer_start below; an unregistered role would end with
// status 99.
const peer_role_registration party_role{"party", peer_party};

TEST(Presence, AKilledPartysRoleIsGoneAndFreeForTheNextOne) {
  for (channel_role creator : {channel_role::reader, channel_role::writer}) {
    std::string name = fresh_name("killed");
    std::string note = fresh_name("note");
    channel_role other = creator == channel_role::reader ? channel_role::writer : channel_role::reader;
    channel_endpoint ep{};
    ASSERT_TRUE(channel_create(&ep, name.c_str(), creator, nullptr));
    // With a reader as creator the argument reads "<name> writer <note>", in the order peer_party
    // scans it.
    std::string argument = name + (other == channel_role::reader ? " reader " : " writer ") + note;
    peer_process* party = peer_start("party", argument.c_str());
    ASSERT_NE(party, nullptr);
    ASSERT_TRUE(wait_until([&] { return read_note(note.c_str()) == "joined"; }, 60000));
    EXPECT_TRUE(channel_peer_alive(name.c_str(), other));
    EXPECT_FALSE(endpoint_peer_gone(&ep, other));
    channel_endpoint second{};
    channel_status status{};
    // The holder is now another process, so this refusal cannot rest on anything kept in this
    // process alone.
    EXPECT_FALSE(channel_join(&second, name.c_str(), other, &status));
    EXPECT_EQ(status.code, errc::role_taken);

    // A timeout of 0 kills the peer at once, and -1 confirms that it had not exited by itself. The
    // call returns only after the process has ended, so the checks below do not race with its
    // death.
    EXPECT_EQ(peer_wait(party, 0), -1);
    remove_note(note.c_str());
    EXPECT_FALSE(channel_peer_alive(name.c_str(), other));
    EXPECT_TRUE(endpoint_peer_gone(&ep, other));
    // The endpoint refused above is used again, now that the role is free.
    EXPECT_TRUE(channel_join(&second, name.c_str(), other, &status)) << status.detail;
    EXPECT_TRUE(channel_peer_alive(name.c_str(), other));
    endpoint_teardown(&second);
    endpoint_teardown(&ep);
  }
}

}  // namespace
