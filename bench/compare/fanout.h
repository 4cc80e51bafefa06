#pragma once
// One publisher to N subscribers: the rows --subscribers adds. Every side is a process the
// benchmark starts (the publisher and each subscriber), as a user's would be; they meet in a
// shared record of their own, with a place per subscriber.

#include <atomic>
#include <cstdint>

#include "transport.h"

// The most subscribers a run takes: what a topic holds.
constexpr int FANOUT_SUBSCRIBERS_MAX = 64;
// Latency mode keeps a send time per message and a receive time per message and subscriber;
// a run sends at most this many messages.
constexpr uint64_t FANOUT_LATENCY_MESSAGES_MAX = uint64_t{1} << 22;

// What one fan-out run measures; every side gets it on its command line.
struct fanout_plan {
  run_plan base;        // size, seconds, mode, rate; producer_cpu is the publisher's CPU
  int subscribers;      // 1 to FANOUT_SUBSCRIBERS_MAX
  int cpus[FANOUT_SUBSCRIBERS_MAX + 1];  // [0] the publisher's, then the subscribers' in turn
  int cpu_count;        // 0: not pinned
};

// Subscriber `index`'s CPU, or -1: the subscribers' CPUs are used in turn, so with more
// subscribers than CPUs they share.
inline int fanout_subscriber_cpu(const fanout_plan* plan, int index) {
  if (plan->cpu_count < 2) {
    return plan->cpu_count == 1 ? plan->cpus[0] : -1;
  }
  return plan->cpus[1 + index % (plan->cpu_count - 1)];
}

// One subscriber's place in the shared record, a cache line apart from the others'.
struct alignas(64) fanout_subscriber_record {
  std::atomic<uint32_t> state;  // side_state, set by the subscriber
  // Set by the subscriber once it has received a warm-up message (rows whose publisher cannot
  // tell when every subscriber is connected).
  std::atomic<uint32_t> warm;
  uint64_t last_ns;  // monotonic time the last message was in its buffer
  side_figures figures;
};

// The meeting point of a run's sides, in memory each side's process maps. In latency mode
// the send times (one per message) and the receive times (one per message per subscriber)
// follow it.
struct fanout_shared {
  std::atomic<uint32_t> publisher_state;  // side_state, set by the publisher
  // The number of messages the publisher sends in all, once it has decided; UINT64_MAX before.
  std::atomic<uint64_t> end_count;
  // Set by the publisher just before its first message: when every subscriber's time starts.
  std::atomic<uint64_t> start_ns;
  // Subscribers that have taken their last message: the publisher stays until all have.
  std::atomic<uint32_t> all_received;
  side_figures publisher;
  fanout_subscriber_record subscribers[FANOUT_SUBSCRIBERS_MAX];
};

size_t fanout_shared_size(const fanout_plan* plan);
// Latency mode: the publisher's send time of each message.
uint64_t* fanout_sent_times(fanout_shared* shared);
// Latency mode: subscriber `index`'s receive time of each message.
uint64_t* fanout_received_times(fanout_shared* shared, const fanout_plan* plan, int index);

// What the sides of a fan-out run hold; the benchmark fills it.
struct fanout_link {
  fanout_shared* shared;
  char arg[TEXT_SIZE];    // what a side's process needs to open its end: object names, a path
  int run_number;
  char error[TEXT_SIZE];  // why create failed
};

struct fanout_transport {
  const char* name;
  const char* label;
  const char* setup;
  // The benchmark, before any side starts: whatever must exist first (a daemon, a folder);
  // fills link->arg. False with link->error set.
  bool (*create)(const fanout_plan* plan, fanout_link* link);
  // The publisher's process: opens its end, waits until every subscriber is there, sends
  // until the run ends and stays until every subscriber has taken every message. False with
  // out->error set.
  bool (*publish)(const fanout_plan* plan, fanout_link* link, side_figures* out);
  // Subscriber `index`'s process: opens its end, says it is ready, takes and checks every
  // message. False with out->error set; a message lost, repeated or out of order is such a
  // failure.
  bool (*subscribe)(const fanout_plan* plan, fanout_link* link, int index, side_figures* out);
  // The benchmark, after every side has ended, or when a run is abandoned: removes what
  // create made. May be null.
  void (*destroy)(fanout_link* link);
  // Null when every size and count runs; otherwise false, with the reason, for one that
  // cannot.
  bool (*fits)(uint32_t size, int subscribers, char* why, size_t why_size);
  uint32_t modes;  // mode_bit of the modes it runs in
};

struct fanout_entry {
  const char* name;
  const fanout_transport* built;  // null when its library was not found at configure time
  const char* missing;
};

int fanout_entry_count();
const fanout_entry* fanout_entries();
const fanout_transport* fanout_find(const char* name);

// What the benchmark keeps of one fan-out run.
struct fanout_result {
  uint64_t messages;           // sent by the publisher, taken by each subscriber
  double slowest_per_s;        // the slowest subscriber's messages per second
  double fastest_per_s;
  double aggregate_bytes_per_s;  // every subscriber's bytes over the time until the last had all
  double publisher_cpu_ns_per_message;
  double subscriber_cpu_ns_per_message;  // the mean over the subscribers
  // Latency mode: of each message's latency to the last subscriber to get it, in nanoseconds.
  uint64_t p50_ns, p99_ns, p999_ns, max_ns;
};

// The main thread. One fan-out run into *result. When anything fails it prints
// "ipc_compare: FAILED: <row>, N subscribers, <size>-byte messages: <reason>", removes what
// the benchmark made and ends the process with status 1.
void fanout_run_once(const fanout_transport* t, const fanout_plan* plan, fanout_result* result);

// The first argument of a fan-out side's process.
constexpr const char* FANOUT_SIDE_ARGUMENT = "--fanout-side";
int fanout_side_main(int argc, char** argv);
