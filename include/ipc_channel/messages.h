#pragma once
// Messages over a channel: a writer sends messages of any size from 0 bytes up to the reader's
// limit, a reader receives them whole, in order. Small messages are packed several to a block;
// a message larger than a block is split over consecutive blocks and streamed, so one larger
// than the whole ring goes through as long as the reader reads.
//
// One reader and one writer per channel, each used by one thread at a time; either may create
// the channel under a name and the other join it, or both open it (join it if it is there,
// else create it). Nothing here prints. Every call that can fail comes in three forms: one
// that sets a std::error_code of ipc::error_category() and leaves it clear on success, one that
// sets an ipc::error (the code and that failure's own detail, to keep: see error.h), and one
// without either that throws ipc::channel_error. An empty reader or writer (default-made,
// moved from, or a failed create/join) holds no channel: each of its calls sets misuse and
// does nothing else.
//
// Lifecycle. A channel lives while anyone holds it: its creator, its reader or its writer.
// Leaving (the destructor) gives up the role, the creator's like any other: the channel goes
// on for the other party, and whoever leaves last removes its objects. A party killed last
// leaves them to the next create (which takes over what nobody holds) or to `ipc_inspect
// --remove-dead`. A party that never came is waited for; peer_gone is said once for a party
// that was there and left, and from then on a receive (or a send on a full ring) waits up to
// its timeout for a new one and goes on when it comes. Either side may restart any number of
// times, in any order. Windows: objects live while any process holds a handle, and die with
// the last, so nothing is ever left to remove.
//
// Restarts. Either party may leave (its destructor) or die and a new one take its role; the
// reader's position is kept in the channel. After a reader leaves, the next reader is handed
// exactly the messages it was not: none twice, none skipped. After a reader is killed,
// delivery is at most once: the next reader starts right after the last message the killed
// one took, so none is handed out twice, and the one it was taking or had just been handed
// (not yet finished) goes with it. A split message cut by a takeover (its start went with a
// reader that left or died, its end with a writer that died, or the writer's send timed out)
// is dropped, never reported corrupt, and counted among the channel's lost messages. A send
// that returned success is delivered whole unless the reader it was handed to dies. Channels
// made by server_create (adopted endpoints) have no room for the position: a reader after
// another there starts at the start of the block the ring's head stands on.
//
// Timeouts are std::chrono durations: zero only looks, a negative one is zero, and
// ipc::forever waits without a limit. The resolution each system gives: Linux keeps a timeout to the nanosecond on the monotonic
// clock, plus the kernel's timer slack (50 us by default); Windows sleeps in whole
// milliseconds and spends a remainder under one polling, with the processor yielded. A wait
// first spins for the options' wait_policy, then sleeps; the default spin follows how soon the
// other side answered the recent waits, 4 to 100 us (exchange.h, WAIT_DEFAULT). A send that needs
// several blocks (a message larger than one) waits for each up to the timeout: it fails with
// timed_out only when the reader made no room for that long; a receive waits up to the timeout
// in all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <ipc_channel/errc.h>
#include <ipc_channel/error.h>
#include <ipc_channel/exchange.h>
#include <ipc_channel/export.h>

namespace ipc {

// A timeout without a limit.
inline constexpr std::chrono::nanoseconds forever = std::chrono::nanoseconds::max();

// The most payload one block holds: a message up to this size travels in one block and is
// received as a view into it; claim() gives at most this much. A block's data less the
// framing's block header and one record header, 4 bytes each (the framing asserts it).
inline constexpr size_t BLOCK_PAYLOAD_MAX = BLOCK_DATA_SIZE - 8;

enum class delivery {
  immediate,  // every send is delivered without waiting for a later one (the default)
  batched,    // delivered when a run of blocks fills or on flush(): for pure throughput
};

// The permission bits a creator gives the channel's objects (POSIX; Windows uses the process's
// default security): 0600 for its own user only, 0660 for a service and clients of one group.
// A join the bits refuse says permission.
inline constexpr unsigned MODE_DEFAULT = 0600;

struct writer_options {
  delivery deliver = delivery::immediate;
  wait_policy wait = WAIT_DEFAULT;  // how a send waits for room: spin, then sleep
  unsigned mode = MODE_DEFAULT;     // when this writer creates the channel
};

struct reader_options {
  size_t max_message = size_t{64} << 20;  // larger messages are skipped with too_large
  wait_policy wait = WAIT_DEFAULT;        // how a receive waits: spin, then sleep
  unsigned mode = MODE_DEFAULT;           // when this reader creates the channel
};

// What an event loop waits on: a file descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using native_handle = void*;
inline const native_handle invalid_native_handle = nullptr;
#else
using native_handle = int;
inline constexpr native_handle invalid_native_handle = -1;
#endif

class channel_state;
class reader;
class subscriber;
namespace detail {
class waitable;
}

class IPC_CHANNEL_API writer {
 public:
  // Any thread. Creates channel `name` and takes its writer's role. Refuses with exists a name
  // whose channel is live; takes over the objects of one whose parties are gone. On failure
  // the writer is empty (false) and ec says why.
  static writer create(std::string_view name, std::error_code& ec, writer_options options = {});
  // Any thread. Takes the writer's role on the existing channel `name`; no_such_channel when
  // there is none (nothing is created). invalid_name for a name with a NUL in it.
  static writer join(std::string_view name, std::error_code& ec, writer_options options = {});
  // Any thread. join, waiting up to `timeout` for the channel to appear (or for a half-made
  // one to be made anew); then the last join's error (no_such_channel, not_a_channel).
  static writer join(std::string_view name, std::chrono::nanoseconds timeout, std::error_code& ec,
                     writer_options options = {});
  // Any thread. Joins channel `name` if it is there, else creates it: two parties that open
  // at once end on one channel. role_taken while a live writer holds the role.
  static writer open(std::string_view name, std::error_code& ec, writer_options options = {});

  // The same with the failure's own detail kept in `err`, and throwing channel_error.
  static writer create(std::string_view name, error& err, writer_options options = {});
  static writer join(std::string_view name, error& err, writer_options options = {});
  static writer join(std::string_view name, std::chrono::nanoseconds timeout, error& err, writer_options options = {});
  static writer open(std::string_view name, error& err, writer_options options = {});
  static writer create(std::string_view name, writer_options options = {});
  static writer join(std::string_view name, writer_options options = {});
  static writer join(std::string_view name, std::chrono::nanoseconds timeout, writer_options options = {});
  static writer open(std::string_view name, writer_options options = {});

  writer() noexcept;
  writer(writer&&) noexcept;
  writer& operator=(writer&&) noexcept;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  // Delivers what a batched writer has not yet delivered, then leaves the channel.
  ~writer();

  // The owner (the one thread using this writer), not between claim and commit (misuse). Sends
  // one message of message.size() bytes (0 is a message too). timed_out when no room came: a message larger than a block may then have
  // been partly sent, and the reader drops that part unseen. too_large above SIZE_MAX / 2.
  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner, not between claim and commit (misuse). Sends messages[0], messages[1], ... in
  // order in one call, each as send would; returns how many were sent. Fewer than given: ec
  // says why messages[returned] was not (as send's failures, a split one perhaps partly sent),
  // and none after it was tried. Immediate delivery delivers the batch at its end and each
  // block as it fills, not message by message.
  size_t send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout,
                   std::error_code& ec);
  // The owner. A span of n bytes (up to BLOCK_PAYLOAD_MAX, else too_large) in a block, to
  // write the message in place; nothing is sent until commit. Empty with ec on failure
  // (timed_out when no room came; misuse for a second claim before commit).
  std::span<std::byte> claim(size_t n, std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner, after a claim. Sends the first `used` bytes of the claimed span as one message
  // (too_large, and nothing sent, when used exceeds the claim; misuse without a claim).
  void commit(size_t used, std::error_code& ec);
  // The owner, not between claim and commit (misuse). Delivers everything sent so far (needed
  // only with delivery::batched); timed_out when no room came for what is pending.
  void flush(std::chrono::nanoseconds timeout, std::error_code& ec);

  // The same with the failure's own detail kept in `err`, and throwing channel_error.
  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout, error& err);
  size_t send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout, error& err);
  size_t send_many(std::span<const std::span<const std::byte>> messages, std::chrono::nanoseconds timeout);
  std::span<std::byte> claim(size_t n, std::chrono::nanoseconds timeout, error& err);
  void commit(size_t used, error& err);
  void flush(std::chrono::nanoseconds timeout, error& err);
  void send(std::span<const std::byte> message, std::chrono::nanoseconds timeout);
  void flush(std::chrono::nanoseconds timeout);

  // The owner. What an event loop waits on for this writer (epoll, poll, asio's
  // posix::stream_descriptor; on Windows WaitForMultipleObjects, asio's windows::object_handle):
  // made on the first call, owned by the writer (never close it) and the same until the writer
  // goes. It fires when, after a send (or claim, flush) that said timed_out, room may have come
  // or the reader is gone; then send again. Linux: a descriptor, readable until that send;
  // also readable when the reader's process left or died. Windows: the writer's event,
  // signalled by the reader's release of room, its leaving, and its process's end (watched
  // from the first send that said timed_out after it joined).
  // invalid_native_handle with ec: misuse for an empty writer or a channel made by the
  // block-level calls, too_many_files or system when the system refuses.
  native_handle wait_handle(std::error_code& ec);
  // Any thread. True while a reader holds the channel's reader role.
  bool peer_alive() const noexcept;
  // Any thread. True when the writer holds a channel (not empty).
  explicit operator bool() const noexcept;
  // Any thread. The channel's name; empty for an empty writer.
  std::string_view name() const noexcept;

  // A writer over an endpoint the caller made with the block-level calls; the writer owns it
  // from now on and *endpoint is left zeroed. For programs that name channels themselves.
  // Any thread; the writer is empty when the endpoint holds no channel.
  static writer adopt(channel_endpoint* endpoint, writer_options options = {});

 private:
  std::unique_ptr<channel_state> state_;
};

class IPC_CHANNEL_API reader {
 public:
  // Any thread. Creates channel `name` and takes its reader's role; as writer::create.
  static reader create(std::string_view name, std::error_code& ec, reader_options options = {});
  // Any thread. Takes the reader's role on the existing channel `name`; as writer::join.
  static reader join(std::string_view name, std::error_code& ec, reader_options options = {});
  // Any thread. join, waiting up to `timeout` for the channel; as writer::join.
  static reader join(std::string_view name, std::chrono::nanoseconds timeout, std::error_code& ec,
                     reader_options options = {});
  // Any thread. Joins channel `name` if it is there, else creates it; as writer::open.
  static reader open(std::string_view name, std::error_code& ec, reader_options options = {});

  // The same with the failure's own detail kept in `err`, and throwing channel_error.
  static reader create(std::string_view name, error& err, reader_options options = {});
  static reader join(std::string_view name, error& err, reader_options options = {});
  static reader join(std::string_view name, std::chrono::nanoseconds timeout, error& err, reader_options options = {});
  static reader open(std::string_view name, error& err, reader_options options = {});
  static reader create(std::string_view name, reader_options options = {});
  static reader join(std::string_view name, reader_options options = {});
  static reader join(std::string_view name, std::chrono::nanoseconds timeout, reader_options options = {});
  static reader open(std::string_view name, reader_options options = {});

  reader() noexcept;
  reader(reader&&) noexcept;
  reader& operator=(reader&&) noexcept;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  // Leaves the channel.
  ~reader();

  // The owner. The next message, waiting up to `timeout` for it. The view stays valid until
  // the next call on this reader (receive or wait_any): it points into the block when the
  // message lay in one, into the reader's own buffer when it was split. On failure it is
  // empty and ec is set: timed_out (a split message received in part is kept and goes on at
  // the next call), corrupt or too_large (that message is skipped; call again for the next),
  // misuse (a block not framed by a writer of this API, skipped), peer_gone, wait_failed.
  std::span<const std::byte> receive(std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner. The next message copied into `into`; returns its size. When it does not fit,
  // returns its size with too_large and keeps it for the next call. Otherwise as above.
  size_t receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, std::error_code& ec);
  // The owner. Up to views.size() messages in views[0], views[1], ...: the first as receive
  // gives it, waiting up to `timeout`; then, without waiting, the whole messages next in the
  // same block. Returns how many, all valid until the next call on this reader. 0 with ec when
  // the first failed (as receive; none given: 0, no error). Whatever ends a batch early (a
  // split message, a failure, the block's end) is left for the next call.
  size_t receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout,
                      std::error_code& ec);
  // The owner. The next message as views into the channel's blocks, with no gathering copy:
  // one view for a whole message, one per part, in order, for a split one (their sizes add up
  // to the message's). Returns how many; they stay valid until the next call on this reader,
  // which holds the blocks until then. A split message with more parts than `parts` holds or
  // than PARTS_MOST is left whole for a receive: too_large, returning how many parts it needs.
  // One that a receive had begun gathering comes as one view of the reader's buffer. Other
  // failures as receive (0 with ec; timed_out leaves the message for the next call).
  size_t receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout,
                       std::error_code& ec);
  // The most parts receive_parts gives (a message of about 1.3 MB): the blocks it holds leave
  // the writer the rest of the ring to go on with while the caller holds the views, and a
  // message of 1 MiB still comes as parts.
  static constexpr size_t PARTS_MOST = BLOCK_COUNT * 5 / 8;

  // The same with the failure's own detail kept in `err`, and throwing channel_error.
  std::span<const std::byte> receive(std::chrono::nanoseconds timeout, error& err);
  size_t receive(std::span<std::byte> into, std::chrono::nanoseconds timeout, error& err);
  size_t receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout, error& err);
  size_t receive_many(std::span<std::span<const std::byte>> views, std::chrono::nanoseconds timeout);
  size_t receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout, error& err);
  size_t receive_parts(std::span<std::span<const std::byte>> parts, std::chrono::nanoseconds timeout);
  std::span<const std::byte> receive(std::chrono::nanoseconds timeout);
  size_t receive(std::span<std::byte> into, std::chrono::nanoseconds timeout);

  // The owner. Whether the next receive may have something, by a few loads: no system call,
  // no clock, the wait handle neither armed nor drained (for a loop that spins before it
  // sleeps). False: receive(0ns) would say timed_out, short of a writer gone, which receive and
  // the handle tell; true: it may still find nothing. False for an empty reader.
  bool ready() noexcept;

  // The owner. What an event loop waits on for this reader (epoll, poll, asio's
  // posix::stream_descriptor; on Windows WaitForMultipleObjects, asio's windows::object_handle):
  // made on the first call, owned by the reader (never close it) and the same until the reader
  // goes. It fires when, after a receive that said timed_out, something came: a message, a part
  // of one, or a failure to report (peer_gone: on Linux the writer's process leaving or dying
  // fires it too); it is armed when made. After it fires, call receive(0ns) until it says
  // timed_out; that receive arms it again. What came before the handle was made does not fire
  // it: a reader that may have messages waiting drains them before its first wait. It may fire with nothing to take (receive then says timed_out). A reader that never
  // asks for it pays nothing: the writer makes a system call for it only while it is armed.
  // Linux: a descriptor (an epoll set of the reader's own), readable until that receive.
  // Windows: the reader's event, which the writer sets, also when it leaves; its process's
  // end sets it too once a receive said timed_out after it joined. invalid_native_handle with ec: misuse for an empty reader or a
  // channel made by the block-level calls, too_many_files or system when the system refuses.
  native_handle wait_handle(std::error_code& ec);
  // Any thread. True while a writer holds the channel's writer role.
  bool peer_alive() const noexcept;
  // Any thread. True when the reader holds a channel (not empty).
  explicit operator bool() const noexcept;
  // Any thread. The channel's name; empty for an empty reader.
  std::string_view name() const noexcept;

  // A reader over an endpoint the caller made with the block-level calls (server_create); the
  // reader owns it from now on and *endpoint is left zeroed. Any thread; the reader is empty
  // when the endpoint holds no channel.
  static reader adopt(channel_endpoint* endpoint, reader_options options = {});

 private:
  friend IPC_CHANNEL_API int wait_any(std::span<reader* const>, std::chrono::nanoseconds, std::error_code&);
  friend class wait_item;
  std::unique_ptr<channel_state> state_;
};

// The thread that owns every reader given (1 or more, none empty). The index of one with a
// message (or a failure) to report on its next receive, waiting up to `timeout` for all of them
// in one system wait (Linux takes 128 readers in one futex_waitv, Windows 64 in one
// WaitForMultipleObjects; more than that, or a Linux kernel without futex_waitv, sleep on a group
// at a time, a millisecond each in turn, so a message for another group is seen within about
// a millisecond per group). Readers that are ready are served in turn, not by their place in
// the span: the scan starts after the one of them served most recently, so when all are ready
// each is served once in as many calls. -1 with ec (timed_out, wait_failed, misuse for an empty
// reader or none, no_memory). Ends the views of the readers given.
IPC_CHANNEL_API int wait_any(std::span<reader* const> readers, std::chrono::nanoseconds timeout, std::error_code& ec);
// The same with the failure's own detail kept in `err`.
IPC_CHANNEL_API int wait_any(std::span<reader* const> readers, std::chrono::nanoseconds timeout, error& err);

// One thing wait_any waits on: a reader or a topic's subscriber (topic.h). Holds a pointer to
// it, so it is valid while that reader or subscriber is and stays where it is.
class IPC_CHANNEL_API wait_item {
 public:
  // Any thread. An item for r; an empty reader gives an empty item (wait_any: misuse).
  wait_item(reader& r) noexcept;  // NOLINT(google-explicit-constructor): a span of items reads as readers
  // Any thread. An item for a subscriber (defined with topics, in the ipc_topic library); an
  // empty one gives an empty item.
  wait_item(subscriber& s) noexcept;  // NOLINT(google-explicit-constructor): as above

 private:
  friend IPC_CHANNEL_API int wait_any(std::span<const wait_item>, std::chrono::nanoseconds, std::error_code&);
  friend IPC_CHANNEL_API int wait_any(std::span<reader* const>, std::chrono::nanoseconds, std::error_code&);
  detail::waitable* target_;
};

// The owner of every item's reader or subscriber: wait_any over a mixed set, as the overload
// over readers says. A set of readers only waits as that overload does; a set with a
// subscriber in it sleeps on every item's event in one system wait (groups of 64 or 128 as
// above), at most ACQUIRE_RECHECK_MS / 10 at a time, so a publisher gone is seen that soon.
// A subscriber's message or failure found here is what its next receive returns; a publisher
// gone makes its index ready, and that receive says peer_gone.
IPC_CHANNEL_API int wait_any(std::span<const wait_item> items, std::chrono::nanoseconds timeout, std::error_code& ec);

}  // namespace ipc
