// iceoryx publish/subscribe between two processes the benchmark starts (a process that has
// joined RouDi is signalled by it when it stops, so the benchmark itself never joins).
// Zero-copy loan and publish, the consumer copying each sample out; no message may drop:
// the subscriber's queue is the largest the library allows (256) with BLOCK_PRODUCER, the
// publisher waits for it (WAIT_FOR_CONSUMER), no history. The consumer takes while samples
// are there and sleeps in a WaitSet when there are none.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "iceoryx_daemon.h"
#include "iceoryx_receiver.h"
#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#include "loop.h"
#include "transport.h"

namespace {

constexpr uint64_t QUEUE_CAPACITY = 256;
constexpr int CONNECT_LIMIT_MS = 10000;

static_assert(QUEUE_CAPACITY <= iox::popo::SubscriberChunkQueueData_t::MAX_CAPACITY);

bool create(const run_plan*, run_link* link) {
  if (!roudi_ensure(link->error, sizeof link->error)) {
    return false;
  }
  std::snprintf(link->arg, sizeof link->arg, "%d_%d", static_cast<int>(getpid()), link->run_number);
  return true;
}

// Each side joins RouDi under a name of its own, saying only what goes wrong.
void join(const run_link* link, const char* role) {
  iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn, iox::log::LogLevelOutput::kHideLogLevel);
  char name[iox::MAX_RUNTIME_NAME_LENGTH];
  std::snprintf(name, sizeof name, "ipc_compare_%.40s_%s", link->arg, role);
  iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

iox::capro::ServiceDescription service(const run_link* link) {
  return {"ipc_compare", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, link->arg), "messages"};
}

void sleep_ms(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

struct iceoryx_sender {
  iox::popo::UntypedPublisher* publisher;
  run_shared* shared;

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
  // Nothing promises that samples still queued outlive their publisher: the producer stays
  // until the consumer has taken them all.
  bool finish(side_figures*) {
    producer_wait_all_received(shared);
    return true;
  }
};

iox::popo::PublisherOptions publisher_options() {
  iox::popo::PublisherOptions options;
  options.historyCapacity = 0;
  options.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
  return options;
}

iox::popo::SubscriberOptions subscriber_options() {
  iox::popo::SubscriberOptions options;
  options.queueCapacity = QUEUE_CAPACITY;
  options.historyRequest = 0;
  options.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
  return options;
}

// Samples published before the subscriber is connected would be lost (no history).
bool subscriber_wait(iox::popo::UntypedPublisher* publisher, side_figures* out) {
  for (int waited = 0; !publisher->hasSubscribers(); waited += 1) {
    if (waited >= CONNECT_LIMIT_MS) {
      return side_fail(out, "no subscriber within %d s", CONNECT_LIMIT_MS / 1000);
    }
    sleep_ms(1);
  }
  return true;
}

bool attach(iox::popo::WaitSet<>* waitset, iox::popo::UntypedSubscriber* subscriber, side_figures* out) {
  return !waitset->attachState(*subscriber, iox::popo::SubscriberState::HAS_DATA).has_error() ||
         side_fail(out, "cannot attach the subscriber to a WaitSet");
}

bool nothing_missed(bool ok, iox::popo::UntypedSubscriber& subscriber, side_figures* out) {
  return ok && (!subscriber.hasMissedData() || side_fail(out, "the subscriber's queue dropped samples"));
}

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  join(link, "producer");
  iox::popo::UntypedPublisher publisher(service(link), publisher_options());
  if (!subscriber_wait(&publisher, out)) {
    return false;
  }
  iceoryx_sender sender{&publisher, link->shared};
  return produce_messages(plan, link->shared, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  join(link, "consumer");
  iox::popo::UntypedSubscriber subscriber(service(link), subscriber_options());
  iox::popo::WaitSet<> waitset;
  if (!attach(&waitset, &subscriber, out)) {
    return false;
  }
  iceoryx_receiver receiver{&subscriber, &waitset};
  return nothing_missed(consume_messages(plan, link->shared, &receiver, out), subscriber, out);
}

// A round trip: each side publishes on one service and subscribes to the other; the last
// echo is known to have arrived before either side goes, so neither sender waits in finish.
bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  join(there, "producer");
  iox::popo::UntypedSubscriber subscriber(service(back), subscriber_options());
  iox::popo::UntypedPublisher publisher(service(there), publisher_options());
  iox::popo::WaitSet<> waitset;
  if (!attach(&waitset, &subscriber, out) || !subscriber_wait(&publisher, out)) {
    return false;
  }
  iceoryx_sender sender{&publisher, there->shared};
  iceoryx_receiver receiver{&subscriber, &waitset};
  return nothing_missed(ping_messages(plan, there->shared, &sender, &receiver, out), subscriber, out);
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  join(there, "consumer");
  iox::popo::UntypedSubscriber subscriber(service(there), subscriber_options());
  iox::popo::UntypedPublisher publisher(service(back), publisher_options());
  iox::popo::WaitSet<> waitset;
  if (!attach(&waitset, &subscriber, out) || !subscriber_wait(&publisher, out)) {
    return false;
  }
  iceoryx_sender sender{&publisher, there->shared};
  iceoryx_receiver receiver{&subscriber, &waitset};
  return nothing_missed(pong_messages(plan, there->shared, &receiver, &sender, out), subscriber, out);
}

void destroy(run_link*) {}

}  // namespace

extern const transport ICEORYX = {
    "iceoryx", "iceoryx",
    "UntypedPublisher/UntypedSubscriber, loan and publish; queue 256, BLOCK_PRODUCER, WAIT_FOR_CONSUMER, no history; RouDi with its own pools",
    side_kind::child_processes, create, produce, consume, ping, pong, destroy, nullptr, fits_slot, EVERY_MODE};
