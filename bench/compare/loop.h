#pragma once
// The producer's and the consumer's loops, the same for every transport. A transport brings
// a sender or a receiver with these members, inlined into the loops:
//
//   bool send(const unsigned char* message, uint32_t size, side_figures* out);
//       the message is on its way; false with out->error set
//   bool finish(side_figures* out);
//       after the last send: whatever makes the consumer see every message sent
//   bool receive(unsigned char* message, uint32_t* size, side_figures* out);
//       the next message copied into `message` (MAX_MESSAGE_SIZE bytes), its size in *size
//
// In throughput mode a sender or receiver may bring, instead, batch members that move several
// messages in one call; the loops then hand them groups that never cross a batch_of boundary:
//
//   bool send_many(const unsigned char* messages, uint32_t size, uint32_t count, side_figures* out);
//       `count` messages of `size` bytes, back to back from `messages`, are on their way
//   bool receive_many(unsigned char* messages, uint32_t size, uint32_t most, uint32_t* sizes,
//                     uint32_t* count, side_figures* out);
//       up to `most` messages copied to `messages`, the i-th at i * many_slot(size) and at most
//       `size` bytes of it, their count in *count (at least 1) and their sizes in sizes[]
//
// Both sides copy every message once: the producer from its buffer into the transport, the
// consumer out of the transport into its buffer, where it checks the sequence number. In a
// round trip the consumer sends that buffer back and the producer checks the echo the same
// way.

#include <cinttypes>
#include <cstring>
#include <memory>

#include "side.h"
#include "transport.h"

// Throughput: sends flat out for plan->seconds, then one more batch, announced in end_count.
// Latency: sends latency_message_count messages, message i when i / rate seconds have passed,
// each with the monotonic time just before its send.
// A side's message buffer of MAX_MESSAGE_SIZE bytes: on the heap, touched only as far as a
// run's messages reach.
using message_buffer = std::unique_ptr<unsigned char[]>;
inline message_buffer message_buffer_make(uint32_t size, bool fill) {
  message_buffer buffer(new unsigned char[MAX_MESSAGE_SIZE]);
  if (fill) {
    std::memset(buffer.get(), 0x5a, size);
  }
  return buffer;
}

// The most messages one batch call moves, and the stride of their slots in a side's buffer.
constexpr uint32_t MANY_MOST = 64;
inline uint32_t many_of(uint32_t size) {
  uint32_t fit = MAX_MESSAGE_SIZE / (size != 0 ? size : 1);
  return fit < MANY_MOST ? fit : MANY_MOST;
}
inline uint64_t many_slot(uint32_t size) { return size; }

template <class S>
concept sends_many = requires(S* s, const unsigned char* m, side_figures* out) { s->send_many(m, 1u, 1u, out); };
template <class R>
concept receives_many = requires(R* r, unsigned char* m, uint32_t* n, side_figures* out) {
  r->receive_many(m, 1u, 1u, n, n, out);
};

template <class Sender>
bool produce_messages(const run_plan* plan, run_shared* shared, Sender* sender, side_figures* out) {
  const uint32_t size = plan->size;
  const uint64_t batch = batch_of(size);
  message_buffer buffer = message_buffer_make(size, true);
  unsigned char* message = buffer.get();
  if (!affinity_pin(plan->producer_cpu, out)) {
    return false;
  }
  producer_ready_wait(shared);
  side_meter meter{};
  meter_start(&meter, plan->process_clocks);
  uint64_t sent = 0;
  if (plan->mode == run_mode::latency) {
    stamp_entry* stamps = stamp_table(shared);
    const uint64_t total = latency_message_count(plan);
    const double period_ns = 1e9 / plan->rate;
    const uint64_t start = meter.wall_start;
    for (; sent < total; ++sent) {
      auto due = start + static_cast<uint64_t>(static_cast<double>(sent) * period_ns);
      uint64_t now = monotonic_ns();
      while (now < due) {
        cpu_relax();
        now = monotonic_ns();
      }
      sequence_write(message, size, sent);
      if (size >= STAMPED_MESSAGE_SIZE) {
        std::memcpy(message + 8, &now, sizeof now);
      } else {
        stamp_entry& entry = stamps[sent % STAMP_TABLE_SIZE];
        // Relaxed: the message itself carries these to the consumer; every transport orders
        // what its sender wrote before a send before what its receiver reads after it.
        entry.sequence.store(sent, std::memory_order_relaxed);
        entry.sent_ns.store(now, std::memory_order_relaxed);
      }
      if (!sender->send(message, size, out)) {
        return false;
      }
    }
  } else {
    const uint64_t deadline = meter.wall_start + static_cast<uint64_t>(plan->seconds * 1e9);
    for (bool last = false;;) {
      if constexpr (sends_many<Sender>) {
        const uint64_t many = many_of(size);
        if (sent == 0) {
          std::memset(message, 0x5a, many * many_slot(size));
        }
        for (uint64_t i = 0; i < batch;) {
          uint32_t count = static_cast<uint32_t>(batch - i < many ? batch - i : many);
          for (uint32_t k = 0; k < count; ++k) {
            sequence_write(message + k * many_slot(size), size, sent + k);
          }
          if (!sender->send_many(message, size, count, out)) {
            return false;
          }
          i += count;
          sent += count;
        }
      } else {
        for (uint64_t i = 0; i < batch; ++i, ++sent) {
          sequence_write(message, size, sent);
          if (!sender->send(message, size, out)) {
            return false;
          }
        }
      }
      if (last) {
        break;
      }
      if (monotonic_ns() >= deadline) {
        // Release, before the messages it counts: the consumer that has taken the last of
        // them sees the count (its acquire load comes after that receive).
        shared->end_count.store(sent + batch, std::memory_order_release);
        last = true;
      }
    }
  }
  if (!sender->finish(out)) {
    return false;
  }
  meter_stop(&meter, sent, out);
  return true;
}

// Takes every message the producer sends, checking each one's size and sequence number, and
// in latency mode adds each one's latency to shared->latencies.
// The size and sequence number of message `number` as it arrived; false with out->error set.
inline bool message_check(const unsigned char* message, uint32_t size, uint32_t got, uint64_t number,
                          const char* what, side_figures* out) {
  if (got != size) {
    return side_fail(out, "%s %" PRIu64 ": expected %u bytes, got %u", what, number, size, got);
  }
  const uint64_t mask = sequence_mask(size);
  uint64_t sequence = sequence_read(message, size);
  if (sequence != (number & mask)) {
    return side_fail(out, "%s %" PRIu64 ": expected sequence %" PRIu64 "%s, got %" PRIu64, what, number,
                     number & mask, size < 8 ? " (its low bytes)" : "", sequence);
  }
  return true;
}

template <class Receiver>
bool consume_messages(const run_plan* plan, run_shared* shared, Receiver* receiver, side_figures* out) {
  const uint32_t size = plan->size;
  const uint64_t batch = batch_of(size);
  message_buffer buffer = message_buffer_make(size, false);
  unsigned char* message = buffer.get();
  const bool paced = plan->mode == run_mode::latency;
  const uint64_t total = paced ? latency_message_count(plan) : UINT64_MAX;
  stamp_entry* stamps = paced ? stamp_table(shared) : nullptr;
  latency_histogram* latencies = &shared->latencies;
  if (!affinity_pin(plan->consumer_cpu, out) || !consumer_wait_producer(shared, out)) {
    return false;
  }
  side_meter meter{};
  meter_start(&meter, plan->process_clocks);
  consumer_let_go(shared);
  uint64_t received = 0;
  if constexpr (receives_many<Receiver>) {
    // Throughput only: each group stops at the next batch_of boundary, where the end count is
    // looked at as below.
    const uint64_t many = many_of(size);
    uint32_t sizes[MANY_MOST];
    for (bool done = false; !done;) {
      uint32_t most = static_cast<uint32_t>(batch - received % batch < many ? batch - received % batch : many);
      uint32_t count = 0;
      if (!receiver->receive_many(message, size, most, sizes, &count, out)) {
        return false;
      }
      for (uint32_t k = 0; k < count; ++k, ++received) {
        if (!message_check(message + k * many_slot(size), size, sizes[k], received, "message", out)) {
          return false;
        }
      }
      // Acquire: see produce_messages.
      done = received % batch == 0 && shared->end_count.load(std::memory_order_acquire) == received;
    }
    meter_stop(&meter, received, out);
    // Release: see producer_wait_all_received.
    shared->all_received.store(1, std::memory_order_release);
    return true;
  }
  for (;;) {
    uint32_t got = 0;
    if (!receiver->receive(message, &got, out)) {
      return false;
    }
    if (!message_check(message, size, got, received, "message", out)) {
      return false;
    }
    if (stamps != nullptr) {
      uint64_t now = monotonic_ns();
      uint64_t sent_ns = 0;
      if (size >= STAMPED_MESSAGE_SIZE) {
        std::memcpy(&sent_ns, message + 8, sizeof sent_ns);
      } else {
        stamp_entry& entry = stamps[received % STAMP_TABLE_SIZE];
        // Relaxed: see produce_messages.
        if (entry.sequence.load(std::memory_order_relaxed) != received) {
          return side_fail(out, "message %" PRIu64 ": its send time was overwritten", received);
        }
        sent_ns = entry.sent_ns.load(std::memory_order_relaxed);
      }
      histogram_add(latencies, now > sent_ns ? now - sent_ns : 0);
    }
    ++received;
    if (received == total) {
      break;
    }
    // Acquire: see produce_messages.
    if (received % batch == 0 && shared->end_count.load(std::memory_order_acquire) == received) {
      break;
    }
  }
  meter_stop(&meter, received, out);
  // Release: see producer_wait_all_received.
  shared->all_received.store(1, std::memory_order_release);
  return true;
}

// Round trips, the producer side: sends message i on `sender`, waits for its echo on
// `receiver`, checks it and adds the time from just before the send to just after the echo
// is in its buffer to shared->latencies; for plan->seconds, the last message announced in
// end_count before it is sent.
template <class Sender, class Receiver>
bool ping_messages(const run_plan* plan, run_shared* shared, Sender* sender, Receiver* receiver, side_figures* out) {
  const uint32_t size = plan->size;
  message_buffer buffer = message_buffer_make(size, true);
  message_buffer echo_buffer = message_buffer_make(size, false);
  unsigned char* message = buffer.get();
  unsigned char* echo = echo_buffer.get();
  if (!affinity_pin(plan->producer_cpu, out)) {
    return false;
  }
  producer_ready_wait(shared);
  side_meter meter{};
  meter_start(&meter, plan->process_clocks);
  const uint64_t deadline = meter.wall_start + static_cast<uint64_t>(plan->seconds * 1e9);
  uint64_t sent = 0;
  for (bool last = false; !last; ++sent) {
    sequence_write(message, size, sent);
    uint64_t start = monotonic_ns();
    if (start >= deadline) {
      // Release, before the message it counts: the consumer that has taken it sees the count
      // (its acquire load comes after that receive).
      shared->end_count.store(sent + 1, std::memory_order_release);
      last = true;
    }
    if (!sender->send(message, size, out)) {
      return false;
    }
    uint32_t got = 0;
    if (!receiver->receive(echo, &got, out)) {
      return false;
    }
    uint64_t end = monotonic_ns();
    if (!message_check(echo, size, got, sent, "echo of message", out)) {
      return false;
    }
    histogram_add(&shared->latencies, end - start);
  }
  meter_stop(&meter, sent, out);
  // Release: the consumer, which waits for it before it closes its end, then knows the last
  // echo has arrived.
  shared->all_received.store(1, std::memory_order_release);
  return true;
}

// Round trips, the consumer side: takes each message from `receiver`, checks it and sends it
// back unchanged on `sender`, until the message end_count names; then waits until the
// producer has the last echo, since some transports drop what is in flight when they close.
template <class Receiver, class Sender>
bool pong_messages(const run_plan* plan, run_shared* shared, Receiver* receiver, Sender* sender, side_figures* out) {
  const uint32_t size = plan->size;
  message_buffer buffer = message_buffer_make(size, false);
  unsigned char* message = buffer.get();
  if (!affinity_pin(plan->consumer_cpu, out) || !consumer_wait_producer(shared, out)) {
    return false;
  }
  side_meter meter{};
  meter_start(&meter, plan->process_clocks);
  consumer_let_go(shared);
  uint64_t received = 0;
  for (;;) {
    uint32_t got = 0;
    if (!receiver->receive(message, &got, out)) {
      return false;
    }
    if (!message_check(message, size, got, received, "message", out) || !sender->send(message, size, out)) {
      return false;
    }
    ++received;
    // Acquire: see ping_messages.
    if (shared->end_count.load(std::memory_order_acquire) == received) {
      break;
    }
  }
  meter_stop(&meter, received, out);
  producer_wait_all_received(shared);
  return true;
}
