// The bridge's shared object, in /dev/shm like the channels' own (POSIX only: the bridge is a
// POSIX program).
#include "bridge/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace ipc::bridge {

namespace {

// Takes the running hash as `h` and returns it, so calls chain over several pieces of text. Bytes
// are read as unsigned char: a byte of 0x80 or more would otherwise sign-extend and change the
// hash's high bits.
uint64_t fnv1a(std::string_view text, uint64_t h) {
  for (unsigned char c : text) {
    h = (h ^ c) * 1099511628211ull;
  }
  return h;
}

// Clears the whole field first, so the text always ends in a zero and nothing old stays behind it.
// Longer text is cut: a 64-byte field keeps at most 63 bytes.
void copy_field(char* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does, under
// another user. Zero and negative pids are ruled out first, since kill takes those as process
// groups.
bool alive(int64_t pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

counters_view read(const counters& c) {
  return {c.sent.load(std::memory_order_relaxed), c.received.load(std::memory_order_relaxed),
          c.bytes.load(std::memory_order_relaxed), c.gaps.load(std::memory_order_relaxed),
          c.reconnects.load(std::memory_order_relaxed)};
}

// A predecessor's object fits when it was made for the same role and the same channels.
bool fits(const state_layout* s, role r, const std::vector<std::string>& names) {
  // The endpoint is not compared here: it counts only through the hash in the object's name.
  if (std::memcmp(s->header.magic, STATE_MAGIC, 4) != 0 || s->header.version != STATE_VERSION ||
      s->header.role != static_cast<uint32_t>(r) || s->header.names != names.size()) {
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Compared position by position, so the same channels in another order do not fit.
    if (names[i] != s->entries[i].name) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string state_name(role r, std::string_view endpoint, const std::vector<std::string>& names) {
  uint64_t h = fnv1a(r == role::send ? "send" : "receive", 14695981039346656037ull);
  // The separator keeps neighbours apart: channels "ab", "c" hash as "ab|c|", but "a", "bc" as
  // "a|bc|". The local names are left out, so changing them still leads to the same object.
  h = fnv1a("|", fnv1a(endpoint, h));
  for (const std::string& n : names) {
    h = fnv1a("|", fnv1a(n, h));
  }
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(h));
  return std::string(STATE_PREFIX) + (r == role::send ? "send-" : "receive-") + id;
}

state state::open(role r, std::string_view endpoint, const std::vector<std::string>& names,
                  const std::vector<std::string>& locals, std::error_code& ec) {
  ec.clear();
  state s;
  s.name_ = state_name(r, endpoint, names);
  std::string path = "/" + s.name_;
  int fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  struct stat st {};
  bool had = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(state_layout);
  // A size below the layout means the object is new or its creator stopped before sizing it;
  // either way it is laid out from scratch below.
  if (!had && ftruncate(fd, sizeof(state_layout)) != 0) {
    ec.assign(errno, std::generic_category());
    close(fd);
    return {};
  }
  void* p = mmap(nullptr, sizeof(state_layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping holds the object by itself, so the descriptor is not needed any longer.
  close(fd);
  if (p == MAP_FAILED) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  s.layout_ = static_cast<state_layout*>(p);
  state_header& h = s.layout_->header;
  if (had && fits(s.layout_, r, names)) {
    if (alive(h.pid.load(std::memory_order_relaxed)) && h.pid.load(std::memory_order_relaxed) != getpid()) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return {};
    }
    s.resumed_ = true;
  } else {
    std::memset(static_cast<void*>(s.layout_), 0, sizeof(state_layout));
    h.version = STATE_VERSION;
    h.role = static_cast<uint32_t>(r);
    h.names = static_cast<uint32_t>(names.size());
    std::random_device rd;
    // Zero is drawn again because a session of 0 stands for "none yet" in the entries.
    do {
      h.session = (uint64_t{rd()} << 32) ^ rd();
    } while (h.session == 0);
    copy_field(h.endpoint, sizeof h.endpoint, endpoint);
    for (size_t i = 0; i < names.size(); ++i) {
      copy_field(s.layout_->entries[i].name, NAME_FIELD, names[i]);
    }
    // Last, so that an object whose creator died halfway has no magic: the next open lays it out
    // again and states_list skips it.
    std::memcpy(h.magic, STATE_MAGIC, 4);
  }
  // Done for a resumed object too, as its local names may differ from this run's. `locals` must be
  // at least as long as `names`.
  for (size_t i = 0; i < names.size(); ++i) {
    copy_field(s.layout_->entries[i].local, NAME_FIELD, locals[i]);
  }
  h.pid.store(getpid(), std::memory_order_relaxed);
  return s;
}

state::state(state&& o) noexcept : layout_(o.layout_), name_(std::move(o.name_)), resumed_(o.resumed_) {
  // Leaves the source without a mapping, so its destructor neither clears the pid nor unmaps what
  // now belongs here.
  o.layout_ = nullptr;
}

state& state::operator=(state&& o) noexcept {
  // The mapping held before goes to `o` and is released by its destructor, not here.
  std::swap(layout_, o.layout_);
  std::swap(name_, o.name_);
  std::swap(resumed_, o.resumed_);
  return *this;
}

state::~state() {
  if (layout_ != nullptr) {
    // Must come before the unmapping. A killed bridge never gets here and leaves its pid behind,
    // which is why readers test it with alive().
    layout_->header.pid.store(0, std::memory_order_relaxed);
    munmap(layout_, sizeof(state_layout));
  }
}

void state::remove() {
  if (layout_ != nullptr) {
    // Takes away only the name: this mapping stays usable until the destructor.
    shm_unlink(("/" + name_).c_str());
  }
}

std::vector<state_view> states_list() {
  std::vector<state_view> out;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) {
    return out;
  }
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n.substr(0, STATE_PREFIX.size()) != STATE_PREFIX) {
      continue;
    }
    int fd = shm_open(("/" + std::string(n)).c_str(), O_RDONLY, 0);
    if (fd < 0) {
      continue;
    }
    struct stat st {};
    void* p = MAP_FAILED;
    // Checked before mapping, because touching pages past the object's end would raise SIGBUS. Too
    // small an object leaves `p` at MAP_FAILED and is skipped like a failed mapping.
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(state_layout)) {
      p = mmap(nullptr, sizeof(state_layout), PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (p == MAP_FAILED) {
      continue;
    }
    const auto* s = static_cast<const state_layout*>(p);
    const state_header& h = s->header;
    // The bound on names keeps the loop below inside `entries`, whatever count the object holds.
    if (std::memcmp(h.magic, STATE_MAGIC, 4) == 0 && h.version == STATE_VERSION && h.names <= NAMES_MAX) {
      state_view v;
      v.object = std::string(n);
      v.r = static_cast<role>(h.role);
      // strnlen stops at the field's end even if no terminating zero is there.
      v.endpoint = std::string(h.endpoint, strnlen(h.endpoint, sizeof h.endpoint));
      v.pid = h.pid.load(std::memory_order_relaxed);
      v.running = alive(v.pid);
      v.count = read(h.count);
      for (uint32_t i = 0; i < h.names; ++i) {
        const name_entry& ne = s->entries[i];
        v.names.push_back({std::string(ne.name, strnlen(ne.name, NAME_FIELD)),
                           std::string(ne.local, strnlen(ne.local, NAME_FIELD)),
                           ne.session.load(std::memory_order_relaxed), ne.next_seq.load(std::memory_order_relaxed),
                           read(ne.count)});
      }
      out.push_back(std::move(v));
    }
    munmap(p, sizeof(state_layout));
  }
  closedir(dir);
  // readdir gives no particular order.
  std::sort(out.begin(), out.end(), [](const state_view& a, const state_view& b) { return a.object < b.object; });
  return out;
}

}  // namespace ipc::bridge
