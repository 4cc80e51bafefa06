// ipc_bridge: carries channels to another host over ZeroMQ, and makes CURVE key pairs.
//   ipc_bridge send NAME... tcp://HOST:PORT [options]
//   ipc_bridge receive tcp://ADDRESS:PORT NAME[=LOCAL]... [options]
// A NAME of the form topic:NAME is a topic (read as one subscriber, written as publisher).
//   ipc_bridge keygen FILE
// A POSIX program: its shared object and signals are POSIX's; Windows is not served.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/link.h"

namespace {

// Turns the command line into one run of a link, or writes a CURVE key pair and exits. main fills
// a link_options from the words and options, reads the key files, installs the signal handlers,
// builds the callbacks and then hands over to run_sender or run_receiver. That call keeps the main
// thread until a signal sets the flag below, the one piece of state shared with the handler. The
// callbacks print their reports to stdout, while errors and usage go to stderr. The exit status is
// 0 after a clean stop, 1 for a failure at work and 2 for a wrong command line.
std::atomic<bool> stop_requested{false};

// Does no more than store to the atomic, as little else is allowed in a signal handler. Relaxed
// order is enough because the flag publishes no other data.
void on_signal(int) { stop_requested.store(true, std::memory_order_relaxed); }

// Returns 2 so that a caller can write `return usage(...)`. A null `why` prints the usage text
// alone.
int usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "ipc_bridge: %s\n", why);
  std::fprintf(stderr,
               "usage: ipc_bridge send NAME... tcp://HOST:PORT [--curve-key FILE --curve-server FILE]\n"
               "                  [--window MESSAGES] [--window-bytes BYTES] [--drain-ms MS] [--spin-us US]\n"
               "       ipc_bridge receive tcp://ADDRESS:PORT NAME[=LOCAL]... [--resend] [--spin-us US]\n"
               "                  [--curve-key FILE --curve-allow FILE]\n"
               "       ipc_bridge keygen FILE   (writes FILE, the key pair, and FILE.pub)\n"
               "A NAME written topic:NAME is a topic instead of a channel.\n");
  return 2;
}

// The keys of a key file: lines "public KEY" and "secret KEY" (Z85, 40 letters).
bool read_keys(const std::string& path, std::vector<std::string>& publics, std::string* secret) {
  // Reads word pairs, so line breaks carry no meaning. Public keys are appended to `publics`, a
  // later secret replaces an earlier one, and other words are skipped if their key has 40 letters.
  // At least one public key is required, and a secret only when the caller passes a place for it,
  // which must start out empty for the last check to mean anything.
  std::ifstream in(path);
  if (!in) return false;
  std::string word, key;
  while (in >> word >> key) {
    if (key.size() != 40) return false;
    if (word == "public") publics.push_back(key);
    if (word == "secret" && secret != nullptr) *secret = key;
  }
  return !publics.empty() && (secret == nullptr || !secret->empty());
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Sets the mode on the open file, so neither the umask nor the mode of an existing file decides
  // it.
  fchmod(fileno(f), mode);
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // fclose comes first in the condition so that the file is closed even when fputs failed. It also
  // reports errors that show up only when the buffer is flushed.
  return std::fclose(f) == 0 && ok;
}

int keygen(const std::string& path) {
  std::string pub, sec;
  std::error_code ec;
  ipc::bridge::make_key_pair(pub, sec, ec);
  if (ec) {
    std::fprintf(stderr, "ipc_bridge: cannot make a key pair: %s\n", ec.message().c_str());
    return 1;
  }
  // The pair is written first; if that fails, the .pub file is not attempted.
  if (!write_file(path, "public " + pub + "\nsecret " + sec + "\n", 0600) ||
      !write_file(path + ".pub", "public " + pub + "\n", 0644)) {
    std::fprintf(stderr, "ipc_bridge: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", pub.c_str());
  return 0;
}

unsigned long long total(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each report through at once even when stdout is a pipe or a file. It has
  // to be set before anything is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every message passes through malloc on its way (the sender's held frame, ZeroMQ's buffers
  // on the receiving side). With glibc's defaults a stream of large messages has the heap
  // trimmed and grown again, or each message mapped and unmapped, and every page of every
  // message faults anew; keeping the memory costs at most about the window.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  if (argc < 2) return usage(nullptr);
  std::string mode = argv[1];
  if (mode == "--help") {
    usage(nullptr);
    return 0;
  }
  if (mode == "keygen") {
    if (argc != 3) return usage("keygen takes one file name");
    return keygen(argv[2]);
  }
  if (mode != "send" && mode != "receive") return usage("the first word is send, receive or keygen");
  bool sending = mode == "send";

  ipc::bridge::link_options o;
  std::string key_file, server_file, allow_file;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not see it again as a word.
    // Null when the option came last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Writes `into` only on success, so a refused value leaves the default alone. "8192" passes,
    // "8k" stops at the k, and an empty argument parses as 0 and is refused too.
    auto number = [&](size_t& into) {
      const char* v = value();
      char* end = nullptr;
      if (v == nullptr) return false;
      unsigned long long n = std::strtoull(v, &end, 10);
      if (*end != '\0' || n == 0) return false;
      into = n;
      return true;
    };
    // An option belonging to the other side fails its `sending` test and falls through to the "--"
    // branch, which reports it as unknown for this mode.
    if (a == "--resend" && !sending) {
      o.resend = true;
    } else if (a == "--curve-key") {
      const char* v = value();
      if (v == nullptr) return usage("--curve-key takes a file");
      key_file = v;
    } else if (a == "--curve-server" && sending) {
      const char* v = value();
      if (v == nullptr) return usage("--curve-server takes a file");
      server_file = v;
    } else if (a == "--curve-allow" && !sending) {
      const char* v = value();
      if (v == nullptr) return usage("--curve-allow takes a file");
      allow_file = v;
    } else if (a == "--window" && sending) {
      if (!number(o.window_messages)) return usage("--window takes a count above 0");
    } else if (a == "--window-bytes" && sending) {
      if (!number(o.window_bytes)) return usage("--window-bytes takes a count above 0");
    } else if (a == "--spin-us") {
      size_t us = 0;
      if (!number(us)) return usage("--spin-us takes microseconds above 0");
      o.spin = std::chrono::microseconds(us);
    } else if (a == "--drain-ms" && sending) {
      size_t ms = 0;
      if (!number(ms)) return usage("--drain-ms takes milliseconds above 0");
      o.drain = std::chrono::milliseconds(ms);
    } else if (a.rfind("--", 0) == 0) {
      return usage(("unknown option " + a + " for " + mode).c_str());
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2) return usage("give channel names and an endpoint");
  if (sending) {
    // The endpoint is the last word when sending and the first when receiving; what remains are
    // the names.
    o.endpoint = words.back();
    words.pop_back();
  } else {
    o.endpoint = words.front();
    words.erase(words.begin());
  }
  // Also catches words given in the wrong order, since a channel name then lands in the endpoint's
  // place.
  if (o.endpoint.find("://") == std::string::npos) return usage("the endpoint is tcp://HOST:PORT");
  // "topic:NAME" names a topic; the prefix stays in the name on the wire, so a topic and a
  // channel of one name are told apart at the other end.
  for (const std::string& w : words) {
    // The three vectors grow together, one entry per word, so an index means the same channel in
    // each. When receiving, "topic:a=b" gives the name "topic:a", the local "b" and true.
    bool topic = w.rfind("topic:", 0) == 0;
    std::string plain = topic ? w.substr(6) : w;
    // Only a receiver can rename. For a sender `eq` stays npos, so "a=b" is kept whole as both
    // name and local.
    size_t eq = sending ? std::string::npos : plain.find('=');
    o.names.push_back((topic ? "topic:" : "") + plain.substr(0, eq));
    o.locals.push_back(eq == std::string::npos ? plain : plain.substr(eq + 1));
    o.topics.push_back(topic);
  }
  if (!key_file.empty()) {
    std::vector<std::string> pub;
    if (!read_keys(key_file, pub, &o.curve.secret_key)) return usage(("no key pair in " + key_file).c_str());
    o.curve.public_key = pub.front();
    std::vector<std::string> others;
    // The condition itself fills `others`, and read_keys succeeds only with at least one public
    // key, so front() below has an element.
    if (sending && (server_file.empty() || !read_keys(server_file, others, nullptr))) {
      return usage("--curve-key needs --curve-server FILE with the receiver's public key");
    }
    if (sending) o.curve.server_key = others.front();
    // Every public key in the file is accepted, one "public" line per sender.
    if (!sending && (allow_file.empty() || !read_keys(allow_file, o.curve.allowed, nullptr))) {
      return usage("--curve-key needs --curve-allow FILE with the senders' public keys");
    }
  } else if (!server_file.empty() || !allow_file.empty()) {
    // Without this, naming the other side's keys but not one's own would start the link with CURVE
    // off.
    return usage("CURVE needs --curve-key FILE, this side's key pair");
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  const char* role_text = sending ? "send" : "receive";
  ipc::bridge::link_events ev;
  ev.gap = [](const std::string& name, uint64_t from, uint64_t to) {
    // Both ends are inclusive: a gap from 5 to 7 counts 3 lost.
    std::printf("Gap: %s\tFrom: %llu\tTo: %llu\tLost: %llu\n", name.c_str(), static_cast<unsigned long long>(from),
                static_cast<unsigned long long>(to), static_cast<unsigned long long>(to - from + 1));
  };
  ev.refused = [](const std::string& who, const std::string& why) {
    std::printf("Refused: %s\tReason: %s\n", who.c_str(), why.c_str());
  };
  // Holds `o` by reference, which works because `o` lives in main until the run has returned.
  ev.started = [role_text, &o](const std::string& object) {
    std::printf("Bridge:%s\tObject: %s\tEndpoint: %s\n", role_text, object.c_str(), o.endpoint.c_str());
  };
  ev.tick = [role_text](const ipc::bridge::state_layout& s) {
    const auto& c = s.header.count;
    std::printf("Bridge:%s\tSent: %llu\tReceived: %llu\tBytes: %llu\tGaps: %llu\tReconnects: %llu\n", role_text,
                total(c.sent), total(c.received), total(c.bytes), total(c.gaps), total(c.reconnects));
  };
  std::error_code ec;
  std::string detail;
  if (sending) {
    ipc::bridge::run_sender(o, stop_requested, ev, ec, detail);
  } else {
    ipc::bridge::run_receiver(o, stop_requested, ev, ec, detail);
  }
  if (ec) {
    // The detail text is preferred, with the error code's own message as the fallback.
    std::fprintf(stderr, "ipc_bridge: %s\n", detail.empty() ? ec.message().c_str() : detail.c_str());
    return 1;
  }
  return 0;
}
