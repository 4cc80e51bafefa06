#pragma once
// The framing of messages inside blocks (the README's table). Private to the messages layer and
// its tests, which write hostile frames with it.
//
// A block that carries messages starts with BLOCK_MAGIC; records follow, each at a 4-byte
// aligned offset: a 4-byte header (length, kind, check), for a first part the message's total
// length (8 bytes), then `length` payload bytes and padding to the next multiple of 4. A block's
// size covers whole records only. A block of size 0 carries nothing.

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
  cancel = 4,  // the writer gave up the split message under way (its send timed out)
};

constexpr uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// A whole record in a fresh block holds at most BLOCK_PAYLOAD_MAX, the public limit.
static_assert(BLOCK_PAYLOAD_MAX == BLOCK_DATA_SIZE - BLOCK_HEADER - RECORD_HEADER);

constexpr uint8_t check_byte(uint16_t length, uint8_t k) {
  return static_cast<uint8_t>(0x5A ^ k ^ (length & 0xFF) ^ (length >> 8));
}

inline void put_header(unsigned char* at, uint16_t length, uint8_t k) {
  at[0] = static_cast<unsigned char>(length & 0xFF);
  at[1] = static_cast<unsigned char>(length >> 8);
  at[2] = k;
  at[3] = check_byte(length, k);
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

}  // namespace ipc::frame
