#pragma once
// The channels whose objects this user has, found by the objects' names.

#include <cstdint>
#include <vector>

#include <ipc_channel/names.h>
#include "picture.h"

enum channel_object { OBJECT_MEM, OBJECT_EVT_AVAIL, OBJECT_EVT_FILLED, OBJECT_COUNT };

struct channel_entry {
  char name[ipc::NAME_BUFFER_SIZE];  // the base name
  uint32_t pid;                 // the creator's process id, from an "IPC_..." name; 0 for others
  bool present[OBJECT_COUNT];
  bool size_known[OBJECT_COUNT];
  uint64_t size[OBJECT_COUNT];  // bytes, where known
  bool creator_alive;           // by the stale sweep's test; false without a section
  bool reader_alive;            // a party holds the role's mark
  bool writer_alive;
  bool region_sized;            // the section has a region's size, with or without its page
  page_state page;              // the extension page; not present without one
};

// Any caller, never fails. "_mem", "_evt_avail", "_evt_filled".
const char* channel_object_suffix(channel_object object);

// Any caller. This user's channels, whatever their names (any object whose name is a valid base
// name and a channel object's suffix), sorted by base name; empty where the system cannot list
// named objects (see named_objects_listable). Reads names, sizes, locks and the extension
// page; changes nothing.
std::vector<channel_entry> channels_list();
