// asio_server: epoll_server's loop written with asio: 64 channels, a timer and a TCP listener
// served by one io_context on one thread.
//
//   asio_server NAME COUNT
//
// As epoll_server: creates channels NAME-0 to NAME-63, prints "NAME:PORT", takes COUNT
// numbered messages on each and ends once every writer left. Exits 1 on a wrong message, a
// writer gone early or 10 s without a message; 2 on bad use.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <ipc_channel/messages.h>

#include "event_loop.h"

namespace {

struct served_channel {
  ipc::reader reader;
  std::unique_ptr<asio::posix::stream_descriptor> handle;
  unsigned long received = 0;
};

class server {
 public:
  server(asio::io_context& io, std::string base, unsigned long count)
      : io_(io), base_(std::move(base)), count_(count), timer_(io), acceptor_(io) {}

  // False with a line on standard error when a channel or the listener cannot be made.
  bool start() {
    channels_.resize(example::CHANNELS);
    for (int i = 0; i < example::CHANNELS; ++i) {
      std::error_code ec;
      served_channel& c = channels_[i];
      c.reader = ipc::reader::create(example::channel_name(base_, i), ec);
      ipc::native_handle fd = ec ? ipc::invalid_native_handle : c.reader.wait_handle(ec);
      if (ec) {
        std::fprintf(stderr, "asio_server: %s\n", ec.message().c_str());
        return false;
      }
      c.handle = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
      wait(c);
    }
    asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    acceptor_.listen();
    accept();
    tick();
    std::printf("%s:%u\n", base_.c_str(), static_cast<unsigned>(acceptor_.local_endpoint().port()));
    std::fflush(stdout);
    return true;
  }

  int status() const { return status_; }
  unsigned long total() const { return total_; }
  unsigned long connections() const { return connections_; }
  bool ticked() const { return ticks_ > 0; }

  // The handles are the readers': given back before the descriptors go, never closed by asio.
  ~server() {
    for (served_channel& c : channels_) {
      if (c.handle) {
        c.handle->release();
      }
    }
  }

 private:
  // asio registers the descriptor edge-triggered: fine, since the drain below always ends with
  // the receive that finds nothing, and that one re-arms the handle.
  void wait(served_channel& c) {
    c.handle->async_wait(asio::posix::stream_descriptor::wait_read, [this, &c](std::error_code error) {
      if (!error && drain(c)) {
        wait(c);
      }
    });
  }

  // Takes what came on c; false once the channel is done (or the run failed).
  bool drain(served_channel& c) {
    for (;;) {
      std::error_code ec;
      std::span<const std::byte> message = c.reader.receive(std::chrono::nanoseconds::zero(), ec);
      if (ec == ipc::errc::timed_out) {
        return true;
      }
      if (ec == ipc::errc::peer_gone && c.received == count_) {
        if (++done_ == example::CHANNELS) {
          io_.stop();
        }
        return false;
      }
      if (ec || c.received == count_ || !example::sequence_is(message, c.received + 1)) {
        std::fprintf(stderr, "asio_server: channel %s after %lu messages: %s\n", c.reader.name().data(), c.received,
                     ec ? ec.message().c_str() : "a wrong message");
        return stop(1);
      }
      ++c.received;
      ++total_;
      idle_ticks_ = 0;
    }
  }

  void accept() {
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket client) {
      if (error) {
        return;
      }
      ++connections_;
      auto line = std::make_shared<std::string>("served " + std::to_string(total_) + " messages\n");
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(client));
      asio::async_write(*socket, asio::buffer(*line), [line, socket](std::error_code, size_t) {});
      accept();
    });
  }

  void tick() {
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([this](std::error_code error) {
      if (error) {
        return;
      }
      ++ticks_;
      if (++idle_ticks_ > 1000) {
        std::fprintf(stderr, "asio_server: no message for 10 s after %lu\n", total_);
        stop(1);
        return;
      }
      tick();
    });
  }

  bool stop(int status) {
    status_ = status;
    io_.stop();
    return false;
  }

  asio::io_context& io_;
  std::string base_;
  unsigned long count_;
  asio::steady_timer timer_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<served_channel> channels_;
  int status_ = 0;
  int done_ = 0;
  unsigned long total_ = 0, ticks_ = 0, idle_ticks_ = 0, connections_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned long count = argc == 3 ? example::parse_count(argv[2]) : 0;
  if (count == 0) {
    std::fputs("usage: asio_server NAME COUNT\n", stderr);
    return 2;
  }
  asio::io_context io;
  server s(io, argv[1], count);
  if (!s.start()) {
    return 1;
  }
  io.run();
  if (s.status() == 0) {
    std::printf("%s served %d channels: %lu messages, %lu connections, %s\n", argv[1], example::CHANNELS, s.total(),
                s.connections(), s.ticked() ? "the timer ticked" : "the timer never ticked");
  }
  return s.status();
}
