// A POSIX message queue between the benchmark and a producer process, as deep as the system
// lets an ordinary user make one (fs.mqueue.msg_max, 10 by default), at most 512.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loop.h"
#include "scratch.h"
#include "transport.h"

namespace {

constexpr long MOST_DEPTH = 512;

// Gives the fallback both when the file cannot be opened and when it does not begin with a number.
long read_limit(const char* path, long fallback) {
  long value = fallback;
  if (FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) {
      value = fallback;
    }
    std::fclose(f);
  }
  return value;
}

long queue_depth() {
  long most = read_limit("/proc/sys/fs/mqueue/msg_max", 10);
  // With msg_max at 10 the depth is 10; with 1000 it is 512.
  return most < MOST_DEPTH ? most : MOST_DEPTH;
}

char setup_text[TEXT_SIZE];

// Filled before main, so the table can show the depth this system gives.
[[maybe_unused]] const bool setup_filled = [] {
  std::snprintf(setup_text, sizeof setup_text,
                "depth %ld (fs.mqueue.msg_max, at most 512); mq_send and mq_receive of one message each",
                queue_depth());
  return true;
}();

// The benchmark's own hold on one queue, kept in link->local from create to destroy. The name
// stays with it because removing the queue takes the name, not the descriptor.
struct mq_run {
  mqd_t queue;
  char name[TEXT_SIZE];
};

mqd_t open_queue(const char* name, uint32_t size, int* error) {
  mq_attr attr{};
  attr.mq_maxmsg = queue_depth();
  // The queue takes messages up to exactly the run's size, so what it counts against the limits
  // grows with depth times size.
  attr.mq_msgsize = size;
  // O_EXCL turns a leftover queue of the same name into an error; without it mq_open would join
  // that queue and ignore the depth and size asked for here. Reading and writing are both needed,
  // since in a round trip the benchmark receives from one queue and sends into the other.
  mqd_t queue = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
  *error = queue == static_cast<mqd_t>(-1) ? errno : 0;
  return queue;
}

bool size_fits(uint32_t size, char* why, size_t why_size) {
  long size_most = read_limit("/proc/sys/fs/mqueue/msgsize_max", 8192);
  if (static_cast<long>(size) > size_most) {
    std::snprintf(why, why_size, "fs.mqueue.msgsize_max is %ld bytes, less than a %u-byte message", size_most, size);
    return false;
  }
  // The other limits show only when a queue is made: make one and remove it again.
  char name[TEXT_SIZE];
  // Linux wants a queue name to start with a slash, so object_name writes after it and gets one
  // byte less room.
  name[0] = '/';
  object_name(name + 1, sizeof name - 1, 0, "probe");
  int error = 0;
  mqd_t queue = open_queue(name, size, &error);
  if (queue != static_cast<mqd_t>(-1)) {
    // Both calls are needed: the queue lives on until its name is removed and its last descriptor
    // is closed.
    mq_close(queue);
    mq_unlink(name);
    return true;
  }
  // Linux answers EMFILE when a new queue would take the user beyond RLIMIT_MSGQUEUE, so this is
  // not only about open files.
  if (error == EMFILE || error == ENOMEM) {
    rlimit limit{};
    getrlimit(RLIMIT_MSGQUEUE, &limit);
    std::snprintf(why, why_size, "RLIMIT_MSGQUEUE (%llu bytes) is too small for %ld messages of %u bytes",
                  static_cast<unsigned long long>(limit.rlim_cur), queue_depth(), size);
  } else if (error == EINVAL) {
    std::snprintf(why, why_size, "fs.mqueue.msg_max or msgsize_max refuses %ld messages of %u bytes",
                  queue_depth(), size);
  } else {
    std::snprintf(why, why_size, "mq_open: %s", std::strerror(error));
  }
  return false;
}

bool create(const run_plan* plan, run_link* link) {
  auto* run = new mq_run{};
  run->name[0] = '/';
  object_name(run->name + 1, sizeof run->name - 1, link->run_number, "mq");
  int error = 0;
  run->queue = open_queue(run->name, plan->size, &error);
  if (run->queue == static_cast<mqd_t>(-1)) {
    std::snprintf(link->error, sizeof link->error, "mq_open: %s", std::strerror(error));
    // link->local is not set yet, so nobody else could free the record.
    delete run;
    return false;
  }
  // The producer process gets this text on its command line and opens the queue by it; abandon
  // uses it too.
  std::snprintf(link->arg, sizeof link->arg, "%s", run->name);
  link->local = run;
  return true;
}

struct mq_sender {
  mqd_t queue;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    // The queue is opened without O_NONBLOCK, so a full one makes the producer wait here for the
    // consumer. A signal may end that wait early; only then is the same message sent again.
    while (mq_send(queue, reinterpret_cast<const char*>(message), size, 0) != 0) {
      if (errno != EINTR) {
        return side_fail(out, "mq_send: %s", std::strerror(errno));
      }
    }
    return true;
  }
  // Nothing is held back on this side: once mq_send has returned, the message is in the queue.
  bool finish(side_figures*) { return true; }
};

struct mq_receiver {
  mqd_t queue;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      // mq_receive fails with EMSGSIZE when the length given is below the queue's message size, so
      // the largest size is passed for every run. The caller's buffer must have room for
      // MAX_MESSAGE_SIZE bytes.
      ssize_t n = mq_receive(queue, reinterpret_cast<char*>(message), MAX_MESSAGE_SIZE, nullptr);
      if (n >= 0) {
        *size = static_cast<uint32_t>(n);
        return true;
      }
      if (errno != EINTR) {
        return side_fail(out, "mq_receive: %s", std::strerror(errno));
      }
    }
  }
};

// The producer's side opens the queue the benchmark made, by name.
mqd_t join_queue(const run_link* link, int flags, side_figures* out) {
  // Without O_CREAT a missing queue is an error here and not a new, empty one.
  mqd_t queue = mq_open(link->arg, flags | O_CLOEXEC);
  if (queue == static_cast<mqd_t>(-1)) {
    side_fail(out, "mq_open %s: %s", link->arg, std::strerror(errno));
  }
  return queue;
}

// Works only in the process that ran create: link->local is a pointer and is not handed to the
// producer process.
mqd_t queue_of(const run_link* link) { return static_cast<mq_run*>(link->local)->queue; }

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  mq_sender sender{join_queue(link, O_WRONLY, out)};
  if (sender.queue == static_cast<mqd_t>(-1)) {
    // join_queue has already put the reason into out.
    return false;
  }
  bool ok = produce_messages(plan, link->shared, &sender, out);
  mq_close(sender.queue);
  return ok;
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  // Uses the descriptor from create and leaves it open; destroy closes it.
  mq_receiver receiver{queue_of(link)};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  mq_sender sender{join_queue(there, O_WRONLY, out)};
  // The second queue is tried only after the first was opened, so the first failure's message is
  // the one that stays in out.
  mq_receiver receiver{sender.queue != static_cast<mqd_t>(-1) ? join_queue(back, O_RDONLY, out)
                                                              : static_cast<mqd_t>(-1)};
  bool ok = receiver.queue != static_cast<mqd_t>(-1) && ping_messages(plan, there->shared, &sender, &receiver, out);
  // Either descriptor may be missing after a failure, so each is checked by itself.
  for (mqd_t queue : {sender.queue, receiver.queue}) {
    if (queue != static_cast<mqd_t>(-1)) {
      mq_close(queue);
    }
  }
  return ok;
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  mq_receiver receiver{queue_of(there)};
  mq_sender sender{queue_of(back)};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) {
  auto* run = static_cast<mq_run*>(link->local);
  mq_close(run->queue);
  mq_unlink(run->name);
  delete run;
}

// For a run that failed: the process is about to end and takes descriptor and memory with it, but
// the queue's name would outlive it.
void abandon(run_link* link) { mq_unlink(link->arg); }

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern, and
// registry.cpp has to link to this one.
extern const transport POSIX_MQ = {"posix-mq", "POSIX mqueue", setup_text, side_kind::processes, create, produce, consume,
                                   ping,       pong,           destroy, abandon, size_fits, EVERY_MODE};
