#pragma once
// The numbered messages the messages-layer tests send and check, and the reader-writer pair
// they send them through: message `seq` of `size` bytes has bytes that both decide, so a lost,
// repeated, shifted or torn byte shows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>
#include "support.h"

namespace messages_stream {

inline std::byte pattern(uint64_t seq, size_t size, size_t i) {
  uint64_t x = (seq * 0x9E3779B97F4A7C15ull) ^ (size * 0xBF58476D1CE4E5B9ull) ^ (i * 0x94D049BB133111EBull);
  return static_cast<std::byte>((x >> 29) ^ (x >> 7));
}

inline std::vector<std::byte> make_message(uint64_t seq, size_t size) {
  std::vector<std::byte> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = pattern(seq, size, i);
  return m;
}

inline bool message_right(std::span<const std::byte> m, uint64_t seq, size_t size) {
  if (m.size() != size) return false;
  for (size_t i = 0; i < size; ++i) {
    if (m[i] != pattern(seq, size, i)) return false;
  }
  return true;
}

// A writer process's body for a two-process stream: joins the channel named by `argument`
// ("NAME SEED") and sends messages 1 to `count`, message seq of size_of(random) bytes from a
// generator seeded with SEED, as the reader draws the sizes it checks. Exit status: 0 all sent,
// 2 a bad argument, 3 the join failed, 4 a send failed (the last two said on stderr as `who`).
template <class SizeOf>
int send_numbered_stream(const char* argument, uint64_t count, SizeOf size_of, const char* who) {
  char name[ipc::NAME_BUFFER_SIZE] = {};
  unsigned long long seed = 0;
  if (std::sscanf(argument, "%255s %llu", name, &seed) != 2) return 2;
  std::error_code ec;
  ipc::writer w = ipc::writer::join(name, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", who, ec.message().c_str());
    return 3;
  }
  std::mt19937_64 random(seed);
  for (uint64_t seq = 1; seq <= count; ++seq) {
    w.send(make_message(seq, size_of(random)), std::chrono::seconds(60), ec);
    if (ec) {
      std::fprintf(stderr, "%s: message %llu: %s\n", who, static_cast<unsigned long long>(seq), ec.message().c_str());
      return 4;
    }
  }
  return 0;
}

// A reader that created a channel and a writer that joined it, in this process.
struct pair_fixture {
  ipc::reader reader;
  ipc::writer writer;
  explicit pair_fixture(const char* tag, ipc::reader_options ro = {}, ipc::writer_options wo = {}) {
    std::string name = fresh_name(tag);
    std::error_code ec;
    reader = ipc::reader::create(name, ec, ro);
    EXPECT_FALSE(ec) << ec.message();
    writer = ipc::writer::join(name, ec, wo);
    EXPECT_FALSE(ec) << ec.message();
  }
};

}  // namespace messages_stream
