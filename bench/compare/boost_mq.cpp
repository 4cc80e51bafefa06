// Boost.Interprocess message_queue between the benchmark and a producer process: 512
// messages deep, one mutex and two condition variables in shared memory.
//
// The library reports failure by throwing; each call into it is caught right here and turned
// into a failed side, so no exception leaves this file.
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdio>

#include "loop.h"
#include "scratch.h"
#include "transport.h"

namespace {

namespace bip = boost::interprocess;

// 512 messages, fewer of large ones so that a queue stays within 64 MiB of /dev/shm.
size_t depth_of(uint32_t size) {
  // Size must be nonzero, as it divides. Messages of 65536 bytes would fit 1024 times and are
  // capped at 512; 1 MiB messages get 64. Above 16 MiB the floor of four takes over, so the queue
  // then holds more than 64 MiB.
  size_t fit = (size_t{64} << 20) / size;
  return fit < 4 ? 4 : fit < 512 ? fit : 512;
}

// Kept in link->local by the side that made the queue. The name stays beside the handle because
// deleting the handle only unmaps the memory; destroy needs the name to remove the queue itself.
struct boost_run {
  bip::message_queue* queue;
  char name[TEXT_SIZE];
};

bool create(const run_plan* plan, run_link* link) {
  auto* run = new boost_run{};
  object_name(run->name, sizeof run->name, link->run_number, "boost");
  try {
    // create_only throws if the name already exists, so a run can't pick up another queue's
    // messages. plan->size becomes the longest message the queue takes; a longer send throws.
    run->queue = new bip::message_queue(bip::create_only, run->name, depth_of(plan->size), plan->size);
  } catch (const bip::interprocess_exception& e) {
    std::snprintf(link->error, sizeof link->error, "message_queue %.100s: %.120s", run->name, e.what());
    delete run;
    return false;
  }
  // The other side can't use this process's pointer in link->local, so open_queue finds the queue
  // through this name.
  std::snprintf(link->arg, sizeof link->arg, "%s", run->name);
  link->local = run;
  return true;
}

struct boost_sender {
  bip::message_queue* queue;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    try {
      // Blocks while the queue is full. Every message has priority 0, which keeps them in the
      // order sent.
      queue->send(message, size, 0);
    } catch (const bip::interprocess_exception& e) {
      return side_fail(out, "message_queue::send: %s", e.what());
    }
    return true;
  }
  bool finish(side_figures*) { return true; }
};

struct boost_receiver {
  bip::message_queue* queue;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    bip::message_queue::size_type got = 0;
    unsigned int priority = 0;
    try {
      // Boost throws if the buffer is smaller than the queue's longest message, whatever the
      // actual length, so message must have room for MAX_MESSAGE_SIZE bytes.
      queue->receive(message, MAX_MESSAGE_SIZE, got, priority);
    } catch (const bip::interprocess_exception& e) {
      return side_fail(out, "message_queue::receive: %s", e.what());
    }
    *size = static_cast<uint32_t>(got);
    return true;
  }
};

// The producer's side opens the queue the benchmark made, by name.
bip::message_queue* open_queue(const run_link* link, side_figures* out) {
  try {
    return new bip::message_queue(bip::open_only, link->arg);
  } catch (const bip::interprocess_exception& e) {
    side_fail(out, "message_queue %s: %s", link->arg, e.what());
    return nullptr;
  }
}

bip::message_queue* queue_of(const run_link* link) { return static_cast<boost_run*>(link->local)->queue; }

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  bip::message_queue* queue = open_queue(link, out);
  if (queue == nullptr) {
    return false;
  }
  boost_sender sender{queue};
  bool ok = produce_messages(plan, link->shared, &sender, out);
  // Only this side's mapping goes; messages still queued stay for the consumer.
  delete queue;
  return ok;
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  boost_receiver receiver{queue_of(link)};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  bip::message_queue* forth = open_queue(there, out);
  // The second queue is opened only if the first was. Either pointer may be null at the deletes
  // below, which is harmless.
  bip::message_queue* echoes = forth != nullptr ? open_queue(back, out) : nullptr;
  bool ok = false;
  if (echoes != nullptr) {
    boost_sender sender{forth};
    boost_receiver receiver{echoes};
    ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  }
  delete echoes;
  delete forth;
  return ok;
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  boost_receiver receiver{queue_of(there)};
  boost_sender sender{queue_of(back)};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

// run goes last, since remove still reads the name from it.
void destroy(run_link* link) {
  auto* run = static_cast<boost_run*>(link->local);
  delete run->queue;
  bip::message_queue::remove(run->name);
  delete run;
}

// Works from the name alone, without touching link->local.
void abandon(run_link* link) { bip::message_queue::remove(link->arg); }

}  // namespace

extern const transport BOOST_MQ = {
    "boost-mq", "Boost message_queue", "boost::interprocess::message_queue, 512 messages deep (a mutex and two condition variables)",
    side_kind::processes, create, produce, consume, ping, pong, destroy, abandon, nullptr, EVERY_MODE};
