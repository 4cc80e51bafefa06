// The channel, between two threads of the benchmark (each with its own endpoint and view, as
// the programs do) and between the benchmark and a second process that joins it by name. The
// benchmark creates each channel: with server_create as its reader, and for a round trip's
// echoes as their writer, under a name of its own that the producer side joins as the reader.
// Each row is one setup: the
// wait policy of both sides, runs of blocks, or a reader that waits on several channels.
#include <atomic>
#include <cstdio>

#include "channel_link.h"
#include "loop.h"
#include "platform/platform.h"
#include "scratch.h"
#include "transport.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

static_assert(SLOT_MESSAGE_SIZE == BLOCK_DATA_SIZE);

// The instance in the name of each channel server_create makes here: distinct within the
// process, which is all a name needs beside the pid and tid in it.
uint32_t next_instance() {
  // Relaxed: only distinct values matter.
  static std::atomic<uint32_t> instance{0};
  return instance.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Blocks per acquire in the rows with runs: a sixteenth of the ring, so that each side
// takes many blocks in one move and still leaves the other side room to work in.
constexpr int32_t RUN_BLOCKS = 32;

constexpr channel_setup PER_BLOCK{WAIT_DEFAULT, 1, 0};
constexpr channel_setup RUNS{WAIT_DEFAULT, RUN_BLOCKS, 0};
constexpr channel_setup SPIN{WAIT_SPIN, 1, 0};
constexpr channel_setup SLEEP{WAIT_SLEEP, 1, 0};
constexpr channel_setup WAIT_ANY_1{WAIT_DEFAULT, 1, 1};
constexpr channel_setup WAIT_ANY_64{WAIT_DEFAULT, 1, WAIT_ANY_MAX};

struct channel_run {
  channel_endpoint server;
  // The idle channels a reader that waits on several waits on too; readers[0] is `server`.
  // Each has its writer joined, as a silent party would be: a reader looks again and again
  // for the writer of a channel none has joined yet.
  channel_endpoint idle[WAIT_ANY_MAX - 1];
  channel_endpoint idle_writers[WAIT_ANY_MAX - 1];
  channel_endpoint* readers[WAIT_ANY_MAX];
  int reader_count;
};

void run_teardown(channel_run* run) {
  endpoint_teardown(&run->server);
  for (int i = 1; i < run->reader_count; ++i) {
    endpoint_teardown(&run->idle_writers[i - 1]);
    endpoint_teardown(&run->idle[i - 1]);
  }
  delete run;
}

template <const channel_setup& SETUP>
bool create(const run_plan*, run_link* link) {
  auto* run = new channel_run{};
  run->readers[0] = &run->server;
  run->reader_count = 1;
  channel_status status{};
  bool ok = true;
  if (link->back) {
    object_name(link->arg, sizeof link->arg, link->run_number, "back");
    ok = channel_create(&run->server, link->arg, channel_role::writer, &status);
  } else {
    server_create(&run->server, next_instance(), &status);
    ok = run->server.view != nullptr;
  }
  // The back link's reader is the producer side's plain acquire.
  for (int i = 1; ok && !link->back && i < SETUP.wait_any; ++i, ++run->reader_count) {
    run->readers[i] = &run->idle[i - 1];
    server_create(run->readers[i], next_instance(), &status);
    ok = run->readers[i]->view != nullptr &&
         client_open_name(&run->idle_writers[i - 1], run->readers[i]->name)->view != nullptr;
  }
  if (!ok) {
    run_teardown(run);
    std::snprintf(link->error, sizeof link->error, "%.200s", status.detail);
    return false;
  }
  std::snprintf(link->arg, sizeof link->arg, "%s", run->server.name);
  link->local = run;
  return true;
}

channel_run* run_of(const run_link* link) { return static_cast<channel_run*>(link->local); }

// In a thread of the benchmark or in a process of its own, the producer side knows each
// channel only by its name: it writes into the one, and reads the echoes from the other.
bool join(channel_endpoint* endpoint, const char* name, side_figures* out) {
  client_open_name(endpoint, name);
  return endpoint->view != nullptr || side_fail(out, "client_open_name cannot join channel %s", name);
}

bool join_reader(channel_endpoint* endpoint, const char* name, side_figures* out) {
  channel_status status{};
  return channel_join(endpoint, name, channel_role::reader, &status) || side_fail(out, "%s", status.detail);
}

template <const channel_setup& SETUP>
bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  channel_endpoint endpoint{};
  bool ok = join(&endpoint, link->arg, out);
  if (ok) {
    channel_sender sender{&endpoint, plan->mode != run_mode::throughput, SETUP};
    ok = produce_messages(plan, link->shared, &sender, out);
  }
  endpoint_teardown(&endpoint);
  return ok;
}

template <const channel_setup& SETUP>
bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  channel_receiver receiver{&run_of(link)->server, SETUP, run_of(link)->readers};
  return consume_messages(plan, link->shared, &receiver, out);
}

template <const channel_setup& SETUP>
bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  channel_endpoint endpoints[2]{};
  bool ok = join(&endpoints[0], there->arg, out) && join_reader(&endpoints[1], back->arg, out);
  if (ok) {
    channel_setup one_reader = SETUP;
    one_reader.wait_any = 0;
    channel_sender sender{&endpoints[0], true, SETUP};
    channel_receiver receiver{&endpoints[1], one_reader};
    ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  }
  endpoint_teardown(&endpoints[0]);
  endpoint_teardown(&endpoints[1]);
  return ok;
}

template <const channel_setup& SETUP>
bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  channel_receiver receiver{&run_of(there)->server, SETUP, run_of(there)->readers};
  channel_sender sender{&run_of(back)->server, true, SETUP};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) { run_teardown(run_of(link)); }

// The idle channels are the benchmark's alone and go with it.
void abandon(run_link* link) { channel_objects_remove(link->arg); }

template <const channel_setup& SETUP>
constexpr transport channel_transport(const char* name, const char* label, const char* setup, side_kind kind,
                                      uint32_t modes) {
  return {name,          label,          setup,          kind,    create<SETUP>, produce<SETUP>, consume<SETUP>,
          ping<SETUP>,   pong<SETUP>,    destroy,        abandon, fits_slot,     modes};
}

constexpr uint32_t TIMED_MODES = mode_bit(run_mode::latency) | mode_bit(run_mode::round_trip);

}  // namespace

void channel_objects_remove(const char* base_name) {
  for (object_kind kind : OBJECT_KINDS) {
    char name[NAME_BUFFER_SIZE];
    channel_object_name(name, base_name, kind);
    named_object_remove(name);
  }
}

extern const transport CHANNEL_THREADS = channel_transport<PER_BLOCK>(
    "channel-threads", "channel, threads",
    "the ring of 512 blocks, per-block calls, default wait (spin 4 us, then sleep); producer and consumer threads, "
    "each with its own endpoint and view",
    side_kind::threads, EVERY_MODE);

extern const transport CHANNEL_PROCESSES = channel_transport<PER_BLOCK>(
    "channel-processes", "channel, processes",
    "the same ring; the producer is a second process that joins the channel by name", side_kind::processes,
    EVERY_MODE);

extern const transport CHANNEL_RUNS_THREADS = channel_transport<RUNS>(
    "channel-runs-threads", "channel, runs, threads",
    "each side takes runs of up to 32 blocks in one move and gives them back in one; two threads", side_kind::threads,
    mode_bit(run_mode::throughput));

extern const transport CHANNEL_RUNS_PROCESSES = channel_transport<RUNS>(
    "channel-runs-processes", "channel, runs, processes", "runs of up to 32 blocks; two processes",
    side_kind::processes, mode_bit(run_mode::throughput));

extern const transport CHANNEL_SPIN = channel_transport<SPIN>(
    "channel-spin", "channel, threads, spin", "wait policy WAIT_SPIN on both sides: never sleeps; two threads",
    side_kind::threads, TIMED_MODES);

extern const transport CHANNEL_SLEEP = channel_transport<SLEEP>(
    "channel-sleep", "channel, threads, sleep",
    "wait policy WAIT_SLEEP on both sides: sleeps on the event at once; two threads", side_kind::threads,
    TIMED_MODES);

extern const transport CHANNEL_WAIT_ANY_1 = channel_transport<WAIT_ANY_1>(
    "channel-wait-any-1", "channel, wait_any of 1",
    "the consumer waits in server_wait_any on its one reader, then takes the block without waiting; default wait; "
    "two threads",
    side_kind::threads, TIMED_MODES);

extern const transport CHANNEL_WAIT_ANY_64 = channel_transport<WAIT_ANY_64>(
    "channel-wait-any-64", "channel, wait_any of 64",
    "the same on 64 readers: the run's channel and 63 idle ones, each with a writer that sends nothing",
    side_kind::threads, TIMED_MODES);
