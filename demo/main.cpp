// IPC and IPC_byte: create a channel, start a producer that joins it by name, and consume
// blocks until stopped, printing one report line a second. They take no arguments.

#include <cstdio>
#include <cstring>

#include "driver.h"
#include "platform/lifetime.h"
#include "platform/platform.h"
#include "producer.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

constexpr int USAGE_STATUS = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: %s (no arguments): moves %u-byte messages from a producer thread to the main "
               "thread through a shared-memory channel and prints a report line a second; stop it "
               "with Ctrl-C\n",
               program_name(), static_cast<unsigned>(MESSAGE_SIZE));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  if (argc > 1) {
    usage(stderr);
    return USAGE_STATUS;
  }
  standard_descriptors_fill();
  if (!stop_signals_watch(driver_stop)) {
    std::fprintf(stderr, "%s: cannot start the thread that watches for Ctrl-C\n", program_name());
    return 1;
  }
  if (!truncation_faults_absorb(driver_object_truncated)) {
    std::fprintf(stderr, "%s: cannot watch for objects truncated under the channel\n", program_name());
    return 1;
  }
  return run_driver();
}
