// A program outside the channel's tree, built against the installed package: one channel, a
// writer thread that joins it by name and sends numbered blocks, the main thread reading them.
#include <ipc_channel/channel.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace ipc;

namespace {

constexpr uint32_t BLOCKS = 2000;  // some four times round the ring
constexpr uint32_t TIMEOUT_MS = 10000;

bool send_blocks(const char* name) {
  channel_endpoint client{};
  client_open_name(&client, name);
  bool sent = client.view != nullptr;
  for (uint32_t i = 1; sent && i <= BLOCKS; ++i) {
    ring_block* block = client_acquire_for(&client, TIMEOUT_MS, nullptr);
    sent = block != nullptr;
    if (sent) {
      std::memcpy(block->data, &i, sizeof i);
      block->size = sizeof i;
      client_release(block, &client);
    }
  }
  sent = sent && client_flush(&client, TIMEOUT_MS, nullptr);
  endpoint_teardown(&client);
  return sent;
}

}  // namespace

int main() {
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr) {
    std::printf("consumer: no channel\n");
    endpoint_teardown(&server);
    return 1;
  }
  bool sent = false;
  std::thread writer([&] { sent = send_blocks(server.name); });
  uint32_t received = 0;
  bool in_order = true;
  while (received < BLOCKS) {
    ring_block* block = server_acquire_for(&server, TIMEOUT_MS, nullptr);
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
    server_release(block, &server);
  }
  writer.join();
  const bool alive = channel_creator_alive(server.name);
  std::printf("consumer: %u of %u blocks%s%s%s\n", received, BLOCKS, in_order ? "" : ", out of order",
              sent ? "" : ", the writer failed", alive ? "" : ", the creator not alive");
  endpoint_teardown(&server);
  return received == BLOCKS && in_order && sent && alive ? 0 : 1;
}
