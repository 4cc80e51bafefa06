#include "driver.h"

#include <cstdio>
#include <cstdlib>

#include "channel/channel.h"
#include "producer.h"
#include "report.h"

constexpr int PRODUCER_THREADS = 1;

int run_driver() {
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr) {
    // server_create has printed which step failed.
    endpoint_teardown(&server);
    return EXIT_FAILURE;
  }
  channel_name = server.name;
  for (int i = 0; i < PRODUCER_THREADS; ++i) {
    if (!thread_start(producer_main)) {
      std::fprintf(stderr, "IPC: cannot start the producer thread\n");
      channel_name = nullptr;
      endpoint_teardown(&server);
      return EXIT_FAILURE;
    }
  }

  consumer_tally tally{};
  report_line line{};
  tally_start(&tally, tick_count());
  for (;;) {
    ring_block* block = server_acquire(&server);
    if (block != nullptr) {
      tally_block(&tally, block->size);
      server_release(block, &server);
    }
    if (tally_pass_end(&tally, tick_count(), &client_count, &line)) {
      char text[REPORT_LINE_SIZE];
      int length = report_format(text, sizeof text, line);
      std::fwrite(text, 1, static_cast<size_t>(length), stdout);
      // Once a second: the reader of a pipe or a file gets every line as it is made.
      std::fflush(stdout);
    }
  }
}
