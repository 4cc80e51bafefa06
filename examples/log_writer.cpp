// log_writer: the writing end of a logger. Joins channel NAME, which `log_reader NAME COUNT`
// created, and sends COUNT text records of 1 to 3000 bytes, each delivered as it is sent.
//
//   log_writer NAME COUNT
//
// Exits 0 when every record is sent; 1 when there is no such channel or the reader took
// nothing for 10 s (the line says why); 2 on bad use.
#include <chrono>
#include <cstdio>
#include <string>

#include <ipc_channel/messages.h>

#include "log_record.h"

int main(int argc, char** argv) {
  unsigned long long count = 0;
  if (argc != 3 || !parse_count(argv[2], &count)) {
    std::fputs("usage: log_writer NAME COUNT\n", stderr);
    return 2;
  }
  std::error_code ec;
  ipc::writer log = ipc::writer::join(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "log_writer: %s\n", ec.message().c_str());
    return ec == ipc::errc::invalid_name ? 2 : 1;
  }
  for (unsigned long long n = 1; n <= count; ++n) {
    std::string record = log_record(n);
    log.send(std::as_bytes(std::span(record)), std::chrono::seconds(10), ec);
    if (ec) {
      std::fprintf(stderr, "log_writer: record %llu of %llu: %s\n", n, count, ec.message().c_str());
      return 1;
    }
  }
  std::printf("sent %llu records to %s\n", count, argv[1]);
  return 0;
}
