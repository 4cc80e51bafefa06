// loop_feeder: the writer side of the event-loop examples (epoll_server, asio_server).
//
//   loop_feeder NAME:PORT COUNT
//
// Joins channels NAME-0 to NAME-63 as their writer, asks the server over TCP (127.0.0.1:PORT)
// for its line, sends COUNT numbered messages on every channel, a round over all of them at a
// time with a pause of 200 us between rounds (so the server's loop waits between them), asks
// again, and leaves. Exits 1 when a join, a send or the connection fails; 2 on bad use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/messages.h>

#include "event_loop.h"

namespace {

// The server's one line, or empty when it cannot be had.
std::string ask(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string line;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char buffer[128];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      line.append(buffer, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string target = argc == 3 ? argv[1] : "";
  const unsigned long count = argc == 3 ? example::parse_count(argv[2]) : 0;
  const size_t colon = target.rfind(':');
  if (count == 0 || colon == std::string::npos || colon == 0) {
    std::fputs("usage: loop_feeder NAME:PORT COUNT\n", stderr);
    return 2;
  }
  const std::string base = target.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::strtoul(target.c_str() + colon + 1, nullptr, 10));
  std::vector<ipc::writer> writers;
  for (int i = 0; i < example::CHANNELS; ++i) {
    std::error_code ec;
    writers.push_back(ipc::writer::join(example::channel_name(base, i), ec));
    if (ec) {
      std::fprintf(stderr, "loop_feeder: %s\n", ec.message().c_str());
      return 1;
    }
  }
  const std::string first = ask(port);
  std::byte message[8];
  for (unsigned long n = 1; n <= count; ++n) {
    example::put_sequence(message, n);
    for (ipc::writer& w : writers) {
      std::error_code ec;
      w.send(message, std::chrono::seconds(10), ec);
      if (ec) {
        std::fprintf(stderr, "loop_feeder: %s\n", ec.message().c_str());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::string last = ask(port);
  if (first.empty() || last.empty()) {
    std::fprintf(stderr, "loop_feeder: the server on port %u did not answer\n", port);
    return 1;
  }
  std::printf("sent %lu messages on %d channels, the server said: %s, then: %s\n", count, example::CHANNELS,
              first.c_str(), last.c_str());
  return 0;
}
