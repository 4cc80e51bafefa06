#pragma once
// Everything ipc_inspect shows about one channel at one moment.

#include <cstdint>

#include <ipc_channel/names.h>
#include "decode.h"
#include "view.h"

// How fast each cursor went round the ring over an interval, in steps along next per second.
struct cursor_rates {
  bool known;
  double steps_per_second[CURSOR_COUNT];
  // Some look found a cursor three quarters of the ring or more past where the one before had
  // it: it may have gone once more round the ring unseen, and the rates are lower bounds.
  bool may_be_short;
};

// A role's party as seen from outside: holding its mark (alive), gone (no mark, and the page
// counts a party that took the role; without a page, the ring shows that the role moved
// blocks), or never joined (no mark, and none came: without a page, also one that left before
// it moved a block).
enum class party_state { alive, gone, never_joined };

// What the ring waits for that only a new party or a look by the other side will settle.
struct wedge {
  bool writer_gone_holding;  // the writer is gone holding blocks (the writer's arc)
  bool reader_gone_holding;  // the reader is gone holding blocks (the reader's arc)
};

// The channel's extension page as one read found it (counters may be torn across each other).
struct page_state {
  bool present;   // the section carries a page
  bool laid_out;  // its magic is there
  uint32_t version;
  uint32_t joins[2];  // parties that took each role (reader, writer)
  uint32_t resume;
  uint64_t received, received_bytes, too_large, corrupt, lost;
  uint64_t sent, sent_bytes, gave_up;
};

struct channel_picture {
  char name[ipc::NAME_BUFFER_SIZE];
  bool pid_known;
  uint32_t pid;  // the creator's, from the name
  bool creator_alive;
  party_state reader;
  party_state writer;
  wedge wedged;
  event_state filled;
  event_state avail;
  page_state page;
  region_report report;
  cursor_rates rates;  // known only while watching, after the first interval
};

// Any caller, never fails. "alive", "gone", "never joined" / "never_joined".
const char* party_text(party_state state);
const char* party_key(party_state state);

// Any caller, with a mapped extension page (or null). What it holds; nothing when null.
void page_read(const void* page, page_state* state);

// Any caller, with an open view of channel `base_name`. Reads and decodes its region and its
// page, and looks at its creator and events; changes nothing.
void channel_picture_take(const char* base_name, const channel_view& view, channel_picture* picture);
