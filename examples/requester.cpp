// requester: the asking end of a request/response pair. Joins "NAME-requests" as its writer and
// "NAME-replies" as its reader (both made by `responder NAME COUNT`), sends COUNT requests of 1
// to 20000 bytes one at a time, checks each reply, and prints the round trips' times.
//
//   requester NAME COUNT
//
// Exits 0 when every reply came right; 1 when a channel is missing, a reply is wrong or none
// came for 10 s (the line says why); 2 on bad use.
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
    std::fputs("usage: requester NAME COUNT\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  std::error_code ec;
  ipc::writer requests = ipc::writer::join(name + "-requests", ec);
  if (ec) {
    std::fprintf(stderr, "requester: %s\n", ec.message().c_str());
    return ec == ipc::errc::invalid_name ? 2 : 1;
  }
  ipc::reader replies = ipc::reader::join(name + "-replies", ec);
  if (ec) {
    std::fprintf(stderr, "requester: %s\n", ec.message().c_str());
    return 1;
  }
  std::vector<double> micros;
  std::vector<std::byte> request;
  for (unsigned long long n = 1; n <= count; ++n) {
    request.resize(1 + static_cast<size_t>((n * 7919) % 20000));
    for (size_t i = 0; i < request.size(); ++i) {
      request[i] = static_cast<std::byte>(n + i * 13);
    }
    auto start = std::chrono::steady_clock::now();
    requests.send(request, std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "requester: request %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
    std::span<const std::byte> reply = replies.receive(std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "requester: reply %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!std::equal(reply.begin(), reply.end(), request.rbegin(), request.rend())) {
      std::fprintf(stderr, "requester: reply %llu is not request %llu reversed\n", n, n);
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%llu round trips, median %.1f us, p99 %.1f us\n", count, micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
  return 0;
}
