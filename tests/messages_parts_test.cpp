// receive_parts: a split message handed out as views into the blocks it lies in. Every size at
// the block and part boundaries, views that stay right while the writer goes on, a message the
// call cannot give that stays whole for a receive, a send cut by its timeout, and a stream of
// mixed sizes between two processes through all three receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>
#include "peer.h"
#include "messages_stream.h"
#include "support.h"

using namespace std::chrono_literals;
using namespace messages_stream;

namespace {

constexpr auto WAIT = 20s;
constexpr uint32_t PEER_TIMEOUT_MS = 600000;
constexpr size_t PAYLOAD = ipc::BLOCK_PAYLOAD_MAX;
// What the first part of a message opening a fresh block holds: the block less its magic, the
// record header and the total.
constexpr size_t FIRST_IN_FRESH = PAYLOAD - 8;

// The message numbered `seq` of `size` bytes, read across `count` views: none lost, repeated or
// shifted, whatever the cut.
bool parts_right(std::span<const std::span<const std::byte>> views, uint64_t seq, size_t size) {
  size_t at = 0;
  for (std::span<const std::byte> v : views) {
    for (std::byte b : v) {
      if (at >= size || b != pattern(seq, size, at)) return false;
      ++at;
    }
  }
  return at == size;
}


struct parts_case {
  const char* what;
  size_t size;
  size_t views;  // as a message opening a fresh block
};

const parts_case PARTS_CASES[] = {
    {"empty", 0, 1},
    {"one byte", 1, 1},
    {"exactly a block", PAYLOAD, 1},
    {"one more than a block", PAYLOAD + 1, 2},
    {"a first part and one whole part", FIRST_IN_FRESH + PAYLOAD, 2},
    {"one past that part", FIRST_IN_FRESH + PAYLOAD + 1, 3},
    {"64 KiB", 65536, 17},
    {"the most parts", FIRST_IN_FRESH + (ipc::reader::PARTS_MOST - 1) * PAYLOAD, ipc::reader::PARTS_MOST},
};

// Each size right after a filler that leaves a fresh block for it, then a one-byte message in
// the block its last part ends: the views and the message after them.
TEST(MessagesParts, EverySizeComesAsItsPartsAndTheNextMessageAfterIt) {
  pair_fixture p("parts_sizes");
  std::vector<std::span<const std::byte>> views(ipc::reader::PARTS_MOST);
  std::error_code ec;
  uint64_t seq = 0;
  for (const parts_case& c : PARTS_CASES) {
    SCOPED_TRACE(c.what);
    std::thread writer([&, first = seq + 1] {
      std::error_code wec;
      p.writer.send(make_message(first, PAYLOAD), WAIT, wec);
      EXPECT_FALSE(wec) << wec.message();
      p.writer.send(make_message(first + 1, c.size), WAIT, wec);
      EXPECT_FALSE(wec) << wec.message();
      p.writer.send(make_message(first + 2, 1), WAIT, wec);
      EXPECT_FALSE(wec) << wec.message();
    });
    for (size_t size : {PAYLOAD, c.size, size_t{1}}) {
      ++seq;
      size_t n = p.reader.receive_parts(views, WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, size == c.size ? c.views : 1) << "message " << seq;
      EXPECT_TRUE(parts_right(std::span(views.data(), n), seq, size)) << "message " << seq;
    }
    writer.join();
  }
}

// The blocks behind the views are the reader's until its next call: a writer that fills every
// other block meanwhile, and then waits for room, leaves them as they were.
TEST(MessagesParts, TheViewsStayRightWhileTheWriterFillsTheRing) {
  pair_fixture p("parts_held");
  std::error_code ec;
  constexpr size_t BIG = 600000;
  p.writer.send(make_message(1, BIG), WAIT, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::span<const std::byte>> views(ipc::reader::PARTS_MOST);
  size_t n = p.reader.receive_parts(views, WAIT, ec);
  ASSERT_FALSE(ec) << ec.message();
  uint64_t sent = 1;
  for (;;) {
    p.writer.send(make_message(sent + 1, 3000), 0ns, ec);
    if (ec) break;
    ++sent;
  }
  EXPECT_EQ(ec, ipc::errc::timed_out);
  EXPECT_GT(sent, 100u);
  EXPECT_TRUE(parts_right(std::span(views.data(), n), 1, BIG));
  for (uint64_t seq = 2; seq <= sent; ++seq) {
    std::span<const std::byte> got = p.reader.receive(WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parts_right(std::span(&got, 1), seq, 3000)) << "message " << seq;
  }
}

// A message with more parts than the span holds, or than the ring may lend at once, is not
// taken: too_large with the parts it needs, and the message comes whole from a receive.
TEST(MessagesParts, AMessageItCannotGiveStaysForAReceive) {
  struct too_many {
    const char* what;
    size_t size;
    size_t span;
    size_t need;
  };
  const too_many cases[] = {
      {"three parts for two views", FIRST_IN_FRESH + PAYLOAD + 1, 2, 3},
      {"one part past the most", FIRST_IN_FRESH + ipc::reader::PARTS_MOST * PAYLOAD - PAYLOAD + 1,
       ipc::reader::PARTS_MOST + 1, ipc::reader::PARTS_MOST + 1},
  };
  pair_fixture p("parts_many");
  std::error_code ec;
  uint64_t seq = 0;
  for (const too_many& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread writer([&, s = seq + 1] {
      std::error_code wec;
      p.writer.send(make_message(s, c.size), WAIT, wec);
      EXPECT_FALSE(wec) << wec.message();
      p.writer.flush(WAIT, wec);
    });
    ++seq;
    std::vector<std::span<const std::byte>> views(c.span);
    EXPECT_EQ(p.reader.receive_parts(views, WAIT, ec), c.need);
    EXPECT_EQ(ec, ipc::errc::too_large);
    EXPECT_NE(ec.message().find(std::to_string(c.size)), std::string::npos) << ec.message();
    std::vector<std::byte> into(c.size);
    EXPECT_EQ(p.reader.receive(std::span<std::byte>(into), WAIT, ec), c.size);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parts_right(std::span<const std::span<const std::byte>>(
                                std::vector<std::span<const std::byte>>{std::span<const std::byte>(into)}),
                            seq, c.size));
    writer.join();
  }
  std::vector<std::span<const std::byte>> none;
  EXPECT_EQ(p.reader.receive_parts(none, 0ns, ec), 0u);
  EXPECT_FALSE(ec);
  ipc::reader empty;
  std::vector<std::span<const std::byte>> one(1);
  empty.receive_parts(one, 0ns, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
  ipc::error err;
  empty.receive_parts(one, 0ns, err);
  EXPECT_EQ(err.code(), ipc::errc::misuse);
  EXPECT_THROW(empty.receive_parts(one, 0ns), ipc::channel_error);
}

// A writer that needs the blocks the reader's views hold waits for them in the middle of its
// message. The reader's next call lets them go: the writer finishes and that call gives the
// message as parts. A writer whose send timed out there cut the message: the reader never
// sees it, and the writer's next message comes after it.
TEST(MessagesParts, AWriterWaitingForTheHeldBlocksFinishesOrCutsItsMessage) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut by its send's timeout" : "finished once the views are let go");
    pair_fixture p("parts_wait");
    std::error_code ec;
    constexpr size_t HELD = 1200000;  // about 294 blocks
    constexpr size_t NEXT = 1000000;  // about 245 more: more than the ring has left
    p.writer.send(make_message(1, HELD), WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::span<const std::byte>> views(ipc::reader::PARTS_MOST);
    size_t n = p.reader.receive_parts(views, WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::thread writer([&] {
      std::error_code wec;
      p.writer.send(make_message(2, NEXT), cut ? 200ms : WAIT, wec);
      EXPECT_EQ(wec, cut ? std::error_code(ipc::errc::timed_out) : std::error_code()) << wec.message();
      if (cut) {
        p.writer.send(make_message(3, 5000), WAIT, wec);
        EXPECT_FALSE(wec) << wec.message();
      }
    });
    std::this_thread::sleep_for(cut ? 300ms : 50ms);
    EXPECT_TRUE(parts_right(std::span(views.data(), n), 1, HELD));
    n = p.reader.receive_parts(views, WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(cut ? parts_right(std::span(views.data(), n), 3, 5000) : parts_right(std::span(views.data(), n), 2, NEXT));
    if (!cut) {
      EXPECT_GT(n, 200u);
    }
    writer.join();
    p.reader.receive_parts(views, 0ns, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
  }
}

// ---------------------------------------------------------------------------------------------
// A stream between two processes: sizes from 1 byte to several MiB, mostly small, read by
// turns as a view, into a buffer and as parts.

constexpr uint64_t STREAM = 2000;

size_t stream_size(std::mt19937_64& random) {
  uint64_t r = random();
  switch (r % 64) {
    case 0: return (size_t{1} << 20) + (r >> 8) % (size_t{2} << 20);  // 1 to 3 MiB, past the ring
    case 1: case 2: case 3: return (r >> 8) % (size_t{1} << 20);     // split, up to 1 MiB
    default:
      if (r % 64 < 24) return (r >> 8) % (PAYLOAD + 1);
      return 1 + (r >> 8) % 200;
  }
}

int peer_stream_writer(const char* argument) {
  return send_numbered_stream(argument, STREAM, stream_size, "stream writer");
}
const peer_role_registration stream_writer_role{"messages_parts_stream_writer", peer_stream_writer};

TEST(MessagesParts, AStreamOfMixedSizesPassesThroughEveryReceive) {
  std::string name = fresh_name("parts_stream");
  uint64_t seed = test_seed("IPC_MESSAGES_SEED");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = name + " " + std::to_string(seed);
  peer_process* writer = peer_start("messages_parts_stream_writer", argument.c_str());
  ASSERT_NE(writer, nullptr);
  std::mt19937_64 random(seed);
  std::vector<std::byte> into(size_t{3} << 20);
  std::vector<std::span<const std::byte>> views(ipc::reader::PARTS_MOST);
  uint64_t bad = 0;
  for (uint64_t seq = 1; seq <= STREAM && bad < 5; ++seq) {
    size_t size = stream_size(random);
    size_t n = 0;
    switch (seq % 3) {
      case 0:
        views[0] = r.receive(60s, ec);
        n = 1;
        break;
      case 1:
        views[0] = std::span<const std::byte>(into.data(), r.receive(std::span<std::byte>(into), 60s, ec));
        n = 1;
        break;
      default:
        n = r.receive_parts(views, 60s, ec);
        if (ec == ipc::errc::too_large && n > ipc::reader::PARTS_MOST) {
          views[0] = r.receive(60s, ec);  // past what the call lends: whole, from a receive
          n = 1;
        }
        break;
    }
    ASSERT_FALSE(ec) << "message " << seq << " of " << size << " bytes: " << ec.message();
    if (!parts_right(std::span(views.data(), n), seq, size)) {
      ADD_FAILURE() << "message " << seq << " of " << size << " bytes arrived wrong in " << n << " views";
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
}

}  // namespace
