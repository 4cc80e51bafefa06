#include "stale.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "region.h"

namespace {

// Reads at least one decimal digit into *value; false on none or on overflow.
bool parse_number(const char** text, uint32_t* value) {
  const char* p = *text;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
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

void remove_if_stale(const char* name, void* /*context*/) {
  uint32_t pid = 0;
  // The creator's lock decides; the pid only holds back. A free lock under a live pid other
  // than ours may be a channel of an older build, which takes no lock: it stays, as it always
  // did. Our own pid in the name is a dead run's (ours hold their locks), so a reused pid starts
  // cleanly; a dead pid's objects go once their lock is free.
  if (parse_channel_object_name(name, &pid) && (pid == process_id() || !process_exists(pid))) {
    // Any party still joined keeps the channel, whoever created it: its marks are on the
    // section of the same base name.
    char section[NAME_BUFFER_SIZE];
    size_t base_length = std::strlen(name) - std::strlen(std::strrchr(name, '_'));
    if (std::strcmp(name + base_length, "_avail") == 0 || std::strcmp(name + base_length, "_filled") == 0) {
      base_length -= std::strlen("_evt");
    }
    std::snprintf(section, sizeof section, "%.*s_mem", static_cast<int>(base_length), name);
    named_object_remove_if_abandoned(name, section);
  }
}

}  // namespace

bool parse_channel_object_name(const char* name, uint32_t* pid) {
  if (std::strncmp(name, "IPC_", 4) != 0) {
    return false;
  }
  const char* p = name + 4;
  uint32_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    if ((i > 0 && *p++ != '_') || !parse_number(&p, &numbers[i])) {
      return false;
    }
  }
  if (std::strcmp(p, "_mem") != 0 && std::strcmp(p, "_evt_avail") != 0 &&
      std::strcmp(p, "_evt_filled") != 0) {
    return false;
  }
  *pid = numbers[0];
  return true;
}

void remove_stale_channels() { named_objects_visit(remove_if_stale, nullptr); }
