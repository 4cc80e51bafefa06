// ZeroMQ PUB/SUB over ipc://: the publisher's process binds a PUB socket, each subscriber's
// process connects a SUB socket subscribed to everything. PUB drops what a subscriber's pipe
// has no room for unless told not to: ZMQ_XPUB_NODROP makes a send wait instead, with the
// high-water marks at their default of 1000 messages on both sides. A subscriber gets only what
// is sent once its subscription has reached the publisher, so the publisher sends warm-up
// messages until each has seen one. Each side's context runs an I/O thread of its own, not
// pinned, counted in that side's CPU time.
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fanout_loop.h"
#include "scratch.h"

namespace {

constexpr int HIGH_WATER_MARK = 1000;
constexpr const char* SCHEME = "ipc://";

bool create(const fanout_plan*, fanout_link* link) {
  const char* dir = scratch_dir();
  if (dir == nullptr) {
    std::snprintf(link->error, sizeof link->error, "no temporary folder for the socket");
    return false;
  }
  char name[TEXT_SIZE];
  object_name(name, sizeof name, link->run_number, "zpub");
  // A UNIX socket's path has a small limit (108 bytes on Linux).
  int length = std::snprintf(link->arg, sizeof link->arg, "%s%s/%s", SCHEME, dir, name);
  if (length < 0 || length - static_cast<int>(std::strlen(SCHEME)) >= 100) {
    std::snprintf(link->error, sizeof link->error, "the socket path under %.100s is too long", dir);
    return false;
  }
  return true;
}

void destroy(fanout_link* link) { unlink(link->arg + std::strlen(SCHEME)); }

bool option(void* socket, int name, int value) { return zmq_setsockopt(socket, name, &value, sizeof value) == 0; }

struct zmq_sender {
  void* socket;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    while (zmq_send(socket, message, size, 0) < 0) {
      if (zmq_errno() != EINTR) {
        return side_fail(out, "zmq_send: %s", zmq_strerror(zmq_errno()));
      }
    }
    return true;
  }
  bool connect(const fanout_plan* plan, fanout_shared* shared, side_figures* out) {
    return fanout_warm_up(
        plan, shared, [&](const unsigned char* m, uint32_t n, side_figures* o) { return send(m, n, o); }, out);
  }
  bool finish(side_figures*) { return true; }
};

// Blocks in zmq_recv, or with POLL tries again at once while there is nothing.
template <bool POLL>
struct zmq_receiver {
  void* socket;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      int n = zmq_recv(socket, message, MAX_MESSAGE_SIZE, POLL ? ZMQ_DONTWAIT : 0);
      if (n > static_cast<int>(MAX_MESSAGE_SIZE)) {
        return side_fail(out, "a message of %d bytes", n);
      }
      if (n >= 0) {
        *size = static_cast<uint32_t>(n);
        return true;
      }
      if (POLL && zmq_errno() == EAGAIN) {
        cpu_relax();
      } else if (zmq_errno() != EINTR) {
        return side_fail(out, "zmq_recv: %s", zmq_strerror(zmq_errno()));
      }
    }
  }
};

bool publish(const fanout_plan* plan, fanout_link* link, side_figures* out) {
  void* context = zmq_ctx_new();
  void* socket = context != nullptr ? zmq_socket(context, ZMQ_PUB) : nullptr;
  bool ok = socket != nullptr && option(socket, ZMQ_XPUB_NODROP, 1) &&
            option(socket, ZMQ_SNDHWM, HIGH_WATER_MARK) && option(socket, ZMQ_LINGER, 0) &&
            zmq_bind(socket, link->arg) == 0;
  if (!ok) {
    side_fail(out, "PUB socket on %s: %s", link->arg, zmq_strerror(zmq_errno()));
  } else {
    zmq_sender sender{socket};
    ok = fanout_publish_messages(plan, link->shared, &sender, out);
  }
  if (socket != nullptr) {
    zmq_close(socket);
  }
  if (context != nullptr) {
    zmq_ctx_term(context);
  }
  return ok;
}

template <bool POLL>
bool subscribe(const fanout_plan* plan, fanout_link* link, int index, side_figures* out) {
  void* context = zmq_ctx_new();
  void* socket = context != nullptr ? zmq_socket(context, ZMQ_SUB) : nullptr;
  bool ok = socket != nullptr && option(socket, ZMQ_RCVHWM, HIGH_WATER_MARK) && option(socket, ZMQ_LINGER, 0) &&
            zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0) == 0 && zmq_connect(socket, link->arg) == 0;
  if (!ok) {
    side_fail(out, "SUB socket to %s: %s", link->arg, zmq_strerror(zmq_errno()));
  } else {
    zmq_receiver<POLL> receiver{socket};
    ok = fanout_subscribe_messages(plan, link->shared, index, true, &receiver, out);
  }
  if (socket != nullptr) {
    zmq_close(socket);
  }
  if (context != nullptr) {
    zmq_ctx_term(context);
  }
  return ok;
}

constexpr uint32_t THROUGHPUT_AND_LATENCY = mode_bit(run_mode::throughput) | mode_bit(run_mode::latency);

}  // namespace

extern const fanout_transport FANOUT_ZEROMQ = {
    "zeromq-pubsub", "ZeroMQ PUB/SUB",
    "PUB bound, a SUB per subscriber process, over ipc://; ZMQ_XPUB_NODROP=1 (a send waits instead of dropping), "
    "SNDHWM and RCVHWM 1000; blocking zmq_recv into the subscriber's buffer; warm-up messages until every "
    "subscriber is connected",
    create, publish, subscribe<false>, destroy, nullptr, THROUGHPUT_AND_LATENCY};

extern const fanout_transport FANOUT_ZEROMQ_POLL = {
    "zeromq-pubsub-spin", "ZeroMQ PUB/SUB, spin", "the same; subscribers poll with ZMQ_DONTWAIT", create, publish,
    subscribe<true>, destroy, nullptr, mode_bit(run_mode::latency)};
