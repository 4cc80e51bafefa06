// iceoryx, one UntypedPublisher to an UntypedSubscriber in each subscriber's process, set up as
// the one-to-one iceoryx row is (loan and publish, every subscriber copying each sample out,
// BLOCK_PRODUCER and WAIT_FOR_CONSUMER, no history) so that nothing drops. Without history a
// subscriber gets only what is published once it is connected, and the publisher can tell only
// that some subscriber is: it sends warm-up samples until each subscriber has seen one.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fanout_loop.h"
#include "iceoryx_daemon.h"
#include "iceoryx_receiver.h"
#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

namespace {

// The deepest queue the library allows, for messages of the small pools; a large one's queue
// is shallower so that its pool (ICEORYX_LARGE_CHUNKS) is never drained: samples in use at
// once are at most one queue's worth and two more, however many subscribers there are.
constexpr uint64_t QUEUE_CAPACITY = 256;
constexpr uint64_t LARGE_QUEUE_CAPACITY = 16;
static_assert(QUEUE_CAPACITY <= iox::popo::SubscriberChunkQueueData_t::MAX_CAPACITY);
static_assert(LARGE_QUEUE_CAPACITY + 2 <= ICEORYX_LARGE_CHUNKS);
constexpr uint32_t SMALL_POOL_LARGEST = 4096;

bool create(const fanout_plan*, fanout_link* link) {
  if (!roudi_ensure(link->error, sizeof link->error)) {
    return false;
  }
  std::snprintf(link->arg, sizeof link->arg, "%d_%d", static_cast<int>(getpid()), link->run_number);
  return true;
}

void join(const fanout_link* link, int index) {
  iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn,
                                                           iox::log::LogLevelOutput::kHideLogLevel);
  char name[iox::MAX_RUNTIME_NAME_LENGTH];
  if (index < 0) {
    std::snprintf(name, sizeof name, "ipc_compare_%.40s_pub", link->arg);
  } else {
    std::snprintf(name, sizeof name, "ipc_compare_%.40s_sub%d", link->arg, index);
  }
  iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

iox::capro::ServiceDescription service(const fanout_link* link) {
  return {"ipc_compare", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, link->arg), "fanout"};
}

struct iceoryx_sender {
  iox::popo::UntypedPublisher* publisher;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    auto loaned = publisher->loan(size);
    if (loaned.has_error()) {
      return side_fail(out, "loan of %u bytes failed (error %d)", size, static_cast<int>(loaned.get_error()));
    }
    void* payload = loaned.value();
    std::memcpy(payload, message, size);
    publisher->publish(payload);
    return true;
  }
  bool connect(const fanout_plan* plan, fanout_shared* shared, side_figures* out) {
    return fanout_warm_up(
        plan, shared, [&](const unsigned char* m, uint32_t n, side_figures* o) { return send(m, n, o); }, out);
  }
  bool finish(side_figures*) { return true; }
};

bool publish(const fanout_plan* plan, fanout_link* link, side_figures* out) {
  join(link, -1);
  iox::popo::PublisherOptions options;
  options.historyCapacity = 0;
  options.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
  iox::popo::UntypedPublisher publisher(service(link), options);
  iceoryx_sender sender{&publisher};
  return fanout_publish_messages(plan, link->shared, &sender, out);
}

template <bool POLL>
bool subscribe(const fanout_plan* plan, fanout_link* link, int index, side_figures* out) {
  join(link, index);
  iox::popo::SubscriberOptions options;
  options.queueCapacity = plan->base.size > SMALL_POOL_LARGEST ? LARGE_QUEUE_CAPACITY : QUEUE_CAPACITY;
  options.historyRequest = 0;
  options.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
  iox::popo::UntypedSubscriber subscriber(service(link), options);
  iox::popo::WaitSet<> waitset;
  if (!POLL && waitset.attachState(subscriber, iox::popo::SubscriberState::HAS_DATA).has_error()) {
    return side_fail(out, "cannot attach the subscriber to a WaitSet");
  }
  iceoryx_receiver receiver{&subscriber, POLL ? nullptr : &waitset};
  bool ok = fanout_subscribe_messages(plan, link->shared, index, true, &receiver, out);
  return ok && (!subscriber.hasMissedData() || side_fail(out, "the subscriber's queue dropped samples"));
}

bool fits(uint32_t size, int subscribers, char* why, size_t why_size) {
  if (subscribers > static_cast<int>(iox::MAX_SUBSCRIBERS_PER_PUBLISHER)) {
    std::snprintf(why, why_size, "a publisher takes at most %u subscribers", iox::MAX_SUBSCRIBERS_PER_PUBLISHER);
    return false;
  }
  if (size > ICEORYX_LARGE_PAYLOAD) {
    std::snprintf(why, why_size, "the benchmark's RouDi has chunks of at most %u bytes", ICEORYX_LARGE_PAYLOAD);
    return false;
  }
  return true;
}

constexpr uint32_t THROUGHPUT_AND_LATENCY = mode_bit(run_mode::throughput) | mode_bit(run_mode::latency);

}  // namespace

extern const fanout_transport FANOUT_ICEORYX = {
    "iceoryx-pubsub", "iceoryx",
    "one UntypedPublisher, an UntypedSubscriber per process; loan and publish, each subscriber copies each sample "
    "out; queue 256 (16 above 4096 bytes), BLOCK_PRODUCER, WAIT_FOR_CONSUMER, no history; subscribers sleep in a "
    "WaitSet when empty; warm-up samples until every subscriber is connected",
    create, publish, subscribe<false>, nullptr, fits, THROUGHPUT_AND_LATENCY};

extern const fanout_transport FANOUT_ICEORYX_POLL = {
    "iceoryx-pubsub-spin", "iceoryx, spin", "the same; subscribers poll take() instead of waiting in a WaitSet",
    create, publish, subscribe<true>, nullptr, fits, mode_bit(run_mode::latency)};
