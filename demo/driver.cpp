#include "driver.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ipc_channel/channel.h>
#include "platform/platform.h"
#include "producer.h"
#include "report.h"
#include "server.h"

using namespace ipc;
using namespace ipc::platform;
using namespace demo;

// The ring takes one writer thread per channel: the loop over producers below is the program's
// shape, not a knob.
constexpr int PRODUCER_THREADS = 1;
static_assert(PRODUCER_THREADS == 1, "a channel has one writer thread");
// The longest a pass waits for a block, so that a stop request or a producer's report of a
// corrupt region is seen also while no block comes. A pass that times out counts as a pass,
// as one whose wait failed does.
constexpr uint32_t PASS_WAIT_MS = 100;

namespace {

// 0 while the program runs; then the signal that stops it, or STOP_TRUNCATED. Relaxed
// throughout: the number is the whole message, and the consumer looks at it on every pass.
std::atomic<int> stop_signal{0};
constexpr int STOP_TRUNCATED = -1;
static_assert(std::atomic<int>::is_always_lock_free, "stored to inside a signal handler");

int end_run(channel_endpoint* server, int status) {
  channel_name = nullptr;
  endpoint_teardown(server);
  return status;
}

// Waits until `started` producers, counted from `settled_before`, have joined or failed;
// true when none of them failed since `failed_before`.
bool producers_joined(uint32_t started, uint32_t settled_before, uint32_t failed_before) {
  producers_wait_settled(settled_before, started);
  return producers_failed.load(std::memory_order_relaxed) == failed_before;
}

// The line and its flush, once a second: the reader of a pipe or a file gets every line as
// it is made, and a failed write shows at once. False, with errno set, when either failed.
bool report_write(const report_line& line) {
  char text[REPORT_LINE_SIZE];
  size_t length = static_cast<size_t>(report_format(text, sizeof text, line));
  errno = 0;
  bool written = std::fwrite(text, 1, length, stdout) == length;
  return std::fflush(stdout) == 0 && written;
}

}  // namespace

void driver_stop(int signal) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

void driver_object_truncated() { driver_stop(STOP_TRUNCATED); }

int run_driver() {
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr) {
    // server_create has said which step failed.
    return end_run(&server, EXIT_FAILURE);
  }
  channel_name = server.name;
  uint32_t settled_before = producers_settled.load(std::memory_order_acquire);
  uint32_t failed_before = producers_failed.load(std::memory_order_relaxed);
  uint32_t started = 0;
  bool all_started = true;
  for (int i = 0; i < PRODUCER_THREADS && all_started; ++i) {
    all_started = thread_start(producer_main);
    started += all_started ? 1 : 0;
  }
  // Before anything is torn down: a producer that is still joining reads channel_name.
  bool all_joined = producers_joined(started, settled_before, failed_before);
  if (!all_started) {
    std::fprintf(stderr, "%s: cannot start the producer thread\n", program_name());
    return end_run(&server, EXIT_FAILURE);
  }
  if (!all_joined) {
    std::fprintf(stderr, "%s: the producer cannot join channel %s\n", program_name(), server.name);
    return end_run(&server, EXIT_FAILURE);
  }

  consumer_tally tally{};
  report_line line{};
  tally_start(&tally, tick_count());
  for (;;) {
    if (int signal = stop_signal.load(std::memory_order_relaxed); signal != 0) {
      if (signal == STOP_TRUNCATED) {
        std::fprintf(stderr, "%s: an object of channel %s was truncated under it; stopping\n", program_name(),
                     server.name);
        return end_run(&server, EXIT_FAILURE);
      }
      std::fprintf(stderr, "%s: stopped by signal %d; removing channel %s\n", program_name(), signal, server.name);
      return end_run(&server, 128 + signal);
    }
    acquire_result why = acquire_result::ok;
    ring_block* block = server_acquire_for(&server, PASS_WAIT_MS, &why);
    // Read once: another process may write it. A size past the data bytes is a corrupt region,
    // not bytes to count.
    uint32_t size = block != nullptr ? block->size : 0;
    // A pass that found nothing holds no block: a reader arc left behind means the ring cannot
    // move again (see server_holds_none). Asked only then, off the path that takes blocks.
    bool corrupt = block != nullptr ? size > BLOCK_DATA_SIZE
                                    : why == acquire_result::corrupt ||
                                          // Acquire: pairs with the producer's release (producer_main).
                                          producer_saw_corrupt.load(std::memory_order_acquire) ||
                                          (why == acquire_result::timed_out && !server_holds_none(&server));
    // A truncated object zeroes what it held, which reads as corrupt; once the truncation is
    // seen, the line says that instead (one not seen yet leaves the corrupt line, also true).
    if (corrupt && stop_signal.load(std::memory_order_relaxed) == STOP_TRUNCATED) {
      continue;
    }
    if (corrupt) {
      // Spinning on would only repeat frozen report lines at full speed.
      std::fprintf(stderr, "%s: the region of channel %s is corrupt; stopping\n", program_name(), server.name);
      return end_run(&server, EXIT_FAILURE);
    }
    if (block != nullptr) {
      tally_block(&tally, size);
      server_release(block, &server);
    }
    if (tally_pass_end(&tally, tick_count(), &client_count, &line) && !report_write(line)) {
      int error = errno;
      std::fprintf(stderr, "%s: cannot write the report: %s\n", program_name(),
                   error != 0 ? std::strerror(error) : "short write");
      return end_run(&server, EXIT_FAILURE);
    }
  }
}
