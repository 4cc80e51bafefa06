// responder: the serving end of a request/response pair. Creates two channels named from NAME,
// "NAME-requests" as their reader and "NAME-replies" as their writer, prints NAME on one line
// once both are ready, then answers COUNT requests from `requester NAME COUNT`: each reply is
// the request's bytes in reverse order.
//
//   responder NAME COUNT
//
// Exits 0 after COUNT replies; 1 when a channel cannot be made or no request came for 10 s (the
// line says why); 2 on bad use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>

#include "log_record.h"

int main(int argc, char** argv) {
  unsigned long long count = 0;
  if (argc != 3 || !parse_count(argv[2], &count)) {
    std::fputs("usage: responder NAME COUNT\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  std::error_code ec;
  // Both channels are made here, so the requester only joins: whoever starts second finds
  // them, and a requester that starts first is told there is no such channel.
  ipc::reader requests = ipc::reader::create(name + "-requests", ec);
  if (ec) {
    std::fprintf(stderr, "responder: %s\n", ec.message().c_str());
    return ec == ipc::errc::invalid_name ? 2 : 1;
  }
  ipc::writer replies = ipc::writer::create(name + "-replies", ec);
  if (ec) {
    std::fprintf(stderr, "responder: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  std::vector<std::byte> reply;
  for (unsigned long long n = 1; n <= count; ++n) {
    std::span<const std::byte> request = requests.receive(std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "responder: request %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
    reply.assign(request.rbegin(), request.rend());
    replies.send(reply, std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "responder: reply %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
  }
  std::printf("answered %llu requests\n", count);
  return 0;
}
