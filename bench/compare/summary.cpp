#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "registry.h"
#include "report.h"

namespace {

spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void read_cpu_model(char* out, size_t out_size) {
  std::snprintf(out, out_size, "unknown");
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) {
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) {
        std::snprintf(out, out_size, "%s", colon + 2);
        out[std::strcspn(out, "\n")] = '\0';
      }
      break;
    }
  }
  std::fclose(f);
}

int entry_named(const char* name) {
  for (int i = 0; i < transport_entry_count(); ++i) {
    if (std::strcmp(transport_entries()[i].name, name) == 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace

void report_start(benchmark_report* r, const options* o, int argc, char** argv) {
  r->o = o;
  size_t used = 0;
  r->command[0] = '\0';
  for (int i = 0; i < argc && used < sizeof r->command; ++i) {
    const char* arg = i == 0 ? "ipc_compare" : argv[i];
    used += static_cast<size_t>(std::snprintf(r->command + used, sizeof r->command - used, "%s%s", i ? " " : "", arg));
  }
  read_cpu_model(r->cpu_model, sizeof r->cpu_model);
  r->cpus = sysconf(_SC_NPROCESSORS_ONLN);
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
  auto messages = static_cast<double>(c.messages);
  record.messages = c.messages;
  record.seconds = static_cast<double>(c.wall_ns) / 1e9;
  record.messages_per_s = messages / record.seconds;
  record.bytes_per_s = record.messages_per_s * size;
  record.producer_cpu_ns_per_message = static_cast<double>(p.cpu_ns) / messages;
  record.consumer_cpu_ns_per_message = static_cast<double>(c.cpu_ns) / messages;
  record.cpu_ns_per_message = record.producer_cpu_ns_per_message + record.consumer_cpu_ns_per_message;
  record.switches_per_1k = static_cast<double>(p.voluntary_switches + c.voluntary_switches) * 1000.0 / messages;
  record.p50_us = static_cast<double>(result->p50_ns) / 1e3;
  record.p99_us = static_cast<double>(result->p99_ns) / 1e3;
  record.p999_us = static_cast<double>(result->p999_ns) / 1e3;
  record.max_us = static_cast<double>(result->max_ns) / 1e3;
  r->runs.push_back(record);
}

void report_summarize(benchmark_report* r) {
  const options* o = r->o;
  r->rows.clear();
  for (int s = 0; s < o->size_count; ++s) {
   for (placement place : {placement::near, placement::far}) {
    uint32_t size = o->sizes[s];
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
      if (figures[0].empty()) {
        continue;
      }
      summary_row row{};
      row.entry = entry;
      row.size = size;
      row.place = place;
      row.runs = static_cast<int>(figures[0].size());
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
