#include "stale.h"

#include "names.h"
#include "platform/platform.h"

namespace ipc {

namespace {

void remove_if_stale(const char* name, void* /*context*/) {
  uint32_t pid = 0;
  // The creator's lock decides; the pid only holds back. A free lock under a live pid other
  // than ours may be a channel of an older build, which takes no lock: it stays, as it always
  // did. Our own pid in the name is a dead run's (ours hold their locks), so a reused pid starts
  // cleanly; a dead pid's objects go once their lock is free.
  if (parse_channel_object_name(name, &pid) && (pid == process_id() || !process_exists(pid))) {
    named_object_remove_if_abandoned(name);
  }
}

}  // namespace

void remove_stale_channels() { named_objects_visit(remove_if_stale, nullptr); }

}  // namespace ipc
