// A pipe and a UNIX-domain stream socketpair between the benchmark and a producer process.
// The stream is framed by the fixed message size of the run: the producer makes one write()
// per message, the consumer one read() per message (more only when a read comes back short),
// straight into its buffer, so every message is checked on its own.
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
  int read_end;
  int write_end;  // the benchmark's copy, closed once the producer has its own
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
  link->local = new stream_run{fds[0], fds[1]};
  link->pass_fds[0] = fds[1];
  std::snprintf(link->arg, sizeof link->arg, "%d", fds[1]);
  return true;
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
  auto* run = static_cast<stream_run*>(link->local);
  // The producer holds its own copy by now: with ours closed, its end shows as end of file.
  close(run->write_end);
  run->write_end = -1;
  stream_receiver receiver{run->read_end, plan->size};
  return consume_messages(plan, link->shared, &receiver, out);
}

void destroy(run_link* link) {
  auto* run = static_cast<stream_run*>(link->local);
  close(run->read_end);
  if (run->write_end >= 0) {
    close(run->write_end);
  }
  delete run;
}

}  // namespace

extern const transport PIPE_STREAM = {
    "pipe", "pipe, read()/message", "default 64 KiB pipe; one write() and one read() per message",
    side_kind::processes, create_pipe, produce, consume, destroy, nullptr, nullptr};

extern const transport SOCKETPAIR_STREAM = {
    "socketpair", "socketpair, read()/message", "AF_UNIX SOCK_STREAM, default buffers; one write() and one read() per message",
    side_kind::processes, create_socketpair, produce, consume, destroy, nullptr, nullptr};
