// A program outside the channel's tree, built against the installed package's messages API:
// one channel under a name of its own, a writer thread sending messages of 0 to 20000 bytes,
// the main thread receiving and checking them.
#include <ipc_channel/messages.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int MESSAGES = 1000;

std::vector<std::byte> message(int n) {
  std::vector<std::byte> m(static_cast<size_t>(n * 7919 % 20001));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::byte>(n + i);
  return m;
}

}  // namespace

int main() {
  const std::string name = "messages_consumer_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  if (ec) {
    std::printf("messages_consumer: %s\n", ec.message().c_str());
    return 1;
  }
  bool sent = true;
  std::thread writer([&] {
    std::error_code wec;
    ipc::writer w = ipc::writer::join(name, wec);
    for (int n = 1; n <= MESSAGES && !wec; ++n) w.send(message(n), std::chrono::seconds(10), wec);
    sent = !wec;
  });
  int received = 0;
  while (received < MESSAGES) {
    std::span<const std::byte> m = r.receive(std::chrono::seconds(10), ec);
    std::vector<std::byte> expected = message(received + 1);
    if (ec || m.size() != expected.size() || !std::equal(m.begin(), m.end(), expected.begin())) break;
    ++received;
  }
  writer.join();
  std::printf("messages_consumer: %d of %d messages%s\n", received, MESSAGES, sent ? "" : ", the writer failed");
  return received == MESSAGES && sent ? 0 : 1;
}
