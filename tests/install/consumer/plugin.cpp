// A shared object that links the installed messages API, as a plugin or a language module
// would: the static libraries must be position-independent for this to link.
#include <ipc_channel/messages.h>

#include <chrono>
#include <string>
#include <thread>

// Any thread. Sends `count` messages of 1 to 5000 bytes over a channel of its own from a second
// thread and receives them; the number received whole and in order.
extern "C" __attribute__((visibility("default"))) int plugin_round_trip(int count) {
  const std::string name = "plugin_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  if (ec) {
    return -1;
  }
  std::thread sender([&] {
    std::error_code wec;
    ipc::writer w = ipc::writer::join(name, wec);
    std::string text;
    for (int n = 1; n <= count && !wec; ++n) {
      text.assign(static_cast<size_t>(n * 37 % 5000 + 1), static_cast<char>('a' + n % 26));
      w.send(std::as_bytes(std::span(text)), std::chrono::seconds(10), wec);
    }
  });
  int received = 0;
  for (int n = 1; n <= count; ++n) {
    std::span<const std::byte> m = r.receive(std::chrono::seconds(10), ec);
    if (ec || m.size() != static_cast<size_t>(n * 37 % 5000 + 1) ||
        m[0] != static_cast<std::byte>('a' + n % 26)) {
      break;
    }
    ++received;
  }
  sender.join();
  return received;
}
