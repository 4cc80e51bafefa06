/*
 * Names system objects after the benchmark's own pid, makes one temporary folder on demand and
 * clears up after this process and dead ones. cleanup_all runs the registered steps, then deletes
 * the folder; steps_lock guards the step list, dir_lock the folder's path. Leftovers are
 * recognised by the pid in their names, so object_name, scratch_dir and owner_of must agree on the
 * name format.
 */
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int MAX_STEPS = 8;
void (*steps[MAX_STEPS])();
int step_count = 0;
std::mutex steps_lock;
std::atomic<bool> cleaned{false};

std::mutex dir_lock;
char dir_path[512];

const char* temp_root() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] != '\0' ? root : "/tmp";
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS keeps
// the walk from following symbolic links. A nonzero return from remove_entry ends the walk.
void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The pid in "ipc_compare_<pid>_...", or 0 when `name` is not one of ours.
pid_t owner_of(const char* name) {
  size_t prefix = std::strlen(OBJECT_PREFIX);
  if (std::strncmp(name, OBJECT_PREFIX, prefix) != 0) {
    return 0;
  }
  char* end = nullptr;
  long pid = std::strtol(name + prefix, &end, 10);
  // The underscore is required: "ipc_compare_41_0_x" gives 41, while "ipc_compare_41" and
  // "ipc_compare__x" give 0.
  return end != name + prefix && *end == '_' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 delivers nothing and only tests the pid. EPERM means the process exists under another
// user, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Calls remove(path of entry) for each entry of `dir` a dead benchmark process left.
void sweep_dir(const char* dir, bool folders) {
  DIR* d = opendir(dir);
  if (d == nullptr) {
    return;
  }
  while (dirent* entry = readdir(d)) {
    pid_t pid = owner_of(entry->d_name);
    if (pid == 0 || pid == getpid() || !process_gone(pid)) {
      continue;
    }
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
    if (folders) {
      struct stat st{};
      if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        remove_tree(path);
      }
    } else {
      ::remove(path);
    }
  }
  closedir(d);
}

}  // namespace

void object_name(char* out, size_t out_size, int run_number, const char* what) {
  std::snprintf(out, out_size, "%s%d_%d_%s", OBJECT_PREFIX, static_cast<int>(getpid()), run_number, what);
}

const char* scratch_dir() {
  std::lock_guard<std::mutex> hold(dir_lock);
  if (dir_path[0] == '\0') {
    char path[sizeof dir_path];
    std::snprintf(path, sizeof path, "%s/%s%d_XXXXXX", temp_root(), OBJECT_PREFIX, static_cast<int>(getpid()));
    if (mkdtemp(path) == nullptr) {
      std::fprintf(stderr, "ipc_compare: cannot make a temporary folder under %s: %s\n", temp_root(),
                   std::strerror(errno));
      return nullptr;
    }
    // Stored only after mkdtemp succeeds: a failure leaves the path empty and the next call tries
    // again.
    std::snprintf(dir_path, sizeof dir_path, "%s", path);
  }
  return dir_path;
}

void cleanup_register(void (*step)()) {
  std::lock_guard<std::mutex> hold(steps_lock);
  if (step_count < MAX_STEPS) {
    steps[step_count++] = step;
  }
}

void cleanup_all() {
  // Relaxed is enough for a once-only guard: nothing else is published through it.
  if (cleaned.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(steps_lock);
    // Steps run under steps_lock, so a step must not call cleanup_register. dir_lock is still
    // free, so a step may call scratch_dir.
    for (int i = step_count - 1; i >= 0; --i) {
      steps[i]();
    }
  }
  std::lock_guard<std::mutex> hold(dir_lock);
  if (dir_path[0] != '\0') {
    remove_tree(dir_path);
  }
}

void sweep_stale() {
  sweep_dir("/dev/shm", false);
  sweep_dir("/dev/mqueue", false);
  sweep_dir(temp_root(), true);
}
