/*
 * Keeps the table of fan-out rows and finds a row's transport by name. The transports are defined
 * in other source files, and the table holds their addresses. A row whose library was not built in
 * keeps its place with a null transport, next to a text naming what is needed, so the list of
 * names is the same in every build.
 */
#include <cstring>

#include "fanout.h"

extern const fanout_transport FANOUT_TOPIC;
extern const fanout_transport FANOUT_TOPIC_SPIN;
extern const fanout_transport FANOUT_CHANNELS;
extern const fanout_transport FANOUT_CHANNELS_SPIN;
extern const fanout_transport FANOUT_CHANNELS_BATCHED;
#ifdef IPC_COMPARE_ICEORYX
extern const fanout_transport FANOUT_ICEORYX;
extern const fanout_transport FANOUT_ICEORYX_POLL;
// The macros let the table below be written once, without conditionals inside it.
#define ICEORYX_ENTRY &FANOUT_ICEORYX
#define ICEORYX_POLL_ENTRY &FANOUT_ICEORYX_POLL
#else
#define ICEORYX_ENTRY nullptr
#define ICEORYX_POLL_ENTRY nullptr
#endif
#ifdef IPC_COMPARE_ZEROMQ
extern const fanout_transport FANOUT_ZEROMQ;
extern const fanout_transport FANOUT_ZEROMQ_POLL;
#define ZEROMQ_ENTRY &FANOUT_ZEROMQ
#define ZEROMQ_POLL_ENTRY &FANOUT_ZEROMQ_POLL
#else
#define ZEROMQ_ENTRY nullptr
#define ZEROMQ_POLL_ENTRY nullptr
#endif

namespace {

constexpr const char* ICEORYX_MISSING = "iceoryx_posh or iox-roudi (Debian: libiceoryx-posh-dev, iceoryx)";
constexpr const char* ZEROMQ_MISSING = "libzmq (Debian: libzmq3-dev)";

const fanout_entry ENTRIES[] = {
    {"topic", &FANOUT_TOPIC, nullptr},
    {"topic-spin", &FANOUT_TOPIC_SPIN, nullptr},
    {"channels", &FANOUT_CHANNELS, nullptr},
    {"channels-spin", &FANOUT_CHANNELS_SPIN, nullptr},
    {"channels-batched", &FANOUT_CHANNELS_BATCHED, nullptr},
    {"iceoryx-pubsub", ICEORYX_ENTRY, ICEORYX_MISSING},
    {"iceoryx-pubsub-spin", ICEORYX_POLL_ENTRY, ICEORYX_MISSING},
    {"zeromq-pubsub", ZEROMQ_ENTRY, ZEROMQ_MISSING},
    {"zeromq-pubsub-spin", ZEROMQ_POLL_ENTRY, ZEROMQ_MISSING},
};

}  // namespace

int fanout_entry_count() { return static_cast<int>(sizeof ENTRIES / sizeof ENTRIES[0]); }

const fanout_entry* fanout_entries() { return ENTRIES; }

// Returns null both for an unknown name and for a row that is not built in, so callers must check
// before using the result.
const fanout_transport* fanout_find(const char* name) {
  for (const fanout_entry& entry : ENTRIES) {
    if (entry.built != nullptr && std::strcmp(entry.name, name) == 0) {
      return entry.built;
    }
  }
  return nullptr;
}
