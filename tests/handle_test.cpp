// The wait handle of the messages API, as an event loop uses it: fired by what arrives before,
// during and after the wait, quiet once drained, for room on the writer's side, and paid for
// only by a side that uses it. Waited on the way each system's loops wait (poll on POSIX,
// WaitForSingleObject on Windows).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ipc_channel/channel.h>
#include <ipc_channel/messages.h>
#include "peer.h"
#include "platform/hook.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 20s;
constexpr int LONG_MS = 10000;

// Whether the handle fires within timeout_ms, as an event loop sees it.
bool fires(ipc::native_handle handle, int timeout_ms) {
#ifdef _WIN32
  return WaitForSingleObject(handle, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
#else
  pollfd p{handle, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
#endif
}

std::vector<std::byte> numbered(uint64_t n, size_t size = 16) {
  std::vector<std::byte> m(size);
  std::memcpy(m.data(), &n, sizeof n);
  return m;
}

bool is_numbered(std::span<const std::byte> m, uint64_t n) {
  uint64_t got = 0;
  return m.size() >= sizeof got && (std::memcpy(&got, m.data(), sizeof got), got == n);
}

struct handle_pair {
  ipc::reader reader;
  ipc::writer writer;
  explicit handle_pair(const char* tag) {
    std::string name = fresh_name(tag);
    std::error_code ec;
    reader = ipc::reader::create(name, ec);
    EXPECT_FALSE(ec) << ec.message();
    writer = ipc::writer::join(name, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
};

// When the message comes: before the loop waits (after the receive that armed the handle), while
// it waits, or after a wait that timed out with nothing.
enum class arrival { before, during, after };

class HandleArrival : public testing::TestWithParam<arrival> {};

TEST_P(HandleArrival, TheHandleFiresAndAZeroReceiveTakesWhatCame) {
  handle_pair p("handle_when");
  std::error_code ec;
  ipc::native_handle h = p.reader.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NE(h, ipc::invalid_native_handle);
  std::error_code again;
  EXPECT_EQ(p.reader.wait_handle(again), h) << "the same handle for the reader's life";
  for (uint64_t n = 1; n <= 3; ++n) {
    // The drain that ends with timed_out arms the handle.
    p.reader.receive(0ns, ec);
    ASSERT_EQ(ec, ipc::errc::timed_out);
    EXPECT_FALSE(fires(h, 0)) << "readable with nothing to take";
    std::thread sender;
    switch (GetParam()) {
      case arrival::before:
        p.writer.send(numbered(n), WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
      case arrival::during:
        sender = std::thread([&, n] {
          std::this_thread::sleep_for(20ms);
          std::error_code sec;
          p.writer.send(numbered(n), WAIT, sec);
        });
        break;
      case arrival::after:
        EXPECT_FALSE(fires(h, 20));
        p.writer.send(numbered(n), WAIT, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
    }
    EXPECT_TRUE(fires(h, LONG_MS)) << "message " << n;
    if (sender.joinable()) {
      sender.join();
    }
    EXPECT_TRUE(is_numbered(p.reader.receive(0ns, ec), n)) << ec.message();
    p.reader.receive(0ns, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out);
    EXPECT_FALSE(fires(h, 0)) << "still readable once drained";
  }
}

INSTANTIATE_TEST_SUITE_P(Handle, HandleArrival, testing::Values(arrival::before, arrival::during, arrival::after),
                         [](const auto& info) {
                           return std::string(info.param == arrival::before   ? "before_the_wait"
                                              : info.param == arrival::during ? "during_the_wait"
                                                                              : "after_a_wait");
                         });

// A stream in bursts from another thread, taken only through the handle: every message, in
// order, none twice; messages of several blocks too.
TEST(Handle, AStreamTakenThroughTheHandleArrivesWholeAndInOrder) {
  handle_pair p("handle_stream");
  std::error_code ec;
  ipc::native_handle h = p.reader.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  constexpr uint64_t MESSAGES = 20000;
  std::thread sender([&] {
    std::error_code sec;
    for (uint64_t n = 1; n <= MESSAGES && !sec; ++n) {
      p.writer.send(numbered(n, n % 97 == 0 ? 9000 : 16), WAIT, sec);
      if (n % 100 == 0) {
        std::this_thread::sleep_for(100us);
      }
    }
  });
  uint64_t next = 1;
  while (next <= MESSAGES) {
    for (;;) {
      std::span<const std::byte> m = p.reader.receive(0ns, ec);
      if (ec == ipc::errc::timed_out) {
        break;
      }
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(is_numbered(m, next)) << "message " << next;
      ++next;
    }
    if (next <= MESSAGES) {
      ASSERT_TRUE(fires(h, LONG_MS)) << "no wake-up after message " << next - 1;
    }
  }
  sender.join();
}

// The writer's handle fires when room comes: a full ring, a send that timed out, then the
// reader takes messages.
TEST(Handle, TheWritersHandleFiresWhenRoomComes) {
  handle_pair p("handle_room");
  std::error_code ec;
  ipc::native_handle h = p.writer.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  uint64_t sent = 0;
  for (;;) {
    p.writer.send(numbered(sent + 1, 3000), 0ns, ec);
    if (ec) {
      break;
    }
    ++sent;
  }
  ASSERT_EQ(ec, ipc::errc::timed_out);
  EXPECT_FALSE(fires(h, 0));
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    std::error_code rec;
    for (int i = 0; i < 8; ++i) {
      p.reader.receive(WAIT, rec);
    }
  });
  EXPECT_TRUE(fires(h, LONG_MS));
  reader.join();
  p.writer.send(numbered(sent + 1, 3000), 0ns, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A side that never asks for its handle costs the other side nothing: no byte is written for
// it (counted by the platform hook, not timed). One that armed its handle costs one byte per
// arming, not one per message.
TEST(Handle, OnlyAnArmedHandleCostsTheOtherSideASystemCall) {
  handle_pair p("handle_cost");
  std::error_code ec;
  hook_install();
  for (uint64_t n = 1; n <= 1000; ++n) {
    p.writer.send(numbered(n), WAIT, ec);
    ASSERT_FALSE(ec);
    p.reader.receive(WAIT, ec);
    ASSERT_FALSE(ec);
  }
  EXPECT_EQ(hook_calls(ipc::platform::platform_call::wake_signal), 0u);
  ipc::native_handle h = p.reader.wait_handle(ec);
  ASSERT_FALSE(ec);
  p.reader.receive(0ns, ec);  // arms it
  ASSERT_EQ(ec, ipc::errc::timed_out);
  for (uint64_t n = 1; n <= 100; ++n) {
    p.writer.send(numbered(n), WAIT, ec);
  }
  EXPECT_TRUE(fires(h, LONG_MS));
  uint32_t signals = hook_calls(ipc::platform::platform_call::wake_signal);
  hook_remove();
  EXPECT_LE(signals, ipc::platform::wake_fifos_used() ? 1u : 0u) << "one per arming, not one per message";
}

// A loop that spins before it sleeps looks with ready(): it says what a receive would find,
// and neither arms nor drains the handle, so the writer makes no system call for the messages
// it finds (counted by the platform hook) and a handle that fired stays readable until the
// receive that says timed_out.
TEST(Handle, ReadyLooksWithoutArmingOrDrainingTheHandle) {
  ipc::reader empty;
  EXPECT_FALSE(empty.ready());
  handle_pair p("handle_ready");
  std::error_code ec;
  EXPECT_FALSE(p.reader.ready());
  ipc::native_handle h = p.reader.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  p.reader.receive(0ns, ec);
  ASSERT_EQ(ec, ipc::errc::timed_out);
  hook_install();
  for (uint64_t n = 1; n <= 100; ++n) {
    EXPECT_FALSE(p.reader.ready()) << n;
    p.writer.send(numbered(n), WAIT, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(p.reader.ready()) << n;
    EXPECT_TRUE(is_numbered(p.reader.receive(0ns, ec), n)) << ec.message();
  }
  uint32_t signals = hook_calls(ipc::platform::platform_call::wake_signal);
  hook_remove();
  // The first message found the handle armed; the others found it fired, and ready() left it so.
  EXPECT_EQ(signals, ipc::platform::wake_fifos_used() ? 1u : 0u);
  if (ipc::platform::wake_fifos_used()) {
    EXPECT_TRUE(fires(h, 0)) << "ready() drained the handle";
  }
  p.reader.receive(0ns, ec);
  EXPECT_EQ(ec, ipc::errc::timed_out);
  // Windows: the handle is the event, whose signal a receive(0) does not take, so it fires once
  // more with nothing to take (the contract allows it); only the FIFO is drained.
  if (ipc::platform::wake_fifos_used()) {
    EXPECT_FALSE(fires(h, 0)) << "still readable once drained";
  }
}

// The writer of the test below, in a process of its own: joins channel `argument` less its
// last letter, sends messages 1 to 3 (none for 's'), and then either stays until it is killed
// ('k', 's') or leaves a little later and lingers ('l').
int peer_handle_writer(const char* argument) {
  std::string name = argument;
  char how = name.back();
  name.pop_back();
  std::error_code ec;
  ipc::writer w = ipc::writer::join(name, WAIT, ec);
  for (uint64_t n = 1; n <= (how == 's' ? 0 : 3) && !ec; ++n) {
    w.send(numbered(n), WAIT, ec);
  }
  if (ec) {
    return 2;
  }
  if (how == 'l') {
    std::this_thread::sleep_for(50ms);
    w = ipc::writer();
  }
  std::this_thread::sleep_for(60s);
  return 0;
}
const peer_role_registration handle_writer_role{"handle_writer", peer_handle_writer};

// How the writer's process goes while the reader's loop waits on the handle; `silent`: killed
// without having sent anything, so only its join can have woken the loop to watch it.
enum class going { killed, leaves, silent };

class HandleWriterGoes : public testing::TestWithParam<going> {};

// A loop asleep on the handle hears of the writer's going: it fires, and receive says peer_gone
// (Linux: the FIFO's write end closes with the process; Windows: the handle watches the
// writer's process, and a leaving party sets the event). Then it is quiet.
TEST_P(HandleWriterGoes, TheHandleFiresAndReceiveSaysPeerGone) {
  std::string name = fresh_name("handle_goes");
  std::error_code ec;
  ipc::reader r = ipc::reader::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = r.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  r.receive(0ns, ec);
  ASSERT_EQ(ec, ipc::errc::timed_out);
  const bool killed = GetParam() != going::leaves;
  const bool silent = GetParam() == going::silent;
  peer_process* peer =
      peer_start("handle_writer", (name + (silent ? "s" : killed ? "k" : "l")).c_str());
  ASSERT_NE(peer, nullptr);
  std::thread killer;
  if (silent) {
    // Killed once it holds the role, while the loop waits on the handle.
    killer = std::thread([&r, peer] {
      wait_until([&] { return r.peer_alive(); }, LONG_MS);
      peer_wait(peer, 30);
    });
  }
  const uint64_t messages = silent ? 0 : 3;
  uint64_t next = 1;
  for (int wakes = 0; wakes < 100; ++wakes) {
    ASSERT_TRUE(fires(h, LONG_MS)) << "the handle did not fire after message " << next - 1;
    std::span<const std::byte> m;
    while (m = r.receive(0ns, ec), !ec) {
      ASSERT_TRUE(is_numbered(m, next)) << "message " << next;
      ++next;
    }
    if (ec == ipc::errc::peer_gone) {
      break;
    }
    ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
    if (killed && next == messages + 1 && !killer.joinable()) {
      // The loop waits again; the writer is killed a little later (peer_wait kills on its timeout).
      killer = std::thread([peer] { peer_wait(peer, 30); });
    }
  }
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
  EXPECT_EQ(next, messages + 1);
  if (killer.joinable()) {
    killer.join();
  }
  // Windows: a signal the writer set while the loop did not wait stays in the event, one
  // firing with nothing to take; after it, quiet as a FIFO is at once.
  if (!ipc::platform::wake_fifos_used() && fires(h, 50)) {
    r.receive(0ns, ec);
    EXPECT_EQ(ec, ipc::errc::timed_out) << ec.message();
  }
  EXPECT_FALSE(fires(h, 50)) << "still firing after peer_gone was told";
  if (!killed) {
    peer_wait(peer, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Handle, HandleWriterGoes, testing::Values(going::killed, going::leaves, going::silent),
                         [](const auto& info) {
                           return std::string(info.param == going::killed   ? "killed"
                                              : info.param == going::leaves ? "leaves"
                                                                            : "silent");
                         });

// The reader of the test below, in a process of its own: joins channel `argument` and stays,
// taking nothing, until it is killed.
int peer_idle_reader(const char* argument) {
  std::error_code ec;
  ipc::reader r = ipc::reader::join(argument, WAIT, ec);
  if (ec) {
    return 2;
  }
  std::this_thread::sleep_for(60s);
  return 0;
}
const peer_role_registration idle_reader_role{"idle_reader", peer_idle_reader};

// The writer's side of the same: its handle fires when its reader's process dies while a loop
// waits for room, and the next send says peer_gone.
TEST(Handle, TheWritersHandleFiresWhenTheReadersProcessDies) {
  std::string name = fresh_name("handle_reader_dies");
  std::error_code ec;
  ipc::writer w = ipc::writer::create(name, ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::native_handle h = w.wait_handle(ec);
  ASSERT_FALSE(ec) << ec.message();
  peer_process* peer = peer_start("idle_reader", name.c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_until([&] { return w.peer_alive(); }, LONG_MS));
  // A full ring: the send that times out arms the handle (and on Windows watches the reader).
  for (uint64_t n = 1;; ++n) {
    w.send(numbered(n, 3000), 0ns, ec);
    if (ec) {
      break;
    }
  }
  ASSERT_EQ(ec, ipc::errc::timed_out) << ec.message();
  EXPECT_EQ(peer_wait(peer, 30), -1);  // killed
  EXPECT_TRUE(fires(h, LONG_MS)) << "the handle did not fire";
  w.send(numbered(0, 3000), 0ns, ec);
  EXPECT_EQ(ec, ipc::errc::peer_gone) << ec.message();
}

// A channel the block-level calls made has no extension page, and so no handle.
TEST(Handle, AChannelOfTheBlockLevelCallsHasNone) {
  ipc::channel_endpoint endpoint{};
  static std::atomic<uint32_t> instance{1};
  ipc::server_create(&endpoint, instance.fetch_add(1, std::memory_order_relaxed), nullptr);
  ASSERT_NE(endpoint.view, nullptr);
  ipc::reader r = ipc::reader::adopt(&endpoint);
  std::error_code ec;
  EXPECT_EQ(r.wait_handle(ec), ipc::invalid_native_handle);
  EXPECT_EQ(ec, ipc::errc::misuse) << ec.message();
  ipc::reader empty;
  EXPECT_EQ(empty.wait_handle(ec), ipc::invalid_native_handle);
  EXPECT_EQ(ec, ipc::errc::misuse);
}

}  // namespace
