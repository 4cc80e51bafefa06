#include "iceoryx_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "scratch.h"

namespace {

constexpr const char* CONFIG =
    "[general]\n"
    "version = 1\n"
    "\n"
    "[[segment]]\n"
    "\n"
    "[[segment.mempool]]\n"
    "size = 128\n"
    "count = 10000\n"
    "\n"
    "[[segment.mempool]]\n"
    "size = 1024\n"
    "count = 4000\n"
    "\n"
    "[[segment.mempool]]\n"
    "size = 4160\n"
    "count = 4000\n"
    "\n";
// Room for a chunk's header beside its payload, as in the 4160-byte pool for 4096 bytes.
constexpr uint32_t CHUNK_HEADER_ROOM = 64;

constexpr const char* READY_LINE = "RouDi is ready for clients";
constexpr int START_LIMIT_MS = 10000;
constexpr int STOP_LIMIT_MS = 10000;
// What RouDi's log says when another RouDi holds the machine's lock.
constexpr const char* LOCK_HELD_TEXT = "Could not acquire lock";
constexpr int LOCK_RETRY_MS = 500;
constexpr int LOCK_WAIT_LIMIT_MS = 120000;

std::mutex lock;
pid_t roudi = -1;
char log_path[512];

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Copies `line` without its colour codes (ESC [ ... m) and its line end.
void plain_text(const char* line, char* out, size_t out_size) {
  size_t n = 0;
  for (const char* p = line; *p != '\0' && *p != '\n' && n + 1 < out_size; ++p) {
    if (*p == '\033') {
      while (*p != '\0' && *p != 'm') {
        ++p;
      }
      if (*p == '\0') {
        break;
      }
      continue;
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}

// The first line of the log that holds `text`, into out; false when none does.
bool log_line_with(const char* text, char* out, size_t out_size) {
  FILE* f = std::fopen(log_path, "r");
  if (f == nullptr) {
    return false;
  }
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, text) != nullptr) {
      plain_text(line, out, out_size);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

// A cleanup step: RouDi removes its shared memory and sockets when it is asked to stop.
void roudi_stop() {
  std::lock_guard<std::mutex> hold(lock);
  if (roudi <= 0) {
    return;
  }
  kill(roudi, SIGTERM);
  for (int waited = 0; waited < STOP_LIMIT_MS; waited += 10) {
    if (waitpid(roudi, nullptr, WNOHANG) == roudi) {
      roudi = -1;
      return;
    }
    sleep_ms(10);
  }
  std::fprintf(stderr, "ipc_compare: iox-roudi did not stop within %d s; killed\n", STOP_LIMIT_MS / 1000);
  kill(roudi, SIGKILL);
  waitpid(roudi, nullptr, 0);
  roudi = -1;
}

bool start(char* error, size_t error_size) {
  const char* dir = scratch_dir();
  if (dir == nullptr) {
    std::snprintf(error, error_size, "no temporary folder for iox-roudi's configuration");
    return false;
  }
  char config_path[512];
  std::snprintf(config_path, sizeof config_path, "%s/roudi.toml", dir);
  std::snprintf(log_path, sizeof log_path, "%s/roudi.log", dir);
  FILE* config = std::fopen(config_path, "w");
  if (config == nullptr ||
      std::fprintf(config, "%s[[segment.mempool]]\nsize = %u\ncount = %u\n", CONFIG,
                   ICEORYX_LARGE_PAYLOAD + CHUNK_HEADER_ROOM, ICEORYX_LARGE_CHUNKS) < 0 ||
      std::fclose(config) != 0) {
    std::snprintf(error, error_size, "cannot write %s", config_path);
    return false;
  }
  int log = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    std::snprintf(error, error_size, "cannot write %s", log_path);
    return false;
  }
  const char* argv[] = {IPC_COMPARE_ROUDI, "-c", config_path, "-l", "info", nullptr};
  pid_t parent = getpid();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. If the benchmark dies, RouDi is told to stop
    // and cleans up after itself.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
      _exit(1);
    }
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  close(log);
  if (pid < 0) {
    std::snprintf(error, error_size, "cannot start %s", IPC_COMPARE_ROUDI);
    return false;
  }
  roudi = pid;
  cleanup_register(roudi_stop);
  for (int waited = 0; waited < START_LIMIT_MS; waited += 10) {
    char line[512];
    if (log_line_with(READY_LINE, line, sizeof line)) {
      return true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      roudi = -1;
      char why[400] = "no reason in its log";
      if (!log_line_with("Fatal", why, sizeof why)) {
        log_line_with("rror", why, sizeof why);
      }
      std::snprintf(error, error_size, "iox-roudi stopped at once (%s); iceoryx allows one RouDi per machine",
                    why);
      return false;
    }
    sleep_ms(10);
  }
  std::snprintf(error, error_size, "iox-roudi did not become ready within %d s", START_LIMIT_MS / 1000);
  return false;
}

}  // namespace

bool roudi_ensure(char* error, size_t error_size) {
  std::lock_guard<std::mutex> hold(lock);
  if (roudi > 0) {
    return true;
  }
  // Another benchmark's RouDi (another test run on this machine) holds the one lock until it
  // stops, which it does within its run: wait for it rather than fail.
  for (int waited = 0;; waited += LOCK_RETRY_MS) {
    if (start(error, error_size)) {
      return true;
    }
    if (std::strstr(error, LOCK_HELD_TEXT) == nullptr || waited >= LOCK_WAIT_LIMIT_MS) {
      return false;
    }
    if (waited == 0) {
      std::fprintf(stderr, "ipc_compare: another iox-roudi holds its lock; waiting up to %d s for it to stop\n",
                   LOCK_WAIT_LIMIT_MS / 1000);
    }
    sleep_ms(LOCK_RETRY_MS);
  }
}
