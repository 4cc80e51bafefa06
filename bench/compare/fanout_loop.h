#pragma once
// The publisher's and the subscribers' loops, the same for every fan-out row. A row brings a
// sender and a receiver as loop.h describes them; the sender has one more member:
//
//   bool connect(const fanout_plan* plan, fanout_shared* shared, side_figures* out);
//       after every subscriber said it is ready: returns once a message sent now reaches
//       every one of them (a row that cannot tell sends warm-up messages until each
//       subscriber has seen one, see fanout_warm_up)
//
// As in loop.h each side copies every message once: the publisher from its buffer into the
// transport (a row of N channels once per channel), each subscriber out of the transport into
// its own buffer, where it checks the size and sequence number.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fanout.h"
#include "loop.h"

// A warm-up message differs from the run's messages by its size, so a subscriber tells it
// apart whatever the size.
inline uint32_t fanout_warm_size(uint32_t size) { return size == 1 ? 2 : 1; }

// A fault the publisher makes on purpose, so that a test can see the subscribers catch it:
// IPC_COMPARE_FAULT=lose:N, repeat:N or swap:N leaves message N out, sends it twice, or sends
// N + 1 before N (throughput mode). Unset in every measurement.
struct fanout_fault {
  enum kind { none, lose, repeat, swap } what = none;
  uint64_t at = 0;

  static fanout_fault from_environment() {
    fanout_fault fault;
    const char* text = std::getenv("IPC_COMPARE_FAULT");
    const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
    if (colon == nullptr) {
      return fault;
    }
    std::string_view name(text, static_cast<size_t>(colon - text));
    fault.what = name == "lose" ? lose : name == "repeat" ? repeat : name == "swap" ? swap : none;
    fault.at = std::strtoull(colon + 1, nullptr, 10);
    return fault;
  }
  // The sequence number message `number` carries.
  uint64_t sequence(uint64_t number) const {
    if (what == swap && (number == at || number == at + 1)) {
      return number == at ? at + 1 : at;
    }
    return number;
  }
  // How many times message `number` is sent.
  int sends(uint64_t number) const { return number != at ? 1 : what == lose ? 0 : what == repeat ? 2 : 1; }
};

// Subscriber `index`'s time is taken from the publisher's start to its last message; the
// publisher waits for every subscriber to be ready, for the transport to connect them, then
// sends as produce_messages does. In latency mode each send time goes to the table, not into
// the message: the latency to the last subscriber is worked out after the run.
template <class Sender>
bool fanout_publish_messages(const fanout_plan* plan, fanout_shared* shared, Sender* sender, side_figures* out) {
  const uint32_t size = plan->base.size;
  const uint64_t batch = batch_of(size);
  message_buffer buffer = message_buffer_make(size, true);
  unsigned char* message = buffer.get();
  if (!affinity_pin(plan->cpu_count > 0 ? plan->cpus[0] : -1, out)) {
    return false;
  }
  for (int i = 0; i < plan->subscribers; ++i) {
    for (;;) {
      // Acquire: pairs with the subscriber's release store once its end is open.
      uint32_t state = shared->subscribers[i].state.load(std::memory_order_acquire);
      if (state == SIDE_READY) {
        break;
      }
      if (state != SIDE_STARTING) {
        return side_fail(out, "subscriber %d did not start: %s", i, shared->subscribers[i].figures.error);
      }
      timespec ts{0, 100000};
      nanosleep(&ts, nullptr);
    }
  }
  if (!sender->connect(plan, shared, out)) {
    return false;
  }
  side_meter meter{};
  meter_start(&meter, true);
  // Release: nothing rides on it but the time; the subscribers read it after the run.
  shared->start_ns.store(meter.wall_start, std::memory_order_release);
  uint64_t sent = 0;
  if (plan->base.mode == run_mode::latency) {
    uint64_t* sent_times = fanout_sent_times(shared);
    const uint64_t total = latency_message_count(&plan->base);
    const double period_ns = 1e9 / plan->base.rate;
    for (; sent < total; ++sent) {
      auto due = meter.wall_start + static_cast<uint64_t>(static_cast<double>(sent) * period_ns);
      uint64_t now = monotonic_ns();
      while (now < due) {
        cpu_relax();
        now = monotonic_ns();
      }
      sent_times[sent] = now;
      sequence_write(message, size, sent);
      if (!sender->send(message, size, out)) {
        return false;
      }
    }
  } else {
    const uint64_t deadline = meter.wall_start + static_cast<uint64_t>(plan->base.seconds * 1e9);
    const fanout_fault fault = fanout_fault::from_environment();
    for (bool last = false;;) {
      if (fault.what == fanout_fault::none) {
        for (uint64_t i = 0; i < batch; ++i, ++sent) {
          sequence_write(message, size, sent);
          if (!sender->send(message, size, out)) {
            return false;
          }
        }
      } else {
        for (uint64_t i = 0; i < batch; ++i, ++sent) {
          sequence_write(message, size, fault.sequence(sent));
          for (int k = 0; k < fault.sends(sent); ++k) {
            if (!sender->send(message, size, out)) {
              return false;
            }
          }
        }
      }
      if (last) {
        break;
      }
      if (monotonic_ns() >= deadline) {
        // Release, before the messages it counts: a subscriber that has taken the last of them
        // sees the count (its acquire load comes after that receive).
        shared->end_count.store(sent + batch, std::memory_order_release);
        last = true;
      }
    }
  }
  if (!sender->finish(out)) {
    return false;
  }
  meter_stop(&meter, sent, out);
  // Some transports drop what is in flight when the sender closes: the publisher stays until
  // every subscriber has everything. Acquire: pairs with each subscriber's release add.
  while (shared->all_received.load(std::memory_order_acquire) < static_cast<uint32_t>(plan->subscribers)) {
    timespec ts{0, 50000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Subscriber `index`: once its end is open, says it is ready and takes every message. With
// `warm_ups`, messages of fanout_warm_size before the first of the run are the publisher's
// warm-ups: each sets the subscriber's warm word and is dropped.
template <class Receiver>
bool fanout_subscribe_messages(const fanout_plan* plan, fanout_shared* shared, int index, bool warm_ups,
                               Receiver* receiver, side_figures* out) {
  const uint32_t size = plan->base.size;
  const uint64_t batch = batch_of(size);
  const bool paced = plan->base.mode == run_mode::latency;
  const uint64_t total = paced ? latency_message_count(&plan->base) : UINT64_MAX;
  uint64_t* received_times = paced ? fanout_received_times(shared, plan, index) : nullptr;
  fanout_subscriber_record& record = shared->subscribers[index];
  message_buffer buffer = message_buffer_make(size, false);
  unsigned char* message = buffer.get();
  // Pinned only now, so that threads the transport started when it opened (ZeroMQ's I/O
  // thread) run where the process may, as in the one-to-one rows.
  if (!affinity_pin(plan->base.consumer_cpu, out)) {
    return false;
  }
  // Release: the publisher, which waits for this, may send from now on.
  record.state.store(SIDE_READY, std::memory_order_release);
  side_meter meter{};
  uint64_t received = 0;
  uint64_t now = 0;
  for (;;) {
    uint32_t got = 0;
    if (!receiver->receive(message, &got, out)) {
      return false;
    }
    if (received_times != nullptr) {
      now = monotonic_ns();
    }
    if (received == 0) {
      if (warm_ups && got == fanout_warm_size(size) && got != size) {
        // Relaxed: a flag the publisher polls; nothing else rides on it.
        record.warm.store(1, std::memory_order_relaxed);
        continue;
      }
      // The CPU time of the run, not of waiting for the others to start.
      meter_start(&meter, true);
    }
    if (!message_check(message, size, got, received, "message", out)) {
      return false;
    }
    if (received_times != nullptr) {
      // Only here: a clock read per message would cost the throughput runs what the
      // one-to-one rows do not pay.
      received_times[received] = now;
    }
    ++received;
    if (received == total) {
      break;
    }
    // Acquire: see fanout_publish_messages.
    if (received % batch == 0 && shared->end_count.load(std::memory_order_acquire) == received) {
      break;
    }
  }
  record.last_ns = received_times != nullptr ? now : monotonic_ns();
  meter_stop(&meter, received, out);
  // Release: the publisher may close once all have added; the benchmark reads last_ns after
  // the process ended.
  shared->all_received.fetch_add(1, std::memory_order_release);
  return true;
}

// A sender's connect for rows whose publisher cannot count its subscribers: a warm-up message
// every millisecond until every subscriber has received one. `send_warm` sends one.
template <class SendWarm>
bool fanout_warm_up(const fanout_plan* plan, fanout_shared* shared, SendWarm&& send_warm, side_figures* out) {
  unsigned char warm[2] = {0xff, 0xff};
  for (;;) {
    int warm_count = 0;
    for (int i = 0; i < plan->subscribers; ++i) {
      // Relaxed: see fanout_subscribe_messages.
      warm_count += shared->subscribers[i].warm.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    if (warm_count == plan->subscribers) {
      return true;
    }
    if (!send_warm(warm, fanout_warm_size(plan->base.size), out)) {
      return false;
    }
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
}
