#include "decode.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "channel/extension.h"
#include "platform/platform.h"

using namespace ipc;

namespace {

// What each rule is called in the output; decode.h states each one.
constexpr const char* RULE_KEYS[RULE_COUNT] = {
    "cursors_in_range", "links_in_range",      "links_one_cycle", "prev_mirrors_next",
    "cursors_in_order", "committed_not_empty", "free_not_empty",  "flags_are_bits",
    "read_flags_held",  "write_flags_held",    "reserved_zero",   "sizes_fit",
    "not_both_asleep",  "events_sound",        "resume_in_ring",
};

const char* const CURSOR_KEYS[CURSOR_COUNT] = {"read_tail", "read_head", "write_tail", "write_head"};
const char* const ARC_TEXTS[ARC_COUNT] = {"held by the reader", "committed", "held by the writer", "free"};
const char* const ARC_KEYS[ARC_COUNT] = {"reader_held", "committed", "writer_held", "free"};

// Which arc a block lies in, or none when the arcs are not known.
constexpr int32_t NO_ARC = -1;

__attribute__((format(printf, 2, 3))) void set_detail(rule_verdict* verdict, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(verdict->detail, sizeof verdict->detail, format, args);
  va_end(args);
}

// Counts one offender; the first one's block and what was found are kept.
__attribute__((format(printf, 3, 4))) void offend(rule_verdict* verdict, int32_t block, const char* format, ...) {
  if (verdict->offenders++ > 0) {
    return;
  }
  verdict->state = rule_state::broken;
  verdict->block = block;
  va_list args;
  va_start(args, format);
  std::vsnprintf(verdict->detail, sizeof verdict->detail, format, args);
  va_end(args);
}

void unjudged(rule_verdict* verdict, const char* why) {
  verdict->state = rule_state::unjudged;
  set_detail(verdict, "%s", why);
}

bool kept(const region_report& report, ring_rule rule) { return report.rules[rule].state == rule_state::kept; }

void check_links(const region_words& words, region_report* report) {
  rule_verdict* in_range = &report->rules[RULE_LINKS_IN_RANGE];
  rule_verdict* mirrors = &report->rules[RULE_PREV_MIRRORS_NEXT];
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    int32_t next = words.next[i];
    int32_t prev = words.prev[i];
    if (!block_index_valid(next)) {
      offend(in_range, i, "block %d: next is %d", i, next);
    } else if (!block_index_valid(prev)) {
      offend(in_range, i, "block %d: prev is %d", i, prev);
    }
    if (block_index_valid(next) && words.prev[next] != i) {
      offend(mirrors, i, "block %d's next is %d, whose prev is %d", i, next, words.prev[next]);
    } else if (block_index_valid(prev) && words.next[prev] != i) {
      offend(mirrors, i, "block %d's prev is %d, whose next is %d", i, prev, words.next[prev]);
    }
  }

  // One cycle through all 512 blocks: from block 0, next reaches a new block 511 times and
  // then block 0. At most 512 steps, each index checked before it is used.
  rule_verdict* cycle = &report->rules[RULE_LINKS_ONE_CYCLE];
  for (int32_t& p : report->position) {
    p = -1;
  }
  report->position[0] = 0;
  int32_t at = 0;
  for (int32_t step = 1; step <= BLOCK_COUNT; ++step) {
    int32_t next = words.next[at];
    if (!block_index_valid(next)) {
      offend(cycle, at, "after %d steps from block 0, block %d's next %d is not a block", step - 1, at, next);
      return;
    }
    if (step == BLOCK_COUNT) {
      if (next != 0) {
        offend(cycle, at, "block %d, the %dth from block 0, has next %d instead of 0", at, BLOCK_COUNT, next);
      }
      return;
    }
    if (next == 0) {
      offend(cycle, at, "from block 0, next is back at block 0 after %d steps (at block %d): %d of %d blocks left out",
             step, at, BLOCK_COUNT - step, BLOCK_COUNT);
      return;
    }
    if (report->position[next] >= 0) {
      offend(cycle, at, "from block 0, next leads after %d steps to block %d, reached before, not back to 0", step,
             next);
      return;
    }
    report->position[next] = step;
    at = next;
  }
}

void check_cursors(const region_words& words, region_report* report) {
  rule_verdict* in_range = &report->rules[RULE_CURSORS_IN_RANGE];
  for (int k = 0; k < CURSOR_COUNT; ++k) {
    if (!block_index_valid(words.cursors[k])) {
      offend(in_range, -1, "%s is %d", CURSOR_KEYS[k], words.cursors[k]);
    }
  }

  const int32_t* c = words.cursors;
  rule_verdict* order = &report->rules[RULE_CURSORS_IN_ORDER];
  rule_verdict* committed = &report->rules[RULE_COMMITTED_NOT_EMPTY];
  rule_verdict* free = &report->rules[RULE_FREE_NOT_EMPTY];
  if (!words.cursors_settled) {
    for (rule_verdict* v : {order, committed, free}) {
      unjudged(v, "the cursors kept moving while they were read");
    }
    return;
  }
  if (!kept(*report, RULE_CURSORS_IN_RANGE)) {
    for (rule_verdict* v : {order, committed, free}) {
      unjudged(v, "a cursor is not a block index");
    }
    return;
  }
  if (c[READ_HEAD] == c[WRITE_TAIL]) {
    offend(committed, c[READ_HEAD], "read_head and write_tail both on block %d", c[READ_HEAD]);
  }
  if (c[WRITE_HEAD] == c[READ_TAIL]) {
    offend(free, c[WRITE_HEAD], "write_head and read_tail both on block %d", c[WRITE_HEAD]);
  }
  if (!kept(*report, RULE_LINKS_ONE_CYCLE)) {
    unjudged(order, "the links do not form one cycle");
    return;
  }
  // Walking cursor to cursor along next goes once round the ring exactly when they stand in
  // order; out of order, the walk passes a cursor and goes round again.
  int32_t arcs[ARC_COUNT];
  int32_t total = 0;
  for (int k = 0; k < ARC_COUNT; ++k) {
    arcs[k] = ring_distance(*report, c[k], c[(k + 1) % CURSOR_COUNT]);
    total += arcs[k];
  }
  if (total > BLOCK_COUNT) {
    offend(order, -1, "along next from read_tail (block %d): read_head +%d, write_tail +%d, write_head +%d",
           c[READ_TAIL], arcs[READER_HELD], ring_distance(*report, c[READ_TAIL], c[WRITE_TAIL]),
           ring_distance(*report, c[READ_TAIL], c[WRITE_HEAD]));
    return;
  }
  // All four on one block leave no way to tell which arc holds the ring; the two rules on
  // empty arcs say what is wrong.
  if (total == BLOCK_COUNT) {
    for (int k = 0; k < ARC_COUNT; ++k) {
      report->arcs[k] = arcs[k];
    }
  }
}

// Marks each block with its arc, walking each arc from its first cursor.
void mark_arcs(const region_words& words, const region_report& report, int32_t* arc_of) {
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    arc_of[i] = NO_ARC;
  }
  if (report.arcs[0] < 0) {
    return;
  }
  for (int k = 0; k < ARC_COUNT; ++k) {
    int32_t at = words.cursors[k];
    for (int32_t n = 0; n < report.arcs[k]; ++n) {
      arc_of[at] = k;
      at = words.next[at];  // one cycle of valid indexes: checked before the arcs were known
    }
  }
}

void check_flags(const region_words& words, const int32_t* arc_of, region_report* report) {
  rule_verdict* bits = &report->rules[RULE_FLAGS_ARE_BITS];
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    if (words.read_done[i] != 0 && words.read_done[i] != 1) {
      offend(bits, i, "block %d: read_done is %d", i, words.read_done[i]);
    } else if (words.write_done[i] != 0 && words.write_done[i] != 1) {
      offend(bits, i, "block %d: write_done is %d", i, words.write_done[i]);
    }
  }

  rule_verdict* read_held = &report->rules[RULE_READ_FLAGS_HELD];
  rule_verdict* write_held = &report->rules[RULE_WRITE_FLAGS_HELD];
  rule_verdict* sizes = &report->rules[RULE_SIZES_FIT];
  const char* why = report->arcs[0] < 0       ? "the arcs are not known"
                    : !words.blocks_settled ? "the ring moved while it was read"
                                             : nullptr;
  if (why != nullptr) {
    for (rule_verdict* v : {read_held, write_held, sizes}) {
      unjudged(v, why);
    }
    return;
  }
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    // Known arcs cover the ring, so every block lies in one.
    int32_t arc = arc_of[i];
    const char* where = arc == NO_ARC ? "in no arc" : ARC_TEXTS[arc];
    if (words.read_done[i] != 0 && arc != READER_HELD) {
      offend(read_held, i, "read_done set on block %d, which is %s", i, where);
    }
    if (words.write_done[i] != 0 && arc != WRITER_HELD) {
      offend(write_held, i, "write_done set on block %d, which is %s", i, where);
    }
    if ((arc == READER_HELD || arc == COMMITTED) && words.size[i] > BLOCK_DATA_SIZE) {
      offend(sizes, i, "block %d (%s) has size %u", i, ARC_TEXTS[arc], words.size[i]);
    }
  }
}

// A tail moves only by its own side's release, and a side asleep in acquire releases nothing
// while it sleeps (one thread per side). A reader asleep with only the held-back block
// committed waits for the writer's tail; a writer asleep with only the last free block waits for
// the reader's: when both are, neither tail can ever move, whatever the sides hold. On a sound
// ring that needs the sides to hold 510 blocks between them while both wait for more, as after
// a head set back by another process (blocks held by nobody, that no release will carry a tail
// over).
void check_sleepers(const region_words& words, region_report* report) {
  rule_verdict* asleep = &report->rules[RULE_NOT_BOTH_ASLEEP];
  const char* why = !words.sleepers_known      ? "the events' sleepers are not shown"
                    : report->arcs[0] < 0      ? "the arcs are not known"
                    : !words.blocks_settled    ? "the ring moved while it was read"
                                               : nullptr;
  if (why != nullptr) {
    unjudged(asleep, why);
    return;
  }
  if (words.reader_asleep && words.writer_asleep && report->arcs[COMMITTED] == 1 && report->arcs[FREE] == 1) {
    offend(asleep, words.cursors[WRITE_TAIL],
           "both asleep: the reader holds %d blocks, %d released; the writer %d, %d released, from block %d",
           report->arcs[READER_HELD], report->reader_flagged_count, report->arcs[WRITER_HELD],
           report->writer_flagged_count, words.cursors[WRITE_TAIL]);
  }
}

// The event's own waits refuse a signal word other than 0 or 1 as corrupt: so does this rule,
// by the platform's one test.
void check_events(const region_words& words, region_report* report) {
  rule_verdict* sound = &report->rules[RULE_EVENTS_SOUND];
  if (!words.signals_known) {
    unjudged(sound, "the events' words are not shown");
    return;
  }
  if (!platform::event_signal_sound(words.filled_signalled)) {
    offend(sound, -1, "the filled event's signal word is %u", words.filled_signalled);
  }
  if (!platform::event_signal_sound(words.avail_signalled)) {
    offend(sound, -1, "the avail event's signal word is %u", words.avail_signalled);
  }
}

// The resume word names the block the reader's head stood on and an offset in it (or the rest
// given up): anything else would start the next reader outside the ring or the block.
void check_resume(const region_words& words, region_report* report) {
  rule_verdict* resume = &report->rules[RULE_RESUME_IN_RING];
  if (!words.page_present) {
    unjudged(resume, "the channel has no extension page");
    return;
  }
  if ((words.resume & detail::RESUME_SET) == 0) {
    if (words.resume != 0) {
      offend(resume, -1, "the resume word is 0x%08x", words.resume);
    }
    return;
  }
  int32_t block = detail::resume_block(words.resume);
  uint32_t offset = detail::resume_offset(words.resume);
  if (!block_index_valid(block) || (offset > BLOCK_DATA_SIZE && offset != detail::RESUME_SKIPPED)) {
    offend(resume, block_index_valid(block) ? block : -1, "the resume word names block %d, offset %u", block,
           offset);
  }
}

void check_reserved(const region_words& words, region_report* report) {
  for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
    if (words.reserved[i] != 0) {
      offend(&report->rules[RULE_RESERVED_ZERO], i, "block %d: reserved is %d", i, words.reserved[i]);
    }
  }
}

// The blocks whose flag is set, from `tail` along the ring when it can be walked, else by index.
int32_t list_flagged(const region_words& words, const region_report& report, const int32_t* flags,
                     int32_t tail, int32_t* out) {
  int32_t count = 0;
  bool walk = kept(report, RULE_LINKS_ONE_CYCLE) && block_index_valid(tail);
  int32_t at = walk ? tail : 0;
  for (int32_t n = 0; n < BLOCK_COUNT; ++n) {
    if (flags[at] != 0) {
      out[count++] = at;
    }
    at = walk ? words.next[at] : at + 1;
  }
  return count;
}

}  // namespace

void region_decode(const region_words& words, region_report* report) {
  *report = region_report{};
  for (int k = 0; k < CURSOR_COUNT; ++k) {
    report->cursors[k] = words.cursors[k];
    report->arcs[k] = -1;
  }
  for (rule_verdict& v : report->rules) {
    v.state = rule_state::kept;
    v.block = -1;
  }
  report->blocks_settled = words.blocks_settled;

  check_links(words, report);
  check_cursors(words, report);
  int32_t arc_of[BLOCK_COUNT];
  mark_arcs(words, *report, arc_of);
  check_flags(words, arc_of, report);
  check_reserved(words, report);
  report->reader_flagged_count =
      list_flagged(words, *report, words.read_done, words.cursors[READ_TAIL], report->reader_flagged);
  report->writer_flagged_count =
      list_flagged(words, *report, words.write_done, words.cursors[WRITE_TAIL], report->writer_flagged);
  check_sleepers(words, report);
  check_events(words, report);
  check_resume(words, report);

  report->consistent = true;
  for (const rule_verdict& v : report->rules) {
    report->consistent = report->consistent && v.state != rule_state::broken;
  }
}

int32_t ring_distance(const region_report& report, int32_t from, int32_t to) {
  return (report.position[to] - report.position[from] + BLOCK_COUNT) % BLOCK_COUNT;
}

const char* ring_rule_key(ring_rule rule) { return RULE_KEYS[rule]; }
const char* cursor_key(cursor_id cursor) { return CURSOR_KEYS[cursor]; }
const char* arc_text(arc_id arc) { return ARC_TEXTS[arc]; }
const char* arc_key(arc_id arc) { return ARC_KEYS[arc]; }

const char* rule_state_key(rule_state state) {
  switch (state) {
    case rule_state::kept:
      return "kept";
    case rule_state::broken:
      return "broken";
    case rule_state::unjudged:
      return "unjudged";
  }
  return "unjudged";
}
