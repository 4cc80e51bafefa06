/*
 * Collects benchmark runs into a report and boils them down to rows of medians. report_start must
 * come first, since it stores the options that report_summarize reads; after each run, report_run
 * or report_fanout_run appends one record with the placement derived from its measured handoff.
 * report_summarize then groups the records by transport, size and placement, takes median, lowest
 * and highest of every figure, and divides rates by those of baseline rows in the same group. The
 * fan-out records go through the same steps with the subscriber count as a further key, and their
 * ratios are also set against fixed targets. Throughout, -1 stands for a ratio that could not be
 * worked out.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "fanout.h"
#include "registry.h"
#include "report.h"

namespace {

// Takes its argument by value because it sorts it. The list must not be empty; both callers build
// it from at least one run. An even count averages the two middle values: 4, 1, 3, 2 sorts to 1,
// 2, 3, 4 and gives the median 2.5 with the range 1 to 4. A single run gives three equal numbers.
spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void read_cpu_model(char* out, size_t out_size) {
  // The fallback is written first, so a file that cannot be opened or has no matching line still
  // leaves a terminated string.
  std::snprintf(out, out_size, "unknown");
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) {
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The file repeats this line for each CPU, so the first match ends the loop and its model
    // stands for the whole machine.
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) {
        // The value follows the colon and one space, hence the step of two characters.
        std::snprintf(out, out_size, "%s", colon + 2);
        // strcspn gives the full length when there is no newline, for instance after truncation,
        // and the write then merely replaces the terminator.
        out[std::strcspn(out, "\n")] = '\0';
      }
      break;
    }
  }
  std::fclose(f);
}

// The index of a registry entry by exact name, or -1. Row entries count from 0, so -1 matches no
// row and an unknown name simply finds nothing.
int entry_named(const char* name) {
  for (int i = 0; i < transport_entry_count(); ++i) {
    if (std::strcmp(transport_entries()[i].name, name) == 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace

namespace {

// Same pattern as read_cpu_model: "unknown" stays unless all three averages parse.
void read_load(char* out, size_t out_size) {
  std::snprintf(out, out_size, "unknown");
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) {
    return;
  }
  double one = 0, five = 0, fifteen = 0;
  if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
    std::snprintf(out, out_size, "%.2f %.2f %.2f", one, five, fifteen);
  }
  std::fclose(f);
}

// The fan-out rows' medians per size, subscriber count and place, their ratios to the
// one-to-one row, and the ratios they are held to.
void fanout_summarize(benchmark_report* r) {
  // Both lists are rebuilt from fanout_runs, so summarizing again after more runs does not
  // duplicate rows.
  r->fanout_rows.clear();
  r->fanout_targets.clear();
  std::vector<std::tuple<int, uint32_t, int, placement>> keys;
  for (const fanout_record& run : r->fanout_runs) {
    // The placement is part of the key: runs of one transport that landed near and runs that
    // landed far become two rows and are never averaged together.
    auto key = std::make_tuple(run.entry, run.size, run.subscribers, run.place);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  }
  // In the order of the sizes, then the counts, then the rows.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    // The tuple compares size first, then place, then subscriber count, then registry entry, so
    // within a size the rows of one place stand together.
    return std::make_tuple(std::get<1>(a), std::get<3>(a), std::get<2>(a), std::get<0>(a)) <
           std::make_tuple(std::get<1>(b), std::get<3>(b), std::get<2>(b), std::get<0>(b));
  });
  for (const auto& key : keys) {
    constexpr int FIGURES = 9;
    std::vector<double> figures[FIGURES];
    for (const fanout_record& run : r->fanout_runs) {
      // Each key was taken from a run, so at least one run matches and spread_of gets a non-empty
      // list.
      if (std::make_tuple(run.entry, run.size, run.subscribers, run.place) != key) {
        continue;
      }
      const fanout_result& x = run.result;
      // The order here must match that of spreads below, as values[k] ends up in *spreads[k]. A
      // new figure needs both lists and FIGURES changed together; a shorter spreads list would
      // leave a null pointer to be written through. Latencies turn from nanoseconds into
      // microseconds here, 1500 to 1.5.
      const double values[FIGURES] = {run.handoff_ns, x.slowest_per_s, x.aggregate_bytes_per_s,
                                      x.publisher_cpu_ns_per_message, x.subscriber_cpu_ns_per_message,
                                      static_cast<double>(x.p50_ns) / 1e3, static_cast<double>(x.p99_ns) / 1e3,
                                      static_cast<double>(x.p999_ns) / 1e3, static_cast<double>(x.max_ns) / 1e3};
      for (int k = 0; k < FIGURES; ++k) {
        figures[k].push_back(values[k]);
      }
    }
    fanout_row row{};
    std::tie(row.entry, row.size, row.subscribers, row.place) = key;
    row.runs = static_cast<int>(figures[0].size());
    spread* spreads[FIGURES] = {&row.handoff_ns, &row.slowest_per_s, &row.aggregate_bytes_per_s,
                                &row.publisher_cpu_ns, &row.subscriber_cpu_ns, &row.p50_us,
                                &row.p99_us, &row.p999_us, &row.max_us};
    // Each figure gets its own median, so the numbers in one row may come from different runs.
    for (int k = 0; k < FIGURES; ++k) {
      *spreads[k] = spread_of(figures[k]);
    }
    r->fanout_rows.push_back(row);
  }
  const bool latency = r->o->mode == run_mode::latency;
  // Finds a row by exact name, size, count and place, or null. The pointers lead into fanout_rows,
  // so nothing may be added to that vector while they are in use; the code below only fills in
  // ratios and appends to fanout_targets.
  auto find = [&](const char* name, uint32_t size, int subscribers, placement place) -> const fanout_row* {
    for (const fanout_row& row : r->fanout_rows) {
      if (std::strcmp(fanout_entries()[row.entry].name, name) == 0 && row.size == size &&
          row.subscribers == subscribers && row.place == place) {
        return &row;
      }
    }
    return nullptr;
  };
  for (fanout_row& row : r->fanout_rows) {
    const char* name = fanout_entries()[row.entry].name;
    const bool spin = std::strstr(name, "-spin") != nullptr;
    // The baseline has one subscriber and the same size and place. In latency mode a "-spin" row
    // is held against the spinning baseline, so that waiting by spinning is not compared with
    // another way of waiting.
    const fanout_row* base = find(latency && spin ? "channels-spin" : "channels", row.size, 1, row.place);
    // The direction depends on the mode: in latency mode 2 means twice the p50, so slower, and
    // otherwise 2 means twice the rate, so faster. The baseline row itself gets 1.
    row.vs_one_to_one = base == nullptr ? -1
                        : latency       ? row.p50_us.median / base->p50_us.median
                                        : row.slowest_per_s.median / base->slowest_per_s.median;
  }
  constexpr uint32_t MIB = 1u << 20;
  for (placement place : {placement::near, placement::far}) {
    bool any = false;
    for (const fanout_row& row : r->fanout_rows) {
      any = any || row.place == place;
    }
    // A place without rows adds no targets, rather than a full set marked as missing.
    if (!any) {
      continue;
    }
    auto add = [&](const char* what, const fanout_row* top, const fanout_row* bottom, double top_value,
                   double bottom_value, double goal, bool at_least, const char* needs) {
      fanout_target t{};
      std::snprintf(t.what, sizeof t.what, "%s", what);
      t.place = place;
      t.goal = goal;
      t.at_least = at_least;
      // Needs both rows and a positive divisor. Rates of 3 M and 5 M give 0.6, which meets a goal
      // of at least 0.5. Otherwise the value is -1 and missing keeps the text naming the rows
      // required.
      t.value = top != nullptr && bottom != nullptr && bottom_value > 0 ? top_value / bottom_value : -1;
      std::snprintf(t.missing, sizeof t.missing, "%s", t.value < 0 ? needs : "");
      r->fanout_targets.push_back(t);
    };
    if (!latency) {
      const fanout_row* topic = find("topic", 64, 4, place);
      const fanout_row* one = find("channels", 64, 1, place);
      const fanout_row* iceoryx = find("iceoryx-pubsub", 64, 4, place);
      const fanout_row* zeromq = find("zeromq-pubsub", 64, 4, place);
      // The 0 for an absent row keeps the argument valid; add checks the pointers itself and
      // reports the target as missing.
      auto rate = [](const fanout_row* row) { return row != nullptr ? row->slowest_per_s.median : 0; };
      add("64 B, 4 subscribers: topic per subscriber / one-to-one messages API", topic, one, rate(topic), rate(one),
          0.5, true, "topic and channels at 64 B, subscribers 4 and 1");
      const fanout_row* batched = find("channels-batched", 64, 1, place);
      add("64 B, 4 subscribers: topic per subscriber / one-to-one messages API, batched", topic, batched, rate(topic),
          rate(batched), 0.5, true, "topic and channels-batched at 64 B, subscribers 4 and 1");
      add("64 B, 4 subscribers: topic / iceoryx, per subscriber", topic, iceoryx, rate(topic), rate(iceoryx), 10,
          true, "topic and iceoryx-pubsub at 64 B, 4 subscribers");
      add("64 B, 4 subscribers: topic / ZeroMQ PUB/SUB, per subscriber", topic, zeromq, rate(topic), rate(zeromq),
          10, true, "topic and zeromq-pubsub at 64 B, 4 subscribers");
      const fanout_row* big_topic = find("topic", MIB, 4, place);
      const fanout_row* big_one = find("channels", MIB, 1, place);
      auto bytes = [](const fanout_row* row) { return row != nullptr ? row->aggregate_bytes_per_s.median : 0; };
      add("1 MiB, 4 subscribers: topic bytes/s, all subscribers / one-to-one bytes/s", big_topic, big_one,
          bytes(big_topic), bytes(big_one), 3, true, "topic and channels at 1048576 B, subscribers 4 and 1");
    } else {
      const fanout_row* topic = find("topic-spin", 64, 8, place);
      const fanout_row* one = find("channels-spin", 64, 1, place);
      // The one target with an upper bound: at_least is false, so a ratio of 2 or less meets it.
      add("64 B, spinning: topic p50 to the last of 8 / one-to-one p50", topic, one,
          topic != nullptr ? topic->p50_us.median : 0, one != nullptr ? one->p50_us.median : 0, 2, false,
          "topic-spin at 64 B with 8 subscribers and channels-spin");
    }
  }
}

}  // namespace

void report_start(benchmark_report* r, const options* o, int argc, char** argv) {
  r->o = o;
  size_t used = 0;
  r->command[0] = '\0';
  for (int i = 0; i < argc && used < sizeof r->command; ++i) {
    // The program's path is replaced by a fixed name; the arguments are joined by single spaces
    // without quoting.
    const char* arg = i == 0 ? "ipc_compare" : argv[i];
    // snprintf returns the length it wanted to write, so on truncation used reaches or passes the
    // buffer size and the loop condition stops before the next subtraction could wrap around.
    used += static_cast<size_t>(std::snprintf(r->command + used, sizeof r->command - used, "%s%s", i ? " " : "", arg));
  }
  read_cpu_model(r->cpu_model, sizeof r->cpu_model);
  r->cpus = sysconf(_SC_NPROCESSORS_ONLN);
  read_load(r->load_start, sizeof r->load_start);
}

// Copies the result into the record, so the caller may reuse its own. The figures stay as measured
// and are converted in fanout_summarize.
void report_fanout_run(benchmark_report* r, int entry, uint32_t size, int subscribers, int round, double handoff_ns,
                       const fanout_result* result) {
  fanout_record record{};
  record.entry = entry;
  record.size = size;
  record.subscribers = subscribers;
  record.round = round;
  record.handoff_ns = handoff_ns;
  record.place = placement_of(handoff_ns);
  record.result = *result;
  r->fanout_runs.push_back(record);
}

void report_run(benchmark_report* r, int entry, uint32_t size, int round, double handoff_ns,
                const run_result* result) {
  run_record record{};
  record.entry = entry;
  record.size = size;
  record.round = round;
  record.handoff_ns = handoff_ns;
  record.place = placement_of(handoff_ns);
  const side_figures& c = result->consumer;
  const side_figures& p = result->producer;
  // The consumer's count and clock define the rate, and its count also divides the producer's CPU
  // time. With 2,000,000 messages of 64 bytes in 0.5 s, the record holds 4,000,000 messages/s and
  // 256,000,000 bytes/s.
  auto messages = static_cast<double>(c.messages);
  record.messages = c.messages;
  record.seconds = static_cast<double>(c.wall_ns) / 1e9;
  record.messages_per_s = messages / record.seconds;
  record.bytes_per_s = record.messages_per_s * size;
  record.producer_cpu_ns_per_message = static_cast<double>(p.cpu_ns) / messages;
  record.consumer_cpu_ns_per_message = static_cast<double>(c.cpu_ns) / messages;
  record.cpu_ns_per_message = record.producer_cpu_ns_per_message + record.consumer_cpu_ns_per_message;
  // Both sides' switches are added before scaling: 300 and 200 over 2,000,000 messages make 0.25
  // per 1000.
  record.switches_per_1k = static_cast<double>(p.voluntary_switches + c.voluntary_switches) * 1000.0 / messages;
  record.p50_us = static_cast<double>(result->p50_ns) / 1e3;
  record.p99_us = static_cast<double>(result->p99_ns) / 1e3;
  record.p999_us = static_cast<double>(result->p999_ns) / 1e3;
  record.max_us = static_cast<double>(result->max_ns) / 1e3;
  r->runs.push_back(record);
}

void report_summarize(benchmark_report* r) {
  const options* o = r->o;
  // Sampled before any summarizing work, as the counterpart of the load read in report_start.
  read_load(r->load_end, sizeof r->load_end);
  fanout_summarize(r);
  r->rows.clear();
  for (int s = 0; s < o->size_count; ++s) {
   for (placement place : {placement::near, placement::far}) {
    uint32_t size = o->sizes[s];
    // Marks where this size and place begin in rows. The baseline lookup and the ratio loop both
    // start here, which keeps comparisons within one size and one place.
    size_t first = r->rows.size();
    for (int entry = 0; entry < transport_entry_count(); ++entry) {
      constexpr int FIGURES = 10;
      std::vector<double> figures[FIGURES];
      for (const run_record& run : r->runs) {
        if (run.entry == entry && run.size == size && run.place == place) {
          const double values[FIGURES] = {run.messages_per_s, run.bytes_per_s, run.cpu_ns_per_message,
                                          run.switches_per_1k, run.p50_us,      run.p99_us,
                                          run.p999_us,         run.max_us,      run.consumer_cpu_ns_per_message,
                                          run.handoff_ns};
          for (int k = 0; k < FIGURES; ++k) {
            figures[k].push_back(values[k]);
          }
        }
      }
      // A transport with no runs at this size and place gets no row, which also keeps empty lists
      // away from spread_of.
      if (figures[0].empty()) {
        continue;
      }
      summary_row row{};
      row.entry = entry;
      row.size = size;
      row.place = place;
      row.runs = static_cast<int>(figures[0].size());
      // Must list the fields in the order of values above, for the same reason as in
      // fanout_summarize.
      spread* spreads[FIGURES] = {&row.messages_per_s, &row.bytes_per_s, &row.cpu_ns_per_message,
                                  &row.switches_per_1k, &row.p50_us,     &row.p99_us,
                                  &row.p999_us,         &row.max_us,     &row.consumer_cpu_ns_per_message,
                                  &row.handoff_ns};
      for (int k = 0; k < FIGURES; ++k) {
        *spreads[k] = spread_of(figures[k]);
      }
      r->rows.push_back(row);
    }
    auto rate_of = [&](const char* name) {
      for (size_t i = first; i < r->rows.size(); ++i) {
        if (r->rows[i].entry == entry_named(name)) {
          return r->rows[i].messages_per_s.median;
        }
      }
      return -1.0;
    };
    // Looked up after all rows of the group exist, since a baseline may stand later in the
    // registry than the rows measured against it. A baseline that did not run here gives -1, and
    // so do the ratios to it.
    const double pipe = rate_of("pipe");
    const double channel = rate_of("channel-threads");
    const double packed = rate_of("packed-loop");
    const double copy = rate_of("memcpy");
    for (size_t i = first; i < r->rows.size(); ++i) {
      double rate = r->rows[i].messages_per_s.median;
      r->rows[i].vs_pipe = pipe > 0 ? rate / pipe : -1;
      r->rows[i].vs_channel = channel > 0 ? rate / channel : -1;
      r->rows[i].vs_packed = packed > 0 ? rate / packed : -1;
      r->rows[i].vs_copy = copy > 0 ? rate / copy : -1;
    }
   }
  }
}
