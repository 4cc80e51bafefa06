// A program outside the channel's tree, built against the installed package's topics: one
// topic under a name of its own, three subscriber threads, the main thread publishing messages
// of 0 to 9000 bytes (small ones read in place, larger ones split) under block, so that every
// subscriber gets every one.
#include <ipc_channel/topic.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int MESSAGES = 500;
constexpr int SUBSCRIBERS = 3;

std::vector<std::byte> message(int n) {
  std::vector<std::byte> m(static_cast<size_t>(n * 7919 % 9001));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::byte>(n + i);
  return m;
}

}  // namespace

int main() {
  const std::string name = "topic_consumer_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::error_code ec;
  ipc::publisher p = ipc::publisher::create(name, ec);
  if (ec) {
    std::printf("topic_consumer: %s\n", ec.message().c_str());
    return 1;
  }
  std::atomic<int> joined{0};
  std::vector<int> received(SUBSCRIBERS, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < SUBSCRIBERS; ++i) {
    threads.emplace_back([&, i] {
      std::error_code sec;
      ipc::subscriber s = ipc::subscriber::join(name, sec);
      joined.fetch_add(1, std::memory_order_release);
      while (!sec && received[i] < MESSAGES) {
        std::span<const std::byte> m = s.receive(std::chrono::seconds(10), sec);
        std::vector<std::byte> expected = message(received[i] + 1);
        if (sec || m.size() != expected.size() || !std::equal(m.begin(), m.end(), expected.begin())) break;
        ++received[i];
      }
    });
  }
  // A subscriber starts at the next message published after it joined: all of them first.
  while (joined.load(std::memory_order_acquire) < SUBSCRIBERS || p.subscribers() < SUBSCRIBERS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int live = p.subscribers();
  for (int n = 1; n <= MESSAGES && !ec; ++n) p.send(message(n), std::chrono::seconds(10), ec);
  for (std::thread& t : threads) t.join();
  int least = *std::min_element(received.begin(), received.end());
  std::printf("topic_consumer: %d subscribers, %d of %d messages each%s\n", live, least, MESSAGES,
              ec ? ", the publisher failed" : "");
  return least == MESSAGES && !ec ? 0 : 1;
}
