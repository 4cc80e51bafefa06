// ipc_inspect: lists this user's channels, or decodes one channel's region, without touching it.
#include <cstdio>
#include <string>

#include "platform/lifetime.h"
#include "run.h"

int main(int argc, char** argv) {
  inspect_options options;
  std::string error;
  if (!options_parse(argc, argv, &options, &error)) {
    std::fprintf(stderr, "ipc_inspect: %s\n%s", error.c_str(), usage_text());
    return EXIT_BAD_USE;
  }
  // A section cut short while it is watched is reported, not a SIGBUS.
  if (!ipc::platform::truncation_faults_absorb(inspect_section_truncated)) {
    std::fprintf(stderr, "ipc_inspect: cannot watch for a section truncated while it is read\n");
    return 1;
  }
  // Flushed at once: a watching pipe sees every frame as it is made.
  inspect_sink sink{[](const std::string& text) {
                      std::fputs(text.c_str(), stdout);
                      std::fflush(stdout);
                    },
                    [](const std::string& text) {
                      std::fputs(text.c_str(), stderr);
                      std::fflush(stderr);
                    }};
  return inspect_run(options, sink);
}
