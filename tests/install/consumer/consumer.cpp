// A program outside the channel's tree, built against the installed package: one channel, a
// writer thread that joins it by name and sends numbered blocks, the main thread reading them.
//
// It is written as a program that the library's names must not disturb: system headers that
// define BLOCK_SIZE as a macro come first, and the program has its own global tick_count,
// thread_start and channel_name, none of which may clash with the library's.
#if defined(__linux__)
#include <sys/mount.h>
#include <linux/fs.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <ipc_channel/channel.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(BLOCK_SIZE)
static_assert(BLOCK_SIZE == 1024, "the system's BLOCK_SIZE is left as it was");
#endif
// How a program with that macro refers to the channel's constant.
static_assert(sizeof(ipc::ring_block) == 4120);

// The program's own names.
const char* channel_name = "consumer";
uint32_t tick_count() { return 1; }
bool thread_start(void (*routine)()) {
  std::thread(routine).join();
  return true;
}

namespace {

constexpr uint32_t BLOCKS = 2000;  // some four times round the ring
constexpr uint32_t TIMEOUT_MS = 10000;

bool send_blocks(const char* name) {
  ipc::channel_endpoint client{};
  ipc::client_open_name(&client, name);
  bool sent = client.view != nullptr;
  for (uint32_t i = 1; sent && i <= BLOCKS; ++i) {
    ipc::ring_block* block = ipc::client_acquire_for(&client, TIMEOUT_MS, nullptr);
    sent = block != nullptr;
    if (sent) {
      std::memcpy(block->data, &i, sizeof i);
      block->size = sizeof i;
      ipc::client_release(block, &client);
    }
  }
  sent = sent && ipc::client_flush(&client, TIMEOUT_MS, nullptr);
  ipc::endpoint_teardown(&client);
  return sent;
}

}  // namespace

int main() {
  // The program's own functions, not the library's.
  if (tick_count() != 1 || !thread_start([] {})) {
    return 1;
  }
  ipc::channel_endpoint server{};
  ipc::server_create(&server, 1, nullptr);
  if (server.view == nullptr) {
    std::printf("consumer: no channel\n");
    ipc::endpoint_teardown(&server);
    return 1;
  }
  bool sent = false;
  std::thread writer([&] { sent = send_blocks(server.name); });
  uint32_t received = 0;
  bool in_order = true;
  while (received < BLOCKS) {
    ipc::ring_block* block = ipc::server_acquire_for(&server, TIMEOUT_MS, nullptr);
    if (block == nullptr) {
      break;
    }
    uint32_t size = block->size;
    if (size == sizeof received) {
      uint32_t number = 0;
      std::memcpy(&number, block->data, sizeof number);
      in_order = in_order && number == received + 1;
      ++received;
    } else if (size != 0) {
      in_order = false;
    }
    ipc::server_release(block, &server);
  }
  writer.join();
  const bool alive = ipc::channel_creator_alive(server.name);
  std::printf("%s: %u of %u blocks%s%s%s\n", channel_name, received, BLOCKS, in_order ? "" : ", out of order",
              sent ? "" : ", the writer failed", alive ? "" : ", the creator not alive");
  ipc::endpoint_teardown(&server);
  return received == BLOCKS && in_order && sent && alive ? 0 : 1;
}
