// The process and its threads: thread start, clocks, ids, the program's name, the standard
// descriptors.
#include <fcntl.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#endif
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "lifetime.h"
#include "posix.h"

namespace ipc::platform {

namespace {

void* thread_trampoline(void* routine) {
  reinterpret_cast<void (*)()>(routine)();
  return nullptr;
}

}  // namespace

bool thread_start(void (*routine)()) {
  if (platform_hook_fails(platform_call::thread_start)) {
    return false;
  }
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, thread_trampoline, reinterpret_cast<void*>(routine)) != 0) {
    return false;
  }
  pthread_detach(thread);
  return true;
}

uint32_t tick_count() {
  // The coarse clock: the consumer loop reads the tick on every pass, and on this kind of
  // machine it costs about 10 ns against 33 ns for the fine one, a tenth of a 1-byte block.
  // It moves in steps of a few milliseconds (the kernel's tick), finer than the 10 to 16 ms
  // steps of the Windows tick, which is all a once-a-second report and the acquire's
  // time-outs ask of it.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t monotonic_time_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

#if defined(__linux__) && defined(SYS_membarrier)
namespace {

// Whether this process asked for the fence and the system agreed: unknown until the first
// call, and again in a forked child, whose new address space has not asked.
enum : int { FENCE_UNKNOWN, FENCE_READY, FENCE_REFUSED };
std::atomic<int> fence_state{FENCE_UNKNOWN};

void fence_forget_in_child() { fence_state.store(FENCE_UNKNOWN, std::memory_order_relaxed); }

}  // namespace
#endif

bool asymmetric_fence_ready() {
#if defined(__linux__) && defined(SYS_membarrier)
  // Relaxed: one thread's answer or another's is the same answer; a race asks twice.
  int state = fence_state.load(std::memory_order_relaxed);
  if (state == FENCE_UNKNOWN) {
    static const bool at_fork = pthread_atfork(nullptr, nullptr, fence_forget_in_child) == 0;
    // A kernel without the command (before 4.16), one that refuses it, or a process that could
    // not arrange to ask again after a fork is left out: its channels publish with full fences.
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool ready = at_fork && commands >= 0 && (commands & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0 &&
                 syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0;
    state = ready ? FENCE_READY : FENCE_REFUSED;
    fence_state.store(state, std::memory_order_relaxed);
  }
  return state == FENCE_READY;
#else
  return false;
#endif
}

bool asymmetric_fence_possible() {
#if defined(__linux__) && defined(SYS_membarrier)
  // Asked once: the kernel's commands do not change while it runs.
  static const bool possible = [] {
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0;
  }();
  return possible;
#else
  return false;
#endif
}

bool asymmetric_fence() {
#if defined(__linux__) && defined(SYS_membarrier)
  if (platform_hook_fails(platform_call::asymmetric_fence)) {
    return false;
  }
  return syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

uint32_t thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void standard_descriptors_fill() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free number: this one, since every lower one is open by now.
      // Read-only, so the program's writes to it fail as they would have when it was closed.
      open("/dev/null", O_RDONLY);
    }
  }
}

const char* program_name() { return program_invocation_short_name; }

}  // namespace ipc::platform
