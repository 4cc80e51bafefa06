// raw_block NAME TEXT: joins channel NAME with the block-level calls, as a writer that knows
// nothing of the messages' framing, and commits one block holding TEXT. The Python tests use it
// to put into a channel what no messages writer sends.
#include <ipc_channel/channel.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: raw_block NAME TEXT\n", stderr);
    return 2;
  }
  ipc::channel_endpoint channel{};
  ipc::client_open_name(&channel, argv[1]);
  bool sent = false;
  if (channel.view != nullptr) {
    ipc::ring_block* block = ipc::client_acquire_for(&channel, 10000, nullptr);
    if (block != nullptr) {
      size_t size = std::strlen(argv[2]);
      block->size = static_cast<uint32_t>(size < ipc::BLOCK_DATA_SIZE ? size : ipc::BLOCK_DATA_SIZE);
      std::memcpy(block->data, argv[2], block->size);
      ipc::client_release(block, &channel);
      sent = ipc::client_flush(&channel, 10000, nullptr);  // the last block is delivered by the next
    }
  }
  ipc::endpoint_teardown(&channel);
  if (!sent) {
    std::fprintf(stderr, "raw_block: cannot write a block to channel %s\n", argv[1]);
  }
  return sent ? 0 : 1;
}
