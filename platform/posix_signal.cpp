// Signals: the programs' stop signals, and a SIGBUS from a truncated object answered with a
// zero page inside the mappings this layer made.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "lifetime.h"
#include "posix.h"

namespace ipc::platform {

namespace {

// The mappings of objects this layer made, so that a fault in one can be told from any other.
// Another process of the user may truncate a section or an event under us, and the next touch
// of a page past its new end raises SIGBUS; truncation_faults_absorb answers that fault only
// inside these ranges. A slot is free while `length` is 0: recorded by claiming `start`, then
// publishing `length`, and freed the other way round. Read inside a signal handler, so only
// lock-free atomics. A mapping made while every slot is taken is not recorded, and a fault in
// it ends the process as before.
struct mapping_slot {
  std::atomic<uintptr_t> start;
  std::atomic<uintptr_t> length;
  std::atomic<int> protection;
};
constexpr int MAPPING_SLOTS = 1024;
mapping_slot mappings[MAPPING_SLOTS];
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "read inside a signal handler");

}  // namespace

void mapping_record(const void* map, size_t length, int protection) {
  auto address = reinterpret_cast<uintptr_t>(map);
  for (mapping_slot& slot : mappings) {
    uintptr_t none = 0;
    // Relaxed claim: the slot is published by the release store of `length` below.
    if (slot.start.compare_exchange_strong(none, address, std::memory_order_relaxed, std::memory_order_relaxed)) {
      slot.protection.store(protection, std::memory_order_relaxed);
      // Release, pairing with the acquire load in mapping_find: a handler that sees the length
      // sees the start and protection stored before it.
      slot.length.store(length, std::memory_order_release);
      return;
    }
  }
}

void mapping_forget(const void* map) {
  auto address = reinterpret_cast<uintptr_t>(map);
  for (mapping_slot& slot : mappings) {
    if (slot.start.load(std::memory_order_relaxed) == address && slot.length.load(std::memory_order_relaxed) != 0) {
      slot.length.store(0, std::memory_order_relaxed);
      // Release: the slot is claimed again only after the length above is cleared.
      slot.start.store(0, std::memory_order_release);
      return;
    }
  }
}

namespace {

// The protection of the recorded mapping that holds `address`; false when none does.
bool mapping_find(uintptr_t address, int* protection) {
  for (const mapping_slot& slot : mappings) {
    uintptr_t length = slot.length.load(std::memory_order_acquire);
    uintptr_t start = slot.start.load(std::memory_order_relaxed);
    if (length != 0 && address - start < length) {
      *protection = slot.protection.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void (*stop_callback)(int signal) = nullptr;

void stop_signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGPIPE);
}

void* stop_watch(void*) {
  sigset_t set;
  stop_signal_set(&set);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) {
      stop_callback(signal);
    }
  }
}

}  // namespace

bool stop_signals_watch(void (*on_stop)(int signal)) {
  stop_callback = on_stop;
  sigset_t set, previous;
  stop_signal_set(&set);
  // Blocked in every thread, so the kernel leaves each signal pending until the watcher takes
  // it: no handler runs, and the callback may do anything a thread may.
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
    return false;
  }
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, stop_watch, nullptr) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  pthread_detach(thread);
  return true;
}

namespace {

void (*truncated_callback)() = nullptr;
uintptr_t page_size = 4096;

// A SIGBUS in a recorded mapping, at an address past its object's end (BUS_ADRERR), is an
// object truncated under us: a zero-filled page in its place lets the faulting access finish,
// and zeroes make a region or an event that the channel's checks refuse. mmap is a plain
// system call here, safe in a handler on Linux though POSIX does not list it. Any other SIGBUS
// gets the default action back and the access faults again, ending the process as before.
void bus_fault(int, siginfo_t* info, void*) {
  int saved_errno = errno;
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  int protection = 0;
  if (info->si_code == BUS_ADRERR && mapping_find(address, &protection)) {
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (mmap(page, page_size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      truncated_callback();
      errno = saved_errno;
      return;
    }
  }
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  errno = saved_errno;
}

}  // namespace

bool truncation_faults_absorb(void (*on_truncated)()) {
  truncated_callback = on_truncated;
  page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action{};
  action.sa_sigaction = bus_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace ipc::platform
