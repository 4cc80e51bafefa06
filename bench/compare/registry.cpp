/*
 * Holds the fixed table that ties each transport's command-line name to its function table. The
 * rest of the benchmark passes a transport around as an index into this table, while a side
 * process gets the name and turns it back into a pointer with transport_find. A transport whose
 * library is absent from the build keeps its row with a null pointer, so the other indices are the
 * same in every build. The table is constant and needs no setup call.
 */
#include "registry.h"

#include <cstring>

// Each of these is defined in a transport's own source file; a name without a definition shows up
// as a link error.
extern const transport CHANNEL_THREADS;
extern const transport CHANNEL_PROCESSES;
extern const transport CHANNEL_RUNS_THREADS;
extern const transport CHANNEL_RUNS_PROCESSES;
extern const transport CHANNEL_SPIN;
extern const transport CHANNEL_SLEEP;
extern const transport CHANNEL_WAIT_ANY_1;
extern const transport CHANNEL_WAIT_ANY_64;
extern const transport API_BATCHED_THREADS;
extern const transport API_BATCHED_PROCESSES;
extern const transport API_BATCHED_MANY;
extern const transport API_BATCHED_PARTS;
extern const transport API_IMMEDIATE_MANY;
extern const transport API_IMMEDIATE_THREADS;
extern const transport API_IMMEDIATE_PROCESSES;
extern const transport API_IMMEDIATE_SPIN;
extern const transport API_WAIT_ANY_64;
extern const transport PIPE_STREAM;
extern const transport SOCKETPAIR_STREAM;
extern const transport POSIX_MQ;
extern const transport MUTEX_RING;
extern const transport SPSC_RING;
extern const transport PACKED_LOOP;
extern const transport BLOCK_COPY;
extern const transport COPY_CEILING;
#ifdef IPC_COMPARE_ICEORYX
extern const transport ICEORYX;
#define ICEORYX_ENTRY &ICEORYX
#else
// The null stands in for the address, so the table below needs no conditions of its own and the
// undefined object is never referred to.
#define ICEORYX_ENTRY nullptr
#endif
#ifdef IPC_COMPARE_BOOST
extern const transport BOOST_MQ;
#define BOOST_ENTRY &BOOST_MQ
#else
#define BOOST_ENTRY nullptr
#endif
#ifdef IPC_COMPARE_ZEROMQ
extern const transport ZEROMQ;
#define ZEROMQ_ENTRY &ZEROMQ
#else
#define ZEROMQ_ENTRY nullptr
#endif

namespace {

// The position is the entry number kept in run records and used for plot colours and data file
// names, so a row put in the middle renumbers those after it. The third field is null for
// transports that depend on no optional library.
const transport_entry ENTRIES[] = {
    {"channel-threads", &CHANNEL_THREADS, nullptr},
    {"channel-processes", &CHANNEL_PROCESSES, nullptr},
    {"channel-runs-threads", &CHANNEL_RUNS_THREADS, nullptr},
    {"channel-runs-processes", &CHANNEL_RUNS_PROCESSES, nullptr},
    {"channel-spin", &CHANNEL_SPIN, nullptr},
    {"channel-sleep", &CHANNEL_SLEEP, nullptr},
    {"channel-wait-any-1", &CHANNEL_WAIT_ANY_1, nullptr},
    {"channel-wait-any-64", &CHANNEL_WAIT_ANY_64, nullptr},
    {"api-batched-threads", &API_BATCHED_THREADS, nullptr},
    {"api-batched-processes", &API_BATCHED_PROCESSES, nullptr},
    {"api-batched-many", &API_BATCHED_MANY, nullptr},
    {"api-batched-parts", &API_BATCHED_PARTS, nullptr},
    {"api-immediate-many", &API_IMMEDIATE_MANY, nullptr},
    {"api-immediate-threads", &API_IMMEDIATE_THREADS, nullptr},
    {"api-immediate-processes", &API_IMMEDIATE_PROCESSES, nullptr},
    {"api-immediate-spin", &API_IMMEDIATE_SPIN, nullptr},
    {"api-wait-any-64", &API_WAIT_ANY_64, nullptr},
    {"iceoryx", ICEORYX_ENTRY, "iceoryx_posh or iox-roudi (Debian: libiceoryx-posh-dev, iceoryx)"},
    {"boost-mq", BOOST_ENTRY, "Boost headers (Debian: libboost-dev)"},
    {"zeromq", ZEROMQ_ENTRY, "libzmq (Debian: libzmq3-dev)"},
    {"pipe", &PIPE_STREAM, nullptr},
    {"socketpair", &SOCKETPAIR_STREAM, nullptr},
    {"posix-mq", &POSIX_MQ, nullptr},
    {"mutex-ring", &MUTEX_RING, nullptr},
    {"spsc-ring", &SPSC_RING, nullptr},
    {"packed-loop", &PACKED_LOOP, nullptr},
    {"block-copy", &BLOCK_COPY, nullptr},
    {"memcpy", &COPY_CEILING, nullptr},
};

}  // namespace

int transport_entry_count() { return static_cast<int>(sizeof ENTRIES / sizeof ENTRIES[0]); }

const transport_entry* transport_entries() { return ENTRIES; }

const transport* transport_find(const char* name) {
  for (const transport_entry& entry : ENTRIES) {
    // A transport that is not built is passed over, so null means either an unknown name or a
    // missing library; a caller that must tell them apart has to walk the table.
    if (entry.built != nullptr && std::strcmp(entry.name, name) == 0) {
      return entry.built;
    }
  }
  return nullptr;
}
