#include <gtest/gtest.h>

#include <cstring>

#include "peer.h"

int peer_event_wait(const char* name);
int peer_ring_writer(const char* argument);
int peer_channel_client(const char* base);

int peer_run(const char* role, const char* argument) {
  struct peer_role {
    const char* name;
    int (*run)(const char* argument);
  };
  static const peer_role ROLES[] = {
      {"event_wait", peer_event_wait},
      {"ring_writer", peer_ring_writer},
      {"channel_client", peer_channel_client},
  };
  for (const peer_role& r : ROLES) {
    if (std::strcmp(r.name, role) == 0) {
      return r.run(argument);
    }
  }
  return 99;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) {
    return peer_run(argv[2], argv[3]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
