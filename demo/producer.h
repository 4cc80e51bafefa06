#pragma once
// The producer thread: joins the channel named by channel_name and fills blocks as fast as
// the ring lets it.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t MESSAGE_SIZE = IPC_MESSAGE_SIZE;
constexpr size_t SCRATCH_SIZE = 16000;

// Passes the producers have made, a block obtained or not. Raised by the producers, read by
// the consumer's report.
extern std::atomic<int64_t> client_count;

// Started by the entry function after channel_name is set; never returns. If the channel
// cannot be joined it says so on standard error and ends the process with status 1.
void producer_main();
