// The bridge's two halves over one ZeroMQ connection: the sender's DEALER connects to the
// receiver's ROUTER. Both directions carry small framed messages, little-endian:
//   HELLO   s->r  probe u32, session u64, count u16; names '\n'-joined
//   WELCOME r->s  probe u32, resend u8, count u16, count x next expected u64 (0: none yet)
//   DATA    s->r  index u16, seq u64; the payload
//   BATCH   s->r  index u16, seq u64, count u16; count x (size u32, payload): messages seq on
//   SYNC    s->r  index u16, seq u64: the next DATA of that name is seq; below it never comes
//   ACK     r->s  count u16, count x next expected u64: everything below was written
//   RESEND  r->s  index u16, from u64: send again from there
//   WHO     r->s  (unknown sender: say HELLO)
//   REFUSE  r->s  the reason, text
// One connection keeps order and a broken one loses a suffix of what was sent on it, so a
// receiver that sees a number above the one it expects knows that the ones between are lost.
#include "bridge/link.h"

#include <poll.h>
#include <zmq.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

namespace ipc::bridge {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum kind : uint8_t { HELLO = 1, WELCOME, DATA, SYNC, ACK, RESEND, WHO, REFUSE, BATCH };
constexpr size_t DATA_HEADER = 11;
constexpr size_t BATCH_HEADER = 13;
// Messages waiting together for the network go as one BATCH of up to this many payload bytes:
// ZeroMQ's cost is per message on both sides, and a small one pays it for a few hundred bytes.
constexpr size_t BATCH_BYTES = 64 * 1024;
// A message this large goes alone in its DATA frame, which is handed to ZeroMQ uncopied.
constexpr size_t ALONE_FROM = 8 * 1024;
// A message up to this size is received without asking the channel for its size first.
constexpr size_t LANDING = 64 * 1024;

// How long without a word from the receiver, while holding messages, before asking again.
constexpr auto PROBE_AFTER = 500ms;
// A receiver asks for a resend of one name at most this often.
constexpr auto RESEND_EVERY = 200ms;
// A channel that could not be opened is tried again this often.
constexpr auto PEER_RETRY = 50ms;
// How long the sender waits on its channels alone before it sleeps on them and the network
// together: the channels' own adaptive spin goes up to 100 us.
constexpr auto CHANNEL_WAIT = 100us;
// A channel the bridge cannot sleep on (one made by the block-level calls has no wait handle)
// is looked at this often.
constexpr auto UNWAITABLE_EVERY = 200us;
// The longest sleep with nothing due, so that a stop is seen.
constexpr auto IDLE_MOST = 100ms;
// A receiver tells each sender where it is at least this often, as a sign of life.
constexpr auto ACK_EVERY = 200ms;
// and while messages come, at most this often.
constexpr auto ACK_SOON = 1ms;

struct wire {
  std::string bytes;
  wire& u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); return *this; }
  wire& u16(uint16_t v) { return le(v, 2); }
  wire& u32(uint32_t v) { return le(v, 4); }
  wire& u64(uint64_t v) { return le(v, 8); }
  wire& text(std::string_view t) { bytes.append(t); return *this; }
  wire& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
};

struct reading {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint64_t le(int n) {
    if (left < static_cast<size_t>(n)) { ok = false; return 0; }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    p += n;
    left -= n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
};

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A ZeroMQ call failed: the error and its text.
void zmq_failed(std::error_code& ec, std::string& detail, const std::string& what) {
  int e = zmq_errno();
  ec.assign(e, std::generic_category());
  detail = what + ": " + zmq_strerror(e);
}

struct context {
  void* ctx = zmq_ctx_new();
  ~context() { zmq_ctx_term(ctx); }
};
struct socket {
  void* s = nullptr;
  socket(void* ctx, int type) : s(zmq_socket(ctx, type)) {}
  ~socket() { if (s != nullptr) zmq_close(s); }
  socket(const socket&) = delete;
};

void set_int(void* s, int option, int value) { zmq_setsockopt(s, option, &value, sizeof value); }

// Heartbeats notice a dead connection (a partition, a killed peer) within a second, so that
// ZeroMQ drops it and connects again instead of waiting for TCP's minutes.
void common_options(void* s, int linger_ms) {
  set_int(s, ZMQ_LINGER, linger_ms);
  set_int(s, ZMQ_HEARTBEAT_IVL, 250);
  set_int(s, ZMQ_HEARTBEAT_TIMEOUT, 1000);
  set_int(s, ZMQ_HEARTBEAT_TTL, 2000);
  set_int(s, ZMQ_RECONNECT_IVL, 100);
  set_int(s, ZMQ_RECONNECT_IVL_MAX, 500);
  // A connect whose SYN a partition dropped is given up soon and tried afresh, not left to
  // TCP's growing retransmission delays.
  set_int(s, ZMQ_CONNECT_TIMEOUT, 500);
}

// The monitor's events: connections made and refused.
struct monitor {
  socket pair;
  monitor(void* ctx, void* watched, const std::string& address) : pair(ctx, ZMQ_PAIR) {
    zmq_socket_monitor(watched, address.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                           ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_DISCONNECTED);
    zmq_connect(pair.s, address.c_str());
  }
  // The next event, if one is waiting: its number and the peer's address.
  std::optional<std::pair<uint16_t, std::string>> next() {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, pair.s, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&m);
      return std::nullopt;
    }
    uint16_t event = 0;
    if (zmq_msg_size(&m) >= 2) std::memcpy(&event, zmq_msg_data(&m), 2);
    zmq_msg_close(&m);
    std::string address;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, pair.s, 0) >= 0) {
      address.assign(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    }
    zmq_msg_close(&m);
    return std::make_pair(event, address);
  }
};

bool apply_curve_client(void* s, const curve_options& c) {
  if (c.public_key.empty()) return true;
  return zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, c.server_key.c_str(), c.server_key.size()) == 0 &&
         zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, c.public_key.c_str(), c.public_key.size()) == 0 &&
         zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, c.secret_key.c_str(), c.secret_key.size()) == 0;
}

bool apply_curve_server(void* s, const curve_options& c) {
  if (c.public_key.empty()) return true;
  int one = 1;
  return zmq_setsockopt(s, ZMQ_CURVE_SERVER, &one, sizeof one) == 0 &&
         zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, c.secret_key.c_str(), c.secret_key.size()) == 0 &&
         zmq_setsockopt(s, ZMQ_ZAP_DOMAIN, "ipc_bridge", 10) == 0;
}

void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  auto until = clock::now() + d;
  while (!stop.load(std::memory_order_relaxed) && clock::now() < until) {
    std::this_thread::sleep_for(std::min<clock::duration>(until - clock::now(), 10ms));
  }
}

// One sleep over ZeroMQ sockets and wait handles together, so that neither side of a bridge
// waits out a timeout while the other has something. ZeroMQ's descriptor only says that the
// socket's state may have changed, so each socket's events are looked at before the sleep:
// one already ready for what is asked means no sleep at all.
class waiter {
 public:
  // False when the socket is ready now for `events` (ZMQ_POLLIN, ZMQ_POLLOUT).
  bool socket(void* s, int events) {
    int ready = 0;
    size_t len = sizeof ready;
    if (zmq_getsockopt(s, ZMQ_EVENTS, &ready, &len) == 0 && (ready & events) != 0) return false;
    int fd = -1;
    len = sizeof fd;
    if (zmq_getsockopt(s, ZMQ_FD, &fd, &len) == 0) fds_.push_back({fd, POLLIN, 0});
    return true;
  }
  void handle(int fd) { fds_.push_back({fd, POLLIN, 0}); }
  void sleep(clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max<clock::duration>(d, clock::duration::zero()));
    timespec ts{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
    ppoll(fds_.data(), fds_.size(), &ts, nullptr);
  }

 private:
  std::vector<pollfd> fds_;
};

void send_frame(void* s, const wire& w, int flags = ZMQ_DONTWAIT) { zmq_send(s, w.bytes.data(), w.bytes.size(), flags); }

// Counts in both the bridge's total and one channel's.
void count(state_layout* st, size_t i, std::atomic<uint64_t> counters::*which, uint64_t n) {
  add(st->header.count.*which, n);
  add(st->entries[i].count.*which, n);
}

// --- sending side ---------------------------------------------------------------------------

// A frame's bytes that ZeroMQ takes over uncopied (zmq_msg_init_data) and frees when the last
// message sharing them is closed, from whichever thread that is.
struct frame_buffer {
  size_t capacity;
  uint8_t bytes[1];
  static frame_buffer* make(size_t capacity) {
    auto* f = static_cast<frame_buffer*>(std::malloc(offsetof(frame_buffer, bytes) + capacity));
    if (f != nullptr) f->capacity = capacity;
    return f;
  }
  // Gives back what a frame much larger than its message would keep for as long as it is held.
  static frame_buffer* fit(frame_buffer* f, size_t size) {
    if (size >= f->capacity / 2) return f;
    auto* g = static_cast<frame_buffer*>(std::realloc(f, offsetof(frame_buffer, bytes) + size));
    if (g == nullptr) return f;
    g->capacity = size;
    return g;
  }
  static void drop(void*, void* hint) { std::free(hint); }
};

struct out_channel {
  std::string name;
  bool topic = false;  // read as one subscriber of a topic, not as a channel's reader
  reader rd;
  subscriber sub;
  clock::time_point retry{};  // a channel not open yet is tried again from then
  uint64_t next_seq = 1;     // the number of the next message read
  uint64_t send_seq = 1;     // the next number handed to ZeroMQ
  uint64_t held_first = 1;   // the number of held.front()
  std::deque<zmq_msg_t> held;  // DATA frames read and not yet acknowledged, in order
  bool sync_pending = false;
  uint64_t sync_seq = 0;
  // The channel's (topic's) wait handle (-1: none, looked at every UNWAITABLE_EVERY instead).
  // The bridge sleeps on it only after a look found nothing (drained) and said timed_out,
  // which arms it.
  int handle = -1;
  bool drained = false;
  bool armed = false;
};

class sender {
 public:
  sender(const link_options& o, const link_events& ev, state& st) : o_(o), ev_(ev), st_(st), sock_(ctx_.ctx, ZMQ_DEALER) {}
  ~sender() {
    for (out_channel& c : ch_) {
      for (zmq_msg_t& m : c.held) zmq_msg_close(&m);
    }
    if (landing_ != nullptr) std::free(landing_);
  }

  void run(const std::atomic<bool>& stop, std::error_code& ec, std::string& detail) {
    if (!start(ec, detail)) return;
    monitor mon(ctx_.ctx, sock_.s, "inproc://sender-monitor");
    send_hello();
    auto next_tick = clock::now() + 1s;
    bool draining = false;
    clock::time_point drain_end{};
    bool waited = false;
    while (true) {
      auto now = clock::now();
      if (stop.load(std::memory_order_relaxed) && !draining) {
        draining = true;
        drain_end = now + o_.drain;
      }
      if (draining && (held_count_ == 0 || now >= drain_end)) break;
      while (auto e = mon.next()) {
        if (e->first == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
          if (connected_once_) add(st_->header.count.reconnects, 1);
          connected_once_ = true;
          send_hello();
        } else if (e->first == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
          ec = std::make_error_code(std::errc::permission_denied);
          detail = "the receiver at " + o_.endpoint + " refused this sender's key";
          if (ev_.refused) ev_.refused(o_.endpoint, "this sender's key");
          return;
        }
      }
      if (!take_incoming(ec, detail)) return;
      bool blocked = !flush();
      if (held_count_ > 0 && now - last_heard_ > PROBE_AFTER && now - last_probe_ > PROBE_AFTER) send_hello();
      if (now >= next_tick) {
        next_tick = now + 1s;
        if (ev_.tick) ev_.tick(*st_.operator->());
      }
      bool reading = !draining && !blocked && room();
      // What was read goes to ZeroMQ on the next turn, at once: nothing waits for more.
      if (reading && read_channels(now)) {
        waited = false;
        continue;
      }
      // Before each sleep, a short wait on the channels alone (a bridge of one channel had it
      // in its look), as a reader's own wait does it, spinning while messages came close
      // together: the next of a stream is then taken without the wake-up of a sleep, which
      // costs tens of microseconds, and a message split over blocks that a look found in part
      // is waited for whole, not block by block through the handle.
      if (reading && !waited && open_ > 1) {
        waited = true;
        if (wait_on_channels()) {
          waited = false;
          continue;
        }
      }
      // One sleep over the network and the channels, until whichever comes first.
      waiter w;
      bool sleep = w.socket(sock_.s, ZMQ_POLLIN | (blocked ? ZMQ_POLLOUT : 0)) && w.socket(mon.pair.s, ZMQ_POLLIN);
      clock::time_point until = std::min(next_tick, now + IDLE_MOST);
      if (draining) until = std::min(until, drain_end);
      if (held_count_ > 0) until = std::min(until, std::max(last_heard_, last_probe_) + PROBE_AFTER);
      for (out_channel& c : ch_) {
        bool open = c.topic ? static_cast<bool>(c.sub) : static_cast<bool>(c.rd);
        if (!open) {
          until = std::min(until, c.retry);
        } else if (!reading) {
          // The window is full or the network is: an acknowledgement or room wakes the sleep.
        } else if (!c.drained) {
          sleep = false;
        } else if (c.handle >= 0 && c.armed) {
          w.handle(c.handle);
        } else {
          until = std::min(until, now + UNWAITABLE_EVERY);
        }
      }
      if (sleep) {
        w.sleep(until - now);
        waited = false;
      }
    }
    if (ev_.tick) ev_.tick(*st_.operator->());
    if (held_count_ == 0) st_.remove();
  }

 private:
  bool start(std::error_code& ec, std::string& detail) {
    for (size_t i = 0; i < o_.locals.size(); ++i) {
      out_channel c;
      c.name = o_.locals[i];
      c.topic = i < o_.topics.size() && o_.topics[i];
      name_entry& e = st_->entries[i];
      // A restarted sender goes on numbering where its predecessor stopped reading: what that
      // one held unacknowledged is gone with it, and the receiver reports it as a gap.
      if (e.session.load(std::memory_order_relaxed) == st_->header.session && e.next_seq.load(std::memory_order_relaxed) > 0) {
        c.next_seq = c.send_seq = c.held_first = e.next_seq.load(std::memory_order_relaxed);
      }
      e.session.store(st_->header.session, std::memory_order_relaxed);
      e.next_seq.store(c.next_seq, std::memory_order_relaxed);
      ch_.push_back(std::move(c));
    }
    void* s = sock_.s;
    // The routing id is the session's, the same across reconnections and restarts, so the
    // receiver knows the sender again; no '\0' first (ZeroMQ keeps those for itself).
    char id[24];
    std::snprintf(id, sizeof id, "s%016llx", static_cast<unsigned long long>(st_->header.session));
    zmq_setsockopt(s, ZMQ_ROUTING_ID, id, std::strlen(id));
    common_options(s, 0);
    set_int(s, ZMQ_SNDHWM, static_cast<int>(o_.window_messages + 1024));
    set_int(s, ZMQ_RCVHWM, 0);
    if (!apply_curve_client(s, o_.curve)) {
      zmq_failed(ec, detail, "setting the CURVE keys");
      return false;
    }
    if (zmq_connect(s, o_.endpoint.c_str()) != 0) {
      zmq_failed(ec, detail, "connecting to " + o_.endpoint);
      return false;
    }
    return true;
  }

  bool room() const { return held_count_ == 0 || (held_count_ < o_.window_messages && held_bytes_ < o_.window_bytes); }

  void send_hello() {
    wire w;
    w.u8(HELLO).u32(++probe_).u64(st_->header.session).u16(static_cast<uint16_t>(ch_.size()));
    for (size_t i = 0; i < ch_.size(); ++i) w.text(i == 0 ? "" : "\n").text(o_.names[i]);
    send_frame(sock_.s, w);
    last_probe_ = clock::now();
  }

  // Hands ZeroMQ what is due, name by name in order; false when ZeroMQ has no room (its
  // high-water mark), to be tried again.
  bool flush() {
    for (size_t i = 0; i < ch_.size(); ++i) {
      out_channel& c = ch_[i];
      if (c.sync_pending) {
        wire w;
        w.u8(SYNC).u16(static_cast<uint16_t>(i)).u64(c.sync_seq);
        if (zmq_send(sock_.s, w.bytes.data(), w.bytes.size(), ZMQ_DONTWAIT) < 0) return false;
        c.sync_pending = false;
      }
      while (c.send_seq < c.next_seq) {
        auto payload = [&](uint64_t seq) { return zmq_msg_size(&c.held[seq - c.held_first]) - DATA_HEADER; };
        // Every message waiting goes in one BATCH, up to its size; a large one goes alone.
        size_t n = 1, bytes = payload(c.send_seq);
        if (bytes < ALONE_FROM) {
          while (c.send_seq + n < c.next_seq && n < UINT16_MAX) {
            size_t b = payload(c.send_seq + n);
            if (b >= ALONE_FROM || bytes + b > BATCH_BYTES) break;
            bytes += b;
            ++n;
          }
        }
        zmq_msg_t out;
        if (n == 1) {
          // A copy shares the held frame's bytes (ZeroMQ counts references), so holding costs no copy.
          zmq_msg_init(&out);
          zmq_msg_copy(&out, &c.held[c.send_seq - c.held_first]);
        } else {
          zmq_msg_init_size(&out, BATCH_HEADER + 4 * n + bytes);
          auto* p = static_cast<uint8_t*>(zmq_msg_data(&out));
          p[0] = BATCH;
          put_le(p + 1, i, 2);
          put_le(p + 3, c.send_seq, 8);
          put_le(p + 11, n, 2);
          p += BATCH_HEADER;
          for (uint64_t seq = c.send_seq; seq < c.send_seq + n; ++seq) {
            zmq_msg_t& m = c.held[seq - c.held_first];
            size_t b = zmq_msg_size(&m) - DATA_HEADER;
            put_le(p, b, 4);
            std::memcpy(p + 4, static_cast<const uint8_t*>(zmq_msg_data(&m)) + DATA_HEADER, b);
            p += 4 + b;
          }
        }
        if (zmq_msg_send(&out, sock_.s, ZMQ_DONTWAIT) < 0) {
          zmq_msg_close(&out);
          return false;
        }
        c.send_seq += n;
        count(st_.operator->(), i, &counters::sent, n);
        count(st_.operator->(), i, &counters::bytes, bytes);
      }
    }
    return true;
  }

  void release(out_channel& c, uint64_t upto) {
    while (c.held_first < upto && !c.held.empty()) {
      held_bytes_ -= zmq_msg_size(&c.held.front());
      --held_count_;
      zmq_msg_close(&c.held.front());
      c.held.pop_front();
      ++c.held_first;
    }
    if (c.held.empty()) c.held_first = c.next_seq;
    c.send_seq = std::max(c.send_seq, std::min(upto, c.next_seq));
  }

  // Sends `name` again from `from`, or from the oldest message still held; a SYNC first says
  // where the numbers go on.
  void rewind(out_channel& c, uint64_t from) {
    from = std::clamp(from, c.held_first, c.next_seq);
    c.send_seq = from;
    c.sync_pending = true;
    c.sync_seq = from;
  }

  bool take_incoming(std::error_code& ec, std::string& detail) {
    while (true) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, sock_.s, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&m);
        return true;
      }
      reading r{static_cast<const uint8_t*>(zmq_msg_data(&m)), zmq_msg_size(&m)};
      uint8_t k = r.u8();
      last_heard_ = clock::now();
      if (k == ACK) {
        uint16_t n = r.u16();
        for (size_t i = 0; i < n && i < ch_.size(); ++i) {
          uint64_t e = r.u64();
          if (r.ok && e > 0) release(ch_[i], e);
        }
      } else if (k == WELCOME) {
        uint32_t probe = r.u32();
        bool resend = r.u8() != 0;
        uint16_t n = r.u16();
        // Only the answer to the latest HELLO counts: an older one may describe a state
        // already superseded by what was sent since.
        for (size_t i = 0; probe == probe_ && i < n && i < ch_.size(); ++i) {
          uint64_t e = r.u64();
          if (!r.ok) break;
          out_channel& c = ch_[i];
          if (e > 0) release(c, e);
          rewind(c, resend ? (e > 0 ? e : c.held_first) : c.send_seq);
        }
      } else if (k == RESEND) {
        uint16_t i = r.u16();
        uint64_t from = r.u64();
        if (r.ok && i < ch_.size()) rewind(ch_[i], from);
      } else if (k == WHO) {
        send_hello();
      } else if (k == REFUSE) {
        detail = "the receiver at " + o_.endpoint + " refused: " +
                 std::string(reinterpret_cast<const char*>(r.p), r.left);
        ec = std::make_error_code(std::errc::operation_not_permitted);
        zmq_msg_close(&m);
        return false;
      }
      zmq_msg_close(&m);
    }
  }

  // Takes what the channels have while the window has room, without waiting: from each in
  // turn, starting one further each time, so none starves the others. True when it took any.
  bool read_channels(clock::time_point now) {
    // The channels' own wait, used before a sleep: adaptive, or the spin given.
    wait_policy wait = o_.spin.count() > 0 ? wait_policy{static_cast<uint64_t>(std::chrono::nanoseconds(o_.spin).count())}
                                           : WAIT_DEFAULT;
    for (out_channel& c : ch_) {
      bool open = c.topic ? static_cast<bool>(c.sub) : static_cast<bool>(c.rd);
      if (open || now < c.retry) continue;
      c.retry = now + PEER_RETRY;
      std::error_code ec;
      if (c.topic) {
        subscriber_options so;
        so.wait = wait;
        c.sub = subscriber::open(c.name, ec, so);
        if (c.sub) c.handle = c.sub.wait_handle(ec);
      } else {
        reader_options ro;
        ro.wait = wait;
        c.rd = reader::open(c.name, ec, ro);
        // What came before the handle was made does not fire it: the first look drains.
        if (c.rd) c.handle = c.rd.wait_handle(ec);
      }
      c.drained = false;
    }
    bool took = false;
    size_t open = 0;
    for (const out_channel& c : ch_) open += (c.topic ? static_cast<bool>(c.sub) : static_cast<bool>(c.rd)) ? 1 : 0;
    // A bridge of one channel looks with the short wait at once: a look that found a message
    // split over blocks in part would copy that part aside and be woken again for the rest.
    auto first_wait = open == 1 ? channel_wait() : 0us;
    for (size_t turn = 0; turn < ch_.size(); ++turn) {
      size_t i = (first_turn_ + turn) % ch_.size();
      out_channel& c = ch_[i];
      if (c.topic ? !c.sub : !c.rd) continue;
      for (int n = 0; n < 256 && room(); ++n) {
        if (!take_one(i, n == 0 ? first_wait : 0us)) break;
        took = true;
      }
    }
    open_ = open;
    first_turn_ = (first_turn_ + 1) % ch_.size();
    return took;
  }

  // Waits up to CHANNEL_WAIT (or the spin given) for a message on the open channels and
  // topics; true when it took one.
  std::chrono::microseconds channel_wait() const { return o_.spin.count() > 0 ? o_.spin : CHANNEL_WAIT; }

  bool wait_on_channels() {
    std::chrono::microseconds wait = channel_wait();
    std::vector<wait_item> live;
    std::vector<size_t> index;
    for (size_t i = 0; i < ch_.size(); ++i) {
      out_channel& c = ch_[i];
      if (!c.drained) continue;
      if (!c.topic && c.rd) {
        live.emplace_back(c.rd);
        index.push_back(i);
      } else if (c.topic && c.sub) {
        live.emplace_back(c.sub);
        index.push_back(i);
      }
    }
    if (live.size() == 1) return take_one(index[0], wait);
    if (live.empty()) return false;
    std::error_code ec;
    int k = wait_any(std::span<const wait_item>(live), wait, ec);
    return k >= 0 && take_one(index[static_cast<size_t>(k)], wait);
  }

  // One message from channel i into the window, waiting up to `wait` for it; false when none
  // came.
  bool take_one(size_t i, std::chrono::microseconds wait = 0us) {
    out_channel& c = ch_[i];
    std::error_code ec;
    // Straight into the frame that will be held and sent: a message split over blocks is
    // gathered there, not in the reader's buffer first. One larger than the frame stays in
    // the channel until a frame of its size is made.
    if (landing_ == nullptr) landing_ = frame_buffer::make(DATA_HEADER + LANDING);
    if (landing_ == nullptr) return false;
    auto receive = [&](frame_buffer* f) {
      std::span<std::byte> into(reinterpret_cast<std::byte*>(f->bytes + DATA_HEADER), f->capacity - DATA_HEADER);
      return c.topic ? c.sub.receive(into, wait, ec) : c.rd.receive(into, wait, ec);
    };
    size_t size = receive(landing_);
    frame_buffer* f = landing_;
    if (ec == errc::too_large && size > landing_->capacity - DATA_HEADER && size <= reader_options{}.max_message) {
      f = frame_buffer::make(DATA_HEADER + size);
      if (f == nullptr) return false;
      size = receive(f);
      if (ec) std::free(f);
    }
    if (ec) {
      // timed_out armed the handle. After peer_gone (said once) the reader waits for a new
      // writer, holding its place: the next look says timed_out. A skipped message (corrupt,
      // too large, not framed) leaves the next to take. Any other failure is looked at again
      // a little later.
      bool skipped = ec == errc::corrupt || ec == errc::too_large || ec == errc::misuse;
      c.armed = ec == errc::timed_out;
      c.drained = !skipped && ec != errc::peer_gone;
      return ec == errc::corrupt || ec == errc::too_large || ec == errc::misuse;
    }
    zmq_msg_t m;
    uint8_t* p;
    if (size < ALONE_FROM) {
      // Small: copied into a frame of its own size, and the landing frame serves again.
      zmq_msg_init_size(&m, DATA_HEADER + size);
      p = static_cast<uint8_t*>(zmq_msg_data(&m));
      if (size != 0) std::memcpy(p + DATA_HEADER, f->bytes + DATA_HEADER, size);
      if (f != landing_) std::free(f);
    } else {
      // Large: the frame it landed in is held and sent as it is.
      if (f == landing_) landing_ = nullptr;
      f = frame_buffer::fit(f, DATA_HEADER + size);
      zmq_msg_init_data(&m, f->bytes, DATA_HEADER + size, frame_buffer::drop, f);
      p = f->bytes;
    }
    p[0] = DATA;
    put_le(p + 1, i, 2);
    put_le(p + 3, c.next_seq, 8);
    c.held.push_back(m);
    ++held_count_;
    held_bytes_ += DATA_HEADER + size;
    ++c.next_seq;
    st_->entries[i].next_seq.store(c.next_seq, std::memory_order_relaxed);
    count(st_.operator->(), i, &counters::received, 1);
    return true;
  }

  const link_options& o_;
  const link_events& ev_;
  state& st_;
  context ctx_;
  socket sock_;
  std::vector<out_channel> ch_;
  size_t held_count_ = 0;
  size_t held_bytes_ = 0;
  size_t first_turn_ = 0;
  size_t open_ = 0;  // channels open at the last look
  frame_buffer* landing_ = nullptr;  // where the next message is received
  uint32_t probe_ = 0;
  bool connected_once_ = false;
  clock::time_point last_heard_ = clock::now();
  clock::time_point last_probe_{};
};

// --- receiving side -------------------------------------------------------------------------

struct in_channel {
  std::string name;   // on the wire
  std::string local;  // on this host
  bool topic = false;  // written as a topic's publisher, not as a channel's writer
  writer wr;
  publisher pub;
  bool ack_due = false;
  clock::time_point last_resend{};
};

struct peer {
  std::vector<int> slot;  // the sender's index -> ours
};

class receiver {
 public:
  receiver(const link_options& o, const link_events& ev, state& st)
      : o_(o), ev_(ev), st_(st), sock_(ctx_.ctx, ZMQ_ROUTER), zap_(ctx_.ctx, ZMQ_REP) {}

  void run(const std::atomic<bool>& stop, std::error_code& ec, std::string& detail) {
    for (size_t i = 0; i < o_.names.size(); ++i) {
      in_channel c;
      c.name = o_.names[i];
      c.local = o_.locals[i];
      c.topic = i < o_.topics.size() && o_.topics[i];
      ch_.push_back(std::move(c));
    }
    for (size_t i = 0; i < ch_.size(); ++i) {
      uint64_t w = st_->entries[i].writing.load(std::memory_order_relaxed);
      if (w != 0 && expected(i) <= w) {
        gap(i, w, w);
        set_expected(i, w + 1);
      }
      st_->entries[i].writing.store(0, std::memory_order_relaxed);
    }
    for (in_channel& c : ch_) {
      while (!stop.load(std::memory_order_relaxed) &&
             !(c.topic ? static_cast<bool>(c.pub = publisher::open(c.local, ec)) : static_cast<bool>(c.wr = writer::open(c.local, ec)))) {
        sleep_unless(stop, PEER_RETRY);
      }
      ec.clear();
    }
    void* s = sock_.s;
    if (!o_.curve.public_key.empty() && zmq_bind(zap_.s, "inproc://zeromq.zap.01") != 0) {
      zmq_failed(ec, detail, "starting the key check");
      return;
    }
    common_options(s, 200);
    // A sender that connects again under its routing id takes over from its dead connection.
    set_int(s, ZMQ_ROUTER_HANDOVER, 1);
    set_int(s, ZMQ_RCVHWM, static_cast<int>(o_.window_messages * 2 + 1024));
    if (!apply_curve_server(s, o_.curve)) {
      zmq_failed(ec, detail, "setting the CURVE keys");
      return;
    }
    if (zmq_bind(s, o_.endpoint.c_str()) != 0) {
      zmq_failed(ec, detail, "binding " + o_.endpoint);
      return;
    }
    monitor mon(ctx_.ctx, s, "inproc://receiver-monitor");
    bool curve = !o_.curve.public_key.empty();
    auto next_tick = clock::now() + 1s;
    clock::time_point busy_until{};
    while (!stop.load(std::memory_order_relaxed)) {
      // Each message is written into its channel as it is taken from the network.
      bool took = false;
      for (int n = 0; n < 1024 && !stop.load(std::memory_order_relaxed); ++n) {
        if (!take_one(stop)) break;
        took = true;
      }
      if (curve) answer_zap();
      while (auto e = mon.next()) {
        if (e->first == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
          if (accepted_once_) add(st_->header.count.reconnects, 1);
          accepted_once_ = true;
        }
      }
      send_acks(false);
      auto now = clock::now();
      if (now >= next_tick) {
        next_tick = now + 1s;
        if (ev_.tick) ev_.tick(*st_.operator->());
      }
      if (took) {
        busy_until = now + o_.spin;
        continue;
      }
      if (now < busy_until) continue;
      waiter w;
      bool sleep = w.socket(s, ZMQ_POLLIN) && w.socket(mon.pair.s, ZMQ_POLLIN) && (!curve || w.socket(zap_.s, ZMQ_POLLIN));
      bool due = std::any_of(ch_.begin(), ch_.end(), [](const in_channel& c) { return c.ack_due; });
      clock::time_point until = std::min(next_tick, last_ack_ + (due ? ACK_SOON : ACK_EVERY));
      if (sleep) w.sleep(until - now);
    }
    send_acks(true);
    if (ev_.tick) ev_.tick(*st_.operator->());
  }

 private:
  uint64_t expected(size_t i) const { return st_->entries[i].next_seq.load(std::memory_order_relaxed); }
  void set_expected(size_t i, uint64_t v) {
    st_->entries[i].next_seq.store(v, std::memory_order_relaxed);
    ch_[i].ack_due = true;
  }

  void reply(const std::string& id, const wire& w) {
    zmq_send(sock_.s, id.data(), id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    send_frame(sock_.s, w);
  }

  // One message from the network; false when none is waiting.
  bool take_one(const std::atomic<bool>& stop) {
    zmq_msg_t idm, m;
    zmq_msg_init(&idm);
    if (zmq_msg_recv(&idm, sock_.s, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&idm);
      return false;
    }
    std::string id(static_cast<const char*>(zmq_msg_data(&idm)), zmq_msg_size(&idm));
    zmq_msg_close(&idm);
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, sock_.s, 0) < 0) {
      zmq_msg_close(&m);
      return false;
    }
    reading r{static_cast<const uint8_t*>(zmq_msg_data(&m)), zmq_msg_size(&m)};
    uint8_t k = r.u8();
    if (k == HELLO) {
      hello(id, r);
    } else if (k == DATA || k == SYNC || k == BATCH) {
      auto p = peers_.find(id);
      uint16_t index = r.u16();
      uint64_t seq = r.u64();
      if (p == peers_.end()) {
        // A sender this receiver has not met (it was restarted): what it sends before its
        // HELLO is dropped and counted through the SYNC that answers the WELCOME.
        auto now = clock::now();
        auto& last = strangers_[id];
        if (now - last > RESEND_EVERY) {
          last = now;
          reply(id, wire().u8(WHO));
        }
      } else if (r.ok && index < p->second.slot.size() && p->second.slot[index] >= 0) {
        size_t i = static_cast<size_t>(p->second.slot[index]);
        if (k == SYNC) {
          sync(i, seq);
        } else if (k == DATA) {
          data(id, index, i, seq, {reinterpret_cast<const std::byte*>(r.p), r.left}, stop);
        } else {
          uint16_t n = r.u16();
          for (uint16_t m = 0; m < n && r.ok && !stop.load(std::memory_order_relaxed); ++m) {
            size_t size = r.u32();
            if (!r.ok || size > r.left) break;
            data(id, index, i, seq + m, {reinterpret_cast<const std::byte*>(r.p), size}, stop);
            r.p += size;
            r.left -= size;
          }
        }
      }
    }
    zmq_msg_close(&m);
    return true;
  }

  void hello(const std::string& id, reading& r) {
    uint32_t probe = r.u32();
    uint64_t session = r.u64();
    uint16_t n = r.u16();
    std::string_view names(reinterpret_cast<const char*>(r.p), r.left);
    if (!r.ok) return;
    peer p;
    wire w;
    w.u8(WELCOME).u32(probe).u8(o_.resend ? 1 : 0).u16(n);
    for (uint16_t k = 0; k < n; ++k) {
      size_t end = names.find('\n');
      std::string_view name = names.substr(0, end);
      names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
      auto it = std::find_if(ch_.begin(), ch_.end(), [&](const in_channel& c) { return c.name == name; });
      if (it == ch_.end()) {
        reply(id, wire().u8(REFUSE).text("channel " + std::string(name) + " is not received at " + o_.endpoint));
        return;
      }
      size_t i = static_cast<size_t>(it - ch_.begin());
      name_entry& e = st_->entries[i];
      // Numbers of another session mean nothing here: a sender that lost its object starts again.
      if (e.session.load(std::memory_order_relaxed) != session) {
        e.session.store(session, std::memory_order_relaxed);
        e.next_seq.store(0, std::memory_order_relaxed);
      }
      p.slot.push_back(static_cast<int>(i));
      w.u64(expected(i));
    }
    peers_[id] = std::move(p);
    strangers_.erase(id);
    reply(id, w);
  }

  void gap(size_t i, uint64_t from, uint64_t to) {
    count(st_.operator->(), i, &counters::gaps, to - from + 1);
    if (ev_.gap) ev_.gap(ch_[i].name, from, to);
  }

  void sync(size_t i, uint64_t seq) {
    uint64_t e = expected(i);
    if (e == 0) {
      set_expected(i, seq);
    } else if (seq > e) {
      gap(i, e, seq - 1);
      set_expected(i, seq);
    }
  }

  void data(const std::string& id, uint16_t index, size_t i, uint64_t seq, std::span<const std::byte> payload,
            const std::atomic<bool>& stop) {
    count(st_.operator->(), i, &counters::received, 1);
    uint64_t e = expected(i);
    if (e != 0 && seq < e) return;  // already written: a resend crossing the acknowledgement
    if (e != 0 && seq > e) {
      if (o_.resend) {
        auto now = clock::now();
        if (now - ch_[i].last_resend > RESEND_EVERY) {
          ch_[i].last_resend = now;
          reply(id, wire().u8(RESEND).u16(index).u64(e));
        }
        return;
      }
      gap(i, e, seq - 1);
      set_expected(i, seq);
    }
    // The channel cannot say whether a message was taken when its writer is killed in the
    // middle of the send, so the number is marked first: a bridge started again counts that
    // one as lost (it may have been delivered) rather than ever write it twice.
    name_entry& entry = st_->entries[i];
    entry.writing.store(seq, std::memory_order_relaxed);
    bool written = deliver(ch_[i], payload, stop);
    if (written) set_expected(i, seq + 1);
    entry.writing.store(0, std::memory_order_relaxed);
    if (!written) return;
    count(st_.operator->(), i, &counters::sent, 1);
    count(st_.operator->(), i, &counters::bytes, payload.size());
  }

  // Writes one message into the local channel, waiting as its policy makes the writer wait;
  // false when the bridge stops first.
  bool deliver(in_channel& c, std::span<const std::byte> payload, const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      std::error_code ec;
      if (c.topic) {
        c.pub.send(payload, 100ms, ec);
      } else {
        c.wr.send(payload, 100ms, ec);
      }
      if (!ec) return true;
      if (ec == errc::too_large) return true;  // cannot ever go: counted as written, not retried
      // timed_out: the reader is slow, or gone and not yet replaced (after peer_gone, said
      // once, the send waits for a new reader); anything else is tried again a little later.
      if (ec != errc::timed_out && ec != errc::peer_gone) sleep_unless(stop, PEER_RETRY);
      send_acks(false);
    }
    return false;
  }

  void send_acks(bool all) {
    auto now = clock::now();
    bool due = false;
    for (in_channel& c : ch_) due = due || c.ack_due;
    // Acknowledgements go at most once a millisecond while messages flow: enough to keep the
    // sender's window open, without a message back for every message.
    if (!all && !(due && now - last_ack_ >= ACK_SOON) && now - last_ack_ < ACK_EVERY) return;
    last_ack_ = now;
    for (auto& [id, p] : peers_) {
      wire w;
      w.u8(ACK).u16(static_cast<uint16_t>(p.slot.size()));
      for (int s : p.slot) w.u64(s >= 0 ? expected(static_cast<size_t>(s)) : 0);
      reply(id, w);
    }
    for (in_channel& c : ch_) c.ack_due = false;
  }

  // ZeroMQ asks whether a sender's CURVE key may connect (the ZAP protocol, version 1.0).
  void answer_zap() {
    std::vector<std::string> f;
    int more = 1;
    while (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, zap_.s, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&m);
        break;
      }
      f.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      more = zmq_msg_more(&m);
      zmq_msg_close(&m);
    }
    if (f.size() < 6) return;
    bool ok = false;
    if (f[5] == "CURVE" && f.size() >= 7 && f[6].size() == 32) {
      char text[41];
      zmq_z85_encode(text, reinterpret_cast<const uint8_t*>(f[6].data()), 32);
      ok = std::find(o_.curve.allowed.begin(), o_.curve.allowed.end(), std::string(text)) != o_.curve.allowed.end();
      if (!ok && ev_.refused) ev_.refused(f[3], std::string("key ") + text + " is not allowed");
    }
    const std::string reply[] = {"1.0", f[1], ok ? "200" : "400", ok ? "OK" : "key not allowed", "", ""};
    for (size_t k = 0; k < 6; ++k) zmq_send(zap_.s, reply[k].data(), reply[k].size(), k < 5 ? ZMQ_SNDMORE : 0);
  }

  const link_options& o_;
  const link_events& ev_;
  state& st_;
  context ctx_;
  socket sock_;
  socket zap_;
  std::vector<in_channel> ch_;
  std::map<std::string, peer> peers_;
  std::map<std::string, clock::time_point> strangers_;
  bool accepted_once_ = false;
  clock::time_point last_ack_{};
};

template <class Half>
void run_half(role r, const link_options& o, const std::atomic<bool>& stop, const link_events& ev, std::error_code& ec,
              std::string& detail) {
  ec.clear();
  if (o.names.empty() || o.names.size() > NAMES_MAX || o.names.size() != o.locals.size()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    detail = "1 to " + std::to_string(NAMES_MAX) + " channel names";
    return;
  }
  state st = state::open(r, o.endpoint, o.names, o.locals, ec);
  if (ec) {
    detail = ec == std::errc::device_or_resource_busy
                 ? "another bridge runs with these arguments"
                 : "opening the bridge's object " + state_name(r, o.endpoint, o.names) + ": " + ec.message();
    return;
  }
  if (ev.started) ev.started(st.name());
  Half half(o, ev, st);
  half.run(stop, ec, detail);
}

}  // namespace

void run_sender(const link_options& o, const std::atomic<bool>& stop, const link_events& ev, std::error_code& ec,
                std::string& detail) {
  run_half<sender>(role::send, o, stop, ev, ec, detail);
}

void run_receiver(const link_options& o, const std::atomic<bool>& stop, const link_events& ev, std::error_code& ec,
                  std::string& detail) {
  run_half<receiver>(role::receive, o, stop, ev, ec, detail);
}

void make_key_pair(std::string& public_key, std::string& secret_key, std::error_code& ec) {
  char pub[41], sec[41];
  if (zmq_curve_keypair(pub, sec) != 0) {
    ec.assign(zmq_errno(), std::generic_category());
    return;
  }
  ec.clear();
  public_key = pub;
  secret_key = sec;
}

}  // namespace ipc::bridge
