#pragma once
// Topics: one publisher, up to TOPIC_SUBSCRIBERS_MAX subscribers. The publisher writes each
// message once into the topic's shared memory and every subscriber reads it where it lies.
// Messages of any size, as the messages API has them: small ones packed several to a block,
// large ones split over blocks and streamed; each is delivered at once.
//
// A subscriber that joins starts at the next message published (or, as an option, at the oldest
// still held); one that leaves frees its place; one whose process dies is noticed by the mark
// its process held and stops holding the publisher back within ACQUIRE_RECHECK_MS.
//
// What a slow subscriber does to the publisher is the publisher's policy, which subscribers see:
// block (the default) keeps everything a live subscriber has not read, and a send waits for the
// slowest one up to its timeout; drop never waits, and a subscriber that fell behind is told how
// many messages it lost (lost()) and goes on from the oldest still held.
//
// Each publisher and subscriber is used by one thread at a time. Nothing here throws or prints;
// errors are ipc::errc codes of ipc::error_category(), with the detail text messages.h
// describes. An empty publisher or subscriber (default-made, moved from, or a failed
// create/join) holds no topic: each of its calls that takes an error_code sets misuse. Timeouts
// are as in messages.h: zero only looks, ipc::forever waits without a limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <ipc_channel/messages.h>

namespace ipc {

// The most subscribers a topic has at once.
inline constexpr int TOPIC_SUBSCRIBERS_MAX = 64;
// The most payload a message has to travel in one block: up to this size a receive under block
// is a view into the topic's memory, and claim() gives at most this much.
inline constexpr size_t TOPIC_BLOCK_PAYLOAD_MAX = 4060;

enum class slow_policy : uint32_t {
  block = 1,  // nothing a live subscriber has not read is overwritten; send waits for it
  drop = 2,   // send never waits; a subscriber that fell behind loses the oldest messages
};

enum class start_at {
  next,    // the first message published after the join
  oldest,  // the oldest message the topic still holds
};

struct publisher_options {
  slow_policy policy = slow_policy::block;
  wait_policy wait = WAIT_DEFAULT;  // how a send under block waits for room: spin, then sleep
};

struct subscriber_options {
  start_at start = start_at::next;
  size_t max_message = size_t{64} << 20;  // larger messages are skipped with too_large
  wait_policy wait = WAIT_DEFAULT;        // how a receive waits: spin, then sleep
};

class topic_state;

class IPC_CHANNEL_API publisher {
 public:
  // Any thread. Creates topic `name` and takes its publisher's role. exists when a live party
  // holds a topic of that name; takes over the objects of one whose parties are all gone.
  static publisher create(std::string_view name, std::error_code& ec, publisher_options options = {});
  // Any thread. Takes the publisher's role on topic `name`, creating it when there is none;
  // role_taken when a live publisher holds it. A publisher that follows a dead one goes on
  // after the last message that one published.
  static publisher open(std::string_view name, std::error_code& ec, publisher_options options = {});

  publisher() noexcept;
  publisher(publisher&&) noexcept;
  publisher& operator=(publisher&&) noexcept;
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;
  // Leaves the topic; subscribers get what was published, then peer_gone.
  ~publisher();

  // The owner, not between claim and commit (misuse). Publishes one message of any size (0 too).
  // Under block, timed_out when the slowest live subscriber made no room for `timeout`; the
  // detail names it ("subscriber 3 (pid 4711) of topic t is 512 blocks behind"), and a split
  // message may then have been partly published, which subscribers drop unseen. Under drop it
  // never waits. too_large above SIZE_MAX / 2.
  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner. A span of n bytes (up to TOPIC_BLOCK_PAYLOAD_MAX, else too_large) to write one
  // message in place (under drop, in the publisher's own buffer); nothing is published until
  // commit. Empty with ec on failure (timed_out as for send; misuse for a second claim).
  std::span<std::byte> claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner, after a claim. Publishes the first `used` bytes of the claimed span as one
  // message (too_large, nothing published, above the claim; misuse without a claim).
  void commit(size_t used, std::error_code& ec);

  // The owner. What an event loop waits on for room (epoll, poll; on Windows
  // WaitForMultipleObjects), as writer::wait_handle in messages.h: made on the first call, owned
  // by the publisher, armed when made. Under block it fires when, after a send (or claim) that
  // said timed_out, a subscriber moved on or left, so room may have come, or the subscriber
  // that send named died (its process is watched; on a Linux before 5.3 a send notices that
  // within ACQUIRE_RECHECK_MS instead); then send again. Under drop a send never waits and the
  // handle never fires. Linux: a descriptor; Windows: the publisher's event.
  // invalid_native_handle with ec: misuse for an empty publisher, too_many_files or system when
  // the system refuses.
  native_handle wait_handle(std::error_code& ec);
  // Any thread. How many subscribers are live now (joined and standing where they start), by
  // the marks their processes hold: a message sent after this reaches each of them.
  int subscribers() const noexcept;
  // Any thread. The policy this publisher publishes under.
  slow_policy policy() const noexcept;
  // Any thread. True when the publisher holds a topic (not empty).
  explicit operator bool() const noexcept;
  // Any thread. The topic's name; empty for an empty publisher.
  std::string_view name() const noexcept;

 private:
  std::unique_ptr<topic_state> state_;
};

class IPC_CHANNEL_API subscriber {
 public:
  // Any thread. Takes a free subscriber's place on the existing topic `name`; no_such_channel
  // when there is none, role_taken when all TOPIC_SUBSCRIBERS_MAX places are held by live ones.
  static subscriber join(std::string_view name, std::error_code& ec, subscriber_options options = {});
  // Any thread. As join, creating the topic (publisher's policy block until one comes) when
  // there is none.
  static subscriber open(std::string_view name, std::error_code& ec, subscriber_options options = {});

  subscriber() noexcept;
  subscriber(subscriber&&) noexcept;
  subscriber& operator=(subscriber&&) noexcept;
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;
  // Leaves the topic: its place is free and it holds the publisher back no more.
  ~subscriber();

  // The owner. The next message, waiting up to `timeout` for it. The view stays valid until the
  // next call on this subscriber: in the topic's memory for a message in one block under block,
  // in the subscriber's own buffer otherwise (a split message, or any under drop, which is read
  // and then checked not overwritten). Empty with ec on failure: timed_out (a split message
  // received in part goes on at the next call), corrupt or too_large (that message skipped),
  // peer_gone (the publisher is gone and everything it published was received; a later call
  // waits up to its timeout for a new publisher), wait_failed.
  std::span<const std::byte> receive(std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner. The next message copied into `into`; returns its size. When it does not fit,
  // returns its size with too_large and keeps it for the next call. Otherwise as above.
  size_t receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, std::error_code& ec);

  // Any thread. Messages this subscriber lost under drop since it joined: overwritten before it
  // read them.
  uint64_t lost() const noexcept;
  // Any thread. The policy of the topic's publisher (block while none has come).
  slow_policy policy() const noexcept;
  // Any thread. True while a publisher holds the topic's publisher role.
  bool peer_alive() const noexcept;
  // The owner. What an event loop waits on for this subscriber (epoll, poll, asio's
  // posix::stream_descriptor; on Windows WaitForMultipleObjects), as reader::wait_handle in
  // messages.h: made on the first call, owned by the subscriber (never close it), armed when
  // made. It fires when, after a receive that said timed_out, something came or there is a
  // failure to report; then call receive(0ns) until it says timed_out, which arms it again.
  // It may fire with nothing to take. A subscriber that never asks for it costs its publisher
  // nothing. It fires too when the publisher leaves or its process dies (the next receive says
  // peer_gone). Linux: a descriptor. Windows: the place's event, set by the publisher, by its
  // leaving, and by a watch of its process. invalid_native_handle with ec: misuse for an empty
  // subscriber, too_many_files or system when the system refuses.
  native_handle wait_handle(std::error_code& ec);
  // Any thread. This subscriber's place, 0 to TOPIC_SUBSCRIBERS_MAX - 1, as timed_out's detail
  // and ipc_inspect name it; -1 when empty.
  int place() const noexcept;
  // Any thread. True when the subscriber holds a topic (not empty).
  explicit operator bool() const noexcept;
  // Any thread. The topic's name; empty for an empty subscriber.
  std::string_view name() const noexcept;

 private:
  friend class wait_item;
  std::unique_ptr<topic_state> state_;
};

}  // namespace ipc
