#include "stale.h"

#include <cstring>

#include <ipc_channel/names.h>
#include "platform/platform.h"

namespace ipc::detail {

using namespace platform;

namespace {

void remove_if_stale(const char* name, void* /*context*/) {
  uint32_t pid = 0;
  object_kind kind = object_kind::section;
  // The creator's lock decides; the pid only holds back. A free lock under a live pid other
  // than ours may be a channel of an older build, which takes no lock: it stays, as it always
  // did. Our own pid in the name is a dead run's (ours hold their locks), so a reused pid starts
  // cleanly; a dead pid's objects go once their lock is free.
  if (parse_channel_object_name(name, &pid, &kind) && (pid == process_id() || !process_exists(pid))) {
    // Any party still joined keeps the channel, whoever created it: the parties' marks are on
    // the section of the same base name.
    char base[NAME_BUFFER_SIZE] = {};
    std::memcpy(base, name, std::strlen(name) - std::strlen(object_suffix(kind)));
    char section[NAME_BUFFER_SIZE];
    channel_object_name(section, base, object_kind::section);
    named_object_remove_if_abandoned(name, section);
  }
}

}  // namespace

void remove_stale_channels() { named_objects_visit(remove_if_stale, nullptr); }

}  // namespace ipc::detail
