// The aligned table on standard output.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fanout.h"
#include "registry.h"
#include "report.h"

namespace {

using row_cells = std::vector<std::string>;

// The format must take exactly one double, as the compiler cannot check a format passed in at run
// time. Text beyond 63 characters is cut.
std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Three significant digits.
std::string digits3(double value) {
  // Zero is treated with the large values so that it prints as "0" and not "0.00". Otherwise the
  // size picks the decimals: 250 prints as "250", 31.42 as "31.4" and 4.123 as "4.12".
  if (value >= 100 || value == 0) {
    return printed("%.0f", value);
  }
  return printed(value >= 10 ? "%.1f" : "%.2f", value);
}

// A rate with a decimal prefix: "4.12 M".
std::string scaled(double value, const char* unit) {
  const char* prefixes[] = {"", "k", "M", "G", "T"};
  int p = 0;
  // 4,120,000 is divided twice, leaving 4.12 and the prefix at index 2, "M". The limit of 4 keeps
  // the index inside the list, so larger values stay in "T" with more digits.
  while (value >= 1000 && p < 4) {
    value /= 1000;
    ++p;
  }
  return digits3(value) + " " + prefixes[p] + unit;
}

// The median alone picks the divisor and all three numbers share it, so the range can be read
// against the median without prefixes of its own. A median of 4,120,000 with the range 980,000 to
// 5,300,000 prints as "4.12 M [0.98-5.30]".
std::string scaled_range(const spread& s, const char* unit) {
  double divisor = 1;
  const char* prefixes[] = {"", "k", "M", "G", "T"};
  int p = 0;
  for (double v = s.median; v >= 1000 && p < 4; v /= 1000) {
    divisor *= 1000;
    ++p;
  }
  return digits3(s.median / divisor) + " " + prefixes[p] + unit + " [" + digits3(s.low / divisor) + "-" +
         digits3(s.high / divisor) + "]";
}

std::string bracketed(const std::string& text) { return std::string("[").append(text).append("]"); }

// Negative values are the summary's -1 for a missing baseline and show as a dash. 0.5 prints as
// "0.50" and 12.34 as "12.3".
std::string ratio(double value) { return value < 0 ? "-" : printed(value >= 10 ? "%.1f" : "%.2f", value); }

// Works in two passes, because a column's width is known only after every row has been seen. The
// header is the first row of the list, so its titles count towards the widths too. The first
// left_columns columns are padded on the right, the others on the left. Widths are counted in
// bytes.
void print_cells(const std::vector<row_cells>& rows, int left_columns) {
  std::vector<size_t> widths;
  for (const row_cells& row : rows) {
    // Grows to the longest row so far; new columns start at width 0, so rows of different lengths
    // are allowed.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  for (const row_cells& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string pad(widths[i] - row[i].size(), ' ');
      line += static_cast<int>(i) < left_columns ? row[i] + pad : pad + row[i];
      line += i + 1 < row.size() ? "  " : "";
    }
    // Padding of a left-aligned last cell, or a scaled number with neither prefix nor unit, would
    // leave spaces at the end of the line.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    std::printf("%s\n", line.c_str());
  }
}

// Dereferences built, which is null for a transport left out of the build, so it takes entries
// that have rows, not just any registry index.
const char* label_of(int entry) { return transport_entries()[entry].built->label; }

// "near 31": the row's placement and the median handoff of its runs, in nanoseconds.
std::string place_of(const summary_row& row) {
  return std::string(placement_name(row.place)) + " " + digits3(row.handoff_ns.median);
}

// Needs a summarized report, since it prints the load at the end and tests the rows. The machine,
// command and place lines come first because they apply to the fan-out table as well.
void print_header(const benchmark_report* r) {
  const options* o = r->o;
  std::printf("ipc_compare %s: %d round%s of %g s runs per transport and size, transports alternated",
              mode_name(o->mode), o->repeats, o->repeats == 1 ? "" : "s", o->seconds);
  // The producer's CPU alone decides the wording; -1 means not pinned.
  if (o->producer_cpu >= 0) {
    std::printf("; producer on CPU %d, consumer on CPU %d", o->producer_cpu, o->consumer_cpu);
  } else {
    std::printf("; sides not pinned");
  }
  std::printf("\nmachine: %ld CPUs, %s; load average %s at the start, %s at the end\ncommand: %s\n", r->cpus,
              r->cpu_model, r->load_start, r->load_end, r->command);
  std::printf("place: the two sides' CPUs as measured before each run, near (a cache line crosses in under %g ns)\n"
              "or far, with the median of that one-way handoff in ns; runs in different places are summarised apart\n"
              "and compared only within their place\n",
              NEAR_HANDOFF_NS);
  // Without one-to-one rows the explanation of their columns would describe nothing, so the header
  // stops after the general part.
  if (r->rows.empty()) {
    return;
  }
  if (o->mode == run_mode::latency) {
    std::printf("one-way latency at %g messages/s offered, from the monotonic clock; each figure the median over\n"
                "the runs of that percentile of every message's latency, in microseconds; reader CPU ns/msg: the\n"
                "consumer's CPU time per message (the producer spins between its paced sends)\n\n",
                o->rate);
  } else if (o->mode == run_mode::round_trip) {
    std::printf("round trips of one message, each sent back over a second transport of the same kind; each figure\n"
                "the median over the runs of that percentile of every trip, in microseconds; trips/s: round trips\n"
                "per second; CPU ns/trip: both sides together per round trip\n\n");
  } else {
    std::printf("medians over the runs, messages/s with the range in brackets; CPU ns/msg: both sides together;\n"
                "vcsw/1k: voluntary context switches of both sides per 1000 messages; x pipe, x channel, x packed,\n"
                "x memcpy: messages/s over those of the pipe, of the channel between two threads, of the packed loop\n"
                "and of the copy ceiling at the same size and place\n\n");
  }
}

void print_notes(const benchmark_report* r) {
  std::printf("\nsetups:\n");
  // Indexed by registry entry. A transport has a row for each size and place it ran in, but its
  // setup is printed once, at its first row.
  std::vector<bool> shown(transport_entry_count(), false);
  for (const summary_row& row : r->rows) {
    if (!shown[row.entry]) {
      shown[row.entry] = true;
      std::printf("  %-28s %s\n", label_of(row.entry), transport_entries()[row.entry].built->setup);
    }
  }
  std::printf("  sequence numbers: every message carries the low min(size, 8) bytes of its 64-bit number, "
              "checked on receipt\n");
  if (r->o->mode == run_mode::latency) {
    // The limit is printed from the constant, so the note follows a change to it. It holds 8 bytes
    // of sequence number and 8 of send time.
    std::printf("  send times: in the message from %u bytes on; shorter ones keep theirs in shared memory by "
                "sequence number\n",
                STAMPED_MESSAGE_SIZE);
    std::printf("  the channel's producer commits an empty block after each message in latency mode: a reader is "
                "handed a block\n  only once the block after it is committed\n");
  }
  if (r->o->mode == run_mode::round_trip) {
    std::printf("  round trips: a second transport of the same kind, made the same way, carries each message back; "
                "the channel's\n  writers commit an empty block after each message, as in latency mode\n");
  }
  // Three reasons why a transport may be absent from the table follow: a size it could not run, a
  // mode it takes no part in, and a library that was not found at build time.
  for (const skipped_size& s : r->skipped) {
    std::printf("skipped: %s, %u-byte messages: %s\n", transport_entries()[s.entry].name, s.size, s.reason);
  }
  for (int entry : r->left_out) {
    std::printf("left out: %s (not measured in %s mode)\n", transport_entries()[entry].name, mode_name(r->o->mode));
  }
  for (int i = 0; i < transport_entry_count(); ++i) {
    const transport_entry& entry = transport_entries()[i];
    // Uses name and missing from the registry entry itself, as there is no transport record to ask
    // here.
    if (entry.built == nullptr) {
      std::printf("not built: %s (%s was not found)\n", entry.name, entry.missing);
    }
  }
}

}  // namespace

// Declared ahead because print_table calls it before its definition.
void print_one_to_one(const benchmark_report* r);

// Prints the report in reading order: header, one-to-one table with its notes, then fan-out. Call
// it after report_summarize, which fills the rows that are read here.
void print_table(const benchmark_report* r) {
  print_header(r);
  // When fan-out was asked for and no one-to-one rows exist, the one-to-one part is dropped.
  // Without fan-out it is printed even when empty, so that its notes still say what was skipped,
  // left out or not built.
  if (!r->rows.empty() || r->o->subscriber_count_n == 0) {
    print_one_to_one(r);
  }
  if (r->o->subscriber_count_n > 0) {
    print_fanout_table(r);
  }
  // Output to a pipe or file is buffered in full, so flushing hands the finished table over now
  // and not at exit.
  std::fflush(stdout);
}

// Follows the same plan as the one-to-one output: what was measured, the meaning of the columns,
// the aligned table, the setups, what is absent and why, and last the targets.
void print_fanout_table(const benchmark_report* r) {
  const options* o = r->o;
  const bool latency = o->mode == run_mode::latency;
  std::printf("\none publisher to N subscribers, each a process");
  // Pinning takes at least two CPUs: the first is the publisher's, the rest are the subscribers'.
  if (o->cpu_count >= 2) {
    std::printf(": publisher on CPU %d, subscribers on CPU", o->cpus[0]);
    for (int i = 1; i < o->cpu_count; ++i) {
      // The first separator also finishes the word "CPU": the list 2, 4, 6 prints "subscribers on
      // CPUs 4,6", and the list 2, 4 prints "subscribers on CPU 4".
      std::printf("%s%d", i == 1 ? (o->cpu_count > 2 ? "s " : " ") : ",", o->cpus[i]);
    }
    std::printf(" in turn\n(more subscribers than CPUs share them)");
  } else {
    std::printf(", not pinned");
  }
  std::printf("; place: the farthest of the\nsubscribers' CPUs from the publisher's, measured before each run\n");
  if (latency) {
    std::printf("one-way latency at %g messages/s offered, of each message to the last subscriber to get it (the\n"
                "latest of the subscribers' receive times less the send time), medians over the runs of each\n"
                "percentile in microseconds; sub CPU ns/msg: a subscriber's CPU time per message, the mean over\n"
                "them; x one-to-one: p50 over that of the messages API with 1 subscriber that waits the same way\n\n",
                o->rate);
  } else {
    std::printf("slowest/sub: the slowest subscriber's messages/s (its messages over the time from the first send\n"
                "to its last receive), median with the range in brackets; bytes/s all subs: every subscriber's\n"
                "bytes over the time until the last one had all; CPU ns/msg: the publisher's, and a subscriber's\n"
                "(the mean over them); x one-to-one: slowest/sub over that of the messages API with 1 subscriber\n\n");
  }
  // Holds the header row and then the data rows. Each branch must list its cells in the order of
  // its titles, as print_cells matches them by position alone.
  std::vector<row_cells> rows;
  auto label = [](const fanout_row& row) {
    return std::string(fanout_entries()[row.entry].built->label);
  };
  auto place = [](const fanout_row& row) {
    return std::string(placement_name(row.place)) + " " + digits3(row.handoff_ns.median);
  };
  if (latency) {
    rows.push_back({"size", "subs", "transport", "place", "p50 us", "p99 us", "p99.9 us", "max us", "sub CPU ns/msg",
                    "x one-to-one"});
    for (const fanout_row& row : r->fanout_rows) {
      rows.push_back({std::to_string(row.size), std::to_string(row.subscribers), label(row), place(row),
                      digits3(row.p50_us.median), digits3(row.p99_us.median), digits3(row.p999_us.median),
                      digits3(row.max_us.median), digits3(row.subscriber_cpu_ns.median), ratio(row.vs_one_to_one)});
    }
  } else {
    rows.push_back({"size", "subs", "transport", "place", "slowest/sub msgs/s [range]", "bytes/s all subs",
                    "pub CPU ns/msg", "sub CPU ns/msg", "x one-to-one"});
    for (const fanout_row& row : r->fanout_rows) {
      rows.push_back({std::to_string(row.size), std::to_string(row.subscribers), label(row), place(row),
                      scaled_range(row.slowest_per_s, ""), scaled(row.aggregate_bytes_per_s.median, "B/s"),
                      digits3(row.publisher_cpu_ns.median), digits3(row.subscriber_cpu_ns.median),
                      ratio(row.vs_one_to_one)});
    }
  }
  // Size, subscribers, transport and place are aligned left; the figures after them are aligned
  // right.
  print_cells(rows, 4);
  std::printf("\nfan-out setups:\n");
  // As in print_notes, but indexed by the fan-out registry, whose entry numbers are separate from
  // those of the one-to-one transports.
  std::vector<bool> shown(fanout_entry_count(), false);
  for (const fanout_row& row : r->fanout_rows) {
    if (!shown[row.entry]) {
      shown[row.entry] = true;
      std::printf("  %-28s %s\n", fanout_entries()[row.entry].built->label, fanout_entries()[row.entry].built->setup);
    }
  }
  std::printf("  every subscriber checks the size and sequence number of every message, as the one-to-one rows do\n");
  for (const fanout_skip& s : r->fanout_skipped) {
    std::printf("skipped: %s, %d subscribers, %u-byte messages: %s\n", fanout_entries()[s.entry].name, s.subscribers,
                s.size, s.reason);
  }
  for (int entry : r->fanout_left_out) {
    std::printf("left out: %s (not measured in %s mode)\n", fanout_entries()[entry].name, mode_name(o->mode));
  }
  for (int i = 0; i < fanout_entry_count(); ++i) {
    if (fanout_entries()[i].built == nullptr) {
      std::printf("not built: %s (%s was not found)\n", fanout_entries()[i].name, fanout_entries()[i].missing);
    }
  }
  if (!r->fanout_targets.empty()) {
    std::printf("\ntargets, from this run's medians (each within one place):\n");
    int missing = 0;
    for (const fanout_target& t : r->fanout_targets) {
      // A negative value marks a target whose rows were absent or whose divisor was not positive.
      // These are counted and reported in one closing line.
      if (t.value < 0) {
        ++missing;
      } else {
        // Compares the unrounded ratio, while the line shows a rounded one: 0.496 against at least
        // 0.5 prints as "0.50" and is still "NOT met".
        bool met = t.at_least ? t.value >= t.goal : t.value <= t.goal;
        std::printf("  %-5s %s: %s (target %s %g): %s\n", placement_name(t.place), t.what, ratio(t.value).c_str(),
                    t.at_least ? "at least" : "at most", t.goal, met ? "met" : "NOT met");
      }
    }
    if (missing > 0) {
      // The JSON says for each what it needs.
      std::printf("  %d more not worked out: a row they need did not run in that place\n", missing);
    }
  }
}

// Picks one of three column sets by mode, since latency and round-trip runs are read by
// percentiles and throughput runs by rate. All three start with size, transport and place, which
// lets one print_cells call serve them.
void print_one_to_one(const benchmark_report* r) {
  std::vector<row_cells> rows;
  if (r->o->mode == run_mode::latency) {
    rows.push_back({"size", "transport", "place", "p50 us", "p99 us", "p99.9 us", "max us", "max range",
                    "reader CPU ns/msg"});
    for (const summary_row& row : r->rows) {
      rows.push_back({std::to_string(row.size), label_of(row.entry), place_of(row), digits3(row.p50_us.median),
                      digits3(row.p99_us.median), digits3(row.p999_us.median), digits3(row.max_us.median),
                      bracketed(digits3(row.max_us.low) + "-" + digits3(row.max_us.high)),
                      digits3(row.consumer_cpu_ns_per_message.median)});
    }
  } else if (r->o->mode == run_mode::round_trip) {
    rows.push_back({"size", "transport", "place", "p50 us", "p99 us", "p99.9 us", "max us", "trips/s",
                    "CPU ns/trip"});
    for (const summary_row& row : r->rows) {
      rows.push_back({std::to_string(row.size), label_of(row.entry), place_of(row), digits3(row.p50_us.median),
                      digits3(row.p99_us.median), digits3(row.p999_us.median), digits3(row.max_us.median),
                      scaled(row.messages_per_s.median, ""), digits3(row.cpu_ns_per_message.median)});
    }
  } else {
    rows.push_back({"size", "transport", "place", "messages/s [range]", "bytes/s", "CPU ns/msg", "vcsw/1k",
                    "x pipe", "x channel", "x packed", "x memcpy"});
    for (const summary_row& row : r->rows) {
      rows.push_back({std::to_string(row.size), label_of(row.entry), place_of(row),
                      scaled_range(row.messages_per_s, ""), scaled(row.bytes_per_s.median, "B/s"),
                      digits3(row.cpu_ns_per_message.median), digits3(row.switches_per_1k.median),
                      ratio(row.vs_pipe), ratio(row.vs_channel), ratio(row.vs_packed), ratio(row.vs_copy)});
    }
  }
  print_cells(rows, 3);
  // The notes come after the table because they take their setups from the transports that have
  // rows in it.
  print_notes(r);
}
