#pragma once
// A second process for the cross-process tests: forked on POSIX, the test binary started
// again with "--peer <role> <argument>" on Windows. Either way it runs the role's function.

#include <cstdint>

struct peer_process;

// Runs role `role` with `argument` in a new process; null if it could not be started.
peer_process* peer_start(const char* role, const char* argument);
// Waits up to timeout_ms for the peer; its exit status, or -1 if it had to be killed.
int peer_wait(peer_process* peer, uint32_t timeout_ms);

// Runs the registered role; returns its exit status. Unknown roles return 99.
int peer_run(const char* role, const char* argument);

// A test file offers a role to its peers with a namespace-scope
//   const peer_role_registration r{"name", function};
struct peer_role_registration {
  peer_role_registration(const char* name, int (*run)(const char* argument));
};
