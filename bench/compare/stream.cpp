// A pipe and a UNIX-domain stream socketpair between the benchmark and a producer process.
// The stream is framed by the fixed message size of the run: the producer makes one write()
// per message, the consumer one read() per message (more only when a read comes back short),
// straight into its buffer, so every message is checked on its own. A round trip uses two
// pipes (or two socketpairs), one each way.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loop.h"
#include "transport.h"

namespace {

struct stream_run {
  int mine;    // the benchmark's end: the read end, or the write end on a round trip's back link
  int theirs;  // the producer's, closed here once the producer has its own copy
};

struct stream_sender {
  int fd;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    for (uint32_t sent = 0; sent < size;) {
      ssize_t n = write(fd, message + sent, size - sent);
      if (n < 0 && errno != EINTR) {
        return side_fail(out, "write: %s", std::strerror(errno));
      }
      sent += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    return true;
  }
  bool finish(side_figures*) { return true; }
};

struct stream_receiver {
  int fd;
  uint32_t size;

  bool receive(unsigned char* message, uint32_t* got_size, side_figures* out) {
    for (uint32_t got = 0; got < size;) {
      ssize_t n = read(fd, message + got, size - got);
      if (n == 0) {
        return side_fail(out, "the stream ended early");
      }
      if (n < 0 && errno != EINTR) {
        return side_fail(out, "read: %s", std::strerror(errno));
      }
      got += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    *got_size = size;
    return true;
  }
};

bool created(int fds[2], run_link* link) {
  auto* run = link->back ? new stream_run{fds[1], fds[0]} : new stream_run{fds[0], fds[1]};
  link->local = run;
  link->pass_fds[0] = run->theirs;
  std::snprintf(link->arg, sizeof link->arg, "%d", run->theirs);
  return true;
}

// The producer holds its own copy by now: with ours closed, its end of a pipe shows as end of
// file, or as a broken pipe.
int handed_over(run_link* link) {
  auto* run = static_cast<stream_run*>(link->local);
  close(run->theirs);
  run->theirs = -1;
  return run->mine;
}

bool create_pipe(const run_plan*, run_link* link) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::snprintf(link->error, sizeof link->error, "pipe: %s", std::strerror(errno));
    return false;
  }
  return created(fds, link);
}

bool create_socketpair(const run_plan*, run_link* link) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::snprintf(link->error, sizeof link->error, "socketpair: %s", std::strerror(errno));
    return false;
  }
  return created(fds, link);
}

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  stream_sender sender{std::atoi(link->arg)};
  bool ok = produce_messages(plan, link->shared, &sender, out);
  close(sender.fd);
  return ok;
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  stream_receiver receiver{handed_over(link), plan->size};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  stream_sender sender{std::atoi(there->arg)};
  stream_receiver receiver{std::atoi(back->arg), plan->size};
  bool ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  close(sender.fd);
  close(receiver.fd);
  return ok;
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  stream_receiver receiver{handed_over(there), plan->size};
  stream_sender sender{handed_over(back)};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) {
  auto* run = static_cast<stream_run*>(link->local);
  close(run->mine);
  if (run->theirs >= 0) {
    close(run->theirs);
  }
  delete run;
}

}  // namespace

extern const transport PIPE_STREAM = {
    "pipe", "pipe, read()/message", "default 64 KiB pipe; one write() and one read() per message",
    side_kind::processes, create_pipe, produce, consume, ping, pong, destroy, nullptr, nullptr, EVERY_MODE};

extern const transport SOCKETPAIR_STREAM = {
    "socketpair", "socketpair, read()/message", "AF_UNIX SOCK_STREAM, default buffers; one write() and one read() per message",
    side_kind::processes, create_socketpair, produce, consume, ping, pong, destroy, nullptr, nullptr, EVERY_MODE};
