// The plots, drawn by gnuplot from data files in the benchmark's temporary folder: messages/s
// and bytes/s against message size, or the latency percentiles per size; and in the timed
// modes, latency against the CPU time it costs.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registry.h"
#include "report.h"
#include "scratch.h"

namespace {

const char* label_of(int entry) { return transport_entries()[entry].built->label; }

// The transports in the summary, each once, in table order.
std::vector<int> entries_shown(const benchmark_report* r) {
  std::vector<int> entries;
  // Looping over the table on the outside gives table order, and the break keeps repeats out: rows
  // with entries 5, 2, 5 come back as 2, 5.
  for (int entry = 0; entry < transport_entry_count(); ++entry) {
    for (const summary_row& row : r->rows) {
      if (row.entry == entry) {
        entries.push_back(entry);
        break;
      }
    }
  }
  return entries;
}

// Replaces whatever an earlier plot left at this path. The text is buffered, so a full disk may
// show only when fclose flushes it; that is why its result counts too. fclose stands first in the
// condition so that the file is closed even after fputs has failed.
bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Declared apart from its definition because GCC takes the attribute only on a declaration. With
// it the compiler checks the arguments against the format string at every call.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...) {
  // One call yields at most 1023 characters and cuts the rest, so long scripts and data files are
  // built by appending one formatted piece after another.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Makes a gnuplot double-quoted string, in which a backslash starts an escape. Quotes and
// backslashes therefore get a backslash of their own: a"b becomes "a\"b". Paths, labels and titles
// all pass through here before they enter a script.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    out += *p == '"' || *p == '\\' ? std::string("\\") + *p : std::string(1, *p);
  }
  return out + "\"";
}

std::string title_of(const benchmark_report* r) {
  const options* o = r->o;
  std::string title = format("ipc_compare %s, %s, %ld CPUs; medians of %d, range as error bars",
                             mode_name(o->mode), r->cpu_model, r->cpus, o->repeats);
  if (o->mode == run_mode::latency) {
    title += format("; %g messages/s offered", o->rate);
  }
  // A negative producer_cpu leaves the CPU numbers out of the title.
  if (o->producer_cpu >= 0) {
    title += format("; producer on CPU %d, consumer on CPU %d", o->producer_cpu, o->consumer_cpu);
  }
  return title;
}

// The arguments are, in this order, the image height, the output path, the layout's rows and
// columns, and the title. Path and title must come through quoted(), since the %s places have no
// quotes around them. The noenhanced words keep underscores and carets in labels and the title
// from being read as markup.
const char* const PREAMBLE =
    "set terminal svg size 1400,%d dynamic font 'sans,12' background '#ffffff'\n"
    "set output %s\n"
    "set grid xtics ytics mytics\n"
    "set key below maxcols 4 noenhanced\n"
    "set multiplot layout %d,%d title %s noenhanced\n";

// One colour and point shape per transport, the same in every panel; the channel's lines
// are drawn thicker.
const char* const COLOURS[] = {"#d62728", "#ff7f0e", "#1f77b4", "#2ca02c", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#000000"};
constexpr int COLOUR_COUNT = sizeof COLOURS / sizeof COLOURS[0];

std::string line_styles() {
  std::string styles;
  // Styles are set for the whole table, not just for the transports shown, so a transport looks
  // the same whichever others are plotted. gnuplot counts line types from 1, hence entry + 1 here
  // and after every lt in the plot commands.
  for (int entry = 0; entry < transport_entry_count(); ++entry) {
    bool channel = std::strncmp(transport_entries()[entry].name, "channel", 7) == 0;
    // Colours repeat after 11 entries and point shapes after 10, so the pair stays distinct for
    // 110 entries: entry 11 has entry 0's colour, but point type 5 instead of 4.
    styles += format("set linetype %d lc rgb '%s' lw %d pt %d ps 0.7\n", entry + 1, COLOURS[entry % COLOUR_COUNT],
                     channel ? 3 : 2, 4 + entry % 10);
  }
  return styles;
}

// Two panels side by side read the same file per transport, once for messages and once for bytes.
// The file names must match those throughput_data writes.
std::string throughput_script(const benchmark_report* r, const char* dir, const char* path) {
  std::vector<int> entries = entries_shown(r);
  std::string script = format(PREAMBLE, 640, quoted(path).c_str(), 1, 2, quoted(title_of(r).c_str()).c_str());
  script += line_styles();
  // %L is the power of ten, so the tick at 1000000 reads as 10 with a raised 6.
  script += "set logscale xy 10\nset xlabel 'message size (bytes)'\nset format y '10^{%L}'\n";
  // Each column list is x, y, low, high, as yerrorlines wants them. Field 1 is the size, 2 to 4
  // are messages/s and 5 to 7 bytes/s, so a change to the line throughput_data writes has to be
  // made here as well.
  const char* columns[2][2] = {{"messages/s", "1:2:3:4"}, {"bytes/s", "1:5:6:7"}};
  for (auto& column : columns) {
    script += format("set ylabel '%s'\nplot ", column[0]);
    for (size_t i = 0; i < entries.size(); ++i) {
      // All curves of a panel belong to one plot command: every curve but the first is preceded by
      // a comma and a backslash that continues the line.
      script += format("%s%s using %s with yerrorlines lt %d title %s", i ? ", \\\n  " : "",
                       quoted(format("%s/plot_%d.dat", dir, entries[i]).c_str()).c_str(), column[1],
                       entries[i] + 1, quoted(label_of(entries[i])).c_str());
    }
    script += "\n";
  }
  return script + "unset multiplot\n";
}

bool throughput_data(const benchmark_report* r, const char* dir) {
  // One file per transport with one line per summary row. gnuplot joins the points in file order,
  // so the curve follows the order of r->rows.
  for (int entry : entries_shown(r)) {
    std::string text = "# size messages/s (median low high) bytes/s (median low high)\n";
    for (const summary_row& row : r->rows) {
      if (row.entry == entry) {
        text += format("%u %.6g %.6g %.6g %.6g %.6g %.6g\n", row.size, row.messages_per_s.median,
                       row.messages_per_s.low, row.messages_per_s.high, row.bytes_per_s.median, row.bytes_per_s.low,
                       row.bytes_per_s.high);
      }
    }
    if (!write_file(format("%s/plot_%d.dat", dir, entry), text)) {
      return false;
    }
  }
  return true;
}

std::string latency_script(const benchmark_report* r, const char* dir, const char* path) {
  std::vector<int> entries = entries_shown(r);
  int sizes = r->o->size_count;
  int columns = sizes < 2 ? 1 : 2;
  // Rounds up, so that an odd last size still gets a row: 3 sizes in 2 columns give (3 + 1) / 2 =
  // 2 rows, and an image 180 + 420 * 2 = 1020 high. A single size gets one column and one row.
  int rows = (sizes + columns - 1) / columns;
  std::string script =
      format(PREAMBLE, 180 + 420 * rows, quoted(path).c_str(), rows, columns, quoted(title_of(r).c_str()).c_str());
  script += line_styles();
  // The four percentiles sit at x = 1 to 4; the range leaves a margin at both sides so that the
  // outer points and their bars clear the frame.
  script += format("set logscale y 10\nset ylabel '%s (us)'\nset xrange [0.7:4.3]\n",
                   r->o->mode == run_mode::round_trip ? "round trip" : "one-way latency");
  script += "set xtics ('p50' 1, 'p99' 2, 'p99.9' 3, 'max' 4)\n";
  for (int s = 0; s < sizes; ++s) {
    uint32_t size = r->o->sizes[s];
    script += format("set title '%u-byte messages'\nplot ", size);
    // Tells whether a curve has been written for this size. The loop index cannot decide about the
    // comma here, because a transport may have no row at this size.
    bool any = false;
    for (int entry : entries) {
      for (const summary_row& row : r->rows) {
        if (row.entry == entry && row.size == size) {
          script += format("%s%s using 1:2:3:4 with yerrorlines lt %d title %s", any ? ", \\\n  " : "",
                           quoted(format("%s/latency_%d_%u.dat", dir, entry, size).c_str()).c_str(), entry + 1,
                           quoted(label_of(entry)).c_str());
          any = true;
        }
      }
    }
    // The plot command is already begun at this point and needs an argument, so a size without
    // rows gets NaN, which names no data file and adds nothing to the key.
    script += any ? "\n" : "NaN notitle\n";
  }
  return script + "unset multiplot\n";
}

bool latency_data(const benchmark_report* r, const char* dir) {
  for (const summary_row& row : r->rows) {
    // This order is tied to the tick labels in latency_script: index k is drawn at x = k + 1, so
    // p50 is at 1 and the maximum at 4.
    const spread* percentiles[4] = {&row.p50_us, &row.p99_us, &row.p999_us, &row.max_us};
    std::string text = "# percentile latency_us (median low high)\n";
    for (int k = 0; k < 4; ++k) {
      text += format("%d %.6g %.6g %.6g\n", k + 1, percentiles[k]->median, percentiles[k]->low,
                     percentiles[k]->high);
    }
    if (!write_file(format("%s/latency_%d_%u.dat", dir, row.entry, row.size), text)) {
      return false;
    }
  }
  return true;
}

// Per size, one point pair per transport: its p50 and p99 latency over the CPU time per
// message (the reader's one way; both sides' for a round trip), joined by a line.
std::string cpu_script(const benchmark_report* r, const char* dir, const char* path) {
  std::vector<int> entries = entries_shown(r);
  const bool round_trip = r->o->mode == run_mode::round_trip;
  int sizes = r->o->size_count;
  int columns = sizes < 2 ? 1 : 2;
  int rows = (sizes + columns - 1) / columns;
  // The layout is worked out as in latency_script, with taller panels: 3 sizes give 2 rows and a
  // height of 180 + 480 * 2 = 1140.
  std::string script =
      format(PREAMBLE, 180 + 480 * rows, quoted(path).c_str(), rows, columns, quoted(title_of(r).c_str()).c_str());
  script += line_styles();
  script += format("set logscale xy 10\nset xlabel '%s'\nset ylabel '%s (us), p50 (lower point) to p99'\n",
                   round_trip ? "CPU time of both sides per round trip (ns)" : "CPU time of the reader per message (ns)",
                   round_trip ? "round trip" : "one-way latency");
  for (int s = 0; s < sizes; ++s) {
    uint32_t size = r->o->sizes[s];
    script += format("set title '%u-byte messages'\nplot ", size);
    bool any = false;
    for (int entry : entries) {
      for (const summary_row& row : r->rows) {
        if (row.entry == entry && row.size == size) {
          // Reads the two-line file cpu_data wrote. There are no low and high fields in it, so
          // this plot has no error bars.
          script += format("%s%s using 1:2 with linespoints lt %d title %s", any ? ", \\\n  " : "",
                           quoted(format("%s/cpu_%d_%u.dat", dir, entry, size).c_str()).c_str(), entry + 1,
                           quoted(label_of(entry)).c_str());
          any = true;
        }
      }
    }
    script += any ? "\n" : "NaN notitle\n";
  }
  return script + "unset multiplot\n";
}

bool cpu_data(const benchmark_report* r, const char* dir) {
  const bool round_trip = r->o->mode == run_mode::round_trip;
  for (const summary_row& row : r->rows) {
    // The choice has to agree with the x axis label in cpu_script, which tests the same mode.
    double cpu = round_trip ? row.cpu_ns_per_message.median : row.consumer_cpu_ns_per_message.median;
    // Both lines carry the same x, so the joined pair stands upright: 250 ns with a p50 of 1.2 us
    // and a p99 of 4 us gives the points (250, 1.2) and (250, 4).
    std::string text = format("# cpu_ns latency_us: p50, then p99\n%.6g %.6g\n%.6g %.6g\n", cpu, row.p50_us.median,
                              cpu, row.p99_us.median);
    if (!write_file(format("%s/cpu_%d_%u.dat", dir, row.entry, row.size), text)) {
      return false;
    }
  }
  return true;
}

bool run_gnuplot(const char* script_path) {
  // The child gets a copy of the stdio buffers; emptying them before the fork keeps pending output
  // from being printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    const char* argv[] = {"gnuplot", script_path, nullptr};
    // Looks gnuplot up in PATH and returns only when it could not be started, so the lines below
    // are the failure path.
    execvp(argv[0], const_cast<char**>(argv));
    std::fprintf(stderr, "ipc_compare: cannot run gnuplot (Debian: gnuplot-nox): %s\n", std::strerror(errno));
    // _exit skips the exit handlers and buffers inherited from the benchmark, which belong to the
    // parent. The nonzero status makes the parent report failure.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return false;
  }
  // A gnuplot that was killed by a signal counts as failed, as does one that stopped with an error
  // status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool write_plot(const benchmark_report* r, const char* path) {
  const char* dir = scratch_dir();
  if (dir == nullptr) {
    return false;
  }
  // Round trips count as latency here: both timed modes fill the percentiles that this plot shows.
  bool latency = r->o->mode != run_mode::throughput;
  std::string script_path = format("%s/plot.gp", dir);
  std::string script = latency ? latency_script(r, dir, path) : throughput_script(r, dir, path);
  // The order matters: the script names the data files, so they and the script must be complete
  // before gnuplot starts. The first step that fails stops the rest.
  bool ok = (latency ? latency_data(r, dir) : throughput_data(r, dir)) && write_file(script_path, script) &&
            run_gnuplot(script_path.c_str());
  if (!ok) {
    std::fprintf(stderr, "ipc_compare: no plot written to %s\n", path);
  }
  return ok;
}

bool write_cpu_plot(const benchmark_report* r, const char* path) {
  const char* dir = scratch_dir();
  if (dir == nullptr) {
    return false;
  }
  // The script and the data files have names of their own, so this plot and the one from
  // write_plot can share the folder without overwriting each other.
  std::string script_path = format("%s/cpu_plot.gp", dir);
  bool ok = cpu_data(r, dir) && write_file(script_path, cpu_script(r, dir, path)) && run_gnuplot(script_path.c_str());
  if (!ok) {
    std::fprintf(stderr, "ipc_compare: no plot written to %s\n", path);
  }
  return ok;
}
