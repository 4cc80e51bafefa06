#pragma once
// What the sender puts in each message and the receiver checks: the message's sequence number
// (from 1, 64 bits, little-endian) in its first 8 bytes, then bytes that follow from it, so a
// message lost, repeated, reordered or torn shows. Counts are unsigned long long, which printf
// takes as %llu on every system.
#include <cstdint>
#include <cstdlib>

constexpr uint32_t MESSAGE_SIZE_MIN = 8;
// The most messages one run passes, and the longest wait for one, in seconds.
constexpr unsigned long long COUNT_MAX = 1ull << 62;
constexpr unsigned long long TIMEOUT_MAX = 86400;

// Byte i of message `sequence`, for i from 8 on.
inline unsigned char message_fill_byte(unsigned long long sequence, uint32_t i) {
  return static_cast<unsigned char>(sequence * 31 + i);
}

inline void message_fill(unsigned char* data, uint32_t size, unsigned long long sequence) {
  for (uint32_t i = 0; i < 8; ++i) {
    data[i] = static_cast<unsigned char>(sequence >> (8 * i));
  }
  for (uint32_t i = 8; i < size; ++i) {
    data[i] = message_fill_byte(sequence, i);
  }
}

// Any message of at least MESSAGE_SIZE_MIN bytes: the number it carries.
inline unsigned long long message_sequence(const unsigned char* data) {
  unsigned long long sequence = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    sequence |= static_cast<unsigned long long>(data[i]) << (8 * i);
  }
  return sequence;
}

inline bool message_matches(const unsigned char* data, uint32_t size, unsigned long long sequence) {
  bool right = message_sequence(data) == sequence;
  for (uint32_t i = 8; i < size; ++i) {
    right &= data[i] == message_fill_byte(sequence, i);
  }
  return right;
}

// A decimal argument from min to max, the whole of it; false otherwise.
inline bool parse_number(const char* text, unsigned long long min, unsigned long long max,
                         unsigned long long* out) {
  if (text[0] < '0' || text[0] > '9') {
    return false;
  }
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}
