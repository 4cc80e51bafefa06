/*
 * Runs the test suite or, when started as "--peer role argument", only the function a test file
 * registered under that role, whose result becomes the exit code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "peer.h"

namespace {

struct peer_role {
  const char* name;
  int (*run)(const char* argument);
};

constexpr int MAX_ROLES = 16;
peer_role roles[MAX_ROLES];
// Constant-initialised, so it is already zero when another file's registration runs, whatever
// order the files initialise in.
int role_count = 0;

}  // namespace

// Registrations run during static initialisation, before main, on one thread.
peer_role_registration::peer_role_registration(const char* name, int (*run)(const char* argument)) {
  if (role_count < MAX_ROLES) {
    roles[role_count++] = peer_role{name, run};
  }
}

int peer_run(const char* role, const char* argument) {
  for (int i = 0; i < role_count; ++i) {
    if (std::strcmp(roles[i].name, role) == 0) {
      return roles[i].run(argument);
    }
  }
  // No role has that name.
  return 99;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) {
    return peer_run(argv[2], argv[3]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
