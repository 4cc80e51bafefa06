// One fan-out run: the shared record made, the publisher and every subscriber started as
// processes and watched, their figures turned into the run's, everything removed again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fanout.h"
#include "histogram.h"
#include "scratch.h"
#include "side.h"

namespace {

// Beyond ten times its length a run may take this long (process starts, iceoryx's discovery,
// a machine shared with others) before it counts as hung.
constexpr uint64_t RUN_GRACE_NS = 30'000'000'000u;
// Counts the program name but not the closing null. spawn_side writes the arguments and
// fanout_side_main reads them by position, so a new one means changing both and this number.
constexpr int SIDE_ARGUMENTS = 13;

// Rounds up to a multiple of `to`: with 64, 65 becomes 128 and 64 stays 64.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Zero in throughput mode, where the shared record has no time tables.
uint64_t latency_messages(const fanout_plan* plan) {
  return plan->base.mode == run_mode::latency ? latency_message_count(&plan->base) : 0;
}

// The run in progress, for the failure path.
struct current_run {
  // fail_now uses t and plan together, so both are set before anything can fail with a row to
  // name.
  const fanout_transport* t = nullptr;
  const fanout_plan* plan = nullptr;
  // Stays null until create has succeeded, so the failure path does not destroy what was not made.
  fanout_link* link = nullptr;
  // Slot 0 is the publisher and slot k is subscriber k - 1. A slot becomes -1 once its process has
  // been waited for, because the system may give that pid to another process.
  std::vector<pid_t> pids;
};
current_run current;

// Removes every shared-memory name of this run (the transport's objects are all named after
// link->arg's prefix): after a side was killed nobody else will.
void names_remove(const fanout_link* link) {
  char prefix[TEXT_SIZE];
  object_name(prefix, sizeof prefix, link->run_number, "");
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) {
    return;
  }
  while (dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    // Named semaphores live as "sem.<name>".
    const char* bare = std::strncmp(name, "sem.", 4) == 0 ? name + 4 : name;
    if (std::strncmp(bare, prefix, std::strlen(prefix)) == 0) {
      char path[TEXT_SIZE + 32];
      std::snprintf(path, sizeof path, "/dev/shm/%s", name);
      unlink(path);
    }
  }
  closedir(d);
}

// Ends the whole benchmark, not just the run. The sides are killed and waited for first, so none
// of them can create a shared-memory name after names_remove has looked. _exit runs no exit
// handlers and flushes nothing, hence the explicit cleanup and flushes.
[[noreturn]] void fail_now(const char* reason) {
  if (current.t != nullptr) {
    std::fprintf(stderr, "\nipc_compare: FAILED: %s, %d subscriber%s, %u-byte messages: %s\n", current.t->name,
                 current.plan->subscribers, current.plan->subscribers == 1 ? "" : "s", current.plan->base.size,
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
  if (current.link != nullptr) {
    names_remove(current.link);
    if (current.t->destroy != nullptr) {
      current.t->destroy(current.link);
    }
  }
  cleanup_all();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

// Gives "0,2,4" for three CPUs and "-" for none, the form fanout_side_main parses. snprintf
// returns the length it wanted, so `used` may pass out_size when the text is cut; the loop test
// then stops before out_size - used can wrap.
void cpus_text(const fanout_plan* plan, char* out, size_t out_size) {
  if (plan->cpu_count == 0) {
    std::snprintf(out, out_size, "-");
    return;
  }
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < plan->cpu_count && used < out_size; ++i) {
    used += static_cast<size_t>(std::snprintf(out + used, out_size - used, "%s%d", i ? "," : "", plan->cpus[i]));
  }
}

// Starts the benchmark again as the publisher (index -1) or subscriber `index`.
pid_t spawn_side(const fanout_transport* t, const fanout_plan* plan, const fanout_link* link, int index, int fd) {
  // All values are formatted before fork, since the child may not call snprintf safely. Each side
  // works out the layout of the time tables from the plan it reads back, so these texts must give
  // it the same plan.
  char text[9][TEXT_SIZE];
  std::snprintf(text[0], sizeof text[0], "%d", index);
  std::snprintf(text[1], sizeof text[1], "%d", plan->subscribers);
  std::snprintf(text[2], sizeof text[2], "%u", plan->base.size);
  std::snprintf(text[3], sizeof text[3], "%.9g", plan->base.seconds);
  std::snprintf(text[4], sizeof text[4], "%u", static_cast<uint32_t>(plan->base.mode));
  std::snprintf(text[5], sizeof text[5], "%.9g", plan->base.rate);
  cpus_text(plan, text[6], sizeof text[6]);
  std::snprintf(text[7], sizeof text[7], "%d", fd);
  std::snprintf(text[8], sizeof text[8], "%d", link->run_number);
  const char* argv[] = {"ipc_compare", FANOUT_SIDE_ARGUMENT, t->name, text[0], text[1], text[2], text[3], text[4],
                        text[5],       text[6],              text[7], text[8], link->arg, nullptr};
  static_assert(sizeof argv / sizeof argv[0] - 1 == SIDE_ARGUMENTS);
  pid_t parent = getpid();
  // What was printed so far comes out ahead of anything the new process writes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended between fork and prctl, its death signal would never arrive; a changed
    // parent pid shows that case.
    if (getppid() != parent) {
      _exit(1);
    }
    // The descriptor was made close-on-exec. Clearing the flag in this child alone lets it survive
    // the exec under the number passed in text[7].
    fcntl(fd, F_SETFD, 0);
    execv("/proc/self/exe", const_cast<char**>(argv));
    // Reached only when exec failed; the benchmark then reports a side that ended with status 127.
    _exit(127);
  }
  if (pid < 0) {
    fail_now("cannot start a process");
  }
  return pid;
}

// Why a side that ended did not end well, or "" when it did.
void side_verdict(const char* who, int status, uint32_t state, const side_figures& figures, char* reason,
                  size_t reason_size) {
  // Both the state and the exit status must be good: a side may report success and still crash
  // while closing. The side's own error text goes first, as it says more than a signal or a
  // status.
  reason[0] = '\0';
  if (state == SIDE_DONE && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return;
  }
  if (figures.failed) {
    std::snprintf(reason, reason_size, "%s: %s", who, figures.error);
  } else if (WIFSIGNALED(status)) {
    std::snprintf(reason, reason_size, "%s: killed by signal %d", who, WTERMSIG(status));
  } else {
    std::snprintf(reason, reason_size, "%s: ended with status %d", who, WEXITSTATUS(status));
  }
}

// Waits up to a second for a subscriber that says it failed; its reason into `reason` when
// one does.
void subscriber_failure(fanout_shared* shared, int n, char* reason, size_t reason_size) {
  // 100 rounds of 10 ms make the second. If no subscriber reports a failure, `reason` is left as
  // it was and the publisher's own text stands.
  for (int waited = 0; waited < 100; ++waited) {
    for (int i = 0; i < n; ++i) {
      const fanout_subscriber_record& record = shared->subscribers[i];
      // Acquire: pairs with the side's release store of its state after its figures.
      if (record.state.load(std::memory_order_acquire) == SIDE_FAILED && record.figures.failed) {
        std::snprintf(reason, reason_size, "subscriber %d: %s", i, record.figures.error);
        return;
      }
    }
    timespec ts{0, 10000000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// The layout is the fanout_shared header, rounded up to 64 bytes, then one table of send times and
// one of receive times per subscriber. With 1000 messages and 3 subscribers the tables take 1000 *
// 8 * 4 = 32000 bytes.
size_t fanout_shared_size(const fanout_plan* plan) {
  size_t size = round_up(sizeof(fanout_shared), 64);
  uint64_t messages = latency_messages(plan);
  return size + static_cast<size_t>(messages) * sizeof(uint64_t) * (1 + static_cast<size_t>(plan->subscribers));
}

// Points at a table in latency mode only; otherwise the record ends here.
uint64_t* fanout_sent_times(fanout_shared* shared) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(shared) + round_up(sizeof(fanout_shared), 64));
}

// Skips the send times and the tables of lower indexes: with 1000 messages, subscriber 2 starts
// 3000 entries after the first send time.
uint64_t* fanout_received_times(fanout_shared* shared, const fanout_plan* plan, int index) {
  return fanout_sent_times(shared) + latency_messages(plan) * (1 + static_cast<uint64_t>(index));
}

// Returns only after a good run; every failure goes through fail_now and ends the process. The
// order is: record, names, processes, waiting, figures, removal.
void fanout_run_once(const fanout_transport* t, const fanout_plan* plan, fanout_result* result) {
  static int run_counter = 0;
  const int n = plan->subscribers;
  const size_t size = fanout_shared_size(plan);
  // A memfd has no name in the file system, so it vanishes with its last user even when a side is
  // killed.
  int fd = memfd_create("ipc_compare_fanout", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    fail_now("cannot make the run's shared memory");
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    fail_now("cannot map the run's shared memory");
  }
  // Fresh pages are zero, which is SIDE_STARTING; only the end count is not.
  auto* shared = new (memory) fanout_shared;
  // No subscriber reaches this count, so none stops before the publisher stores the real one.
  // Relaxed will do because no side has been started yet.
  shared->end_count.store(UINT64_MAX, std::memory_order_relaxed);

  fanout_link link{};
  link.shared = shared;
  link.run_number = 1000000 + ++run_counter;
  current = current_run{};
  current.t = t;
  current.plan = plan;
  if (!t->create(plan, &link)) {
    fail_now(link.error);
  }
  current.link = &link;
  // The publisher must be pushed first: the loop below takes slot 0 for it.
  current.pids.push_back(spawn_side(t, plan, &link, -1, fd));
  for (int i = 0; i < n; ++i) {
    current.pids.push_back(spawn_side(t, plan, &link, i, fd));
  }

  // A 2-second run gets 10 * 2 + 30 = 50 seconds.
  const uint64_t deadline =
      monotonic_ns() + static_cast<uint64_t>(10 * plan->base.seconds * 1e9) + RUN_GRACE_NS;
  for (int running = n + 1; running > 0;) {
    for (size_t k = 0; k < current.pids.size(); ++k) {
      pid_t pid = current.pids[k];
      int status = 0;
      // The test for an ended slot comes first, since waitpid with -1 would collect any child.
      if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) {
        continue;
      }
      // Cleared before the verdict, so that fail_now does not signal a pid that is already gone.
      current.pids[k] = -1;
      --running;
      char who[32];
      char reason[TEXT_SIZE + 64];
      if (k == 0) {
        // Acquire: pairs with the side's release store of its state after its figures.
        side_verdict("publisher", status, shared->publisher_state.load(std::memory_order_acquire),
                     shared->publisher, reason, sizeof reason);
      } else {
        fanout_subscriber_record& record = shared->subscribers[k - 1];
        std::snprintf(who, sizeof who, "subscriber %zu", k - 1);
        // Acquire: as above.
        side_verdict(who, status, record.state.load(std::memory_order_acquire), record.figures, reason,
                     sizeof reason);
      }
      if (reason[0] != '\0') {
        if (k == 0) {
          // A publisher that failed because a subscriber did (its reader gone) says less than
          // that subscriber: its reason goes first.
          subscriber_failure(shared, n, reason, sizeof reason);
        }
        fail_now(reason);
      }
    }
    if (running > 0) {
      if (monotonic_ns() > deadline) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "the run did not end within %.0f s",
                      10 * plan->base.seconds + static_cast<double>(RUN_GRACE_NS) / 1e9);
        fail_now(reason);
      }
      timespec ts{0, 2000000};
      nanosleep(&ts, nullptr);
    }
  }

  *result = fanout_result{};
  // Every side has been waited for by now, so the record no longer changes and plain reads are
  // enough.
  const uint64_t start = shared->start_ns.load(std::memory_order_relaxed);
  const uint64_t sent = shared->publisher.messages;
  result->messages = sent;
  result->slowest_per_s = 1e300;
  uint64_t last = start;
  double subscriber_cpu = 0;
  for (int i = 0; i < n; ++i) {
    const fanout_subscriber_record& record = shared->subscribers[i];
    // A subscriber that missed or repeated messages would make the rates meaningless, so the run
    // fails instead of giving figures.
    if (record.figures.messages != sent) {
      char reason[128];
      std::snprintf(reason, sizeof reason, "subscriber %d took %llu messages of %llu", i,
                    static_cast<unsigned long long>(record.figures.messages), static_cast<unsigned long long>(sent));
      current.pids.clear();
      fail_now(reason);
    }
    // Each subscriber's time runs from the publisher's common start to that subscriber's own last
    // message.
    double seconds = static_cast<double>(record.last_ns - start) / 1e9;
    double rate = static_cast<double>(sent) / seconds;
    result->slowest_per_s = std::min(result->slowest_per_s, rate);
    result->fastest_per_s = std::max(result->fastest_per_s, rate);
    last = std::max(last, record.last_ns);
    subscriber_cpu += static_cast<double>(record.figures.cpu_ns);
  }
  // Counts the bytes delivered to all subscribers, up to the slowest one's last message: 1,000,000
  // messages of 64 bytes to 4 subscribers in 2 s give 128,000,000 bytes per second.
  result->aggregate_bytes_per_s =
      static_cast<double>(sent) * n * plan->base.size / (static_cast<double>(last - start) / 1e9);
  result->publisher_cpu_ns_per_message = static_cast<double>(shared->publisher.cpu_ns) / static_cast<double>(sent);
  // The mean over subscribers, not their sum.
  result->subscriber_cpu_ns_per_message = subscriber_cpu / n / static_cast<double>(sent);
  if (plan->base.mode == run_mode::latency) {
    auto* histogram = new latency_histogram{};
    const uint64_t* sent_times = fanout_sent_times(shared);
    // A message's latency ends when its last subscriber has it: sent at 100 and received at 350,
    // 900 and 420, it counts as 800. The zero below keeps the unsigned difference from wrapping.
    for (uint64_t m = 0; m < sent; ++m) {
      uint64_t latest = 0;
      for (int i = 0; i < n; ++i) {
        latest = std::max(latest, fanout_received_times(shared, plan, i)[m]);
      }
      histogram_add(histogram, latest > sent_times[m] ? latest - sent_times[m] : 0);
    }
    result->p50_ns = histogram_value_at(histogram, 0.50);
    result->p99_ns = histogram_value_at(histogram, 0.99);
    result->p999_ns = histogram_value_at(histogram, 0.999);
    result->max_ns = histogram_value_at(histogram, 1.0);
    delete histogram;
  }
  if (t->destroy != nullptr) {
    t->destroy(&link);
  }
  // The link is a local of this function, so the pointer to it must be dropped before returning; a
  // later fail_now would follow it.
  current = current_run{};
  // Placement new has no matching delete, so the destructor is called by hand before the memory is
  // unmapped.
  shared->~fanout_shared();
  munmap(memory, size);
  close(fd);
}

// The other end of spawn_side: rebuilds the plan and link from the arguments, maps the record and
// runs one side. Its result goes out twice, as the state in the record and as the exit status, and
// side_verdict wants both.
int fanout_side_main(int argc, char** argv) {
  if (argc != SIDE_ARGUMENTS) {
    std::fprintf(stderr, "ipc_compare: %s is for the benchmark's own use\n", FANOUT_SIDE_ARGUMENT);
    return 2;
  }
  const fanout_transport* t = fanout_find(argv[2]);
  int index = std::atoi(argv[3]);
  fanout_plan plan{};
  plan.subscribers = std::atoi(argv[4]);
  plan.base.size = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  plan.base.seconds = std::strtod(argv[6], nullptr);
  plan.base.mode = static_cast<run_mode>(std::strtoul(argv[7], nullptr, 10));
  plan.base.rate = std::strtod(argv[8], nullptr);
  plan.base.process_clocks = true;
  if (std::strcmp(argv[9], "-") != 0) {
    // "0,2,4" gives three entries. The limit leaves room for the publisher's CPU and one per
    // subscriber, and also ends the loop on text strtol cannot read, where p does not move.
    for (const char* p = argv[9]; *p != '\0' && plan.cpu_count <= FANOUT_SUBSCRIBERS_MAX;) {
      char* end = nullptr;
      plan.cpus[plan.cpu_count++] = static_cast<int>(std::strtol(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
    }
  }
  plan.base.producer_cpu = plan.cpu_count > 0 ? plan.cpus[0] : -1;
  // The publisher's index is -1, which is no valid subscriber, so it asks for subscriber 0's CPU.
  plan.base.consumer_cpu = fanout_subscriber_cpu(&plan, index < 0 ? 0 : index);
  int fd = std::atoi(argv[10]);
  fanout_link link{};
  link.run_number = std::atoi(argv[11]);
  std::snprintf(link.arg, sizeof link.arg, "%s", argv[12]);
  size_t size = fanout_shared_size(&plan);
  struct stat st{};
  // The size is checked because touching mapped pages beyond the end of the file raises SIGBUS. A
  // null t means the row's name was not found.
  void* memory = t != nullptr && index < plan.subscribers && plan.subscribers <= FANOUT_SUBSCRIBERS_MAX &&
                         fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= size
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (memory == MAP_FAILED) {
    std::fprintf(stderr, "ipc_compare: a side of %s: no shared record\n", argv[2]);
    return 1;
  }
  // The mapping stays valid without the descriptor.
  close(fd);
  // A cast and not a placement new: the benchmark has already constructed the record, and doing it
  // again could wipe what other sides have stored.
  auto* shared = static_cast<fanout_shared*>(memory);
  link.shared = shared;
  bool ok = false;
  if (index < 0) {
    ok = t->publish(&plan, &link, &shared->publisher);
    // Release: the benchmark reads the figures or the error after it sees the state.
    shared->publisher_state.store(ok ? SIDE_DONE : SIDE_FAILED, std::memory_order_release);
  } else {
    fanout_subscriber_record& record = shared->subscribers[index];
    ok = t->subscribe(&plan, &link, index, &record.figures);
    // Release: as above.
    record.state.store(ok ? SIDE_DONE : SIDE_FAILED, std::memory_order_release);
  }
  munmap(memory, size);
  return ok ? 0 : 1;
}
