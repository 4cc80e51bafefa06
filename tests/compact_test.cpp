// The compact record of 1- and 2-byte messages: the sizes around it, blocks of it mixed with
// every other kind of record, damaged tags, and millions of tiny messages between two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/frame.h"
#include <ipc_channel/messages.h>
#include "peer.h"
#include "platform/platform.h"
#include "messages_stream.h"
#include "support.h"

using namespace ipc;
using namespace std::chrono_literals;
using namespace messages_stream;

namespace {

constexpr auto WAIT = 20s;
constexpr uint32_t PEER_TIMEOUT_MS = 600000;

// A writer that commits blocks as they are given, framed or not.
struct raw_writer {
  channel_endpoint endpoint{};
  explicit raw_writer(const std::string& name) { client_open_name(&endpoint, name.c_str()); }
  ~raw_writer() { endpoint_teardown(&endpoint); }
  void block(const std::vector<unsigned char>& bytes) {
    ring_block* b = client_acquire_for(&endpoint, 10000, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(b->data, 0, BLOCK_DATA_SIZE);
    std::memcpy(b->data, bytes.data(), std::min<size_t>(bytes.size(), BLOCK_DATA_SIZE));
    b->size = static_cast<uint32_t>(std::min<size_t>(bytes.size(), BLOCK_DATA_SIZE));
    client_release(b, &endpoint);
  }
};

// Records as the writer lays them out, appended to a block under construction.
struct block_bytes {
  std::vector<unsigned char> bytes;
  block_bytes() : bytes(4) { frame::put_u32(bytes.data(), frame::BLOCK_MAGIC); }
  block_bytes& whole(const std::vector<std::byte>& m) {
    size_t at = bytes.size();
    bytes.resize(at + frame::whole_bytes(m.size()));
    frame::put_whole(bytes.data() + at, m.data(), m.size());
    return *this;
  }
  block_bytes& header(uint16_t length, uint8_t kind, uint64_t total, const std::byte* payload) {
    size_t at = bytes.size();
    size_t head = 4 + (kind == frame::first ? 8 : 0);
    bytes.resize(at + head + frame::align4(length));
    frame::put_header(bytes.data() + at, length, kind);
    if (kind == frame::first) frame::put_u64(bytes.data() + at + 4, total);
    if (length != 0) std::memcpy(bytes.data() + at + head, payload, length);
    return *this;
  }
  block_bytes& word(uint32_t w) {
    size_t at = bytes.size();
    bytes.resize(at + 4);
    frame::put_u32(bytes.data() + at, w);
    return *this;
  }
};

std::vector<std::byte> bytes_of(uint64_t seq, size_t size) {
  std::vector<std::byte> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<std::byte>((seq * 0x9E3779B97F4A7C15ull >> (8 * (i % 8))) ^ i);
  return m;
}

// A tiny message of the stream: its bytes are its sequence number's low bytes, cycling.
std::vector<std::byte> seq_bytes(uint64_t seq, size_t size) {
  std::vector<std::byte> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<std::byte>(seq >> (8 * i));
  return m;
}

bool same(std::span<const std::byte> got, const std::vector<std::byte>& want) {
  return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}


// ---------------------------------------------------------------------------------------------
// The sizes around the compact record, and around the cuts of the record's copy (moves of 4, 8
// and 16 bytes, the library's memcpy above 64): what each takes in a block and that the parser
// gives back exactly what was put, at the block's end too.

struct around_case {
  size_t size;
  uint32_t takes;
};
const around_case AROUND[] = {{0, 4},   {1, 4},   {2, 4},   {3, 8},   {4, 8},   {7, 12},
                              {8, 12},  {15, 20}, {16, 20}, {32, 36}, {33, 40}, {64, 68}, {65, 72}};

TEST(CompactRecord, SizesAroundItTakeTheirBytesAndParseBack) {
  for (const around_case& c : AROUND) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    EXPECT_EQ(frame::whole_bytes(c.size), c.takes);
    for (uint64_t seq : {uint64_t{0}, uint64_t{7}, uint64_t{0xFF}, uint64_t{0x12345}}) {
      std::vector<std::byte> m = bytes_of(seq, c.size);
      // The record last in a block, so a read one byte past it would leave the block.
      unsigned char block[BLOCK_DATA_SIZE] = {};
      uint32_t offset = BLOCK_DATA_SIZE - c.takes;
      ASSERT_EQ(frame::put_whole(block + offset, m.data(), m.size()), c.takes);
      frame::record r{};
      ASSERT_TRUE(frame::parse(block, BLOCK_DATA_SIZE, offset, &r));
      EXPECT_EQ(r.kind, frame::whole);
      EXPECT_EQ(r.end, BLOCK_DATA_SIZE);
      EXPECT_TRUE(same({r.payload, r.length}, m));
      const std::byte* payload = nullptr;
      uint32_t length = 0;
      uint32_t end = 0;
      ASSERT_TRUE(frame::whole_at(block, BLOCK_DATA_SIZE, offset, &payload, &length, &end));
      EXPECT_EQ(end, BLOCK_DATA_SIZE);
      EXPECT_TRUE(same({payload, length}, m));
      // A size that cuts the header is not a record.
      EXPECT_FALSE(frame::parse(block, offset + 3, offset, &r));
      EXPECT_FALSE(frame::whole_at(block, offset + 3, offset, &payload, &length, &end));
    }
  }
}

// Every size from 0 to 6 many times over, with send, send_many and both receives: blocks full
// of compact records end exactly where the writer opens the next.
TEST(CompactRecord, TinyMessagesFillBlocksAndArriveInOrder) {
  for (ipc::delivery deliver : {ipc::delivery::immediate, ipc::delivery::batched}) {
    SCOPED_TRACE(deliver == ipc::delivery::batched ? "batched" : "immediate");
    pair_fixture p("compact_sizes", {}, {deliver});
    constexpr uint64_t COUNT = 6000;  // several blocks of 1023 compact records each
    std::vector<std::vector<std::byte>> sent;
    std::error_code ec;
    std::vector<std::span<const std::byte>> spans;
    for (uint64_t seq = 0; seq < COUNT; ++seq) {
      // Mostly 1 and 2 bytes, so that whole blocks of them form; now and then the sizes around.
      size_t size = seq % 97 < 90 ? 1 + seq % 2 : (seq * 7) % 7;
      sent.push_back(bytes_of(seq, size));
    }
    for (uint64_t seq = 0; seq < COUNT;) {
      if ((seq / 500) % 2 == 0) {
        p.writer.send(sent[seq++], WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
      } else {
        spans.clear();
        for (uint64_t k = seq; k < std::min(COUNT, seq + 37); ++k) spans.emplace_back(sent[k]);
        ASSERT_EQ(p.writer.send_many(spans, WAIT, ec), spans.size());
        ASSERT_FALSE(ec) << ec.message();
        seq += spans.size();
      }
    }
    p.writer.flush(WAIT, ec);
    ASSERT_FALSE(ec);
    std::vector<std::span<const std::byte>> views(16);
    std::byte into[8];
    for (uint64_t seq = 0; seq < COUNT;) {
      switch (seq % 3) {
        case 0: {
          std::span<const std::byte> got = p.reader.receive(WAIT, ec);
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_TRUE(same(got, sent[seq])) << "message " << seq;
          ++seq;
          break;
        }
        case 1: {
          size_t n = p.reader.receive(std::span<std::byte>(into), WAIT, ec);
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_TRUE(same({into, n}, sent[seq])) << "message " << seq;
          ++seq;
          break;
        }
        default: {
          size_t got = p.reader.receive_many(views, WAIT, ec);
          ASSERT_FALSE(ec) << ec.message();
          for (size_t k = 0; k < got; ++k, ++seq) {
            ASSERT_LT(seq, COUNT);
            ASSERT_TRUE(same(views[k], sent[seq])) << "message " << seq;
          }
        }
      }
    }
    p.reader.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
  }
}

// A reader whose limit is below a compact record's length skips it as too large.
TEST(CompactRecord, TheReadersLimitHoldsForCompactRecords) {
  pair_fixture p("compact_limit", {1});
  std::error_code ec;
  p.writer.send(bytes_of(1, 2), WAIT, ec);
  p.writer.send(bytes_of(2, 1), WAIT, ec);
  ASSERT_FALSE(ec);
  p.reader.receive(WAIT, ec);
  EXPECT_EQ(ec, ipc::errc::too_large);
  EXPECT_TRUE(same(p.reader.receive(WAIT, ec), bytes_of(2, 1)));
  EXPECT_FALSE(ec) << ec.message();
}

// ---------------------------------------------------------------------------------------------
// Blocks framed by hand: compact records beside whole, first, part and cancel records, one
// block full of them to its last byte, and damaged ones that must be caught.

TEST(CompactRecord, MixedWithEveryKindOfRecordEachArrivesInOrder) {
  std::string name = fresh_name("compact_mixed");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec);
  raw_writer raw(name);
  ASSERT_NE(raw.endpoint.view, nullptr);
  std::vector<std::vector<std::byte>> expect;
  auto m = [&](size_t size) {
    expect.push_back(bytes_of(expect.size(), size));
    return expect.back();
  };
  // A split message of 6000 bytes whose first part follows compact records.
  std::vector<std::byte> split_message;
  block_bytes one;
  one.whole(m(1)).whole(m(5)).whole(m(2)).whole(m(0)).whole(m(1));
  split_message = bytes_of(99, 6000);
  const uint16_t first_part = static_cast<uint16_t>(BLOCK_DATA_SIZE - one.bytes.size() - 12);
  one.header(first_part, frame::first, split_message.size(), split_message.data());
  expect.push_back(split_message);
  raw.block(one.bytes);
  block_bytes two;
  two.header(static_cast<uint16_t>(6000 - first_part), frame::part, 0, split_message.data() + first_part);
  two.whole(m(2)).whole(m(1));
  // A split message given up: its first part, then a cancel, then compact records again.
  std::vector<std::byte> given_up = bytes_of(77, 9000);
  two.header(100, frame::first, given_up.size(), given_up.data());
  two.header(0, frame::cancel, 0, nullptr);
  two.whole(m(2)).whole(m(3)).whole(m(1));
  raw.block(two.bytes);
  // A block of compact records to its very end.
  block_bytes full;
  while (full.bytes.size() < BLOCK_DATA_SIZE) full.whole(m(1 + expect.size() % 2));
  ASSERT_EQ(full.bytes.size(), BLOCK_DATA_SIZE);
  raw.block(full.bytes);
  raw.block(block_bytes().whole(m(1)).bytes);
  raw.block(block_bytes().bytes);
  for (size_t i = 0; i < expect.size(); ++i) {
    std::span<const std::byte> got = r.receive(WAIT, ec);
    ASSERT_FALSE(ec) << "message " << i << ": " << ec.message();
    ASSERT_TRUE(same(got, expect[i])) << "message " << i << " of " << expect[i].size() << " bytes";
  }
  r.receive(0s, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
}

struct damaged_case {
  const char* what;
  uint32_t word;  // little-endian: check, tag, p0, p1
};

// The word of a compact record with its check made right for its other three bytes.
constexpr uint32_t checked(uint8_t tag, uint8_t p0, uint8_t p1) {
  uint8_t check = static_cast<uint8_t>(frame::COMPACT_SUM ^ tag ^ p0 ^ p1);
  return uint32_t{check} | uint32_t{tag} << 8 | uint32_t{p0} << 16 | uint32_t{p1} << 24;
}

const damaged_case DAMAGED[] = {
    {"a tag of no length", checked(0xC0, 1, 0)},
    {"a tag of three bytes", checked(0xC3, 1, 2)},
    {"the lowest tag that is no header", checked(0x10, 1, 2)},
    {"the highest tag", checked(0xFF, 1, 2)},
    {"a wrong check", checked(0xC2, 1, 2) ^ 0x01},
    {"a payload byte flipped", checked(0xC2, 1, 2) ^ 0x00040000},
    {"a 1-byte record with its unused byte set", checked(0xC1, 1, 9)},
    {"a normal header whose length grew past the tags' floor",
     // A whole record of 8 bytes with its length's high byte damaged to 0x10.
     (uint32_t{8} | uint32_t{0x10} << 8 | uint32_t{frame::whole} << 16 |
      uint32_t{frame::check_byte(8, frame::whole)} << 24)},
    {"a compact record's tag flipped into a header's range",
     checked(0xC2, 1, 2) & 0xFFFF00FF},
};

TEST(CompactRecord, DamagedRecordsAreCorruptAndTheNextMessageArrives) {
  for (const damaged_case& c : DAMAGED) {
    SCOPED_TRACE(c.what);
    std::string name = fresh_name("compact_damaged");
    std::error_code ec;
    ipc::reader r = ipc::reader::create(name, ec);
    ASSERT_FALSE(ec);
    raw_writer raw(name);
    ASSERT_NE(raw.endpoint.view, nullptr);
    // A sound record before the damaged one is delivered; what follows in its block is not.
    std::vector<std::byte> before = bytes_of(1, 2);
    std::vector<std::byte> after = bytes_of(2, 1);
    block_bytes damaged;
    damaged.whole(before).word(c.word).word(0).word(0).whole(after);
    raw.block(damaged.bytes);
    raw.block(block_bytes().whole(after).bytes);
    raw.block(block_bytes().bytes);
    EXPECT_TRUE(same(r.receive(WAIT, ec), before));
    ASSERT_FALSE(ec) << ec.message();
    std::span<const std::byte> got = r.receive(WAIT, ec);
    EXPECT_EQ(ec, ipc::errc::corrupt) << ec.message();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(same(r.receive(WAIT, ec), after));
    ASSERT_FALSE(ec) << ec.message();
    r.receive(0s, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
  }
}

// ---------------------------------------------------------------------------------------------
// Between two processes: millions of 1- and 2-byte messages whose bytes are the low bytes of
// their sequence number and whose size follows it, and a run of mixed sizes around them.

#if defined(_WIN32)
// Windows has no asymmetric fence, so a reader that keeps up sleeps and is woken by nearly every
// append, each a kernel call (under Wine a round trip to its server): fewer, or CI waits minutes.
constexpr uint64_t TINY_MESSAGES = 100000;
#else
constexpr uint64_t TINY_MESSAGES = 3000000;
#endif
constexpr uint64_t MIXED_MESSAGES = 300000;

size_t tiny_size(uint64_t seq) { return 1 + ((seq * 0x9E3779B97F4A7C15ull) >> 63); }

// Tiny ones mostly, with the sizes around them, some a block's worth and a few split.
size_t mixed_size(std::mt19937_64& random) {
  uint64_t r = random();
  switch (r % 100) {
    case 0: return static_cast<size_t>((r >> 8) % 20000);
    case 1: case 2: case 3: return static_cast<size_t>((r >> 8) % (BLOCK_PAYLOAD_MAX + 1));
    default: return static_cast<size_t>((r >> 8) % 7);
  }
}

struct stream_setup {
  char name[NAME_BUFFER_SIZE] = {};
  unsigned long long seed = 0;
  int mixed = 0;
};

int peer_tiny_writer(const char* argument) {
  stream_setup s;
  if (std::sscanf(argument, "%255s %llu %d", s.name, &s.seed, &s.mixed) != 3) return 2;
  std::error_code ec;
  ipc::writer w = ipc::writer::join(s.name, ec);
  if (ec) {
    std::fprintf(stderr, "tiny writer: %s\n", ec.message().c_str());
    return 3;
  }
  std::mt19937_64 random(s.seed);
  std::mt19937_64 batches(s.seed + 1);
  const uint64_t count = s.mixed != 0 ? MIXED_MESSAGES : TINY_MESSAGES;
  std::vector<std::vector<std::byte>> storage;
  std::vector<std::span<const std::byte>> spans;
  for (uint64_t seq = 0; seq < count;) {
    // Runs of single sends and of send_many batches in turn, so both paths meet every place.
    uint64_t n = std::min<uint64_t>(1 + batches() % 64, count - seq);
    storage.clear();
    spans.clear();
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t q = seq + k;
      storage.push_back(s.mixed != 0 ? bytes_of(q, mixed_size(random)) : seq_bytes(q, tiny_size(q)));
    }
    if (batches() % 2 == 0) {
      for (const auto& m : storage) spans.emplace_back(m);
      if (w.send_many(spans, 60s, ec) != n || ec) {
        std::fprintf(stderr, "tiny writer: batch at %llu: %s\n", static_cast<unsigned long long>(seq),
                     ec.message().c_str());
        return 4;
      }
    } else {
      for (const auto& m : storage) {
        w.send(m, 60s, ec);
        if (ec) {
          std::fprintf(stderr, "tiny writer: message %llu: %s\n", static_cast<unsigned long long>(seq),
                       ec.message().c_str());
          return 4;
        }
      }
    }
    seq += n;
  }
  return 0;
}
const peer_role_registration tiny_writer_role{"compact_tiny_writer", peer_tiny_writer};

class CompactStream : public testing::TestWithParam<int> {};

TEST_P(CompactStream, EveryMessageArrivesOnceAndInOrder) {
  const int mixed = GetParam();
  std::string name = fresh_name("compact_stream");
  uint64_t seed = test_seed("IPC_MESSAGES_SEED");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string argument = name + " " + std::to_string(seed) + " " + std::to_string(mixed);
  peer_process* writer = peer_start("compact_tiny_writer", argument.c_str());
  ASSERT_NE(writer, nullptr);
  std::mt19937_64 random(seed);
  const uint64_t count = mixed != 0 ? MIXED_MESSAGES : TINY_MESSAGES;
  std::vector<std::span<const std::byte>> views(64);
  uint64_t bad = 0;
  auto check = [&](std::span<const std::byte> got, uint64_t seq) {
    std::vector<std::byte> want = mixed != 0 ? bytes_of(seq, mixed_size(random)) : seq_bytes(seq, tiny_size(seq));
    if (!same(got, want) && ++bad < 5) {
      ADD_FAILURE() << "message " << seq << " of " << want.size() << " bytes arrived as " << got.size()
                    << " wrong bytes";
    }
  };
  for (uint64_t seq = 0; seq < count;) {
    if (seq % 2 == 0) {
      std::span<const std::byte> got = r.receive(60s, ec);
      ASSERT_FALSE(ec) << "message " << seq << ": " << ec.message();
      check(got, seq++);
    } else {
      size_t got = r.receive_many(views, 60s, ec);
      ASSERT_FALSE(ec) << "message " << seq << ": " << ec.message();
      for (size_t k = 0; k < got && seq < count; ++k) check(views[k], seq++);
    }
  }
  EXPECT_EQ(bad, 0u);
  // Nothing after the last: a duplicate would show here (the writer may have left by now).
  r.receive(0s, ec);
  EXPECT_TRUE(ec == ipc::errc::timed_out || ec == ipc::errc::peer_gone) << ec.message();
  EXPECT_EQ(peer_wait(writer, PEER_TIMEOUT_MS), 0);
}

INSTANTIATE_TEST_SUITE_P(Compact, CompactStream, testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param != 0 ? "mixed" : "tiny"); });

}  // namespace
