// log_reader: the reading end of a logger. Creates channel NAME as its reader, prints the name on
// one line once it is ready, then takes COUNT log records from `log_writer NAME COUNT`, checks
// each, and prints a summary line.
//
//   log_reader NAME COUNT
//
// Exits 0 when COUNT records came, each right; 1 when one is wrong, none came for 10 s or the
// channel fails (the line says why); 2 on bad use.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ipc_channel/messages.h>

#include "log_record.h"

int main(int argc, char** argv) {
  unsigned long long count = 0;
  if (argc != 3 || !parse_count(argv[2], &count)) {
    std::fputs("usage: log_reader NAME COUNT\n", stderr);
    return 2;
  }
  std::error_code ec;
  ipc::reader log = ipc::reader::create(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "log_reader: %s\n", ec.message().c_str());
    return ec == ipc::errc::invalid_name ? 2 : 1;
  }
  std::printf("%s\n", argv[1]);
  std::fflush(stdout);
  unsigned long long bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (unsigned long long n = 1; n <= count; ++n) {
    std::span<const std::byte> record = log.receive(std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "log_reader: record %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
    if (n == 1) {
      start = std::chrono::steady_clock::now();
    }
    std::string text(reinterpret_cast<const char*>(record.data()), record.size());
    if (text != log_record(n)) {
      std::fprintf(stderr, "log_reader: record %llu is wrong: %.60s\n", n, text.c_str());
      return 1;
    }
    bytes += record.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("received %llu records, %llu bytes in %.3f s\n", count, bytes, seconds);
  return 0;
}
