#pragma once
// What a channel's region says, worked out from a copy of its words: where the four cursors
// stand, how long each arc is, which blocks each side has released but not yet carried its
// tail over, and which rules of the ring hold. Pure: it needs no system object, and it only
// follows a link once it has checked that the link names a block.

#include <cstdint>

#include <ipc_channel/region.h>

// The four cursors, in the order they stand along `next`. Arc k runs from cursor k up to
// cursor k + 1 (the free arc from write_head round to read_tail).
enum cursor_id { READ_TAIL, READ_HEAD, WRITE_TAIL, WRITE_HEAD, CURSOR_COUNT };
enum arc_id { READER_HELD, COMMITTED, WRITER_HELD, FREE, ARC_COUNT };

// The words of a region as one read found them (see snapshot.h for reading a live one).
struct region_words {
  int32_t next[ipc::BLOCK_COUNT];
  int32_t prev[ipc::BLOCK_COUNT];
  int32_t read_done[ipc::BLOCK_COUNT];
  int32_t write_done[ipc::BLOCK_COUNT];
  uint32_t size[ipc::BLOCK_COUNT];
  int32_t reserved[ipc::BLOCK_COUNT];
  int32_t cursors[CURSOR_COUNT];
  // The four cursors held these values together at one moment.
  bool cursors_settled;
  // The cursors stood still while the blocks were read, so flags and sizes belong to the same
  // moment as the cursors. A ring that moves under the read leaves the rules about flags and
  // sizes unjudged.
  bool blocks_settled;
  // Whether each side is asleep in acquire, from its event's sleeper count, looked at beside
  // the read; when not known (the events were not looked at, or the system does not show
  // them) the rule on sleeping sides is left unjudged.
  bool sleepers_known;
  bool reader_asleep;
  bool writer_asleep;
  // The events' signal words (filled, avail), where the system shows them; the caller sets
  // these, which start unknown.
  bool signals_known = false;
  uint32_t filled_signalled = 0;
  uint32_t avail_signalled = 0;
  // The reader's resume word, from the extension page when the channel has one.
  bool page_present = false;
  uint32_t resume = 0;
};

// The rules a sound ring keeps.
enum ring_rule {
  RULE_CURSORS_IN_RANGE,    // every cursor is a block index
  RULE_LINKS_IN_RANGE,      // every next and prev is a block index
  RULE_LINKS_ONE_CYCLE,     // next links all 512 blocks into one cycle
  RULE_PREV_MIRRORS_NEXT,   // prev undoes next, both ways
  RULE_CURSORS_IN_ORDER,    // read_tail, read_head, write_tail, write_head along next
  RULE_COMMITTED_NOT_EMPTY, // read_head never equals write_tail
  RULE_FREE_NOT_EMPTY,      // write_head never equals read_tail
  RULE_FLAGS_ARE_BITS,      // every read_done and write_done is 0 or 1
  RULE_READ_FLAGS_HELD,     // read_done is set only on blocks the reader holds
  RULE_WRITE_FLAGS_HELD,    // write_done is set only on blocks the writer holds
  RULE_RESERVED_ZERO,       // every reserved word is 0
  RULE_SIZES_FIT,           // a block committed or held by the reader carries at most 4096 bytes
  RULE_NOT_BOTH_ASLEEP,     // the sides are not both asleep with nothing to take
  RULE_EVENTS_SOUND,        // each event's signal word is one a sound event holds (0 or 1)
  RULE_RESUME_IN_RING,      // the reader's resume word names a block and an offset inside it
  RULE_COUNT
};

enum class rule_state : uint8_t { kept, broken, unjudged };

struct rule_verdict {
  rule_state state;
  int32_t offenders;  // blocks (or cursors) that break it
  int32_t block;      // the first block that breaks it, -1 when none or not a block
  char detail[112];   // what was found or why it was not judged, for a person; empty when kept
};

struct region_report {
  int32_t cursors[CURSOR_COUNT];
  // Blocks in each arc, walked along next; -1 when the ring is too broken to say.
  int32_t arcs[ARC_COUNT];
  // Blocks whose read_done (reader) or write_done (writer) is set, in ring order from that
  // side's tail when the ring allows, else by index.
  int32_t reader_flagged[ipc::BLOCK_COUNT];
  int32_t reader_flagged_count;
  int32_t writer_flagged[ipc::BLOCK_COUNT];
  int32_t writer_flagged_count;
  // Steps along next from block 0 to each block; valid when links_one_cycle is kept.
  int32_t position[ipc::BLOCK_COUNT];
  rule_verdict rules[RULE_COUNT];
  bool blocks_settled;
  bool consistent;  // no rule broken
};

// Any caller. Decodes `words` into `report`.
void region_decode(const region_words& words, region_report* report);

// Any caller, never fails. The rule's key ("links_one_cycle").
const char* ring_rule_key(ring_rule rule);
// Any caller, never fails. "read_tail" ..., and "held by the reader" ... / "reader_held" ...
const char* cursor_key(cursor_id cursor);
const char* arc_text(arc_id arc);
const char* arc_key(arc_id arc);
const char* rule_state_key(rule_state state);

// Any caller, with a report whose links_one_cycle is kept and two block indexes. Steps along
// next from `from` to `to`, 0 to 511.
int32_t ring_distance(const region_report& report, int32_t from, int32_t to);
