#pragma once
// The two halves of a bridge over ZeroMQ. A sender reads channels as their reader (topics as
// one of their subscribers) and sends every message, numbered per channel, to one receiver;
// the receiver writes each into the channel of that name on its host as its writer (a topic's
// as its publisher). The library prints nothing: the program
// shows what the callbacks report.
//
// Delivery: per channel, messages arrive in order, none twice. A message is held by the sender
// until the receiver acknowledges having written it into its channel; the sender reads no more
// while `window_messages` or `window_bytes` are held, so the local writer is held back by the
// channel's own policy. What a broken connection lost is reported as a sequence gap, or sent
// again from what the sender holds when the receiver asks for it (resend).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/state.h"

namespace ipc::bridge {

struct curve_options {
  std::string public_key;               // this side's key pair, Z85; empty: CURVE off
  std::string secret_key;
  std::string server_key;               // sender: the receiver's public key
  std::vector<std::string> allowed;     // receiver: the senders' public keys it accepts
};

struct link_options {
  std::string endpoint;                 // sender: where to connect; receiver: where to bind
  std::vector<std::string> names;       // the names on the wire, in order
  std::vector<std::string> locals;      // the channels on this host, one per name
  std::vector<bool> topics;             // per name: a topic, not a channel (none given: channels)
  bool resend = false;                  // receiver: ask for what a broken connection lost
  size_t window_messages = 8192;        // messages a sender holds unacknowledged, at most
  size_t window_bytes = size_t{32} << 20;  // and their bytes (one message always fits)
  std::chrono::milliseconds drain{5000};   // sender: how long a stop waits for the last acks
  // How long each side keeps looking, its core busy, after a message before it sleeps: the
  // sender on its channels, the receiver on the network. 0: the sender waits on its channels
  // as their own adaptive wait does (a spin of up to 100 us while messages come close
  // together, then a sleep), the receiver sleeps at once. Spending a core buys latency only
  // where the side has a core to spare: ZeroMQ's I/O thread and the local party need theirs.
  std::chrono::microseconds spin{0};
  curve_options curve;
};

// What happened, for the program to show.
struct link_events {
  // A gap in `name`'s sequence: messages from..to (inclusive) will never arrive.
  std::function<void(const std::string& name, uint64_t from, uint64_t to)> gap;
  // A sender refused for its key (receiver), or this sender refused (sender).
  std::function<void(const std::string& who, const std::string& why)> refused;
  // Once, when the bridge's object is open: its name in /dev/shm.
  std::function<void(const std::string& object)> started;
  // Once a second, and once more when the link stops.
  std::function<void(const state_layout&)> tick;
};

// The sending side. Any thread; one at a time. Runs until `stop` is set, then drains: sends
// what it holds and waits up to options.drain for the acknowledgements. ec on a failure of the
// system or of ZeroMQ, or when the receiver refused a name; clear after a clean stop.
void run_sender(const link_options& options, const std::atomic<bool>& stop, const link_events& events,
                std::error_code& ec, std::string& detail);
// The receiving side, likewise; on stop it acknowledges what it wrote and leaves.
void run_receiver(const link_options& options, const std::atomic<bool>& stop, const link_events& events,
                  std::error_code& ec, std::string& detail);

// A CURVE key pair, Z85 text. Any caller; ec when ZeroMQ was built without CURVE.
void make_key_pair(std::string& public_key, std::string& secret_key, std::error_code& ec);

}  // namespace ipc::bridge
