// Every run and the summary as JSON, every run as CSV.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fanout.h"
#include "registry.h"
#include "report.h"

namespace {

// Returns null when the file cannot be opened, after printing the path and the system's reason, so
// a caller only has to pass the failure on. Mode "w" empties a file that is already there.
FILE* open_for_writing(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "ipc_compare: cannot write %s: %s\n", path, std::strerror(errno));
  }
  return f;
}

// The one place where write errors are checked. The writers ignore what each fprintf returns,
// because a stream remembers its error until it is closed.
bool close_written(FILE* f, const char* path) {
  // ferror has to come before fclose, since the stream may not be touched afterwards.
  bool ok = std::ferror(f) == 0;
  // fclose writes out what is still buffered, so it can fail when every earlier call succeeded, on
  // a full disk for instance. It stands left of && so that the file is closed even when ok is
  // already false.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "ipc_compare: cannot write %s\n", path);
  }
  return ok;
}

// A JSON string: quotes, backslashes and control characters escaped.
void json_string(FILE* f, const char* text) {
  std::fputc('"', f);
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      std::fprintf(f, "\\%c", c);
    } else if (c < 0x20) {
      std::fprintf(f, "\\u%04x", c);
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('"', f);
}

// Begins with a comma, so it can only follow a member already written in the same object.
void json_spread(FILE* f, const char* name, const spread& s) {
  std::fprintf(f, ", \"%s\": {\"median\": %.6g, \"low\": %.6g, \"high\": %.6g}", name, s.median, s.low, s.high);
}

// Records hold a transport as its index in transport_entries(). Fan-out records index another
// table and must not come through here.
const char* name_of(int entry) { return transport_entries()[entry].name; }

}  // namespace

// Writes one object front to back. Each fputs between two loops closes one array and opens the
// next, so a new section has to keep that chain of brackets and commas intact. False means the
// file could not be opened or not wholly written.
bool write_json(const benchmark_report* r, const char* path) {
  FILE* f = open_for_writing(path);
  if (f == nullptr) {
    return false;
  }
  const options* o = r->o;
  // Latency and round trip both count as timed. This picks which keys the runs and the summary
  // rows get.
  const bool timed = o->mode != run_mode::throughput;
  std::fprintf(f, "{\n  \"mode\": \"%s\",\n  \"command\": ", mode_name(o->mode));
  json_string(f, r->command);
  std::fprintf(f, ",\n  \"machine\": {\"cpus\": %ld, \"model\": ", r->cpus);
  json_string(f, r->cpu_model);
  std::fprintf(f, "},\n  \"seconds\": %g,\n  \"repeats\": %d,\n  \"rate\": %g,\n", o->seconds, o->repeats, o->rate);
  std::fprintf(f, "  \"producer_cpu\": %d,\n  \"consumer_cpu\": %d,\n  \"transports\": [", o->producer_cpu,
               o->consumer_cpu);
  for (int i = 0; i < transport_entry_count(); ++i) {
    const transport_entry& entry = transport_entries()[i];
    // The comma goes before each element but the first, so none trails after the last, which JSON
    // forbids.
    std::fprintf(f, "%s\n    {\"name\": \"%s\", \"built\": %s, ", i ? "," : "", entry.name,
                 entry.built ? "true" : "false");
    // The key itself varies: a transport that was built has "setup", any other has "missing" with
    // the reason. entry.built is null in the second case, so it is tested before each use.
    json_string(f, entry.built ? "setup" : "missing");
    std::fputs(": ", f);
    json_string(f, entry.built ? entry.built->setup : entry.missing);
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"skipped\": [", f);
  for (size_t i = 0; i < r->skipped.size(); ++i) {
    const skipped_size& s = r->skipped[i];
    std::fprintf(f, "%s\n    {\"transport\": \"%s\", \"size\": %u, \"reason\": ", i ? "," : "", name_of(s.entry),
                 s.size);
    json_string(f, s.reason);
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"left_out\": [", f);
  for (size_t i = 0; i < r->left_out.size(); ++i) {
    std::fprintf(f, "%s\"%s\"", i ? ", " : "", name_of(r->left_out[i]));
  }
  std::fputs("],\n  \"runs\": [", f);
  for (size_t i = 0; i < r->runs.size(); ++i) {
    const run_record& run = r->runs[i];
    // The cast on messages makes the argument match %llu on platforms where a 64-bit count is an
    // unsigned long.
    std::fprintf(f,
                 "%s\n    {\"transport\": \"%s\", \"size\": %u, \"round\": %d, \"handoff_ns\": %.4g, "
                 "\"placement\": \"%s\", \"messages\": %llu, \"seconds\": %.6g, "
                 "\"messages_per_s\": %.6g, \"bytes_per_s\": %.6g, \"cpu_ns_per_message\": %.6g, "
                 "\"producer_cpu_ns_per_message\": %.6g, \"consumer_cpu_ns_per_message\": %.6g, "
                 "\"voluntary_switches_per_1k\": %.6g",
                 i ? "," : "", name_of(run.entry), run.size, run.round, run.handoff_ns, placement_name(run.place),
                 static_cast<unsigned long long>(run.messages),
                 run.seconds, run.messages_per_s, run.bytes_per_s, run.cpu_ns_per_message,
                 run.producer_cpu_ns_per_message, run.consumer_cpu_ns_per_message, run.switches_per_1k);
    // In throughput mode these keys are absent, not zero, so whoever reads the file should go by
    // "mode".
    if (timed) {
      std::fprintf(f, ", \"p50_us\": %.6g, \"p99_us\": %.6g, \"p999_us\": %.6g, \"max_us\": %.6g", run.p50_us,
                   run.p99_us, run.p999_us, run.max_us);
    }
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"summary\": [", f);
  for (size_t i = 0; i < r->rows.size(); ++i) {
    const summary_row& row = r->rows[i];
    std::fprintf(f, "%s\n    {\"transport\": \"%s\", \"size\": %u, \"placement\": \"%s\", \"runs\": %d",
                 i ? "," : "", name_of(row.entry), row.size, placement_name(row.place), row.runs);
    json_spread(f, "handoff_ns", row.handoff_ns);
    if (timed) {
      json_spread(f, "p50_us", row.p50_us);
      json_spread(f, "p99_us", row.p99_us);
      json_spread(f, "p999_us", row.p999_us);
      json_spread(f, "max_us", row.max_us);
      json_spread(f, "cpu_ns_per_message", row.cpu_ns_per_message);
      json_spread(f, "consumer_cpu_ns_per_message", row.consumer_cpu_ns_per_message);
      // The same figure as messages_per_s, under the name that fits this mode. Latency mode leaves
      // the rate out of the summary, though each run above still has it.
      if (o->mode == run_mode::round_trip) {
        json_spread(f, "round_trips_per_s", row.messages_per_s);
      }
    } else {
      json_spread(f, "messages_per_s", row.messages_per_s);
      json_spread(f, "bytes_per_s", row.bytes_per_s);
      json_spread(f, "cpu_ns_per_message", row.cpu_ns_per_message);
      json_spread(f, "voluntary_switches_per_1k", row.switches_per_1k);
      // A negative ratio means there is none to give, and its key is left out. Zero is still
      // written. The three ratios below follow the same rule.
      if (row.vs_pipe >= 0) {
        std::fprintf(f, ", \"vs_pipe\": %.4g", row.vs_pipe);
      }
      if (row.vs_channel >= 0) {
        std::fprintf(f, ", \"vs_channel_threads\": %.4g", row.vs_channel);
      }
      if (row.vs_packed >= 0) {
        std::fprintf(f, ", \"vs_packed_loop\": %.4g", row.vs_packed);
      }
      if (row.vs_copy >= 0) {
        std::fprintf(f, ", \"vs_memcpy\": %.4g", row.vs_copy);
      }
    }
    std::fputs("}", f);
  }
  std::fputs("\n  ]", f);
  // The array before this ends without a comma because the call may write nothing. When it does
  // write, it brings its own leading comma.
  write_fanout_json(r, f);
  std::fputs("\n}\n", f);
  return close_written(f, path);
}

// Writes members into the object write_json has open, not a document of its own: it starts with a
// comma, ends after a closed array and leaves the file open for the caller.
void write_fanout_json(const benchmark_report* r, FILE* f) {
  const options* o = r->o;
  if (o->subscriber_count_n == 0) {
    return;
  }
  // Narrower than `timed` in write_json: only latency mode has the last_ figures.
  const bool latency = o->mode == run_mode::latency;
  // Fan-out entries are indexes into fanout_entries(), so name_of would look them up in the wrong
  // table.
  auto fanout_name = [](int entry) { return fanout_entries()[entry].name; };
  std::fputs(",\n  \"cpus\": [", f);
  for (int i = 0; i < o->cpu_count; ++i) {
    std::fprintf(f, "%s%d", i ? ", " : "", o->cpus[i]);
  }
  std::fprintf(f, "],\n  \"load_average\": {\"start\": \"%s\", \"end\": \"%s\"},\n  \"subscribers\": [",
               r->load_start, r->load_end);
  for (int i = 0; i < o->subscriber_count_n; ++i) {
    std::fprintf(f, "%s%d", i ? ", " : "", o->subscriber_counts[i]);
  }
  std::fputs("],\n  \"fanout_transports\": [", f);
  for (int i = 0; i < fanout_entry_count(); ++i) {
    const fanout_entry& entry = fanout_entries()[i];
    std::fprintf(f, "%s\n    {\"name\": \"%s\", \"built\": %s, ", i ? "," : "", entry.name,
                 entry.built ? "true" : "false");
    json_string(f, entry.built ? "setup" : "missing");
    std::fputs(": ", f);
    json_string(f, entry.built ? entry.built->setup : entry.missing);
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"fanout_skipped\": [", f);
  for (size_t i = 0; i < r->fanout_skipped.size(); ++i) {
    const fanout_skip& s = r->fanout_skipped[i];
    std::fprintf(f, "%s\n    {\"transport\": \"%s\", \"size\": %u, \"subscribers\": %d, \"reason\": ", i ? "," : "",
                 fanout_name(s.entry), s.size, s.subscribers);
    json_string(f, s.reason);
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"fanout_left_out\": [", f);
  for (size_t i = 0; i < r->fanout_left_out.size(); ++i) {
    std::fprintf(f, "%s\"%s\"", i ? ", " : "", fanout_name(r->fanout_left_out[i]));
  }
  std::fputs("],\n  \"fanout_runs\": [", f);
  for (size_t i = 0; i < r->fanout_runs.size(); ++i) {
    const fanout_record& run = r->fanout_runs[i];
    const fanout_result& x = run.result;
    std::fprintf(f,
                 "%s\n    {\"transport\": \"%s\", \"size\": %u, \"subscribers\": %d, \"round\": %d, "
                 "\"handoff_ns\": %.4g, \"placement\": \"%s\", \"messages\": %llu, "
                 "\"slowest_messages_per_s\": %.6g, \"fastest_messages_per_s\": %.6g, "
                 "\"aggregate_bytes_per_s\": %.6g, \"publisher_cpu_ns_per_message\": %.6g, "
                 "\"subscriber_cpu_ns_per_message\": %.6g",
                 i ? "," : "", fanout_name(run.entry), run.size, run.subscribers, run.round, run.handoff_ns,
                 placement_name(run.place), static_cast<unsigned long long>(x.messages), x.slowest_per_s,
                 x.fastest_per_s, x.aggregate_bytes_per_s, x.publisher_cpu_ns_per_message,
                 x.subscriber_cpu_ns_per_message);
    if (latency) {
      // The result holds whole nanoseconds. Converting to double before dividing keeps the
      // fraction: 12345 ns gives 12.345 us, where integer division would give 12. The summary rows
      // below are in microseconds already.
      std::fprintf(f, ", \"last_p50_us\": %.6g, \"last_p99_us\": %.6g, \"last_p999_us\": %.6g, \"last_max_us\": %.6g",
                   static_cast<double>(x.p50_ns) / 1e3, static_cast<double>(x.p99_ns) / 1e3,
                   static_cast<double>(x.p999_ns) / 1e3, static_cast<double>(x.max_ns) / 1e3);
    }
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"fanout_summary\": [", f);
  for (size_t i = 0; i < r->fanout_rows.size(); ++i) {
    const fanout_row& row = r->fanout_rows[i];
    std::fprintf(f,
                 "%s\n    {\"transport\": \"%s\", \"size\": %u, \"subscribers\": %d, \"placement\": \"%s\", "
                 "\"runs\": %d",
                 i ? "," : "", fanout_name(row.entry), row.size, row.subscribers, placement_name(row.place), row.runs);
    json_spread(f, "handoff_ns", row.handoff_ns);
    if (latency) {
      json_spread(f, "last_p50_us", row.p50_us);
      json_spread(f, "last_p99_us", row.p99_us);
      json_spread(f, "last_p999_us", row.p999_us);
      json_spread(f, "last_max_us", row.max_us);
    } else {
      json_spread(f, "slowest_messages_per_s", row.slowest_per_s);
      json_spread(f, "aggregate_bytes_per_s", row.aggregate_bytes_per_s);
    }
    json_spread(f, "publisher_cpu_ns_per_message", row.publisher_cpu_ns);
    json_spread(f, "subscriber_cpu_ns_per_message", row.subscriber_cpu_ns);
    if (row.vs_one_to_one >= 0) {
      std::fprintf(f, ", \"vs_one_to_one\": %.4g", row.vs_one_to_one);
    }
    std::fputs("}", f);
  }
  std::fputs("\n  ],\n  \"fanout_targets\": [", f);
  for (size_t i = 0; i < r->fanout_targets.size(); ++i) {
    const fanout_target& t = r->fanout_targets[i];
    // The object stays open here, and each branch below closes it with its own brace.
    std::fprintf(f, "%s\n    {\"what\": ", i ? "," : "");
    json_string(f, t.what);
    std::fprintf(f, ", \"placement\": \"%s\", \"goal\": %g, \"at_least\": %s", placement_name(t.place), t.goal,
                 t.at_least ? "true" : "false");
    // A negative value means the target could not be judged: value is then null and "needs" gives
    // the reason, with no "met" key.
    if (t.value >= 0) {
      // Reaching the goal exactly counts as met in both directions. With a goal of 2, a value of
      // 1.5 fails when at_least is set and passes when it is not.
      bool met = t.at_least ? t.value >= t.goal : t.value <= t.goal;
      std::fprintf(f, ", \"value\": %.4g, \"met\": %s}", t.value, met ? "true" : "false");
    } else {
      std::fputs(", \"value\": null, \"needs\": ", f);
      json_string(f, t.missing);
      std::fputs("}", f);
    }
  }
  std::fputs("\n  ]", f);
}

// Holds the one-to-one runs only, one line each, without summary or fan-out records.
bool write_csv(const benchmark_report* r, const char* path) {
  FILE* f = open_for_writing(path);
  if (f == nullptr) {
    return false;
  }
  // These 18 columns must stay in step with the three prints per row below, which give 12, 4 and 2
  // fields.
  std::fputs("mode,transport,size,round,messages,seconds,messages_per_s,bytes_per_s,cpu_ns_per_message,"
             "producer_cpu_ns_per_message,consumer_cpu_ns_per_message,voluntary_switches_per_1k,"
             "p50_us,p99_us,p999_us,max_us,handoff_ns,placement\n",
             f);
  for (const run_record& run : r->runs) {
    // Fields are written without quotes, so none may contain a comma. That is why the transport's
    // name is used and not its label, which can read "channel, threads".
    std::fprintf(f, "%s,%s,%u,%d,%llu,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,", mode_name(r->o->mode),
                 name_of(run.entry), run.size, run.round, static_cast<unsigned long long>(run.messages), run.seconds,
                 run.messages_per_s, run.bytes_per_s, run.cpu_ns_per_message, run.producer_cpu_ns_per_message,
                 run.consumer_cpu_ns_per_message, run.switches_per_1k);
    if (r->o->mode != run_mode::throughput) {
      std::fprintf(f, "%.6g,%.6g,%.6g,%.6g,", run.p50_us, run.p99_us, run.p999_us, run.max_us);
    } else {
      // Four empty fields stand in for the percentiles, so that handoff_ns and placement stay in
      // columns 17 and 18 in every mode.
      std::fputs(",,,,", f);
    }
    std::fprintf(f, "%.4g,%s\n", run.handoff_ns, placement_name(run.place));
  }
  return close_written(f, path);
}
