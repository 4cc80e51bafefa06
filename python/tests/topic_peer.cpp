// topic_peer publish NAME COUNT | topic_peer subscribe NAME COUNT: the C++ side of the Python
// tests' topic interop. The publisher opens topic NAME, waits for a subscriber, publishes COUNT
// log records (examples/log_record.h) and says so; the subscriber joins NAME (it must exist),
// prints "ready", receives COUNT records and checks each one.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <ipc_channel/topic.h>

#include "log_record.h"

namespace {

int fail(const char* what, const std::error_code& ec) {
  std::fprintf(stderr, "topic_peer: %s: %s\n", what, ec.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long count = 0;
  if (argc != 4 || !parse_count(argv[3], &count) ||
      (std::strcmp(argv[1], "publish") != 0 && std::strcmp(argv[1], "subscribe") != 0)) {
    std::fputs("usage: topic_peer publish|subscribe NAME COUNT\n", stderr);
    return 2;
  }
  std::error_code ec;
  if (std::strcmp(argv[1], "publish") == 0) {
    ipc::publisher p = ipc::publisher::open(argv[2], ec);
    if (ec) {
      return fail("open", ec);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.subscribers() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (unsigned long long n = 1; n <= count; ++n) {
      std::string record = log_record(n);
      p.send(std::as_bytes(std::span(record)), std::chrono::seconds(30), ec);
      if (ec) {
        return fail("send", ec);
      }
    }
    std::printf("published %llu records\n", count);
    return 0;
  }
  ipc::subscriber s = ipc::subscriber::join(argv[2], ec);
  if (ec) {
    return fail("join", ec);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned long long n = 1; n <= count; ++n) {
    std::span<const std::byte> record = s.receive(std::chrono::seconds(30), ec);
    if (ec) {
      return fail("receive", ec);
    }
    if (std::string(reinterpret_cast<const char*>(record.data()), record.size()) != log_record(n)) {
      std::fprintf(stderr, "topic_peer: record %llu is wrong\n", n);
      return 1;
    }
  }
  std::printf("received %llu records\n", count);
  return 0;
}
