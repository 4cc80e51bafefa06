#pragma once
// A bridge's shared object: its counters for the report line and ipc_inspect, and the sequence
// numbers it resumes from when restarted. It lives in /dev/shm as "ipc_bridge-<id>", where
// <id> names the bridge's role, endpoint and channels, so a bridge started again with the same
// arguments finds the object its killed predecessor left. Every word is written by the bridge
// alone; the inspector reads it and accepts a torn view across counters.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ipc::bridge {

// The prefix of every bridge's object name; the inspector lists objects by it.
inline constexpr std::string_view STATE_PREFIX = "ipc_bridge-";
inline constexpr char STATE_MAGIC[4] = {'I', 'P', 'B', '1'};
inline constexpr uint32_t STATE_VERSION = 1;
// Channels one bridge carries over its connection.
inline constexpr size_t NAMES_MAX = 64;
// Bytes of a name field, terminating zero included (a channel name is shorter).
inline constexpr size_t NAME_FIELD = 64;
inline constexpr size_t ENDPOINT_FIELD = 128;

enum class role : uint32_t { send = 1, receive = 2 };

// The five counters of the report line, for the whole bridge and for each channel.
struct counters {
  std::atomic<uint64_t> sent;        // messages passed on: onto the network, or into channels
  std::atomic<uint64_t> received;    // messages taken in: from channels, or from the network
  std::atomic<uint64_t> bytes;       // payload bytes passed on
  std::atomic<uint64_t> gaps;        // messages lost: the sum of every sequence gap's length
  std::atomic<uint64_t> reconnects;  // connections made again after the first
};

struct name_entry {
  char name[NAME_FIELD];   // the name on the wire (the sender's channel)
  char local[NAME_FIELD];  // the channel on this host
  // The sender's session the numbers below count in (0: none yet), and the sequence number to
  // resume from: a sender's next message read, a receiver's next message expected.
  std::atomic<uint64_t> session;
  std::atomic<uint64_t> next_seq;
  counters count;
  // A receiver's message being written into the channel (0: none): one its killed
  // predecessor may or may not have delivered.
  std::atomic<uint64_t> writing;
};
static_assert(sizeof(name_entry) == 192);

struct state_header {
  char magic[4];  // stored last by the creator
  uint32_t version;
  uint32_t role;          // role::send or role::receive
  uint32_t names;         // entries used
  std::atomic<int64_t> pid;  // the bridge running now (0 when none)
  uint64_t session;       // a sender's session, drawn when the object was made
  char endpoint[ENDPOINT_FIELD];
  counters count;
  uint64_t reserved[7];
};
static_assert(sizeof(state_header) == 256);

struct state_layout {
  state_header header;
  name_entry entries[NAMES_MAX];
};

// The object's name for a bridge of role r on endpoint with the channels given: stable across
// runs with the same arguments.
std::string state_name(role r, std::string_view endpoint, const std::vector<std::string>& names);

// A bridge's mapping of its object; closes it on destruction (the object stays for a restart).
class state {
 public:
  // The bridge, at start. Opens the object a predecessor left when its role, endpoint and names
  // match, else makes it anew (a fresh session); ec on failure of the system.
  static state open(role r, std::string_view endpoint, const std::vector<std::string>& names,
                    const std::vector<std::string>& locals, std::error_code& ec);
  state() = default;
  state(state&&) noexcept;
  state& operator=(state&&) noexcept;
  state(const state&) = delete;
  ~state();

  state_layout* operator->() const { return layout_; }
  bool resumed() const { return resumed_; }
  const std::string& name() const { return name_; }
  // The bridge, when it leaves cleanly: removes the object, so a later start is a fresh one.
  void remove();

 private:
  state_layout* layout_ = nullptr;
  std::string name_;
  bool resumed_ = false;
};

// Any caller, for the inspector: what one bridge object holds, read one word at a time.
struct counters_view {
  uint64_t sent, received, bytes, gaps, reconnects;
};
struct name_view {
  std::string name, local;
  uint64_t session, next_seq;
  counters_view count;
};
struct state_view {
  std::string object;
  role r;
  std::string endpoint;
  int64_t pid;   // the bridge that runs on it, 0 when none
  bool running;  // that pid is alive
  counters_view count;
  std::vector<name_view> names;
};
// Any caller. Every bridge object of this user, sorted by object name; objects not readable or
// not a bridge's are left out. Changes nothing.
std::vector<state_view> states_list();

// Adds to a counter both in the bridge's total and in one channel's: only the bridge writes.
inline void add(std::atomic<uint64_t>& c, uint64_t n) { c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }

}  // namespace ipc::bridge
