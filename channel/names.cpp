/*
 * Builds the names of a channel's shared objects and reads them back. A base name is a prefix and
 * three numbers, or any text that passes the character and length check; a suffix for the object's
 * kind follows it. Parsing undoes the numbered form and accepts only a suffix that matches one
 * kind exactly.
 */
#include <ipc_channel/names.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace ipc {

static_assert(std::string_view(CHANNEL_BASE_NAME_FORMAT).starts_with(CHANNEL_NAME_PREFIX));

namespace {

bool name_char_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads at least one decimal digit into *value; false on none or on overflow.
bool parse_number(const char** text, uint32_t* value) {
  const char* p = *text;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the 64-bit v cannot wrap however long the text: 4294967295
    // passes, 4294967296 fails.
    if (v > UINT32_MAX) {
      return false;
    }
    ++p;
  }
  if (p == *text) {
    return false;
  }
  *value = static_cast<uint32_t>(v);
  *text = p;
  return true;
}

}  // namespace

void channel_base_name(char* out, uint32_t pid, uint32_t tid, uint32_t counter) {
  std::snprintf(out, NAME_BUFFER_SIZE, CHANNEL_BASE_NAME_FORMAT, pid, tid, counter);
}

bool channel_object_name(char* out, const char* base_name, object_kind kind) {
  int n = std::snprintf(out, NAME_BUFFER_SIZE, "%s%s", base_name, object_suffix(kind));
  // snprintf returns the full length without the terminator, so a result equal to NAME_BUFFER_SIZE
  // already means a cut name.
  return n >= 0 && static_cast<size_t>(n) < NAME_BUFFER_SIZE;
}

bool channel_name_valid(const char* base_name) {
  if (base_name == nullptr || base_name[0] == '\0') {
    return false;
  }
  size_t length = 0;
  for (; base_name[length] != '\0'; ++length) {
    // The limit is tested only when another character follows, so a name of exactly
    // CHANNEL_NAME_MAX passes.
    if (length == CHANNEL_NAME_MAX || !name_char_allowed(base_name[length])) {
      return false;
    }
  }
  return true;
}

bool parse_channel_object_name(const char* name, uint32_t* pid, object_kind* kind) {
  constexpr size_t prefix_length = sizeof CHANNEL_NAME_PREFIX - 1;
  if (std::strncmp(name, CHANNEL_NAME_PREFIX, prefix_length) != 0) {
    return false;
  }
  const char* p = name + prefix_length;
  uint32_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    if ((i > 0 && *p++ != '_') || !parse_number(&p, &numbers[i])) {
      return false;
    }
  }
  for (object_kind k : OBJECT_KINDS) {
    if (std::strcmp(p, object_suffix(k)) == 0) {
      *pid = numbers[0];
      if (kind != nullptr) {
        *kind = k;
      }
      return true;
    }
  }
  return false;
}

}  // namespace ipc
