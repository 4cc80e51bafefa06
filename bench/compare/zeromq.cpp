// ZeroMQ PUSH/PULL over ipc:// between the benchmark (PULL, bound) and a producer process
// (PUSH, connected). Default high-water marks (1000 messages at each end). The producer
// closes its end only once the consumer has taken the last message. Each
// side's context runs an I/O thread of its own, which is counted in that side's CPU time
// and is not pinned. A round trip's echoes go the other way over a second pair: PUSH bound
// by the benchmark, PULL connected by the producer's side.
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>

#include "loop.h"
#include "scratch.h"
#include "transport.h"

namespace {

struct zmq_run {
  void* context;
  void* socket;
  char path[TEXT_SIZE];
};

bool create(const run_plan*, run_link* link) {
  const char* dir = scratch_dir();
  if (dir == nullptr) {
    std::snprintf(link->error, sizeof link->error, "no temporary folder for the socket");
    return false;
  }
  auto* run = new zmq_run{};
  char name[TEXT_SIZE];
  object_name(name, sizeof name, link->run_number, "zmq");
  // A UNIX socket's path has a small limit (108 bytes on Linux).
  int length = std::snprintf(run->path, sizeof run->path, "%s/%s", dir, name);
  if (length < 0 || length >= 100 || std::snprintf(link->arg, sizeof link->arg, "ipc://%s", run->path) < 0) {
    std::snprintf(link->error, sizeof link->error, "the socket path under %.100s is too long", dir);
    delete run;
    return false;
  }
  run->context = zmq_ctx_new();
  run->socket = run->context != nullptr ? zmq_socket(run->context, link->back ? ZMQ_PUSH : ZMQ_PULL) : nullptr;
  int linger = 0;
  if (run->socket == nullptr || zmq_setsockopt(run->socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
      zmq_bind(run->socket, link->arg) != 0) {
    std::snprintf(link->error, sizeof link->error, "%s socket on %.120s: %.100s", link->back ? "PUSH" : "PULL",
                  link->arg, zmq_strerror(zmq_errno()));
    if (run->socket != nullptr) {
      zmq_close(run->socket);
    }
    if (run->context != nullptr) {
      zmq_ctx_term(run->context);
    }
    delete run;
    return false;
  }
  link->local = run;
  return true;
}

struct zmq_sender {
  void* socket;
  run_shared* shared;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    while (zmq_send(socket, message, size, 0) < 0) {
      if (zmq_errno() != EINTR) {
        return side_fail(out, "zmq_send: %s", zmq_strerror(zmq_errno()));
      }
    }
    return true;
  }
  // A producer that closed right after its last send lost the tail of the stream, linger or
  // not (the consumer waited for thousands of messages): it stays until they are all taken.
  bool finish(side_figures*) {
    producer_wait_all_received(shared);
    return true;
  }
};

struct zmq_receiver {
  void* socket;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      int n = zmq_recv(socket, message, MAX_MESSAGE_SIZE, 0);
      if (n > static_cast<int>(MAX_MESSAGE_SIZE)) {
        return side_fail(out, "a message of %d bytes", n);
      }
      if (n >= 0) {
        *size = static_cast<uint32_t>(n);
        return true;
      }
      if (zmq_errno() != EINTR) {
        return side_fail(out, "zmq_recv: %s", zmq_strerror(zmq_errno()));
      }
    }
  }
};

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  void* context = zmq_ctx_new();
  void* socket = context != nullptr ? zmq_socket(context, ZMQ_PUSH) : nullptr;
  int linger = -1;
  bool ok = socket != nullptr && zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
            zmq_connect(socket, link->arg) == 0;
  if (!ok) {
    side_fail(out, "PUSH socket to %s: %s", link->arg, zmq_strerror(zmq_errno()));
  } else {
    zmq_sender sender{socket, link->shared};
    ok = produce_messages(plan, link->shared, &sender, out);
  }
  if (socket != nullptr) {
    zmq_close(socket);
  }
  if (context != nullptr) {
    zmq_ctx_term(context);
  }
  return ok;
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  zmq_receiver receiver{static_cast<zmq_run*>(link->local)->socket};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  void* context = zmq_ctx_new();
  void* push = context != nullptr ? zmq_socket(context, ZMQ_PUSH) : nullptr;
  void* pull = context != nullptr ? zmq_socket(context, ZMQ_PULL) : nullptr;
  int linger = 0;
  bool ok = push != nullptr && pull != nullptr && zmq_connect(push, there->arg) == 0 &&
            zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger) == 0 && zmq_connect(pull, back->arg) == 0;
  if (!ok) {
    side_fail(out, "sockets to %s and %s: %s", there->arg, back->arg, zmq_strerror(zmq_errno()));
  } else {
    // The consumer waits for the last echo to arrive, so the sender needs no finish here.
    zmq_sender sender{push, there->shared};
    zmq_receiver receiver{pull};
    ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  }
  for (void* socket : {push, pull}) {
    if (socket != nullptr) {
      zmq_close(socket);
    }
  }
  if (context != nullptr) {
    zmq_ctx_term(context);
  }
  return ok;
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  zmq_receiver receiver{static_cast<zmq_run*>(there->local)->socket};
  zmq_sender sender{static_cast<zmq_run*>(back->local)->socket, there->shared};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) {
  auto* run = static_cast<zmq_run*>(link->local);
  zmq_close(run->socket);
  zmq_ctx_term(run->context);
  unlink(run->path);
  delete run;
}

}  // namespace

extern const transport ZEROMQ = {
    "zeromq", "ZeroMQ PUSH/PULL", "PUSH/PULL over ipc://, default high-water marks (1000); the producer closes once the consumer has all",
    side_kind::processes, create, produce, consume, ping, pong, destroy, nullptr, nullptr, EVERY_MODE};
