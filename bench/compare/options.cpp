/*
 * Turns the command line into an options struct, or into an exit status when the program should
 * stop. options_parse first fills in defaults, then walks the arguments, handing each list or
 * number to a parser that prints its own complaint and returns false. Checks that involve several
 * options wait until all arguments are read, so their order on the command line doesn't matter
 * there. Transports are looked up in the registry's two tables, one-to-one and fan-out, and chosen
 * by index into them.
 */
#include "options.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "transport.h"

namespace {

// A format: the largest message size fills it in.
constexpr const char* USAGE =
    "usage: ipc_compare [options]\n"
    "\n"
    "Moves fixed-size messages from a producer to a consumer through each transport in turn,\n"
    "checking the sequence number of every message, and prints a table of the medians.\n"
    "\n"
    "  --sizes LIST        message sizes in bytes, 1 to %u (default 1,64,512,4000)\n"
    "  --seconds S         length of each run (default 1)\n"
    "  --repeats N         runs per transport and size; transports alternate round by round\n"
    "                      (default 5)\n"
    "  --latency           one-way latency at a fixed offered rate instead of throughput\n"
    "  --rate R            messages per second in latency mode (default 100000)\n"
    "  --round-trip        round trips instead: the producer sends one message, the consumer\n"
    "                      sends it back over a second transport of the same kind, and the\n"
    "                      producer times the trip before it sends the next\n"
    "  --subscribers LIST  also one publisher to N subscribers, for each N in the list (1 to %d):\n"
    "                      the fan-out rows below, each side a process; throughput and latency\n"
    "                      modes. Throughput gives the slowest subscriber's messages/s and the\n"
    "                      bytes/s all subscribers got together; latency the latency of each\n"
    "                      message to the last subscriber to get it. The N-channel row also runs\n"
    "                      with 1 subscriber, the one-to-one messages API the others are held to\n"
    "  --transports LIST   transports to run, one-to-one and fan-out rows (default: every one built)\n"
    "  --cpus P,C[,C...]   pin the producer to CPU P and the consumer to CPU C; with --subscribers\n"
    "                      the subscribers go on the Cs in turn (sharing when they outnumber them)\n"
    "  --json FILE         every run and the summary as JSON\n"
    "  --csv FILE          every one-to-one run as CSV (the fan-out runs are in the JSON)\n"
    "  --plot FILE.svg     plot through gnuplot\n"
    "  --cpu-plot FILE.svg latency and round-trip modes: latency against the CPU time per message\n"
    "  --help              this text and the transports\n";

// A row whose built pointer is null is still listed, with the name of what the build lacked, so
// the user can see why it can't be chosen.
void print_transports() {
  std::printf("\ntransports:\n");
  for (int i = 0; i < transport_entry_count(); ++i) {
    const transport_entry& entry = transport_entries()[i];
    if (entry.built != nullptr) {
      std::printf("  %-18s %s\n", entry.name, entry.built->setup);
    } else {
      std::printf("  %-18s not built: %s was not found\n", entry.name, entry.missing);
    }
  }
  std::printf("\nfan-out transports (with --subscribers):\n");
  for (int i = 0; i < fanout_entry_count(); ++i) {
    const fanout_entry& entry = fanout_entries()[i];
    if (entry.built != nullptr) {
      std::printf("  %-18s %s\n", entry.name, entry.built->setup);
    } else {
      std::printf("  %-18s not built: %s was not found\n", entry.name, entry.missing);
    }
  }
}

// Returns false whatever it is given, so a parser can report and fail in one return statement.
bool bad(const char* what, const char* value) {
  std::fprintf(stderr, "ipc_compare: bad %s: %s (see --help)\n", what, value);
  return false;
}

// Replaces the whole list, so the last --sizes wins over the defaults and any earlier one. "1,64"
// stores 1, steps past the comma, stores 64 and stops at the terminator. A trailing comma is
// accepted; an empty item, as in "1,,64", is not.
bool parse_sizes(const char* text, options* o) {
  o->size_count = 0;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    unsigned long size = std::strtoul(p, &end, 10);
    // end == p means no digits were found. The count is tested before the store below, so one item
    // more than MAX_SIZES is refused rather than written past the array. Overflow needs no case of
    // its own: strtoul then returns its largest value, which fails the range test.
    if (end == p || size < 1 || size > MAX_MESSAGE_SIZE || o->size_count == MAX_SIZES ||
        (*end != ',' && *end != '\0')) {
      return bad("--sizes", text);
    }
    o->sizes[o->size_count++] = static_cast<uint32_t>(size);
    p = *end == ',' ? end + 1 : end;
  }
  // An empty string never enters the loop and is refused here.
  return o->size_count > 0 || bad("--sizes", text);
}

// Takes lists by the same rules as parse_sizes. A count above 0 afterwards is also how
// options_parse knows that fan-out runs were asked for.
bool parse_subscribers(const char* text, options* o) {
  o->subscriber_count_n = 0;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end == p || n < 1 || n > FANOUT_SUBSCRIBERS_MAX || o->subscriber_count_n == MAX_SIZES ||
        (*end != ',' && *end != '\0')) {
      return bad("--subscribers", text);
    }
    o->subscriber_counts[o->subscriber_count_n++] = static_cast<int>(n);
    p = *end == ',' ? end + 1 : end;
  }
  return o->subscriber_count_n > 0 || bad("--subscribers", text);
}

// Each name is looked up in both tables, and a match in the one-to-one table takes precedence.
// Naming a transport twice just sets the same flag again.
bool parse_transports(const char* text, options* o) {
  // Drops the default of every built transport, so only the named ones run.
  std::memset(o->chosen, 0, sizeof o->chosen);
  std::memset(o->fanout_chosen, 0, sizeof o->fanout_chosen);
  // strtok writes terminators into its input, so it works on a copy and leaves the argument intact
  // for the message at the end.
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", text);
  int count = 0;
  for (char* name = std::strtok(copy, ","); name != nullptr; name = std::strtok(nullptr, ",")) {
    int found = -1;
    for (int i = 0; i < transport_entry_count(); ++i) {
      if (std::strcmp(transport_entries()[i].name, name) == 0) {
        found = i;
      }
    }
    int fanout = -1;
    for (int i = 0; i < fanout_entry_count(); ++i) {
      if (std::strcmp(fanout_entries()[i].name, name) == 0) {
        fanout = i;
      }
    }
    if (found < 0 && fanout < 0) {
      return bad("transport", name);
    }
    // Naming a transport that was not built is an error here, whereas the defaults leave such rows
    // out silently.
    const char* missing = found >= 0 ? (transport_entries()[found].built == nullptr ? transport_entries()[found].missing : nullptr)
                                     : (fanout_entries()[fanout].built == nullptr ? fanout_entries()[fanout].missing : nullptr);
    if (missing != nullptr) {
      std::fprintf(stderr, "ipc_compare: %s is not built: %s was not found\n", name, missing);
      return false;
    }
    if (found >= 0) {
      o->chosen[found] = true;
    } else {
      o->fanout_chosen[fanout] = true;
    }
    ++count;
  }
  // A list of nothing but commas yields no names, since strtok skips empty items.
  return count > 0 || bad("--transports", text);
}

// Accepts only CPUs in this process's affinity mask, so a pin that could not work is reported
// before any run. The same CPU may be named more than once.
bool parse_cpus(const char* text, options* o) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  o->cpu_count = 0;
  // Has no test for the end of the text, unlike the other lists: after a comma a number must
  // follow, so a trailing comma is refused.
  for (const char* p = text;;) {
    char* end = nullptr;
    long cpu = std::strtol(p, &end, 10);
    // The limit is one CPU for the producer plus one for each possible subscriber.
    if (end == p || (*end != ',' && *end != '\0') || o->cpu_count == FANOUT_SUBSCRIBERS_MAX + 1) {
      return bad("--cpus", text);
    }
    // The range is tested first because CPU_ISSET needs an index inside the set.
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &allowed)) {
      std::fprintf(stderr, "ipc_compare: CPU %ld is not one this process may run on\n", cpu);
      return false;
    }
    o->cpus[o->cpu_count++] = static_cast<int>(cpu);
    if (*end == '\0') {
      break;
    }
    p = end + 1;
  }
  if (o->cpu_count < 2) {
    return bad("--cpus", text);
  }
  // The first two double as the one-to-one pair: "2,4,6" gives producer 2, consumer 4 and a
  // cpu_count of 3, with 6 left for the subscribers.
  o->producer_cpu = o->cpus[0];
  o->consumer_cpu = o->cpus[1];
  return true;
}

// The whole text must be a number, so "5s" is refused. *value is written only on success.
bool parse_number(const char* what, const char* text, double low, double* value) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Written as !(v >= low) so that NaN, which fails every comparison, is refused too. The upper
  // bound keeps out infinity and lets --repeats convert to int without overflow.
  if (end == text || *end != '\0' || !(v >= low) || v > 1e9) {
    return bad(what, text);
  }
  *value = v;
  return true;
}

}  // namespace

const char* mode_name(run_mode mode) {
  switch (mode) {
    case run_mode::latency:
      return "latency";
    case run_mode::round_trip:
      return "round-trip";
    default:
      return "throughput";
  }
}

int options_parse(int argc, char** argv, options* o) {
  *o = options{};
  // The defaults go through the same parser as the user's list, which clears them if --sizes is
  // given.
  parse_sizes("1,64,512,4000", o);
  o->seconds = 1;
  o->repeats = 5;
  o->rate = 100000;
  o->producer_cpu = o->consumer_cpu = -1;
  for (int i = 0; i < transport_entry_count(); ++i) {
    o->chosen[i] = transport_entries()[i].built != nullptr;
  }
  for (int i = 0; i < fanout_entry_count(); ++i) {
    o->fanout_chosen[i] = fanout_entries()[i].built != nullptr;
  }
  // fanout_chosen can't show whether the user named a fan-out row, because the defaults above
  // already set it for each one built.
  bool fanout_named = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      // The arguments must follow the order of the %u and %d in USAGE. --help ends the parse at
      // once, so later arguments are not looked at.
      std::printf(USAGE, MAX_MESSAGE_SIZE, FANOUT_SUBSCRIBERS_MAX);
      print_transports();
      return 0;
    }
    // These flags take no value, so they are handled before the next argument is claimed as one.
    if (std::strcmp(arg, "--latency") == 0 || std::strcmp(arg, "--round-trip") == 0) {
      // The character after the dashes tells the two apart: 'l' or 'r'. Repeating the same flag is
      // harmless; mixing them is an error.
      run_mode mode = arg[2] == 'l' ? run_mode::latency : run_mode::round_trip;
      if (o->mode != run_mode::throughput && o->mode != mode) {
        bad("argument", "--latency and --round-trip together");
        return 2;
      }
      o->mode = mode;
      continue;
    }
    // Everything from here on takes a value, and the next argument is used as it stands, even if
    // it starts with dashes.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      bad("argument", arg);
      return 2;
    }
    ++i;
    double number = 0;
    bool ok = true;
    if (std::strcmp(arg, "--sizes") == 0) {
      ok = parse_sizes(value, o);
    } else if (std::strcmp(arg, "--seconds") == 0) {
      ok = parse_number("--seconds", value, 0.001, &o->seconds);
    } else if (std::strcmp(arg, "--repeats") == 0) {
      ok = parse_number("--repeats", value, 1, &number);
      // Rejects fractions: 2.5 becomes 2 as an int, which no longer equals it.
      if (ok && number != static_cast<int>(number)) {
        ok = bad("--repeats", value);
      }
      o->repeats = static_cast<int>(number);
    } else if (std::strcmp(arg, "--rate") == 0) {
      ok = parse_number("--rate", value, 1, &o->rate);
    } else if (std::strcmp(arg, "--transports") == 0) {
      ok = parse_transports(value, o);
      for (int k = 0; k < fanout_entry_count(); ++k) {
        fanout_named = fanout_named || o->fanout_chosen[k];
      }
    } else if (std::strcmp(arg, "--subscribers") == 0) {
      ok = parse_subscribers(value, o);
    } else if (std::strcmp(arg, "--cpus") == 0) {
      ok = parse_cpus(value, o);
    } else if (std::strcmp(arg, "--json") == 0) {
      // The paths point into argv and are not copied, so argv must outlive the options.
      o->json_path = value;
    } else if (std::strcmp(arg, "--csv") == 0) {
      o->csv_path = value;
    } else if (std::strcmp(arg, "--plot") == 0) {
      o->plot_path = value;
    } else if (std::strcmp(arg, "--cpu-plot") == 0) {
      o->cpu_plot_path = value;
    } else {
      ok = bad("argument", arg);
    }
    if (!ok) {
      return 2;
    }
  }
  if (o->subscriber_count_n > 0 && o->mode == run_mode::round_trip) {
    bad("argument", "--subscribers with --round-trip");
    return 2;
  }
  // The product is the number of messages in one run: the default rate of 100000 for 3 seconds
  // makes 300000. It is compared as a double, so fractional seconds count.
  if (o->subscriber_count_n > 0 && o->mode == run_mode::latency &&
      o->rate * o->seconds > static_cast<double>(FANOUT_LATENCY_MESSAGES_MAX)) {
    std::fprintf(stderr, "ipc_compare: --subscribers in latency mode keeps a time per message: at most %llu "
                 "messages per run (--rate times --seconds)\n", static_cast<unsigned long long>(FANOUT_LATENCY_MESSAGES_MAX));
    return 2;
  }
  // Without subscriber counts a fan-out row would have nothing to run, so naming one is reported
  // instead of ignored.
  if (fanout_named && o->subscriber_count_n == 0) {
    bad("argument", "a fan-out transport without --subscribers");
    return 2;
  }
  if (o->cpu_plot_path != nullptr && o->mode == run_mode::throughput) {
    bad("argument", "--cpu-plot without --latency or --round-trip");
    return 2;
  }
  // Distinct from the exit statuses 0 and 2, and tells the caller to go on.
  return -1;
}
