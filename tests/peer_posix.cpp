/*
 * Forks the test process to run a role in the child, then polls for its end until a deadline and
 * kills it if it is late; the wait also frees the record, so it is called once per peer.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "peer.h"

struct peer_process {
  pid_t pid;
};

peer_process* peer_start(const char* role, const char* argument) {
  pid_t pid = fork();
  if (pid < 0) {
    return nullptr;
  }
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(peer_run(role, argument));
  }
  return new peer_process{pid};
}

int peer_wait(peer_process* peer, uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(peer->pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    kill(peer->pid, SIGKILL);
    waitpid(peer->pid, &status, 0);
  }
  delete peer;
  return done == 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
