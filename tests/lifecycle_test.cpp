// A channel's life as services see it: it lasts while anyone holds it, a party that never came
// is waited for, a half-made channel is no channel, names are whole, opening joins or creates,
// and a kept error names its own failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>

#include "channel/extension.h"
#include "platform/platform.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::byte> bytes(const std::string& text) {
  std::vector<std::byte> b(text.size());
  for (size_t i = 0; i < text.size(); ++i) b[i] = static_cast<std::byte>(text[i]);
  return b;
}

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The creator leaves first, as either role: the channel stays for the other party, a new
// creator is refused, a new party joins and the two go on; the last one out removes it.
TEST(Lifecycle, TheCreatorLeavingFirstLeavesOneChannel) {
  for (bool reader_created : {true, false}) {
    SCOPED_TRACE(reader_created ? "the reader created it" : "the writer created it");
    std::string name = fresh_name("creator_leaves");
    std::error_code ec;
    auto r = std::make_unique<ipc::reader>();
    auto w = std::make_unique<ipc::writer>();
    if (reader_created) {
      *r = ipc::reader::create(name, ec);
      ASSERT_FALSE(ec) << ec.message();
      *w = ipc::writer::join(name, ec);
    } else {
      *w = ipc::writer::create(name, ec);
      ASSERT_FALSE(ec) << ec.message();
      *r = ipc::reader::join(name, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    if (reader_created) {
      r.reset();
      // The writer holds it: no second channel of that name.
      ipc::reader::create(name, ec);
      EXPECT_EQ(ec, ipc::errc::exists) << ec.message();
      *(r = std::make_unique<ipc::reader>()) = ipc::reader::join(name, ec);
    } else {
      w.reset();
      ipc::writer::create(name, ec);
      EXPECT_EQ(ec, ipc::errc::exists) << ec.message();
      *(w = std::make_unique<ipc::writer>()) = ipc::writer::join(name, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    w->send(bytes("after"), 1s, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::span<const std::byte> got = r->receive(1s, ec);
    if (ec == ipc::errc::peer_gone) {
      got = r->receive(1s, ec);  // the old writer's going, said once
    }
    ASSERT_EQ(text(got), "after") << ec.message();
    r.reset();
    if (ipc::platform::named_objects_listable()) {
      EXPECT_EQ(objects_left(name), 3);  // the writer holds it
    }
    w.reset();
    EXPECT_EQ(objects_left(name), 0);
  }
}

// A writer that created the channel fills the ring with no reader ever there: timed_out, never
// peer_gone. A reader that came and went is said gone once; the next send waits for a new one.
TEST(Lifecycle, APartyThatNeverCameIsWaitedForAndOneThatLeftIsToldOnce) {
  std::string name = fresh_name("never_came");
  std::error_code ec;
  ipc::writer w = ipc::writer::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::byte> m(1000, std::byte{7});
  int sent = 0;
  for (; sent < 5000; ++sent) {
    w.send(m, 5ms, ec);
    if (ec) break;
  }
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message() << " after " << sent << " sends";
  ipc::reader early = ipc::reader::create(fresh_name("never_came_reader"), ec);
  ASSERT_FALSE(ec);
  early.receive(5ms, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();

  // A reader comes, takes one message and leaves: the full ring says peer_gone once.
  {
    ipc::reader r = ipc::reader::join(name, ec);
    ASSERT_FALSE(ec) << ec.message();
    r.receive(1s, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  for (int i = 0; i < 100 && !ec; ++i) w.send(m, 200ms, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  w.send(m, 20ms, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  // A new reader makes room, and the waiting send goes on.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    std::error_code rec;
    ipc::reader r = ipc::reader::join(name, rec);
    for (int i = 0; i < 50 && !rec; ++i) r.receive(1s, rec);
  });
  w.send(m, 10s, ec);
  EXPECT_FALSE(ec) << ec.message();
  later.join();
}

// The reader's side: after peer_gone, a receive waits for the next writer and takes its message.
TEST(Lifecycle, AReaderToldItsWriterIsGoneWaitsForTheNext) {
  std::string name = fresh_name("next_writer");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec);
  {
    ipc::writer w = ipc::writer::join(name, ec);
    w.send(bytes("first"), 1s, ec);
  }
  EXPECT_EQ(text(r.receive(1s, ec)), "first");
  r.receive(1s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  r.receive(20ms, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    std::error_code wec;
    ipc::writer w = ipc::writer::join(name, wec);
    w.send(bytes("second"), 1s, wec);
  });
  EXPECT_EQ(text(r.receive(10s, ec)), "second") << ec.message();
  later.join();
}

// A section of a channel's size whose creator never stored its last word.
TEST(Lifecycle, AHalfMadeChannelIsNotAChannel) {
  std::string name = fresh_name("half_made");
  ipc::platform::os_handle section =
      ipc::platform::section_create(object_name(name, ipc::object_kind::section).c_str(), ipc::detail::EXTENDED_REGION_SIZE);
  ASSERT_TRUE(ipc::platform::handle_present(section));
  std::error_code ec;
  ipc::writer::join(name, ec);
  EXPECT_EQ(ec, ipc::errc::not_a_channel) << ec.message();
  ipc::reader::join(name, ec);
  EXPECT_EQ(ec, ipc::errc::not_a_channel) << ec.message();
  ipc::platform::handle_close(section);
}

TEST(Lifecycle, ANameWithANulIsRefused) {
  std::string name = fresh_name("nul");
  std::error_code ec;
  ipc::writer::create(name + std::string("\0b", 2), ec);
  EXPECT_EQ(ec, ipc::errc::invalid_name) << ec.message();
  ipc::reader::open(name + std::string("\0b", 2), ec);
  EXPECT_EQ(ec, ipc::errc::invalid_name) << ec.message();
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec);
  ipc::writer::join(name + std::string("\0zzz", 4), ec);
  EXPECT_EQ(ec, ipc::errc::invalid_name) << ec.message();
  EXPECT_FALSE(r.peer_alive());
}

// Two parties that open at once end on one channel, whichever came first; a second party of
// one role is refused.
TEST(Lifecycle, OpenJoinsOrCreatesAndTwoOpenersMeet) {
  for (int trial = 0; trial < 50; ++trial) {
    std::string name = fresh_name("open");
    std::error_code wec, rec;
    ipc::writer w;
    ipc::reader r;
    std::thread opener([&] { w = ipc::writer::open(name, wec); });
    r = ipc::reader::open(name, rec);
    opener.join();
    ASSERT_FALSE(wec) << wec.message();
    ASSERT_FALSE(rec) << rec.message();
    w.send(bytes("met"), 1s, wec);
    ASSERT_EQ(text(r.receive(1s, rec)), "met") << rec.message();
    ipc::reader::open(name, rec);
    EXPECT_EQ(rec, ipc::errc::role_taken) << rec.message();
  }
}

TEST(Lifecycle, AJoinWithATimeoutWaitsForTheChannel) {
  std::string name = fresh_name("join_wait");
  std::error_code ec;
  auto start = std::chrono::steady_clock::now();
  ipc::writer::join(name, 30ms, ec);
  EXPECT_EQ(ec, ipc::errc::no_such_channel) << ec.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread creator([&] {
    std::this_thread::sleep_for(50ms);
    std::error_code cec;
    ipc::reader r = ipc::reader::create(name, cec);
    r.receive(10s, cec);
  });
  ipc::writer w = ipc::writer::join(name, 10s, ec);
  ASSERT_FALSE(ec) << ec.message();
  w.send(bytes("x"), 1s, ec);
  creator.join();
}

// A kept error names its own failure, whatever failed after it on the thread; the throwing
// forms carry the same.
TEST(Lifecycle, AKeptErrorKeepsItsOwnDetail) {
  std::string first = fresh_name("first_missing");
  std::string second = fresh_name("second_missing");
  ipc::error e1, e2;
  ipc::writer::join(first, e1);
  ipc::writer::join(second, e2);
  EXPECT_EQ(e1, ipc::errc::no_such_channel);
  EXPECT_NE(e1.message().find(first + "_mem"), std::string::npos) << e1.message();
  EXPECT_EQ(e1.message().find(second), std::string::npos) << e1.message();
  EXPECT_NE(e2.message().find(second + "_mem"), std::string::npos) << e2.message();
  // The error_code form still names its failure when read at once.
  std::error_code ec;
  ipc::reader::join(first, ec);
  EXPECT_NE(ec.message().find(first + "_mem"), std::string::npos) << ec.message();
  try {
    ipc::reader::join(second);
    ADD_FAILURE() << "no throw";
  } catch (const ipc::channel_error& thrown) {
    EXPECT_EQ(thrown.code(), ipc::errc::no_such_channel);
    EXPECT_EQ(thrown.failure(), ipc::errc::no_such_channel);
    EXPECT_NE(std::string(thrown.what()).find(second + "_mem"), std::string::npos) << thrown.what();
  }
  ipc::error ok;
  ipc::reader r = ipc::reader::create(first, ok);
  EXPECT_FALSE(ok) << ok.message();
}

}  // namespace
