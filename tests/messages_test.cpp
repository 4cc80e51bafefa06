// The messages layer: packing and splitting at their boundaries, a million messages between two
// processes, delivery of a burst's last message, hostile framing, and the errors users see.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "channel/recheck.h"
#include <ipc_channel/messages.h>
#include "peer.h"
#include "platform/hook.h"
#include "platform/platform.h"
#include "messages_stream.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;
using namespace std::chrono_literals;
using namespace messages_stream;

namespace {

constexpr auto WAIT = 20s;
constexpr uint32_t PEER_TIMEOUT_MS = 600000;


// ---------------------------------------------------------------------------------------------
// Packing and splitting: each size sent between two one-byte messages, so that it starts in a
// block already in use, and once more at the start of a fresh block.

constexpr size_t RING_BYTES = size_t{BLOCK_COUNT} * BLOCK_DATA_SIZE;
constexpr size_t LIMIT = size_t{64} << 20;

struct size_case {
  const char* what;
  size_t size;
  bool delivered;  // false: over the reader's limit, skipped with too_large
};

const size_case SIZE_CASES[] = {
    {"empty", 0, true},
    {"one byte", 1, true},
    {"fills a block exactly", ipc::BLOCK_PAYLOAD_MAX, true},
    {"one more than a block", ipc::BLOCK_PAYLOAD_MAX + 1, true},
    {"two blocks exactly", 4080 + ipc::BLOCK_PAYLOAD_MAX, true},
    {"the ring plus one", RING_BYTES + 1, true},
    {"the limit", LIMIT, true},
    {"the limit plus one", LIMIT + 1, false},
};

TEST(Messages, EverySizeFromEmptyToTheLimitArrivesWholeAndOverItIsSkipped) {
  pair_fixture p("sizes");
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    uint64_t seq = 0;
    std::error_code ec;
    for (const size_case& c : SIZE_CASES) {
      for (int fresh = 0; fresh < 2; ++fresh) {
        if (fresh == 0) {
          p.writer.send(make_message(++seq, 1), WAIT, ec);
          EXPECT_FALSE(ec) << ec.message();
        }
        p.writer.send(make_message(++seq, c.size), WAIT, ec);
        EXPECT_FALSE(ec) << c.what << ": " << ec.message();
        p.writer.send(make_message(++seq, 1), WAIT, ec);
        EXPECT_FALSE(ec) << ec.message();
        // Fills the rest of the block, so that the next message starts a fresh one.
        if (fresh == 0) {
          p.writer.send(make_message(++seq, ipc::BLOCK_PAYLOAD_MAX), WAIT, ec);
          EXPECT_FALSE(ec) << ec.message();
        }
      }
    }
    sent = true;
  });
  uint64_t seq = 0;
  std::vector<std::byte> into(LIMIT + 8);
  bool use_view = true;
  auto expect = [&](size_t size, bool delivered, const char* what) {
    std::error_code ec;
    ++seq;
    use_view = !use_view;
    if (!delivered) {
      std::span<const std::byte> got = p.reader.receive(WAIT, ec);
      EXPECT_EQ(ec, ipc::errc::too_large) << what;
      EXPECT_TRUE(got.empty());
      return;
    }
    if (use_view) {
      std::span<const std::byte> got = p.reader.receive(WAIT, ec);
      ASSERT_FALSE(ec) << what << ": " << ec.message();
      EXPECT_TRUE(message_right(got, seq, size)) << what << " (view), message " << seq;
    } else {
      size_t n = p.reader.receive(std::span<std::byte>(into), WAIT, ec);
      ASSERT_FALSE(ec) << what << ": " << ec.message();
      EXPECT_TRUE(message_right(std::span<const std::byte>(into.data(), n), seq, size))
          << what << " (into a buffer), message " << seq;
    }
  };
  for (const size_case& c : SIZE_CASES) {
    for (int fresh = 0; fresh < 2; ++fresh) {
      if (fresh == 0) expect(1, true, "before");
      expect(c.size, c.delivered, c.what);
      expect(1, true, "after");
      if (fresh == 0) expect(ipc::BLOCK_PAYLOAD_MAX, true, "filler");
    }
  }
  writer.join();
  EXPECT_TRUE(sent);
}

TEST(Messages, AReceiveIntoTooSmallABufferKeepsTheMessage) {
  pair_fixture p("small_buffer");
  std::error_code ec;
  for (size_t size : {size_t{100}, size_t{10000}}) {
    p.writer.send(make_message(size, size), WAIT, ec);
    ASSERT_FALSE(ec);
    std::vector<std::byte> small(size - 1);
    EXPECT_EQ(p.reader.receive(std::span<std::byte>(small), WAIT, ec), size);
    EXPECT_EQ(ec, ipc::errc::too_large);
    std::vector<std::byte> room(size);
    EXPECT_EQ(p.reader.receive(std::span<std::byte>(room), WAIT, ec), size);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(message_right(room, size, size));
  }
}

TEST(Messages, AClaimedSpanIsSentInPlace) {
  pair_fixture p("claim");
  std::error_code ec;
  for (uint64_t seq = 1; seq <= 3000; ++seq) {
    size_t size = (seq * 37) % (ipc::BLOCK_PAYLOAD_MAX + 1);
    std::span<std::byte> place = p.writer.claim(ipc::BLOCK_PAYLOAD_MAX, WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(place.size(), ipc::BLOCK_PAYLOAD_MAX);
    std::vector<std::byte> m = make_message(seq, size);
    std::memcpy(place.data(), m.data(), size);
    p.writer.commit(size, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::span<const std::byte> got = p.reader.receive(WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(message_right(got, seq, size)) << seq;
  }
}

// ---------------------------------------------------------------------------------------------
// A million messages of random sizes from a writer process, every one checked.

constexpr uint64_t MILLION = 1000000;

size_t random_size(std::mt19937_64& random) {
  uint64_t r = random();
  switch (r % 100) {
    case 0: return static_cast<size_t>((r >> 8) % 100000);                          // split
    default:
      if (r % 100 < 10) return static_cast<size_t>((r >> 8) % (ipc::BLOCK_PAYLOAD_MAX + 1));
      return static_cast<size_t>((r >> 8) % 65);
  }
}

int peer_random_writer(const char* argument) {
  return send_numbered_stream(argument, MILLION, random_size, "random writer");
}
const peer_role_registration random_writer_role{"messages_random_writer", peer_random_writer};

TEST(Messages, AMillionMessagesOfRandomSizesPassBetweenTwoProcesses) {
  std::string name = fresh_name("million");
  uint64_t seed = test_seed("IPC_MESSAGES_SEED");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = name + " " + std::to_string(seed);
  peer_process* writer = peer_start("messages_random_writer", argument.c_str());
  ASSERT_NE(writer, nullptr);
  std::mt19937_64 random(seed);
  uint64_t bad = 0;
  for (uint64_t seq = 1; seq <= MILLION; ++seq) {
    size_t size = random_size(random);
    std::span<const std::byte> got = r.receive(60s, ec);
    ASSERT_FALSE(ec) << "message " << seq << ": " << ec.message();
    if (!message_right(got, seq, size) && ++bad < 5) {
      ADD_FAILURE() << "message " << seq << " of " << size << " bytes arrived as " << got.size() << " wrong bytes";
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
}

// ---------------------------------------------------------------------------------------------
// Batches: send_many and receive_many move the same messages as send and receive, in order,
// across block edges and split messages, and stop where they must.

// The messages of a batch as spans over their own storage, numbered from `first`.
struct batch {
  std::vector<std::vector<std::byte>> messages;
  std::vector<std::span<const std::byte>> spans;
  batch(uint64_t first, const std::vector<size_t>& sizes) {
    for (size_t size : sizes) messages.push_back(make_message(first++, size));
    for (const auto& m : messages) spans.emplace_back(m);
  }
};

// Sizes whose records fill a block exactly: (header 4 + payload) each, after the block's 4.
std::vector<size_t> filling_a_block() {
  std::vector<size_t> sizes(ipc::BLOCK_DATA_SIZE / 64 - 1, 60);
  sizes.push_back(64 - 8);  // the last record: 64 bytes less the block's own header
  return sizes;
}

struct batch_case {
  const char* what;
  std::vector<size_t> sizes;
};

const batch_case BATCH_CASES[] = {
    {"one message", {7}},
    {"one-byte messages over several blocks", std::vector<size_t>(3000, 1)},
    {"empty messages", std::vector<size_t>(40, 0)},
    {"records that fill a block exactly", filling_a_block()},
    {"a block's payload each", std::vector<size_t>(5, ipc::BLOCK_PAYLOAD_MAX)},
    {"a split message amid small ones", {3, 5, ipc::BLOCK_PAYLOAD_MAX + 1, 9, 100000, 1}},
    {"mixed, at block edges", {ipc::BLOCK_PAYLOAD_MAX - 8, 4, 0, 5, ipc::BLOCK_PAYLOAD_MAX, 1, 2}},
};

TEST(MessagesBatch, SendManyAndReceiveManyMoveEveryMessageInOrder) {
  for (ipc::delivery deliver : {ipc::delivery::immediate, ipc::delivery::batched}) {
    for (const batch_case& c : BATCH_CASES) {
      SCOPED_TRACE(std::string(c.what) + (deliver == ipc::delivery::batched ? ", batched" : ", immediate"));
      pair_fixture p("batch", {}, {deliver});
      batch b(1, c.sizes);
      std::thread writer([&] {
        std::error_code ec;
        // In two calls, the second starting where the first left off inside a block.
        size_t half = b.spans.size() / 2;
        EXPECT_EQ(p.writer.send_many(std::span(b.spans).first(half), WAIT, ec), half);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(p.writer.send_many(std::span(b.spans).subspan(half), WAIT, ec), b.spans.size() - half);
        EXPECT_FALSE(ec) << ec.message();
        p.writer.flush(WAIT, ec);
        EXPECT_FALSE(ec) << ec.message();
      });
      uint64_t next = 1;
      size_t calls = 0;
      std::vector<std::span<const std::byte>> views(64);
      while (next <= c.sizes.size()) {
        std::error_code ec;
        // Each call's room differs, so that batches end at every kind of place.
        size_t room = 1 + (calls++ * 7) % views.size();
        size_t got = p.reader.receive_many(std::span(views).first(room), WAIT, ec);
        ASSERT_FALSE(ec) << "message " << next << ": " << ec.message();
        ASSERT_GE(got, 1u);
        ASSERT_LE(got, room);
        for (size_t k = 0; k < got; ++k, ++next) {
          ASSERT_LE(next, c.sizes.size());
          EXPECT_TRUE(message_right(views[k], next, c.sizes[next - 1])) << "message " << next;
          // A split message is the last of its batch: the reader's buffer holds one.
          if (c.sizes[next - 1] > ipc::BLOCK_PAYLOAD_MAX) {
            EXPECT_EQ(k, 0u) << "message " << next;
          }
        }
      }
      writer.join();
      std::error_code ec;
      EXPECT_EQ(p.reader.receive_many(views, 0s, ec), 0u);
      EXPECT_EQ(ec, ipc::errc::timed_out);
    }
  }
}

TEST(MessagesBatch, APartialBatchSaysWhyAndTheRestGoesOnLater) {
  pair_fixture p("partial");
  std::error_code ec;
  // The ring fills in the middle of a batch: the ones that fit are sent, the rest not tried.
  batch full(1, std::vector<size_t>(2 * BLOCK_COUNT, ipc::BLOCK_PAYLOAD_MAX));
  size_t sent = p.writer.send_many(full.spans, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_GT(sent, size_t{BLOCK_COUNT} - 5);
  EXPECT_LT(sent, full.spans.size());
  std::thread reader([&] {
    std::error_code rec;
    std::vector<std::span<const std::byte>> views(8);
    for (uint64_t next = 1; next <= full.spans.size();) {
      size_t got = p.reader.receive_many(views, WAIT, rec);
      ASSERT_FALSE(rec) << rec.message();
      for (size_t k = 0; k < got; ++k, ++next) {
        EXPECT_TRUE(message_right(views[k], next, ipc::BLOCK_PAYLOAD_MAX)) << "message " << next;
      }
    }
  });
  // The caller sends the rest from where the batch stopped; nothing is lost or doubled.
  EXPECT_EQ(p.writer.send_many(std::span(full.spans).subspan(sent), WAIT, ec), full.spans.size() - sent);
  EXPECT_FALSE(ec) << ec.message();
  reader.join();

  // A message too large for any channel stops the batch at it; those before it arrive.
  std::vector<std::byte> one = make_message(1, 5);
  std::vector<std::span<const std::byte>> with_too_large = {
      one, one, std::span<const std::byte>(one.data(), SIZE_MAX / 2 + 1), one};
  EXPECT_EQ(p.writer.send_many(with_too_large, WAIT, ec), 2u);
  EXPECT_EQ(ec, ipc::errc::too_large);
  std::vector<std::span<const std::byte>> views(8);
  size_t got = 0;
  while (got < 2) {
    size_t n = p.reader.receive_many(std::span(views).subspan(got), WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    got += n;
  }
  EXPECT_TRUE(message_right(views[0], 1, 5) && message_right(views[1], 1, 5));
  p.reader.receive_many(views, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  // An empty batch moves nothing and is no failure, on either side.
  EXPECT_EQ(p.writer.send_many({}, 0s, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(p.reader.receive_many({}, 0s, ec), 0u);
  EXPECT_FALSE(ec);
}

TEST(MessagesBatch, ReceiveManyStopsBeforeAMessageOverTheLimit) {
  ipc::reader_options small;
  small.max_message = 10;
  pair_fixture p("batch_limit", small);
  std::error_code ec;
  batch b(1, {1, 2, 11, 3});
  ASSERT_EQ(p.writer.send_many(b.spans, WAIT, ec), 4u);
  std::vector<std::span<const std::byte>> views(8);
  ASSERT_EQ(p.reader.receive_many(views, WAIT, ec), 2u);
  EXPECT_TRUE(message_right(views[0], 1, 1) && message_right(views[1], 2, 2));
  EXPECT_EQ(p.reader.receive_many(views, WAIT, ec), 0u);
  EXPECT_EQ(ec, ipc::errc::too_large);
  EXPECT_TRUE(views[0].empty());
  ASSERT_EQ(p.reader.receive_many(views, WAIT, ec), 1u);
  EXPECT_TRUE(message_right(views[0], 4, 3));
}

TEST(MessagesBatch, MisuseAndEmptyEndsAreRefused) {
  pair_fixture p("batch_misuse");
  std::error_code ec;
  batch b(1, {4});
  p.writer.claim(8, WAIT, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(p.writer.send_many(b.spans, WAIT, ec), 0u);
  EXPECT_EQ(ec, ipc::errc::misuse);
  p.writer.commit(0, ec);
  ASSERT_FALSE(ec);
  ipc::writer no_writer;
  EXPECT_EQ(no_writer.send_many(b.spans, WAIT, ec), 0u);
  EXPECT_EQ(ec, ipc::errc::misuse);
  ipc::reader no_reader;
  std::vector<std::span<const std::byte>> views(2);
  EXPECT_EQ(no_reader.receive_many(views, WAIT, ec), 0u);
  EXPECT_EQ(ec, ipc::errc::misuse);
  EXPECT_THROW(no_writer.send_many(b.spans, WAIT), ipc::channel_error);
}

// Between a claim and its commit every other call is refused and nothing slips into the block:
// the claim sits after a message in the block appended into, or opens a fresh one. Each call
// is tried with a batched writer as well, which publishes only on commit or flush.
struct claim_gate_case {
  const char* what;
  std::function<void(ipc::writer&, std::error_code&)> call;
};

const claim_gate_case CLAIM_GATE_CASES[] = {
    {"a send of a few bytes", [](ipc::writer& w, std::error_code& ec) { w.send(make_message(99, 16), WAIT, ec); }},
    {"a send of one byte", [](ipc::writer& w, std::error_code& ec) { w.send(make_message(99, 1), WAIT, ec); }},
    {"a send split over blocks",
     [](ipc::writer& w, std::error_code& ec) { w.send(make_message(99, 3 * ipc::BLOCK_PAYLOAD_MAX), WAIT, ec); }},
    {"a send_many",
     [](ipc::writer& w, std::error_code& ec) {
       batch b(99, {8, 8});
       w.send_many(b.spans, WAIT, ec);
     }},
    {"a flush", [](ipc::writer& w, std::error_code& ec) { w.flush(WAIT, ec); }},
    {"a second claim", [](ipc::writer& w, std::error_code& ec) { w.claim(8, WAIT, ec); }},
};

TEST(Messages, EveryCallBetweenClaimAndCommitIsRefusedAndNothingSlipsIn) {
  for (ipc::delivery deliver : {ipc::delivery::immediate, ipc::delivery::batched}) {
    for (size_t claimed : {size_t{24}, ipc::BLOCK_PAYLOAD_MAX}) {
      for (const claim_gate_case& c : CLAIM_GATE_CASES) {
        SCOPED_TRACE(std::string(c.what) + (deliver == ipc::delivery::batched ? ", batched" : ", immediate") +
                     ", a claim of " + std::to_string(claimed));
        pair_fixture p("claim_gate", {}, ipc::writer_options{.deliver = deliver});
        std::error_code ec;
        p.writer.send(make_message(1, 40), WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::span<std::byte> place = p.writer.claim(claimed, WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        c.call(p.writer, ec);
        EXPECT_EQ(ec, ipc::errc::misuse);
        std::vector<std::byte> m = make_message(2, claimed);
        std::memcpy(place.data(), m.data(), claimed);
        p.writer.commit(claimed, ec);
        ASSERT_FALSE(ec) << ec.message();
        p.writer.send(make_message(3, 40), WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        p.writer.flush(WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        const size_t sizes[] = {40, claimed, 40};
        for (uint64_t seq = 1; seq <= 3; ++seq) {
          std::span<const std::byte> got = p.reader.receive(WAIT, ec);
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_TRUE(message_right(got, seq, sizes[seq - 1])) << "message " << seq;
        }
        p.reader.receive(0s, ec);
        EXPECT_EQ(ec, ipc::errc::timed_out);
      }
    }
  }
}

// A writer process sends random batches of random sizes with send_many; the reader takes
// random batches with receive_many, checking every message.
constexpr uint64_t BATCHED_MESSAGES = 300000;

size_t batch_length(std::mt19937_64& random) { return 1 + static_cast<size_t>(random() % 100); }

int peer_batch_writer(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  unsigned long long seed = 0;
  if (std::sscanf(argument, "%255s %llu", name, &seed) != 2) return 2;
  std::error_code ec;
  ipc::writer w = ipc::writer::join(name, ec);
  if (ec) {
    std::fprintf(stderr, "batch writer: %s\n", ec.message().c_str());
    return 3;
  }
  std::mt19937_64 sizes(seed);
  std::mt19937_64 lengths(seed + 1);
  for (uint64_t seq = 1; seq <= BATCHED_MESSAGES;) {
    std::vector<size_t> batch_sizes(std::min<uint64_t>(batch_length(lengths), BATCHED_MESSAGES - seq + 1));
    for (size_t& size : batch_sizes) size = random_size(sizes);
    batch b(seq, batch_sizes);
    size_t sent = w.send_many(b.spans, 60s, ec);
    if (ec || sent != b.spans.size()) {
      std::fprintf(stderr, "batch writer: message %llu: %s\n", static_cast<unsigned long long>(seq + sent),
                   ec.message().c_str());
      return 4;
    }
    seq += sent;
  }
  return 0;
}
const peer_role_registration batch_writer_role{"messages_batch_writer", peer_batch_writer};

TEST(MessagesBatch, RandomBatchesOfRandomSizesPassBetweenTwoProcesses) {
  std::string name = fresh_name("batches");
  uint64_t seed = test_seed("IPC_MESSAGES_SEED");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = name + " " + std::to_string(seed);
  peer_process* writer = peer_start("messages_batch_writer", argument.c_str());
  ASSERT_NE(writer, nullptr);
  std::mt19937_64 sizes(seed);
  std::mt19937_64 rooms(seed + 2);
  std::vector<std::span<const std::byte>> views(100);
  uint64_t bad = 0;
  for (uint64_t seq = 1; seq <= BATCHED_MESSAGES;) {
    size_t room = batch_length(rooms);
    size_t got = r.receive_many(std::span(views).first(room), 60s, ec);
    ASSERT_FALSE(ec) << "message " << seq << ": " << ec.message();
    for (size_t k = 0; k < got && seq <= BATCHED_MESSAGES; ++k, ++seq) {
      size_t size = random_size(sizes);
      if (!message_right(views[k], seq, size) && ++bad < 5) {
        ADD_FAILURE() << "message " << seq << " of " << size << " bytes arrived as " << views[k].size()
                      << " wrong bytes";
      }
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
}

// ---------------------------------------------------------------------------------------------
// Delivery: with the default policy, the last message of a burst comes with no later send.

TEST(Messages, EachBurstsLastMessageArrivesWithoutALaterSend) {
  pair_fixture p("burst");
  constexpr int BURSTS = 30;
  constexpr int PER_BURST = 10;
  std::atomic<int> received{0};
  std::atomic<bool> stalled{false};
  std::thread writer([&] {
    std::error_code ec;
    for (int b = 0; b < BURSTS && !stalled; ++b) {
      for (int i = 0; i < PER_BURST; ++i) {
        p.writer.send(make_message(b * PER_BURST + i + 1, 40), WAIT, ec);
        EXPECT_FALSE(ec);
      }
      // Nothing more is sent until the reader has the whole burst.
      if (!wait_until([&] { return received.load() == (b + 1) * PER_BURST; }, 20000)) {
        ADD_FAILURE() << "burst " << b << ": " << received.load() - b * PER_BURST << " of " << PER_BURST
                      << " arrived";
        stalled = true;
      }
    }
  });
  for (int n = 1; n <= BURSTS * PER_BURST && !stalled; ++n) {
    std::error_code ec;
    std::span<const std::byte> got = p.reader.receive(1s, ec);
    if (ec == ipc::errc::timed_out) {
      --n;
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(message_right(got, n, 40));
    received = n;
  }
  writer.join();
}

// Round trips between two processes whose readers sleep at once (WAIT_SLEEP): every message
// finds its reader asleep or about to sleep, so each is delivered only by the wake the append
// gives it. The re-check is put off for longer than the receive's timeout; a lost wake-up then
// shows as a receive that slept its whole timeout and found the message only in its last look
// (a trip takes microseconds: the bound is no speed, only "the whole timeout").
constexpr int ECHO_TRIPS = 2000;
constexpr uint32_t ECHO_RECHECK_MS = 600000;
constexpr auto ECHO_WAIT = 3s;
constexpr auto ECHO_LOST = 2s;

// A receive that took ECHO_LOST or more: its wake-up was lost.
std::span<const std::byte> echo_receive(ipc::reader& r, std::error_code& ec, bool* lost) {
  auto start = std::chrono::steady_clock::now();
  std::span<const std::byte> got = r.receive(ECHO_WAIT, ec);
  *lost = std::chrono::steady_clock::now() - start >= ECHO_LOST;
  return got;
}

int peer_echo(const char* argument) {
  char there[NAME_BUFFER_SIZE] = {};
  char back[NAME_BUFFER_SIZE] = {};
  if (std::sscanf(argument, "%255s %255s", there, back) != 2) return 2;
  detail::recheck_interval_set_ms(ECHO_RECHECK_MS);
  std::error_code ec;
  ipc::reader_options sleeping;
  sleeping.wait = ipc::WAIT_SLEEP;
  ipc::reader r = ipc::reader::join(there, ec, sleeping);
  ipc::writer w = ec ? ipc::writer() : ipc::writer::join(back, ec);
  if (ec) {
    std::fprintf(stderr, "echo: %s\n", ec.message().c_str());
    return 3;
  }
  for (int trip = 1; trip <= ECHO_TRIPS; ++trip) {
    bool lost = false;
    std::span<const std::byte> got = echo_receive(r, ec, &lost);
    if (!ec && !lost) w.send(got, ECHO_WAIT, ec);
    if (ec || lost) {
      std::fprintf(stderr, "echo: trip %d: %s\n", trip, lost ? "the wake-up was lost" : ec.message().c_str());
      return 4;
    }
  }
  return 0;
}
const peer_role_registration echo_role{"messages_echo", peer_echo};

// With the asymmetric fence refused to this process (as a seccomp filter may), its reader cannot
// rely on a writer that appends quietly seeing its announcement: it must still get every echo
// long before the receive's timeout.
enum class fence { granted, refused };
class MessagesAsleep : public testing::TestWithParam<fence> {};

TEST_P(MessagesAsleep, AReaderAsleepIsWokenByEveryAppend) {
  detail::recheck_interval_set_ms(ECHO_RECHECK_MS);
  std::shared_ptr<void> restore(nullptr, [](void*) {
    detail::recheck_interval_set_ms(0);
    hook_remove();
  });
  if (GetParam() == fence::refused) {
    hook_install();
    hook_fail_from(platform::platform_call::asymmetric_fence, 1);
  }
  std::string there = fresh_name("echo_there");
  std::string back = fresh_name("echo_back");
  std::error_code ec;
  ipc::reader_options sleeping;
  sleeping.wait = ipc::WAIT_SLEEP;
  ipc::writer w = ipc::writer::create(there, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::reader r = ipc::reader::create(back, ec, sleeping);
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = there + " " + back;
  peer_process* echo = peer_start("messages_echo", argument.c_str());
  ASSERT_NE(echo, nullptr);
  for (int trip = 1; trip <= ECHO_TRIPS; ++trip) {
    size_t size = 1 + static_cast<size_t>(trip) % 100;
    w.send(make_message(trip, size), ECHO_WAIT, ec);
    ASSERT_FALSE(ec) << "trip " << trip << ": " << ec.message();
    bool lost = false;
    std::span<const std::byte> got = echo_receive(r, ec, &lost);
    ASSERT_FALSE(ec) << "trip " << trip << ": " << ec.message();
    ASSERT_FALSE(lost) << "trip " << trip << ": the echo came only at the receive's timeout";
    ASSERT_TRUE(message_right(got, trip, size)) << "trip " << trip;
  }
  EXPECT_EQ(peer_wait(echo, PEER_TIMEOUT_MS), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessagesAsleep, testing::Values(fence::granted, fence::refused),
                         [](const auto& info) { return std::string(info.param == fence::granted ? "granted" : "refused"); });

TEST(Messages, ABatchedWritersMessagesComeOnFlush) {
  pair_fixture p("batched", {}, {ipc::delivery::batched});
  std::error_code ec;
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    p.writer.send(make_message(seq, 10), WAIT, ec);
    ASSERT_FALSE(ec);
  }
  p.reader.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  p.writer.flush(WAIT, ec);
  ASSERT_FALSE(ec);
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    std::span<const std::byte> got = p.reader.receive(0s, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(message_right(got, seq, 10));
  }
  p.reader.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
}

// ---------------------------------------------------------------------------------------------
// A hostile writer: blocks that are not valid framing. Each is reported for what it is, never
// read outside its block (AddressSanitizer watches the heap copies), and the next message still
// arrives.

struct raw_writer {
  channel_endpoint endpoint{};
  explicit raw_writer(const std::string& name) { client_open_name(&endpoint, name.c_str()); }
  ~raw_writer() { endpoint_teardown(&endpoint); }
  // Commits one block of `bytes`, its size word set to `size`.
  void block(const std::vector<unsigned char>& bytes, uint32_t size) {
    ring_block* b = client_acquire_for(&endpoint, 10000, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(b->data, 0, BLOCK_DATA_SIZE);
    std::memcpy(b->data, bytes.data(), std::min<size_t>(bytes.size(), BLOCK_DATA_SIZE));
    b->size = size;
    client_release(b, &endpoint);
  }
};

std::vector<unsigned char> framed(std::initializer_list<std::vector<unsigned char>> records) {
  std::vector<unsigned char> out(4);
  ipc::frame::put_u32(out.data(), ipc::frame::BLOCK_MAGIC);
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<unsigned char> record(uint16_t length, uint8_t kind, size_t payload, uint64_t total = 0, int bad_check = 0) {
  std::vector<unsigned char> r(4);
  ipc::frame::put_header(r.data(), length, kind);
  r[3] = static_cast<unsigned char>(r[3] ^ bad_check);
  if (kind == ipc::frame::first) {
    r.resize(12);
    ipc::frame::put_u64(r.data() + 4, total);
  }
  r.resize(r.size() + ipc::frame::align4(static_cast<uint32_t>(payload)), 0x33);
  return r;
}

struct hostile_block {
  std::vector<unsigned char> bytes;
  uint32_t size;
};

struct hostile_case {
  const char* what;
  std::vector<hostile_block> blocks;
  ipc::errc reported;
};


TEST(Messages, HostileFramingIsReportedAndTheNextMessageArrives) {
  using namespace ipc::frame;
  std::mt19937_64 random(test_seed("IPC_HOSTILE_SEED"));
  std::vector<unsigned char> garbage(BLOCK_DATA_SIZE);
  for (auto& b : garbage) b = static_cast<unsigned char>(random());
  std::vector<unsigned char> garbage_after_magic = garbage;
  put_u32(garbage_after_magic.data(), BLOCK_MAGIC);
  const hostile_case cases[] = {
      {"a block-level writer's block", {{{'h', 'e', 'l', 'l', 'o'}, 5}}, ipc::errc::misuse},
      {"random bytes", {{garbage, BLOCK_DATA_SIZE}}, ipc::errc::misuse},
      {"random bytes after the magic", {{garbage_after_magic, BLOCK_DATA_SIZE}}, ipc::errc::corrupt},
      {"a size past the block", {{framed({record(8, whole, 8)}), 70000}}, ipc::errc::corrupt},
      {"a size cutting the magic", {{framed({}), 3}}, ipc::errc::misuse},
      {"a wrong check byte", {{framed({record(8, whole, 8, 0, 1)}), 16}}, ipc::errc::corrupt},
      {"an unknown kind", {{framed({record(8, 9, 8)}), 16}}, ipc::errc::corrupt},
      {"a length past the size", {{framed({record(4000, whole, 8)}), 16}}, ipc::errc::corrupt},
      {"a header cut by the size", {{framed({record(8, whole, 8)}), 6}}, ipc::errc::corrupt},
      {"a part with no first", {{framed({record(8, part, 8)}), 16}}, ipc::errc::corrupt},
      {"a first part with a total below its length", {{framed({record(8, first, 8, 4)}), 24}}, ipc::errc::corrupt},
      {"a first part over the limit", {{framed({record(8, first, 8, uint64_t{1} << 40)}), 24}}, ipc::errc::too_large},
      {"a first part never continued", {{framed({record(8, first, 8, 100)}), 24}}, ipc::errc::corrupt},
      {"a part past the total",
       {{framed({record(8, first, 8, 100)}), 24}, {framed({record(200, part, 200)}), 4 + 4 + 200}},
       ipc::errc::corrupt},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = fresh_name("hostile");
    std::error_code ec;
    ipc::reader r = ipc::reader::create(name, ec);
    ASSERT_FALSE(ec);
    raw_writer raw(name);
    ASSERT_NE(raw.endpoint.view, nullptr);
    for (const hostile_block& b : c.blocks) raw.block(b.bytes, b.size);
    // A sound message after it, and one more block so that both are handed out, not peeked.
    raw.block(framed({record(5, whole, 5)}), 16);
    raw.block(framed({}), 0);
    std::span<const std::byte> got = r.receive(WAIT, ec);
    EXPECT_EQ(ec, c.reported) << ec.message();
    EXPECT_TRUE(got.empty());
    got = r.receive(WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.size(), 5u);
    r.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
  }
}

// ---------------------------------------------------------------------------------------------
// The errors a user meets, each once (those that need a system's limits, and a section too small
// for a region, which Windows refuses to map as access denied, are in the POSIX file), with what
// its message names.

struct error_case {
  const char* what;
  ipc::errc expected;
  const char* said;  // in ec.message(), with @ for the channel's name
  std::function<std::error_code(const std::string& name)> run;
};

std::error_code hooked(platform_call call, const std::function<void(std::error_code&)>& body) {
  std::error_code ec;
  hook_install();
  hook_fail_nth(call, 1);
  body(ec);
  hook_remove();
  return ec;
}

const error_case ERROR_CASES[] = {
    {"a name no channel can have", ipc::errc::invalid_name, "a/b",
     [](const std::string&) {
       std::error_code ec;
       ipc::reader::create("a/b", ec);
       return ec;
     }},
    {"creating a live channel's name", ipc::errc::exists, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       ipc::writer::create(name, ec);
       return ec;
     }},
    {"joining a name with no channel", ipc::errc::no_such_channel, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::writer::join(name, ec);
       return ec;
     }},
    {"joining a role a live party holds", ipc::errc::role_taken, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       ipc::reader::join(name, ec);
       return ec;
     }},
    {"no memory for the channel's name", ipc::errc::no_memory, "@",
     [](const std::string& name) {
       return hooked(platform_call::heap_alloc, [&](std::error_code& ec) { ipc::reader::create(name, ec); });
     }},
    {"the system refuses a mapping", ipc::errc::system, "cannot map section @_mem",
     [](const std::string& name) {
       return hooked(platform_call::view_map, [&](std::error_code& ec) { ipc::writer::create(name, ec); });
     }},
    {"nothing to receive", ipc::errc::timed_out, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       r.receive(0s, ec);
       return ec;
     }},
    {"a message over the reader's limit", ipc::errc::too_large, "over the limit of 100",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec, {100});
       ipc::writer w = ipc::writer::join(name, ec);
       w.send(make_message(1, 101), WAIT, ec);
       r.receive(WAIT, ec);
       return ec;
     }},
    {"the system's wait fails, and the next one works", ipc::errc::wait_failed, "waiting on channel @",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       ipc::writer w = ipc::writer::join(name, ec);
       std::error_code failed = hooked(platform_call::event_sleep, [&](std::error_code& e) { r.receive(WAIT, e); });
       w.send(make_message(1, 100), WAIT, ec);
       std::span<const std::byte> got = r.receive(WAIT, ec);
       if (ec || !message_right(got, 1, 100)) {
         ADD_FAILURE() << "the receive after a failed wait: " << ec.message();
       }
       return failed;
     }},
    {"a region that breaks the ring's rules", ipc::errc::corrupt, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       channel_endpoint raw{};
       client_open_name(&raw, name.c_str());
       poke(raw.view->control.write_tail, 7777);
       r.receive(0s, ec);
       endpoint_teardown(&raw);
       return ec;
     }},
    {"a commit without a claim", ipc::errc::misuse, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       ipc::writer w = ipc::writer::join(name, ec);
       w.commit(1, ec);
       return ec;
     }},
    {"the writer gone, everything it sent received", ipc::errc::peer_gone, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::reader r = ipc::reader::create(name, ec);
       {
         ipc::writer w = ipc::writer::join(name, ec);
         for (uint64_t seq = 1; seq <= 3; ++seq) w.send(make_message(seq, 100), WAIT, ec);
       }
       for (uint64_t seq = 1; seq <= 3; ++seq) {
         std::span<const std::byte> got = r.receive(WAIT, ec);
         if (ec || !message_right(got, seq, 100)) {
           ADD_FAILURE() << "message " << seq << " of a writer gone: " << ec.message();
         }
       }
       r.receive(WAIT, ec);
       return ec;
     }},
    {"the reader gone, the ring full", ipc::errc::peer_gone, "@",
     [](const std::string& name) {
       std::error_code ec;
       ipc::writer w = ipc::writer::create(name, ec);
       { ipc::reader r = ipc::reader::join(name, ec); }
       std::vector<std::byte> m(ipc::BLOCK_PAYLOAD_MAX);
       for (int i = 0; i < 2 * BLOCK_COUNT && !ec; ++i) w.send(m, WAIT, ec);
       return ec;
     }},
};

TEST(Messages, EachErrorIsReachedAndNamesWhatFailed) {
  for (const error_case& c : ERROR_CASES) {
    SCOPED_TRACE(c.what);
    std::string name = fresh_name("errors");
    std::error_code ec = c.run(name);
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_EQ(&ec.category(), &ipc::error_category());
    std::string said = c.said;
    if (size_t at = said.find('@'); at != std::string::npos) said.replace(at, 1, name);
    EXPECT_NE(ec.message().find(said), std::string::npos) << ec.message();
    std::printf("%-48s %s\n", c.what, ec.message().c_str());
  }
  std::error_code ec;
  ipc::reader empty;
  empty.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::misuse);
}

TEST(Messages, AWriterWaitsForRoomAndTimesOutWhenNoneComes) {
  pair_fixture p("full");
  std::error_code ec;
  std::vector<std::byte> m(ipc::BLOCK_PAYLOAD_MAX);
  int sent = 0;
  for (; sent < 2 * BLOCK_COUNT; ++sent) {
    p.writer.send(m, 0s, ec);
    if (ec) break;
  }
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_GT(sent, BLOCK_COUNT - 5);
  // A message larger than the ring, cut by the timeout: the reader never sees its parts.
  std::vector<std::byte> large(RING_BYTES);
  std::thread slow([&] {
    for (int i = 0; i < sent; ++i) {
      std::error_code rec;
      p.reader.receive(WAIT, rec);
      EXPECT_FALSE(rec) << rec.message();
    }
  });
  slow.join();
  p.writer.send(large, 0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  // The writer goes on: its cut message is dropped, the next one arrives.
  std::thread drain([&] {
    std::error_code rec;
    std::span<const std::byte> got;
    do {
      got = p.reader.receive(WAIT, rec);
    } while (!rec && got.size() != 3);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_TRUE(message_right(got, 7, 3));
  });
  p.writer.send(make_message(7, 3), WAIT, ec);
  EXPECT_FALSE(ec) << ec.message();
  drain.join();
}

TEST(Messages, WaitAnyReportsTheReaderWithAMessage) {
  pair_fixture a("any_a");
  pair_fixture b("any_b");
  ipc::reader* readers[] = {&a.reader, &b.reader};
  std::error_code ec;
  EXPECT_EQ(ipc::wait_any(readers, 0s, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  b.writer.send(make_message(1, 9), WAIT, ec);
  EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), 1);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(message_right(b.reader.receive(0s, ec), 1, 9));
  // Asleep in the wait when each message comes: an append to the block b's reader has read up
  // to, then one to a's.
  for (auto [which, seq] : {std::pair{&b, 2}, std::pair{&a, 3}}) {
    std::thread later([&, which = which, seq = seq] {
      std::this_thread::sleep_for(20ms);
      std::error_code sec;
      which->writer.send(make_message(seq, 9), WAIT, sec);
    });
    EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), which == &a ? 0 : 1);
    EXPECT_FALSE(ec) << ec.message();
    later.join();
    EXPECT_TRUE(message_right(which->reader.receive(0s, ec), seq, 9));
  }
}

// Ready readers are served in turn, whatever their place: with every one of 200 ready (more
// than one futex_waitv takes), each is named once in the first 200 waits, over the span of
// readers and over wait_items alike; a message on the last one alone, arriving while the wait
// sleeps on groups in turn, is found too.
TEST(Messages, WaitAnyServesEveryReadyReaderWithinTheFirstRound) {
  constexpr int READERS = 200;
  std::vector<std::unique_ptr<pair_fixture>> pairs;
  std::vector<ipc::reader*> readers;
  std::vector<ipc::wait_item> items;
  for (int i = 0; i < READERS; ++i) {
    pairs.push_back(std::make_unique<pair_fixture>(("fair" + std::to_string(i)).c_str()));
    readers.push_back(&pairs.back()->reader);
    items.emplace_back(pairs.back()->reader);
  }
  std::error_code ec;
  for (auto& p : pairs) {
    for (uint64_t seq = 1; seq <= 4; ++seq) {
      p->writer.send(make_message(seq, 16), WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  for (bool as_items : {false, true}) {
    SCOPED_TRACE(as_items ? "wait_items" : "readers");
    std::vector<int> served(READERS, 0);
    for (int k = 0; k < READERS; ++k) {
      int i = as_items ? ipc::wait_any(items, WAIT, ec) : ipc::wait_any(readers, WAIT, ec);
      ASSERT_GE(i, 0) << ec.message();
      ++served[i];
      uint64_t seq = as_items ? 2 : 1;
      EXPECT_TRUE(message_right(readers[i]->receive(0s, ec), seq, 16)) << "reader " << i << ": " << ec.message();
    }
    EXPECT_EQ(std::count(served.begin(), served.end(), 1), READERS) << "some reader was served twice in one round";
  }
  // Drain the rest, then a message on the last reader only, sent while the wait sleeps.
  for (auto* r : readers) {
    for (int left = 0; left < 2; ++left) {
      r->receive(0s, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  EXPECT_EQ(ipc::wait_any(readers, 0s, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    std::error_code sec;
    pairs.back()->writer.send(make_message(9, 16), WAIT, sec);
  });
  EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), READERS - 1) << ec.message();
  later.join();
  EXPECT_TRUE(message_right(readers.back()->receive(0s, ec), 9, 16));
}

// The turn after a serving, whatever came between: once a, then b, were served over (a, b, c),
// the next call starts after b, or after whichever reader was served since, on this thread or
// another, over this span, another or the same readers in another order.
TEST(Messages, WaitAnyTurnFollowsTheNewestServing) {
  struct turn_case {
    const char* what;
    std::function<void(ipc::reader&, ipc::reader&, ipc::reader&)> between;
    int order[3];   // the last call's span, as places in (a, b, c)
    int expected;   // the reader it serves, as a place in (a, b, c)
  };
  auto serve_alone = [](ipc::reader& r) {
    std::error_code ec;
    ipc::reader* one[] = {&r};
    EXPECT_EQ(ipc::wait_any(one, WAIT, ec), 0) << ec.message();
    r.receive(0s, ec);
    EXPECT_FALSE(ec) << ec.message();
  };
  const turn_case cases[] = {
      {"nothing between", [](ipc::reader&, ipc::reader&, ipc::reader&) {}, {0, 1, 2}, 2},
      {"a served alone on another thread",
       [&](ipc::reader& a, ipc::reader&, ipc::reader&) { std::thread([&] { serve_alone(a); }).join(); },
       {0, 1, 2}, 1},
      {"c served alone on this thread", [&](ipc::reader&, ipc::reader&, ipc::reader& c) { serve_alone(c); },
       {0, 1, 2}, 0},
      {"the span reordered as b, c, a", [](ipc::reader&, ipc::reader&, ipc::reader&) {}, {1, 2, 0}, 2},
  };
  int n = 0;
  for (const turn_case& t : cases) {
    SCOPED_TRACE(t.what);
    std::string tag = "turn" + std::to_string(n++);
    pair_fixture a((tag + "a").c_str()), b((tag + "b").c_str()), c((tag + "c").c_str());
    pair_fixture* all[] = {&a, &b, &c};
    std::error_code ec;
    for (pair_fixture* p : all) {
      for (uint64_t seq = 1; seq <= 3; ++seq) {
        p->writer.send(make_message(seq, 16), WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
      }
    }
    ipc::reader* abc[] = {&a.reader, &b.reader, &c.reader};
    ASSERT_EQ(ipc::wait_any(abc, WAIT, ec), 0) << ec.message();  // none served yet: from the start
    EXPECT_TRUE(message_right(a.reader.receive(0s, ec), 1, 16)) << ec.message();
    ASSERT_EQ(ipc::wait_any(abc, WAIT, ec), 1) << ec.message();
    EXPECT_TRUE(message_right(b.reader.receive(0s, ec), 1, 16)) << ec.message();
    t.between(a.reader, b.reader, c.reader);
    ipc::reader* span[] = {abc[t.order[0]], abc[t.order[1]], abc[t.order[2]]};
    int got = ipc::wait_any(span, WAIT, ec);
    ASSERT_GE(got, 0) << ec.message();
    EXPECT_EQ(t.order[got], t.expected);
  }
}

// wait_any over 64 readers, the idle ones looked at by their words alone: a message on one of
// them at a time, of a size that appends to the block read up to, fills a block of its own (the
// one before left as it was: only the ring's tail says it came), or splits over blocks, makes that reader ready() and is named by
// wait_any; once taken, ready() is false again. A writer that leaves is named with peer_gone.
TEST(Messages, WaitAnyOverIdleReadersSeesEveryKindOfPublish) {
  constexpr int READERS = 64;
  std::vector<std::unique_ptr<pair_fixture>> pairs;
  std::vector<ipc::reader*> readers;
  for (int i = 0; i < READERS; ++i) {
    pairs.push_back(std::make_unique<pair_fixture>(("idle" + std::to_string(i)).c_str()));
    readers.push_back(&pairs.back()->reader);
  }
  std::error_code ec;
  EXPECT_EQ(ipc::wait_any(readers, 0s, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  // A writer that leaves just after every reader was looked at: its going is found inside the
  // wait, and still named and said by the next receive; the one that comes after it is named.
  constexpr int LEFT = 5;
  std::string name(readers[LEFT]->name());
  pairs[LEFT]->writer = ipc::writer();
  EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), LEFT) << ec.message();
  readers[LEFT]->receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  EXPECT_EQ(ipc::wait_any(readers, 20ms, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  pairs[LEFT]->writer = ipc::writer::join(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  pairs[LEFT]->writer.send(make_message(1, 8), WAIT, ec);
  EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), LEFT) << ec.message();
  EXPECT_TRUE(message_right(readers[LEFT]->receive(0s, ec), 1, 8)) << ec.message();
  struct publish_case {
    const char* what;
    size_t size;
  };
  const publish_case cases[] = {{"appends to the block read up to", 8},
                                {"each fills a block, the one before left as it was", ipc::BLOCK_PAYLOAD_MAX},
                                {"split over blocks", 2 * BLOCK_DATA_SIZE + 300}};
  uint64_t seq = 1;
  for (const publish_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int k = 0; k < 24; ++k) {
      // Two in a row on each: the first may end a block the reader has read up to.
      int target = (k / 2 * 37 + static_cast<int>(c.size)) % READERS;
      ipc::reader& r = *readers[target];
      EXPECT_FALSE(r.ready()) << "reader " << target;
      pairs[target]->writer.send(make_message(++seq, c.size), WAIT, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(r.ready()) << "reader " << target << ", message " << seq;
      EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), target) << ec.message();
      EXPECT_TRUE(message_right(r.receive(0s, ec), seq, c.size)) << ec.message();
      EXPECT_FALSE(r.ready()) << "reader " << target << " after message " << seq;
    }
  }
}

// A reader that moved on past a block it read through holds that block until it waits: wait_any
// over it, with nothing more to come, must give the block back and time out rather than find the
// block at the ring's head again and again.
TEST(Messages, WaitAnyOverAReaderAheadOfItsHeadTimesOut) {
  pair_fixture p("ahead");
  pair_fixture idle("ahead_idle");
  ipc::reader* readers[] = {&idle.reader, &p.reader};
  std::error_code ec;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    p.writer.send(make_message(seq, ipc::BLOCK_PAYLOAD_MAX), WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), 1) << ec.message();
    EXPECT_TRUE(message_right(p.reader.receive(0s, ec), seq, ipc::BLOCK_PAYLOAD_MAX)) << ec.message();
  }
  EXPECT_EQ(ipc::wait_any(readers, 30ms, ec), -1);
  EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  p.writer.send(make_message(4, 8), WAIT, ec);
  EXPECT_EQ(ipc::wait_any(readers, WAIT, ec), 1) << ec.message();
  EXPECT_TRUE(message_right(p.reader.receive(0s, ec), 4, 8)) << ec.message();
}

// The adaptive default wait left idle, counted by the kernel's sleeps (the hook is asked right
// before each), not by a clock: after a stream taught it a short answer time, one receive of
// 300 ms with nothing coming sleeps, a few times at most (the re-checks every 100 ms), instead
// of spinning through it.
TEST(Messages, TheDefaultWaitOfAnIdleReaderSleeps) {
  pair_fixture p("idle");
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    p.writer.send(make_message(1, 8), WAIT, ec);
    p.reader.receive(WAIT, ec);
  }
  hook_install();
  p.reader.receive(300ms, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  uint32_t idle = hook_calls(platform_call::event_sleep);
  hook_remove();
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, 8u);
}

}  // namespace
