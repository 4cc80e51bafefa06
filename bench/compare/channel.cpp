// The channel, between two threads of the benchmark (each with its own endpoint and view, as
// the programs do) and between the benchmark and a second process that joins it by name. The
// benchmark creates each channel; on a round trip's back link it writes the echoes into the
// channel it created and the producer side joins it to read them.
#include <cstdio>

#include "channel_link.h"
#include "platform/platform.h"
#include "loop.h"
#include "transport.h"

using namespace ipc;

namespace {

static_assert(MAX_MESSAGE_SIZE == BLOCK_DATA_SIZE);

struct channel_run {
  channel_endpoint server;
};

bool create(const run_plan*, run_link* link) {
  auto* run = new channel_run{};
  server_create(&run->server);
  if (run->server.view == nullptr) {
    endpoint_teardown(&run->server);
    delete run;
    std::snprintf(link->error, sizeof link->error, "server_create failed");
    return false;
  }
  std::snprintf(link->arg, sizeof link->arg, "%s", run->server.name);
  link->local = run;
  return true;
}

// In a thread of the benchmark or in a process of its own, the producer knows the channel
// only by its name.
bool produce_joined(const run_plan* plan, run_link* link, side_figures* out) {
  channel_endpoint endpoint{};
  client_open_name(&endpoint, link->arg);
  if (endpoint.view == nullptr) {
    endpoint_teardown(&endpoint);
    return side_fail(out, "client_open_name cannot join channel %s", link->arg);
  }
  channel_sender sender{&endpoint, plan->mode != run_mode::throughput};
  bool ok = produce_messages(plan, link->shared, &sender, out);
  endpoint_teardown(&endpoint);
  return ok;
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  channel_endpoint endpoints[2]{};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    const char* name = (i == 0 ? there : back)->arg;
    client_open_name(&endpoints[i], name);
    ok = endpoints[i].view != nullptr || side_fail(out, "client_open_name cannot join channel %s", name);
  }
  if (ok) {
    channel_sender sender{&endpoints[0], true};
    channel_receiver receiver{&endpoints[1]};
    ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  }
  endpoint_teardown(&endpoints[0]);
  endpoint_teardown(&endpoints[1]);
  return ok;
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  channel_receiver receiver{&static_cast<channel_run*>(there->local)->server};
  channel_sender sender{&static_cast<channel_run*>(back->local)->server, true};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  auto* run = static_cast<channel_run*>(link->local);
  channel_receiver receiver{&run->server};
  return consume_messages(plan, link->shared, &receiver, out);
}

void destroy(run_link* link) {
  auto* run = static_cast<channel_run*>(link->local);
  endpoint_teardown(&run->server);
  delete run;
}

void abandon(run_link* link) { channel_objects_remove(link->arg); }

}  // namespace

void channel_objects_remove(const char* base_name) {
  for (object_kind kind : OBJECT_KINDS) {
    char name[NAME_BUFFER_SIZE];
    channel_object_name(name, base_name, kind);
    named_object_remove(name);
  }
}

extern const transport CHANNEL_THREADS = {
    "channel-threads", "channel, threads",
    "the ring of 512 blocks; producer and consumer threads, each with its own endpoint and view",
    side_kind::threads, create, produce_joined, consume, ping, pong, destroy, abandon, nullptr, EVERY_MODE};

extern const transport CHANNEL_PROCESSES = {
    "channel-processes", "channel, processes",
    "the same ring; the producer is a second process that joins the channel by name",
    side_kind::processes, create, produce_joined, consume, ping, pong, destroy, abandon, nullptr, EVERY_MODE};
