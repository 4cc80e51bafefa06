#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "registry.h"
#include "scratch.h"
#include "side.h"

namespace {

// A run may take this long beyond ten times its length (process starts, iceoryx's discovery)
// before it counts as hung.
constexpr uint64_t RUN_GRACE_NS = 30'000'000'000u;
// A producer that failed while the consumer waits in a blocking receive: how long the
// consumer gets to notice by itself.
constexpr uint64_t FAILED_PRODUCER_GRACE_NS = 1'000'000'000u;

enum side_role { PRODUCER, CONSUMER };
const char* const ROLE_NAMES[] = {"producer", "consumer"};

// The run in progress, for the watchdog and the failure path.
struct current_run {
  const transport* t;
  const run_plan* plan;
  run_link* links;  // one, or a round trip's two
  int created;      // links whose objects exist
  pid_t pids[2];
  uint64_t deadline_ns;  // 0 while no run is in progress
};
std::mutex current_lock;
current_run current;
std::atomic<bool> failing{false};

[[noreturn]] void fail_now(const char* reason) {
  // Relaxed: a once-only guard; the process ends in the winner's hands.
  if (failing.exchange(true, std::memory_order_relaxed)) {
    for (;;) {
      pause();
    }
  }
  std::lock_guard<std::mutex> hold(current_lock);
  if (current.t != nullptr) {
    std::fprintf(stderr, "\nipc_compare: FAILED: %s, %u-byte messages: %s\n", current.t->name, current.plan->size,
                 reason);
  } else {
    std::fprintf(stderr, "\nipc_compare: FAILED: %s\n", reason);
  }
  for (pid_t pid : current.pids) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (current.t != nullptr && current.t->abandon != nullptr) {
    for (int i = 0; i < current.created; ++i) {
      current.t->abandon(&current.links[i]);
    }
  }
  cleanup_all();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

void watchdog() {
  uint64_t producer_failed_at = 0;
  for (;;) {
    timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
    char reason[TEXT_SIZE + 64] = "";
    {
      std::lock_guard<std::mutex> hold(current_lock);
      if (current.deadline_ns == 0) {
        producer_failed_at = 0;
        continue;
      }
      uint64_t now = monotonic_ns();
      run_shared* shared = current.links[0].shared;
      // Acquire: pairs with the release store of the state after the producer wrote its error.
      if (shared->producer_state.load(std::memory_order_acquire) == SIDE_FAILED) {
        producer_failed_at = producer_failed_at == 0 ? now : producer_failed_at;
        if (now - producer_failed_at > FAILED_PRODUCER_GRACE_NS) {
          std::snprintf(reason, sizeof reason, "producer: %s", shared->producer.error);
        }
      }
      if (reason[0] == '\0' && now > current.deadline_ns) {
        static const char* const STATES[] = {"starting", "sending", "failed", "done"};
        // Relaxed: only shown.
        uint32_t state = shared->producer_state.load(std::memory_order_relaxed);
        std::snprintf(reason, sizeof reason, "the run did not end within %.0f s (the producer was %s)",
                      10 * current.plan->seconds + static_cast<double>(RUN_GRACE_NS) / 1e9,
                      state <= SIDE_DONE ? STATES[state] : "in a bad state");
      }
    }
    if (reason[0] != '\0') {
      fail_now(reason);
    }
  }
}

void watch(const transport* t, const run_plan* plan, run_link* links) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(watchdog).detach(); });
  std::lock_guard<std::mutex> hold(current_lock);
  current = current_run{t, plan, links, 0, {-1, -1},
                        monotonic_ns() + static_cast<uint64_t>(10 * plan->seconds * 1e9) + RUN_GRACE_NS};
}

void link_created() {
  std::lock_guard<std::mutex> hold(current_lock);
  ++current.created;
}

void set_pid(side_role role, pid_t pid) {
  std::lock_guard<std::mutex> hold(current_lock);
  current.pids[role] = pid;
}

void unwatch() {
  std::lock_guard<std::mutex> hold(current_lock);
  current = current_run{};
}

// Maps the run's shared record: memory a side's process inherits through *fd when the run
// has processes, private memory otherwise.
run_shared* map_shared(bool for_processes, run_mode mode, int* fd) {
  size_t size = run_shared_size(mode);
  *fd = -1;
  void* memory = MAP_FAILED;
  if (for_processes) {
    *fd = memfd_create("ipc_compare_run", MFD_CLOEXEC);
    if (*fd < 0 || ftruncate(*fd, static_cast<off_t>(size)) != 0) {
      fail_now("cannot make the run's shared memory");
    }
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  } else {
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (memory == MAP_FAILED) {
    fail_now("cannot map the run's shared memory");
  }
  // Fresh pages are zero, which is SIDE_STARTING and no go; only the end count is not.
  auto* shared = new (memory) run_shared;
  shared->end_count.store(UINT64_MAX, std::memory_order_relaxed);
  return shared;
}

void clear_cloexec(int fd) {
  if (fd >= 0) {
    fcntl(fd, F_SETFD, 0);
  }
}

// Starts the benchmark again as one side of the run; `links` has one link, or two for a
// round trip.
pid_t spawn_side(side_role role, const transport* t, const run_plan* plan, const run_link* links, int shared_fd) {
  const bool round_trip = plan->mode == run_mode::round_trip;
  char text[10][64];
  std::snprintf(text[0], sizeof text[0], "%u", plan->size);
  std::snprintf(text[1], sizeof text[1], "%.9g", plan->seconds);
  std::snprintf(text[2], sizeof text[2], "%u", static_cast<uint32_t>(plan->mode));
  std::snprintf(text[3], sizeof text[3], "%.9g", plan->rate);
  std::snprintf(text[4], sizeof text[4], "%d", plan->producer_cpu);
  std::snprintf(text[5], sizeof text[5], "%d", plan->consumer_cpu);
  std::snprintf(text[6], sizeof text[6], "%d", shared_fd);
  std::snprintf(text[7], sizeof text[7], "%d", links[0].run_number);
  std::snprintf(text[8], sizeof text[8], "%d", round_trip ? links[1].run_number : 0);
  const char* argv[] = {"ipc_compare", SIDE_ARGUMENT, ROLE_NAMES[role], t->name, text[0], text[1], text[2], text[3],
                        text[4], text[5], text[6], text[7], links[0].arg, text[8], round_trip ? links[1].arg : "-",
                        nullptr};
  static_assert(sizeof argv / sizeof argv[0] - 1 == SIDE_ARGUMENTS);
  pid_t parent = getpid();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the benchmark has other threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(1);
    }
    clear_cloexec(shared_fd);
    for (int i = 0; i < (round_trip ? 2 : 1); ++i) {
      clear_cloexec(links[i].pass_fds[0]);
      clear_cloexec(links[i].pass_fds[1]);
    }
    execv("/proc/self/exe", const_cast<char**>(argv));
    _exit(127);
  }
  if (pid < 0) {
    fail_now("cannot start a process");
  }
  return pid;
}

// Waits for a side's process; false, with the reason, when it did not end well.
bool reap(side_role role, pid_t pid, const std::atomic<uint32_t>& state, const side_figures& figures,
          char* reason, size_t reason_size) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  set_pid(role, -1);
  // Acquire: pairs with the side's release store of its state after its figures.
  if (state.load(std::memory_order_acquire) == SIDE_DONE && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (figures.failed) {
    std::snprintf(reason, reason_size, "%s%s", role == PRODUCER ? "producer: " : "", figures.error);
  } else if (WIFSIGNALED(status)) {
    std::snprintf(reason, reason_size, "%s process killed by signal %d", ROLE_NAMES[role], WTERMSIG(status));
  } else {
    std::snprintf(reason, reason_size, "%s process ended with status %d", ROLE_NAMES[role], WEXITSTATUS(status));
  }
  return false;
}

// The producer's side of one run, in a thread or a process of its own.
bool produce_side(const transport* t, const run_plan* plan, run_link* links, side_figures* out) {
  return plan->mode == run_mode::round_trip ? t->ping(plan, &links[0], &links[1], out)
                                            : t->produce(plan, &links[0], out);
}

bool consume_side(const transport* t, const run_plan* plan, run_link* links, side_figures* out) {
  return plan->mode == run_mode::round_trip ? t->pong(plan, &links[0], &links[1], out)
                                            : t->consume(plan, &links[0], out);
}

void producer_thread(const transport* t, const run_plan* plan, run_link* links) {
  run_shared* shared = links[0].shared;
  bool ok = produce_side(t, plan, links, &shared->producer);
  // Release: the figures or the error written above are seen with the state.
  shared->producer_state.store(ok ? SIDE_DONE : SIDE_FAILED, std::memory_order_release);
}

// The consumer's own failures speak of the messages it took; the producer's say whose they are.
void fail_side(side_role role, const side_figures& figures) {
  char reason[TEXT_SIZE + 32];
  std::snprintf(reason, sizeof reason, "%s%s", role == PRODUCER ? "producer: " : "", figures.error);
  fail_now(reason);
}

}  // namespace

size_t run_shared_size(run_mode mode) {
  size_t size = (sizeof(run_shared) + alignof(stamp_entry) - 1) / alignof(stamp_entry) * alignof(stamp_entry);
  return mode == run_mode::latency ? size + STAMP_TABLE_SIZE * sizeof(stamp_entry) : size;
}

stamp_entry* stamp_table(run_shared* shared) {
  return reinterpret_cast<stamp_entry*>(reinterpret_cast<char*>(shared) + run_shared_size(run_mode::throughput));
}

void run_once(const transport* t, const run_plan* run_plan_in, run_result* result) {
  static int run_counter = 0;
  run_plan plan = *run_plan_in;
  bool processes = t->kind == side_kind::processes || t->kind == side_kind::child_processes;
  plan.process_clocks = processes;
  const int link_count = plan.mode == run_mode::round_trip ? 2 : 1;
  run_link links[2]{};
  int shared_fd = -1;
  run_shared* shared = map_shared(processes, plan.mode, &shared_fd);
  links[0].shared = links[1].shared = shared;
  watch(t, &plan, links);
  for (int i = 0; i < link_count; ++i) {
    run_link& link = links[i];
    link.run_number = ++run_counter;
    link.pass_fds[0] = link.pass_fds[1] = -1;
    link.back = i == 1;
    if (!t->create(&plan, &link)) {
      fail_now(link.error);
    }
    link_created();
  }
  char reason[2 * TEXT_SIZE];

  std::thread producer;
  if (t->kind == side_kind::threads) {
    producer = std::thread(producer_thread, t, &plan, links);
  } else if (processes) {
    set_pid(PRODUCER, spawn_side(PRODUCER, t, &plan, links, shared_fd));
  }

  if (t->kind == side_kind::child_processes) {
    pid_t consumer = spawn_side(CONSUMER, t, &plan, links, shared_fd);
    set_pid(CONSUMER, consumer);
    // The consumer first: a producer whose consumer failed may wait for it for ever.
    if (!reap(CONSUMER, consumer, shared->consumer_state, shared->consumer, reason, sizeof reason)) {
      fail_now(reason);
    }
    result->consumer = shared->consumer;
  } else {
    side_figures consumer{};
    bool ok = consume_side(t, &plan, links, &consumer);
    affinity_restore();
    if (!ok) {
      fail_side(CONSUMER, consumer);
    }
    result->consumer = consumer;
  }

  if (t->kind == side_kind::threads) {
    producer.join();
    // Acquire: pairs with the release store in producer_thread.
    if (shared->producer_state.load(std::memory_order_acquire) != SIDE_DONE) {
      fail_side(PRODUCER, shared->producer);
    }
    result->producer = shared->producer;
  } else if (processes) {
    pid_t pid = -1;
    {
      std::lock_guard<std::mutex> hold(current_lock);
      pid = current.pids[PRODUCER];
    }
    if (!reap(PRODUCER, pid, shared->producer_state, shared->producer, reason, sizeof reason)) {
      fail_now(reason);
    }
    result->producer = shared->producer;
  } else {
    result->producer = side_figures{};
  }

  if (plan.mode != run_mode::throughput) {
    result->p50_ns = histogram_value_at(&shared->latencies, 0.50);
    result->p99_ns = histogram_value_at(&shared->latencies, 0.99);
    result->p999_ns = histogram_value_at(&shared->latencies, 0.999);
    result->max_ns = histogram_value_at(&shared->latencies, 1.0);
  }
  unwatch();
  for (int i = 0; i < link_count; ++i) {
    t->destroy(&links[i]);
  }
  shared->~run_shared();
  munmap(shared, run_shared_size(plan.mode));
  if (shared_fd >= 0) {
    close(shared_fd);
  }
}

int side_process_main(int argc, char** argv) {
  if (argc != SIDE_ARGUMENTS) {
    std::fprintf(stderr, "ipc_compare: %s is for the benchmark's own use\n", SIDE_ARGUMENT);
    return 2;
  }
  side_role role = std::strcmp(argv[2], "producer") == 0 ? PRODUCER : CONSUMER;
  const transport* t = transport_find(argv[3]);
  run_plan plan{};
  plan.size = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  plan.seconds = std::strtod(argv[5], nullptr);
  plan.mode = static_cast<run_mode>(std::strtoul(argv[6], nullptr, 10));
  plan.rate = std::strtod(argv[7], nullptr);
  plan.producer_cpu = std::atoi(argv[8]);
  plan.consumer_cpu = std::atoi(argv[9]);
  plan.process_clocks = true;
  int fd = std::atoi(argv[10]);
  run_link links[2]{};
  for (int i = 0; i < 2; ++i) {
    links[i].run_number = std::atoi(argv[11 + 2 * i]);
    std::snprintf(links[i].arg, sizeof links[i].arg, "%s", argv[12 + 2 * i]);
    links[i].pass_fds[0] = links[i].pass_fds[1] = -1;
    links[i].back = i == 1;
  }
  size_t size = run_shared_size(plan.mode);
  struct stat st{};
  void* memory = t != nullptr && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= size
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (memory == MAP_FAILED) {
    std::fprintf(stderr, "ipc_compare: %s side of %s: no shared record\n", argv[2], argv[3]);
    return 1;
  }
  close(fd);
  auto* shared = static_cast<run_shared*>(memory);
  links[0].shared = links[1].shared = shared;
  bool ok = false;
  if (role == PRODUCER) {
    ok = produce_side(t, &plan, links, &shared->producer);
    // Release: see producer_thread.
    shared->producer_state.store(ok ? SIDE_DONE : SIDE_FAILED, std::memory_order_release);
  } else {
    ok = consume_side(t, &plan, links, &shared->consumer);
    // Release: the benchmark reads the figures after it sees the state.
    shared->consumer_state.store(ok ? SIDE_DONE : SIDE_FAILED, std::memory_order_release);
  }
  munmap(memory, size);
  return ok ? 0 : 1;
}
