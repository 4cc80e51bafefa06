// This library's own fan-out rows: a topic (one ipc::publisher, an ipc::subscriber in each
// subscriber's process) and N channels of the messages API written in turn (one ipc::writer
// per subscriber in the publisher's process, each message sent on each). With one subscriber
// the second is the one-to-one messages API, the yardstick of the others.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>
#include "fanout_loop.h"
#include "scratch.h"

namespace {

// Rows pass one of these constants by reference as a template argument. Each setup thus gives its
// own publish and subscribe function, whose plain address fits in a fanout_transport and needs no
// extra argument at run time.
struct api_setup {
  ipc::wait_policy wait;
  ipc::delivery deliver = ipc::delivery::immediate;  // of the N-channel rows' writers
};
constexpr api_setup DEFAULT_WAIT{ipc::WAIT_DEFAULT};
constexpr api_setup SPIN{ipc::WAIT_SPIN};
constexpr api_setup BATCHED{ipc::WAIT_DEFAULT, ipc::delivery::batched};

// Runs in the benchmark's own process and makes nothing but a name. The text in link->arg is
// handed to every side on its command line, so publisher and subscribers open the same topic; the
// run number goes into the name.
bool create_topic(const fanout_plan*, fanout_link* link) {
  object_name(link->arg, sizeof link->arg, link->run_number, "topic");
  return true;
}

// Here link->arg is a prefix: each side adds a subscriber's index to it with channel_name.
bool create_channels(const fanout_plan*, fanout_link* link) {
  object_name(link->arg, sizeof link->arg, link->run_number, "ch");
  return true;
}

// The writer and the reader of a channel meet through this name alone, so both sides must build it
// here. Index 2 gives the prefix followed by "2".
std::string channel_name(const fanout_link* link, int index) { return std::string(link->arg) + std::to_string(index); }

struct topic_sender {
  ipc::publisher* publisher;

  // Polls every 0.1 ms and has no time limit of its own; a wait that does not end is cut off by
  // the deadline in fanout_run_once.
  bool connect(const fanout_plan* plan, fanout_shared*, side_figures*) {
    // A subscriber counts once it stands where it starts: every message from now on is its.
    while (publisher->subscribers() < plan->subscribers) {
      timespec ts{0, 100000};
      nanosleep(&ts, nullptr);
    }
    return true;
  }
  // One send serves all subscribers. It waits without limit, so with slow_policy::block a slow
  // subscriber holds the publisher back and no message is lost, which the subscribers' sequence
  // check depends on.
  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    std::error_code ec;
    publisher->send(std::as_bytes(std::span(message, size)), ipc::forever, ec);
    return !ec || side_fail(out, "send: %s", ec.message().c_str());
  }
  // Nothing is held back on this side, so there is nothing to flush.
  bool finish(side_figures*) { return true; }
};

struct topic_receiver {
  ipc::subscriber* subscriber;

  // The span covers MAX_MESSAGE_SIZE bytes whatever the run's size, so the caller's buffer must
  // hold that many. The size actually received goes back to the loop, where message_check compares
  // it with the expected one.
  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    std::error_code ec;
    size_t got = subscriber->receive(std::as_writable_bytes(std::span(message, MAX_MESSAGE_SIZE)), ipc::forever, ec);
    if (ec) {
      return side_fail(out, "receive: %s", ec.message().c_str());
    }
    *size = static_cast<uint32_t>(got);
    return true;
  }
};

template <const api_setup& SETUP>
bool publish_topic(const fanout_plan* plan, fanout_link* link, side_figures* out) {
  // The sender borrows this local publisher. It stays open until fanout_publish_messages returns,
  // which on success is after every subscriber has reported its last message.
  std::error_code ec;
  ipc::publisher publisher =
      ipc::publisher::open(link->arg, ec, {.policy = ipc::slow_policy::block, .wait = SETUP.wait});
  if (ec) {
    return side_fail(out, "publisher::open %s: %s", link->arg, ec.message().c_str());
  }
  topic_sender sender{&publisher};
  return fanout_publish_messages(plan, link->shared, &sender, out);
}

template <const api_setup& SETUP>
bool subscribe_topic(const fanout_plan* plan, fanout_link* link, int index, side_figures* out) {
  // With start_at::next the subscriber sees only what is sent after it opens. Nothing is missed,
  // because topic_sender::connect holds the first message back until all subscribers are counted.
  // That is also why no warm-up messages are expected (the false below).
  std::error_code ec;
  ipc::subscriber subscriber = ipc::subscriber::open(
      link->arg, ec, {.start = ipc::start_at::next, .max_message = MAX_MESSAGE_SIZE, .wait = SETUP.wait});
  if (ec) {
    return side_fail(out, "subscriber::open %s: %s", link->arg, ec.message().c_str());
  }
  topic_receiver receiver{&subscriber};
  return fanout_subscribe_messages(plan, link->shared, index, false, &receiver, out);
}

struct channels_sender {
  std::vector<ipc::writer>* writers;

  // No wait is needed: the publisher's loop calls this after every subscriber has said it is
  // ready, and subscribe_channels opens its reader before it says so.
  bool connect(const fanout_plan*, fanout_shared*, side_figures*) { return true; }
  // Copies the message once per channel, in index order: with 4 subscribers, 1000 messages take
  // 4000 sends. A full channel holds up those after it, and the first error ends the run.
  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    for (ipc::writer& writer : *writers) {
      std::error_code ec;
      writer.send(std::as_bytes(std::span(message, size)), ipc::forever, ec);
      if (ec) {
        return side_fail(out, "send: %s", ec.message().c_str());
      }
    }
    return true;
  }
  // With batched delivery the last messages may still sit in a block that is not full. Without
  // this flush their subscribers would wait for them while the publisher waits for the
  // subscribers, and the run would hang.
  bool finish(side_figures* out) {
    for (ipc::writer& writer : *writers) {
      std::error_code ec;
      writer.flush(ipc::forever, ec);
      if (ec) {
        return side_fail(out, "flush: %s", ec.message().c_str());
      }
    }
    return true;
  }
};

struct channel_receiver {
  ipc::reader* reader;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    std::error_code ec;
    size_t got = reader->receive(std::as_writable_bytes(std::span(message, MAX_MESSAGE_SIZE)), ipc::forever, ec);
    if (ec) {
      return side_fail(out, "receive: %s", ec.message().c_str());
    }
    *size = static_cast<uint32_t>(got);
    return true;
  }
};

template <const api_setup& SETUP>
bool publish_channels(const fanout_plan* plan, fanout_link* link, side_figures* out) {
  // The sender gets the address of the vector, not of single writers, and only once the vector is
  // complete, since growing it moves its elements.
  std::vector<ipc::writer> writers;
  for (int i = 0; i < plan->subscribers; ++i) {
    std::error_code ec;
    writers.push_back(ipc::writer::open(channel_name(link, i), ec,
                                        {.deliver = SETUP.deliver, .wait = SETUP.wait}));
    if (ec) {
      return side_fail(out, "writer::open %s: %s", channel_name(link, i).c_str(), ec.message().c_str());
    }
  }
  channels_sender sender{&writers};
  return fanout_publish_messages(plan, link->shared, &sender, out);
}

template <const api_setup& SETUP>
bool subscribe_channels(const fanout_plan* plan, fanout_link* link, int index, side_figures* out) {
  // Opens just the channel of its own index; the other subscribers' messages do not pass through
  // this process.
  std::error_code ec;
  ipc::reader reader =
      ipc::reader::open(channel_name(link, index), ec, {.max_message = MAX_MESSAGE_SIZE, .wait = SETUP.wait});
  if (ec) {
    return side_fail(out, "reader::open %s: %s", channel_name(link, index).c_str(), ec.message().c_str());
  }
  channel_receiver receiver{&reader};
  return fanout_subscribe_messages(plan, link->shared, index, false, &receiver, out);
}

constexpr uint32_t THROUGHPUT_AND_LATENCY = mode_bit(run_mode::throughput) | mode_bit(run_mode::latency);

}  // namespace

// The extern matters: a const object at namespace scope is otherwise private to its source file,
// and the registry could not refer to it. The two null members mean that there is nothing to
// destroy after a run and no limit on sizes or subscriber counts to check.
extern const fanout_transport FANOUT_TOPIC = {
    "topic", "topic",
    "ipc::publisher (slow_policy::block) in one process, an ipc::subscriber in each of the others; send copies "
    "each message in once, each subscriber's receive copies it out into its buffer; default wait (spin, then sleep)",
    create_topic, publish_topic<DEFAULT_WAIT>, subscribe_topic<DEFAULT_WAIT>, nullptr, nullptr,
    THROUGHPUT_AND_LATENCY};

// Shares all code with the row above; only the wait policy given to the templates differs.
extern const fanout_transport FANOUT_TOPIC_SPIN = {
    "topic-spin", "topic, spin", "the same with WAIT_SPIN on both sides: never sleeps", create_topic,
    publish_topic<SPIN>, subscribe_topic<SPIN>, nullptr, nullptr, mode_bit(run_mode::latency)};

extern const fanout_transport FANOUT_CHANNELS = {
    "channels", "messages API, N channels",
    "one ipc::writer per subscriber in the publisher's process, each message sent on each in turn "
    "(delivery::immediate, the default), an ipc::reader in each subscriber's process; default wait. With 1 "
    "subscriber: the one-to-one messages API",
    create_channels, publish_channels<DEFAULT_WAIT>, subscribe_channels<DEFAULT_WAIT>, nullptr, nullptr,
    THROUGHPUT_AND_LATENCY};

// Offered for throughput alone, as a message held until its block fills would make a latency
// figure describe the batching.
extern const fanout_transport FANOUT_CHANNELS_BATCHED = {
    "channels-batched", "messages API, N channels, batched",
    "the same with delivery::batched (delivered as blocks fill, flushed after the last message): the API's "
    "fastest one-to-one, where a message may wait for later ones",
    create_channels, publish_channels<BATCHED>, subscribe_channels<BATCHED>, nullptr, nullptr,
    mode_bit(run_mode::throughput)};

extern const fanout_transport FANOUT_CHANNELS_SPIN = {
    "channels-spin", "messages API, N channels, spin", "the same with WAIT_SPIN on both sides", create_channels,
    publish_channels<SPIN>, subscribe_channels<SPIN>, nullptr, nullptr, mode_bit(run_mode::latency)};
