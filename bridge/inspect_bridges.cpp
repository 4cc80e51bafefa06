#include "bridge/inspect_bridges.h"

#include <cstdio>

#include "bridge/state.h"

namespace ipc::bridge {

namespace {

void line(std::string& out, const char* head, const char* what, const counters_view& c) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s%-30s sent %llu  received %llu  bytes %llu  gaps %llu  reconnects %llu\n", head, what,
                static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.received),
                static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.gaps),
                static_cast<unsigned long long>(c.reconnects));
  out += buf;
}

}  // namespace

std::string bridges_text() {
  std::vector<state_view> states = states_list();
  if (states.empty()) return "";
  std::string out = "\n";
  for (const state_view& s : states) {
    char head[256];
    std::snprintf(head, sizeof head, "bridge %s: %s %s, %s (pid %lld)\n", s.object.c_str(),
                  s.r == role::send ? "send to" : "receive at", s.endpoint.c_str(), s.running ? "running" : "stopped",
                  static_cast<long long>(s.pid));
    out += head;
    line(out, "  ", "all channels", s.count);
    for (const name_view& n : s.names) {
      std::string what = n.name == n.local ? n.name : n.name + " -> " + n.local;
      char next[64];
      std::snprintf(next, sizeof next, " (next %llu)", static_cast<unsigned long long>(n.next_seq));
      line(out, "    ", (what + next).c_str(), n.count);
    }
  }
  out += std::to_string(states.size()) + (states.size() == 1 ? " bridge\n" : " bridges\n");
  return out;
}

}  // namespace ipc::bridge
