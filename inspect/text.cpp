/*
 * Turns channel data gathered elsewhere into the aligned lines a person reads, handed back as
 * whole strings. listing_text makes one table row per entry; picture_text writes one channel
 * section by section through the append helpers, which add to the end of the string they are
 * given. The region itself is not read here and nothing is printed. The rule states in the report
 * choose the closing verdict: broken rules come first, then blocks held by a dead party, and
 * otherwise the channel is called consistent.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>

#include "channel/extension.h"

using namespace ipc;

namespace {

// One call adds at most 511 characters: vsnprintf cuts what does not fit and still ends the text
// with a null. The attribute has the compiler check the arguments against the format, which is
// parameter 2, with its values from parameter 3 on.
__attribute__((format(printf, 2, 3))) void append(std::string* out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *out += line;
}

// Blocks shown in a list before the rest are only counted.
constexpr int32_t LISTED_BLOCKS = 24;

// Blocks 4, 5 and 6 give "4 5 6 (3)"; 30 blocks give the first 24 numbers and then " ... (30
// blocks)".
void append_blocks(std::string* out, const int32_t* blocks, int32_t count) {
  if (count == 0) {
    *out += "none";
    return;
  }
  for (int32_t i = 0; i < count && i < LISTED_BLOCKS; ++i) {
    append(out, "%s%d", i == 0 ? "" : " ", blocks[i]);
  }
  // Exactly 24 blocks are still a full list, so they end in " (24)" without the dots.
  if (count > LISTED_BLOCKS) {
    append(out, " ... (%d blocks)", count);
  } else {
    append(out, " (%d)", count);
  }
}

// The label brings its own padding and colon. The two numbers are printed only for a known event;
// otherwise the reason takes their place.
void append_event(std::string* out, const char* label, const event_state& event) {
  if (event.known) {
    append(out, "%s signalled %u, sleepers %u\n", label, event.signalled, event.sleepers);
  } else {
    append(out, "%s state not shown (%s)\n", label, event.why);
  }
}

// The extension page's lines; none without a page.
void append_page(std::string* out, const page_state& page) {
  if (!page.present) {
    return;
  }
  // Returning here keeps the words of a half-made page from being printed as counts.
  if (!page.laid_out) {
    *out += "page      not laid out (its creator died before it finished)\n";
    return;
  }
  // The first join takes over from nobody: 1 join gives 0 takeovers, 3 give 2. The test also keeps
  // 0 joins from wrapping round to 4294967295.
  auto takeovers = [](uint32_t joins) { return joins > 1 ? joins - 1 : 0; };
  append(out, "page      reader: joins %u (%u takeovers), ", page.joins[0], takeovers(page.joins[0]));
  // The set bit is tested first, since without it the word holds no position to unpack. After
  // that, the offset RESUME_SKIPPED is a mark and not a byte position, so it must be caught before
  // an offset is printed.
  if ((page.resume & ipc::detail::RESUME_SET) == 0) {
    *out += "nothing taken yet";
  } else if (ipc::detail::resume_offset(page.resume) == ipc::detail::RESUME_SKIPPED) {
    append(out, "resumes after block %d", ipc::detail::resume_block(page.resume));
  } else {
    append(out, "resumes in block %d at %u", ipc::detail::resume_block(page.resume),
           ipc::detail::resume_offset(page.resume));
  }
  // Variadic arguments are not converted to suit the format, so each count is cast to the exact
  // type %llu takes.
  append(out, "; received %llu (%llu bytes); dropped %llu too large, %llu corrupt, %llu lost\n",
         static_cast<unsigned long long>(page.received), static_cast<unsigned long long>(page.received_bytes),
         static_cast<unsigned long long>(page.too_large), static_cast<unsigned long long>(page.corrupt),
         static_cast<unsigned long long>(page.lost));
  append(out, "          writer: joins %u (%u takeovers); sent %llu (%llu bytes); %llu given up mid-message\n",
         page.joins[1], takeovers(page.joins[1]), static_cast<unsigned long long>(page.sent),
         static_cast<unsigned long long>(page.sent_bytes), static_cast<unsigned long long>(page.gave_up));
}

const char* state_text(rule_state state) {
  switch (state) {
    case rule_state::kept:
      return "kept";
    case rule_state::broken:
      return "BROKEN";
    case rule_state::unjudged:
      return "not judged";
  }
  // Reached only by a value outside the three states. With no default label above, a compiler can
  // still warn when a new state is left out of the switch.
  return "not judged";
}

// What stops a ring whose party died holding blocks, and what will settle it.
void append_wedge(std::string* out, const channel_picture& picture) {
  // Called only when no rule is broken and at least one of the two wedge flags is set, so a reason
  // always follows the heading.
  const region_report& report = picture.report;
  // A held arc starts at its side's tail cursor, so that cursor names the first block: 2 blocks
  // with write_tail at 7 read "the writer is gone holding 2 blocks from 7".
  auto held = [&](const char* side, arc_id arc, cursor_id from) {
    int32_t n = report.arcs[arc];
    append(out, "the %s is gone holding %d block%s from %d", side, n, n == 1 ? "" : "s", report.cursors[from]);
  };
  *out += "verdict   WEDGED: ";
  if (picture.wedged.writer_gone_holding) {
    held("writer", WRITER_HELD, WRITE_TAIL);
    *out += picture.reader == party_state::alive
                ? "; the reader, when it next finds nothing to take, commits them empty and is handed every "
                  "block before them, or a new writer does so as it joins"
                : "; a new writer commits them empty as it joins";
  }
  if (picture.wedged.reader_gone_holding) {
    *out += picture.wedged.writer_gone_holding ? "; " : "";
    held("reader", READER_HELD, READ_TAIL);
    *out += "; a new reader retires them as it joins and is handed what comes after";
  }
  // Removal is suggested only when reader, writer and creator are all not alive, the condition the
  // --remove-dead option sets.
  if (picture.reader != party_state::alive && picture.writer != party_state::alive && !picture.creator_alive) {
    *out += "; nobody holds the channel: ipc_inspect --remove-dead removes it";
  }
  *out += "\n";
}

}  // namespace

std::string listing_text(const std::vector<channel_entry>& channels) {
  std::string out;
  if (channels.empty()) {
    return "no channels\n";
  }
  // The row format below repeats these widths; change both together or the columns drift apart.
  append(&out, "%-28s %-8s %-7s %-9s %-9s %-10s %-10s %-6s %-6s %s\n", "channel", "pid", "creator", "mem",
         "evt_avail", "evt_filled", "objects", "reader", "writer", "messages");
  for (const channel_entry& entry : channels) {
    std::string sizes[OBJECT_COUNT];
    int present = 0;
    for (int object = 0; object < OBJECT_COUNT; ++object) {
      present += entry.present[object] ? 1 : 0;
      // "missing" means the object is not there; "?" means it is there but its size is not known.
      sizes[object] = !entry.present[object]    ? "missing"
                      : entry.size_known[object] ? std::to_string(entry.size[object])
                                                 : "?";
    }
    // Without the section the creator is shown as "-", not as dead.
    const char* creator = !entry.present[OBJECT_MEM] ? "-" : entry.creator_alive ? "alive" : "dead";
    std::string pid = entry.pid != 0 ? std::to_string(entry.pid) : "-";
    // The counters, where the channel has a page: sent and received, and dropped in all.
    std::string messages = "-";
    if (entry.page.laid_out) {
      const page_state& p = entry.page;
      messages = "sent " + std::to_string(p.sent) + ", received " + std::to_string(p.received) + ", dropped " +
                 std::to_string(p.too_large + p.corrupt + p.lost);
    }
    append(&out, "%-28s %-8s %-7s %-9s %-9s %-10s %-10s %-6s %-6s %s\n", entry.name, pid.c_str(), creator,
           sizes[OBJECT_MEM].c_str(), sizes[OBJECT_EVT_AVAIL].c_str(), sizes[OBJECT_EVT_FILLED].c_str(),
           present == OBJECT_COUNT ? "all 3" : "INCOMPLETE", entry.reader_alive ? "alive" : "-",
           entry.writer_alive ? "alive" : "-", messages.c_str());
  }
  append(&out, "%d channel%s\n", static_cast<int>(channels.size()), channels.size() == 1 ? "" : "s");
  return out;
}

std::string picture_text(const channel_picture& picture) {
  const region_report& report = picture.report;
  std::string out;
  append(&out, "channel   %s\n", picture.name);
  if (picture.pid_known) {
    append(&out, "creator   pid %u, %s\n", picture.pid, picture.creator_alive ? "alive" : "gone");
  } else {
    append(&out, "creator   %s\n", picture.creator_alive ? "alive" : "gone");
  }
  append(&out, "parties   reader %s, writer %s\n", party_text(picture.reader), party_text(picture.writer));
  out += "cursors  ";
  for (int k = 0; k < CURSOR_COUNT; ++k) {
    append(&out, " %s %d", cursor_key(static_cast<cursor_id>(k)), report.cursors[k]);
  }
  out += "\n";
  if (picture.rates.known) {
    out += "moved    ";
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      double rate = picture.rates.steps_per_second[k];
      // The rate is exactly 0 only when no step was counted. A slow cursor at 0.4 steps a second
      // also prints as "0/s", but without STILL.
      append(&out, " %s %.0f/s%s", cursor_key(static_cast<cursor_id>(k)), rate, rate == 0 ? " STILL" : "");
    }
    out += picture.rates.may_be_short ? " (or more: some cursor went 3/4 of the ring between two looks)\n" : "\n";
  }
  out += "arcs     ";
  // A negative first arc marks the whole set as unknown, so the others are not looked at.
  if (report.arcs[0] < 0) {
    out += " not known (see the rules)\n";
  } else {
    for (int k = 0; k < ARC_COUNT; ++k) {
      append(&out, "%s %s %d", k == 0 ? "" : ",", arc_text(static_cast<arc_id>(k)), report.arcs[k]);
    }
    out += "\n";
  }
  out += "flagged   by the reader (read_done): ";
  append_blocks(&out, report.reader_flagged, report.reader_flagged_count);
  out += "\n          by the writer (write_done): ";
  append_blocks(&out, report.writer_flagged, report.writer_flagged_count);
  out += "\n";
  append_event(&out, "events    filled (wakes the reader):", picture.filled);
  append_event(&out, "          avail (wakes the writer): ", picture.avail);
  append_page(&out, picture.page);
  // Indexed by the numeric value of rule_state, so there is room for three states numbered 0 to 2;
  // a fourth needs a larger array.
  int count[3] = {};
  for (const rule_verdict& verdict : report.rules) {
    ++count[static_cast<int>(verdict.state)];
  }
  append(&out, "rules     %d of %d kept", count[static_cast<int>(rule_state::kept)], static_cast<int>(RULE_COUNT));
  int broken = count[static_cast<int>(rule_state::broken)];
  if (broken > 0) {
    append(&out, ", %d BROKEN", broken);
  }
  if (count[static_cast<int>(rule_state::unjudged)] > 0) {
    append(&out, ", %d not judged", count[static_cast<int>(rule_state::unjudged)]);
  }
  out += "\n";
  for (int rule = 0; rule < RULE_COUNT; ++rule) {
    const rule_verdict& verdict = report.rules[rule];
    // Kept rules appear only in the count above; broken and unjudged ones get a line each with
    // their detail.
    if (verdict.state == rule_state::kept) {
      continue;
    }
    append(&out, "          %-10s %-19s %s", state_text(verdict.state), ring_rule_key(static_cast<ring_rule>(rule)),
           verdict.detail);
    // The detail stands alone for a single offender; the total is added from 2 up.
    if (verdict.offenders > 1) {
      append(&out, " (%d in all)", verdict.offenders);
    }
    out += "\n";
  }
  // A broken rule outranks a wedge, whose text relies on the arcs and cursors making sense.
  // Unjudged rules do not count as broken, so a picture with some of them can still end as
  // consistent.
  if (broken == 0 && (picture.wedged.writer_gone_holding || picture.wedged.reader_gone_holding)) {
    append_wedge(&out, picture);
  } else if (broken == 0) {
    out += "verdict   consistent\n";
  } else {
    append(&out, "verdict   INCONSISTENT: %d rule%s broken\n", broken, broken == 1 ? "" : "s");
  }
  return out;
}
