#pragma once
// The framing of messages inside blocks (the table in docs/protocol.md): how records are
// written, and the parser that checks them. Private to the messages layer and its tests, which
// write hostile frames with it.
//
// A block that carries messages starts with BLOCK_MAGIC; records follow, each at a 4-byte
// aligned offset: a 4-byte header (length, kind, check), for a first part the message's total
// length (8 bytes), then `length` payload bytes and padding to the next multiple of 4; or, for a
// whole message of 1 or 2 bytes, a compact record of one word [check, tag, p0, p1]. A block's
// size covers whole records only. A block of size 0 carries nothing. The topic writes only
// normal records and parses them itself (api/topic.cpp).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ipc_channel/messages.h>
#include <ipc_channel/region.h>

namespace ipc::frame {

// The bytes "IPM1": the format and its version, so blocks written with the block-level calls
// are told apart.
constexpr uint32_t BLOCK_MAGIC = 0x314D5049;
constexpr uint32_t BLOCK_HEADER = 4;
constexpr uint32_t RECORD_HEADER = 4;
constexpr uint32_t TOTAL_FIELD = 8;

enum kind : uint8_t {
  whole = 1,   // a message in one record
  first = 2,   // the first part of a split message; carries the total length
  part = 3,    // a following part, in the next block; the last one ends the message
  cancel = 4,  // the split message under way is given up: its send timed out, or its writer died
               // (a writer that takes the role over writes one first)
};

constexpr uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// The compact record: a normal header's second byte is its length's high byte, below 0x10 since
// lengths stay below 0x1000, so a second byte of 0x10 or more can only be a compact record's tag.
// Half the bytes of a normal record for a 1-byte message, so half the lines cross to the reader.
constexpr uint32_t COMPACT_MAX = 2;
constexpr uint8_t COMPACT_TAG = 0xC0;  // | length (1 or 2); every other tag of 0x10 up is corrupt
constexpr uint8_t TAG_FLOOR = 0x10;
// The xor of a record's four header bytes: the two forms use different values, so a header
// whose tag byte was damaged into the other form's range still fails its check.
constexpr uint8_t HEADER_SUM = 0x5A;
constexpr uint8_t COMPACT_SUM = 0xA5;
static_assert(BLOCK_PAYLOAD_MAX < uint32_t{TAG_FLOOR} << 8, "a normal length's high byte must stay below the tags");

constexpr bool compact_fits(size_t n) { return n - 1 < COMPACT_MAX; }

// The bytes a whole message of n bytes takes in a block (n up to BLOCK_PAYLOAD_MAX).
constexpr uint32_t whole_bytes(size_t n) {
  return compact_fits(n) ? 4u : 4u + align4(static_cast<uint32_t>(n));
}

// A whole record in a fresh block holds at most BLOCK_PAYLOAD_MAX, the public limit.
static_assert(BLOCK_PAYLOAD_MAX == BLOCK_DATA_SIZE - BLOCK_HEADER - RECORD_HEADER);

constexpr uint8_t check_byte(uint16_t length, uint8_t k) {
  return static_cast<uint8_t>(HEADER_SUM ^ k ^ (length & 0xFF) ^ (length >> 8));
}

// The compact record of a 1- or 2-byte message as the word a little-endian load of it gives; the
// unused byte of a 1-byte message is zero, which the parser insists on.
inline uint32_t compact_word(const std::byte* payload, size_t n) {
  const uint32_t p0 = std::to_integer<uint32_t>(payload[0]);
  const uint32_t p1 = n == 2 ? std::to_integer<uint32_t>(payload[1]) : 0;
  const uint32_t tag = COMPACT_TAG | static_cast<uint32_t>(n);
  const uint32_t check = COMPACT_SUM ^ tag ^ p0 ^ p1;
  return check | tag << 8 | p0 << 16 | p1 << 24;
}

// The length of the compact record whose little-endian word this is; 0 when it is none (its
// tag, check or unused byte is wrong). Call only for a word whose tag byte is TAG_FLOOR or more.
inline uint32_t compact_length(uint32_t word) {
  const uint32_t n = ((word >> 8) & 0xFF) ^ COMPACT_TAG;
  uint32_t sum = word ^ (word >> 16);
  sum = (sum ^ (sum >> 8)) & 0xFF;
  if (n - 1 >= COMPACT_MAX || sum != COMPACT_SUM || (n == 1 && (word >> 24) != 0)) {
    return 0;
  }
  return n;
}

inline uint32_t load_word(const unsigned char* at) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
  } else {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
  }
}

inline void store_word(unsigned char* at, uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &word, sizeof word);
  } else {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

inline void put_header(unsigned char* at, uint16_t length, uint8_t k) {
  at[0] = static_cast<unsigned char>(length & 0xFF);
  at[1] = static_cast<unsigned char>(length >> 8);
  at[2] = k;
  at[3] = check_byte(length, k);
}

// The header as one 4-byte store where the host's order is the frame's (little-endian): byte
// stores each cost a store and make the next load of the word wait on four.
inline void put_header_word(unsigned char* at, uint16_t length, uint8_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t word = uint32_t{length} | uint32_t{k} << 16 | uint32_t{check_byte(length, k)} << 24;
    std::memcpy(at, &word, sizeof word);
  } else {
    put_header(at, length, k);
  }
}

// The most bytes copy_bytes moves itself; more go to memcpy, whose string move writes whole
// lines without reading them first (the writer leaves such a record's lines to it).
constexpr size_t COPY_INLINE_MOST = 64;

// Copies n bytes with fixed-size moves the compiler inlines, for the few bytes of a small
// record, where a library call and its size dispatch would cost more than the copy; larger
// ones go to memcpy. Overlapping moves cover every n without touching a byte past it.
inline void copy_bytes(void* to_, const void* from_, size_t n) {
  auto* to = static_cast<unsigned char*>(to_);
  const auto* from = static_cast<const unsigned char*>(from_);
  if (n > COPY_INLINE_MOST) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    unsigned char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    if (n > 32) {
      unsigned char c[16], d[16];
      std::memcpy(c, from + 16, 16);
      std::memcpy(d, from + n - 32, 16);
      std::memcpy(to + 16, c, 16);
      std::memcpy(to + n - 32, d, 16);
    }
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A whole message of n bytes (up to BLOCK_PAYLOAD_MAX) at `at`, compact when it fits one;
// returns the bytes it took (whole_bytes(n)). Always inline: as a call it made send's fast
// path save and restore six registers around it.
[[gnu::always_inline]] inline uint32_t put_whole(unsigned char* at, const std::byte* payload, size_t n) {
  if (compact_fits(n)) {
    store_word(at, compact_word(payload, n));
    return 4;
  }
  put_header_word(at, static_cast<uint16_t>(n), whole);
  copy_bytes(at + RECORD_HEADER, payload, n);
  return RECORD_HEADER + align4(static_cast<uint32_t>(n));
}

inline void put_u32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_u64(unsigned char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get_u32(const unsigned char* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
inline uint64_t get_u64(const unsigned char* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// ---- the parser ----

// The record at `offset` when it is a whole message that fits the block's first `size` bytes
// (offset below size, size within the block): its payload and length, for the reader's common
// case, in a few loads and compares. False for anything else, which parse() then judges.
inline bool whole_at(const unsigned char* data, uint32_t size, uint32_t offset, const std::byte** payload,
                     uint32_t* length, uint32_t* end) {
  if (size - offset < RECORD_HEADER) {
    return false;
  }
  const unsigned char* at = data + offset;
  const uint32_t word = load_word(at);
  if (((word >> 8) & 0xFF) >= TAG_FLOOR) {
    const uint32_t n = compact_length(word);
    if (n == 0) {
      return false;
    }
    *payload = reinterpret_cast<const std::byte*>(at + 2);
    *length = n;
    *end = offset + 4;
    return true;
  }
  const uint32_t n = word & 0xFFFF;
  if (word >> 16 != (uint32_t{whole} | uint32_t{check_byte(static_cast<uint16_t>(n), whole)} << 8)) {
    return false;
  }
  if (size - offset - RECORD_HEADER < n) {
    return false;
  }
  *payload = reinterpret_cast<const std::byte*>(at + RECORD_HEADER);
  *length = n;
  *end = std::min(size, offset + RECORD_HEADER + align4(n));
  return true;
}

// A record as the reader finds it: its kind, payload and (for a first part) total length.
struct record {
  uint8_t kind;
  const std::byte* payload;
  uint32_t length;
  uint64_t total;
  uint32_t end;  // where the next record starts
};

// Checks the record at `offset` of a block whose first `size` bytes are published. False
// when the bytes there are not a record that fits the block.
inline bool parse(const unsigned char* data, uint32_t size, uint32_t offset, record* r) {
  if (size - offset < RECORD_HEADER) {
    return false;
  }
  const unsigned char* at = data + offset;
  if (at[1] >= TAG_FLOOR) {
    const uint32_t n = compact_length(load_word(at));
    r->kind = whole;
    r->payload = reinterpret_cast<const std::byte*>(at + 2);
    r->length = n;
    r->total = 0;
    r->end = offset + 4;
    return n != 0;
  }
  uint16_t length = static_cast<uint16_t>(at[0] | (at[1] << 8));
  uint8_t k = at[2];
  if (at[3] != check_byte(length, k) || k < whole || k > cancel) {
    return false;
  }
  uint32_t header = RECORD_HEADER + (k == first ? TOTAL_FIELD : 0);
  if (size - offset < header || size - offset - header < length) {
    return false;
  }
  r->kind = k;
  r->payload = reinterpret_cast<const std::byte*>(at + header);
  r->length = length;
  r->total = k == first ? get_u64(at + RECORD_HEADER) : 0;
  r->end = std::min(size, offset + header + align4(length));
  return (k != cancel || length == 0) && (k != part || length != 0);
}

}  // namespace ipc::frame
