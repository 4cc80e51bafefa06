#pragma once
// Everything ipc_inspect shows about one channel at one moment.

#include <cstdint>

#include "channel/names.h"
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

struct channel_picture {
  char name[ipc::NAME_BUFFER_SIZE];
  bool pid_known;
  uint32_t pid;  // the creator's, from the name
  bool creator_alive;
  event_state filled;
  event_state avail;
  region_report report;
  cursor_rates rates;  // known only while watching, after the first interval
};

// Any caller, with an open view of channel `base_name`. Reads and decodes its region, and
// looks at its creator and events; changes nothing.
void channel_picture_take(const char* base_name, const channel_view& view, channel_picture* picture);
