// ipc_compare: the channel next to the IPC mechanisms a user would pick instead, on this
// machine, in one run. See --help.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fanout.h"
#include "handoff.h"
#include "options.h"
#include "registry.h"
#include "report.h"
#include "run.h"
#include "scratch.h"
#include "side.h"

namespace {

struct fanout_planned {
  int entry;  // index into fanout_entries()
  int subscribers;
};

// Per size, the fan-out runs of one round: every chosen row that takes part in the mode at
// each subscriber count, and the N-channel rows with 1 subscriber too, since every row is
// held to those. Rows that cannot run a size or count say why, once.
std::vector<std::vector<fanout_planned>> fanout_plan_runs(const options& o, benchmark_report* report) {
  std::vector<std::vector<fanout_planned>> by_size(o.size_count);
  if (o.subscriber_count_n == 0) {
    return by_size;
  }
  std::vector<int> counts(o.subscriber_counts, o.subscriber_counts + o.subscriber_count_n);
  for (int i = 0; i < fanout_entry_count(); ++i) {
    const fanout_transport* t = fanout_entries()[i].built;
    if (!o.fanout_chosen[i]) {
      continue;
    }
    if ((t->modes & mode_bit(o.mode)) == 0) {
      report->fanout_left_out.push_back(i);
      continue;
    }
    std::vector<int> mine = counts;
    if (std::strncmp(t->name, "channels", 8) == 0 && std::find(mine.begin(), mine.end(), 1) == mine.end()) {
      mine.insert(mine.begin(), 1);
    }
    for (int s = 0; s < o.size_count; ++s) {
      for (int n : mine) {
        fanout_skip skip{i, o.sizes[s], n, ""};
        if (t->fits != nullptr && !t->fits(o.sizes[s], n, skip.reason, sizeof skip.reason)) {
          std::fprintf(stderr, "ipc_compare: %s, %d subscribers, %u-byte messages skipped: %s\n", t->name, n,
                       o.sizes[s], skip.reason);
          report->fanout_skipped.push_back(skip);
        } else {
          by_size[s].push_back({i, n});
        }
      }
    }
  }
  return by_size;
}

void progress(int round, int rounds, int done, int total, const char* name, uint32_t size, double handoff_ns) {
  static const bool terminal = isatty(STDERR_FILENO) != 0;
  std::fprintf(stderr, "%sipc_compare: round %d/%d, run %d/%d: %s, %u-byte messages, %s (handoff %.0f ns)%s",
               terminal ? "\r\033[K" : "", round, rounds, done, total, name, size,
               placement_name(placement_of(handoff_ns)), handoff_ns, terminal ? "" : "\n");
  std::fflush(stderr);
}

// The publisher's CPU against each subscriber CPU the run uses, the farthest: the slowest
// subscriber sets the figures, and one pair's place does not tell the others'.
double fanout_handoff_ns(const fanout_plan& plan) {
  double farthest = 0;
  int used = plan.cpu_count < 2 ? 1 : std::min(plan.subscribers, plan.cpu_count - 1);
  for (int i = 0; i < used; ++i) {
    farthest = std::max(farthest, handoff_measure_ns(plan.cpu_count > 0 ? plan.cpus[0] : -1,
                                                     fanout_subscriber_cpu(&plan, i)));
  }
  return farthest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], SIDE_ARGUMENT) == 0) {
    return side_process_main(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], FANOUT_SIDE_ARGUMENT) == 0) {
    return fanout_side_main(argc, argv);
  }
  options o{};
  int status = options_parse(argc, argv, &o);
  if (status >= 0) {
    return status;
  }
  affinity_save();
  sweep_stale();
  std::atexit(cleanup_all);

  benchmark_report report{};
  report_start(&report, &o, argc, argv);
  std::vector<int> chosen;
  for (int i = 0; i < transport_entry_count(); ++i) {
    if (!o.chosen[i]) {
      continue;
    }
    if ((transport_entries()[i].built->modes & mode_bit(o.mode)) == 0) {
      report.left_out.push_back(i);
    } else {
      chosen.push_back(i);
    }
  }
  // Per size, the transports that can carry it here; the others say why not, once.
  std::vector<std::vector<int>> by_size(o.size_count);
  int total = 0;
  for (int s = 0; s < o.size_count; ++s) {
    for (int entry : chosen) {
      const transport* t = transport_entries()[entry].built;
      skipped_size skip{entry, o.sizes[s], ""};
      if (t->size_fits != nullptr && !t->size_fits(o.sizes[s], skip.reason, sizeof skip.reason)) {
        std::fprintf(stderr, "ipc_compare: %s, %u-byte messages skipped: %s\n", t->name, o.sizes[s], skip.reason);
        report.skipped.push_back(skip);
      } else {
        by_size[s].push_back(entry);
      }
    }
    total += static_cast<int>(by_size[s].size()) * o.repeats;
  }
  std::vector<std::vector<fanout_planned>> fanout_by_size = fanout_plan_runs(o, &report);
  for (const auto& runs : fanout_by_size) {
    total += static_cast<int>(runs.size()) * o.repeats;
  }

  int done = 0;
  for (int round = 0; round < o.repeats; ++round) {
    double round_handoff = handoff_measure_ns(o.producer_cpu, o.consumer_cpu);
    std::printf("round %d/%d: one-way cache-line handoff %.0f ns, %s\n", round + 1, o.repeats, round_handoff,
                placement_name(placement_of(round_handoff)));
    for (int s = 0; s < o.size_count; ++s) {
      const std::vector<int>& entries = by_size[s];
      // Each round starts one transport further on, so none always runs first or last.
      for (size_t k = 0; k < entries.size(); ++k) {
        int entry = entries[(k + static_cast<size_t>(round)) % entries.size()];
        const transport* t = transport_entries()[entry].built;
        // The host may move the pair between places within seconds: each run gets its own.
        double handoff = handoff_measure_ns(o.producer_cpu, o.consumer_cpu);
        progress(round + 1, o.repeats, ++done, total, t->name, o.sizes[s], handoff);
        run_plan plan{o.sizes[s], o.seconds, o.mode, o.rate, o.producer_cpu, o.consumer_cpu, false};
        run_result result{};
        run_once(t, &plan, &result);
        report_run(&report, entry, o.sizes[s], round, handoff, &result);
      }
    }
    for (int s = 0; s < o.size_count; ++s) {
      const std::vector<fanout_planned>& runs = fanout_by_size[s];
      for (size_t k = 0; k < runs.size(); ++k) {
        const fanout_planned& planned = runs[(k + static_cast<size_t>(round)) % runs.size()];
        const fanout_transport* t = fanout_entries()[planned.entry].built;
        fanout_plan plan{};
        plan.base = run_plan{o.sizes[s], o.seconds, o.mode, o.rate, o.producer_cpu, o.consumer_cpu, true};
        plan.subscribers = planned.subscribers;
        plan.cpu_count = o.cpu_count;
        std::copy(o.cpus, o.cpus + o.cpu_count, plan.cpus);
        double handoff = fanout_handoff_ns(plan);
        char name[96];
        std::snprintf(name, sizeof name, "%s, %d subscriber%s", t->name, planned.subscribers,
                      planned.subscribers == 1 ? "" : "s");
        progress(round + 1, o.repeats, ++done, total, name, o.sizes[s], handoff);
        fanout_result result{};
        fanout_run_once(t, &plan, &result);
        report_fanout_run(&report, planned.entry, o.sizes[s], planned.subscribers, round, handoff, &result);
      }
    }
  }
  if (isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "\r\033[K");
  }

  report_summarize(&report);
  print_table(&report);
  bool ok = true;
  ok = (o.json_path == nullptr || write_json(&report, o.json_path)) && ok;
  ok = (o.csv_path == nullptr || write_csv(&report, o.csv_path)) && ok;
  ok = (o.plot_path == nullptr || write_plot(&report, o.plot_path)) && ok;
  ok = (o.cpu_plot_path == nullptr || write_cpu_plot(&report, o.cpu_plot_path)) && ok;
  return ok ? 0 : 1;
}
