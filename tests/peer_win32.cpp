#include <windows.h>

#include <string>

#include "peer.h"

struct peer_process {
  HANDLE process;
};

namespace {

// Quotes an argument so that the C runtime's command-line parser hands it back whole, spaces,
// quotes and backslashes included: backslashes are literal except before a quote, where each
// one must be doubled.
void append_quoted(std::string* line, const char* argument) {
  line->push_back('"');
  size_t backslashes = 0;
  for (const char* p = argument; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    line->append(*p == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line->push_back(*p);
  }
  line->append(2 * backslashes, '\\');
  line->push_back('"');
}

}  // namespace

peer_process* peer_start(const char* role, const char* argument) {
  char exe[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (length == 0 || length >= sizeof exe) {
    return nullptr;
  }
  // A module path holds no quotes, so plain quotes around it suffice.
  std::string line = std::string("\"") + exe + "\" --peer " + role + " ";
  append_quoted(&line, argument);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessA may write to the command line, so it gets the string's own buffer.
  if (!CreateProcessA(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  return new peer_process{info.hProcess};
}

int peer_wait(peer_process* peer, uint32_t timeout_ms) {
  int status = -1;
  if (WaitForSingleObject(peer->process, timeout_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(peer->process, &code)) {
      status = static_cast<int>(code);
    }
  } else {
    TerminateProcess(peer->process, 1);
    // Killing is asynchronous: wait until the peer holds none of the test's objects any more.
    WaitForSingleObject(peer->process, INFINITE);
  }
  CloseHandle(peer->process);
  delete peer;
  return status;
}
