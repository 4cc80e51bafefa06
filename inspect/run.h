#pragma once
// ipc_inspect's command line and what each use of it does.

#include <cstdint>
#include <functional>
#include <string>

// Exit statuses.
constexpr int EXIT_CONSISTENT = 0;    // listed, or the region keeps every rule
constexpr int EXIT_INCONSISTENT = 1;  // the region breaks a rule, or is no region at all
constexpr int EXIT_BAD_USE = 2;       // unknown option, invalid name, no such channel

constexpr uint32_t WATCH_DEFAULT_MS = 1000;
constexpr uint32_t WATCH_MAX_MS = 3600000;

struct inspect_options {
  bool help;
  bool json;
  bool watch;
  bool remove_dead;      // remove the objects of channels whose parties and creator are all gone
  uint32_t interval_ms;  // between frames while watching
  uint32_t frames;       // frames to show while watching; 0 for ever
  const char* name;      // the channel to decode; null lists them
};

// Any caller. Reads the arguments after the program's name; false on bad use, with the
// reason in *error.
bool options_parse(int argc, const char* const* argv, inspect_options* options, std::string* error);

// Any caller, never fails. The help text.
const char* usage_text();

// Where the output goes: each call is one complete listing, frame or message.
struct inspect_sink {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};

// Any caller. Does what the options say and returns the exit status; while watching without
// a frame limit, never returns.
int inspect_run(const inspect_options& options, const inspect_sink& sink);

// Any thread, also inside a signal handler: the section being decoded was truncated under its
// view (see truncation_faults_absorb). The decode stops after the look it spoiled, with a line
// that says so, and exits EXIT_INCONSISTENT.
void inspect_section_truncated();
