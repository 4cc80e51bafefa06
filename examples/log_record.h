#pragma once
// The records the logger examples pass: record n is a line of text of 1 to 3000 bytes that
// follows from n, so the reader can check each one.
#include <cstdlib>
#include <string>

inline std::string log_record(unsigned long long n) {
  size_t size = 1 + static_cast<size_t>((n * 2654435761ull) % 3000);
  std::string text = "record " + std::to_string(n) + ": ";
  while (text.size() < size) {
    text += static_cast<char>('a' + (n + text.size()) % 26);
  }
  text.resize(size);
  return text;
}

// A count from 1 to 2^40, in decimal digits only.
inline bool parse_count(const char* text, unsigned long long* value) {
  if (text[0] < '0' || text[0] > '9') {
    return false;
  }
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == '\0' && *value >= 1 && *value <= (1ull << 40);
}
