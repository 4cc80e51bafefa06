/*
 * Renders one listing of bridge objects in two forms, JSON and a text table. Both entry points
 * take the list from states_list and walk it bridge by bridge, then channel by channel, appending
 * to a single string. The helpers append to that string too and leave separators between JSON
 * members to their caller.
 */
#include "bridge/inspect_bridges.h"

#include <cstdio>
#include <string_view>

#include "bridge/state.h"

namespace ipc::bridge {

namespace {

// Pads the label to 30 columns so the counters line up; a longer label pushes them right instead
// of being cut to fit.
void line(std::string& out, const char* head, const char* what, const counters_view& c) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s%-30s sent %llu  received %llu  bytes %llu  gaps %llu  reconnects %llu\n", head, what,
                static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.received),
                static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.gaps),
                static_cast<unsigned long long>(c.reconnects));
  out += buf;
}

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the
    // control-character test below; unsigned, it is copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
}

void json_counters(std::string& out, const counters_view& c) {
  out += "\"counters\":{\"sent\":" + std::to_string(c.sent) + ",\"received\":" + std::to_string(c.received) +
         ",\"bytes\":" + std::to_string(c.bytes) + ",\"gaps\":" + std::to_string(c.gaps) +
         ",\"reconnects\":" + std::to_string(c.reconnects) + "}";
}

}  // namespace

std::string bridges_json() {
  std::string out = "[";
  for (const state_view& s : states_list()) {
    // The opening bracket alone makes the size 1, so anything longer means an element came before.
    if (out.size() > 1) out += ',';
    out += "{\"object\":";
    json_string(out, s.object);
    out += ",\"role\":";
    out += s.r == role::send ? "\"send\"" : "\"receive\"";
    out += ",\"endpoint\":";
    json_string(out, s.endpoint);
    out += ",\"pid\":" + (s.pid != 0 ? std::to_string(s.pid) : std::string("null"));
    out += ",\"running\":";
    // The comma is part of the literal because json_counters starts directly with its key.
    out += s.running ? "true," : "false,";
    json_counters(out, s.count);
    out += ",\"names\":[";
    for (size_t i = 0; i < s.names.size(); ++i) {
      const name_view& n = s.names[i];
      out += i == 0 ? "{\"name\":" : ",{\"name\":";
      json_string(out, n.name);
      out += ",\"local\":";
      json_string(out, n.local);
      out += ",\"session\":" + std::to_string(n.session) + ",\"next\":" + std::to_string(n.next_seq) + ",";
      json_counters(out, n.count);
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::string bridges_text() {
  std::vector<state_view> states = states_list();
  // Returns before the leading newline is added, so no bridges gives a truly empty string.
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
      // On a sending bridge this is the number the next message read will get; on a receiving one,
      // the number expected next, 0 while none is known.
      std::snprintf(next, sizeof next, " (next %llu)", static_cast<unsigned long long>(n.next_seq));
      line(out, "    ", (what + next).c_str(), n.count);
    }
  }
  out += std::to_string(states.size()) + (states.size() == 1 ? " bridge\n" : " bridges\n");
  return out;
}

}  // namespace ipc::bridge
