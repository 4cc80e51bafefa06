#pragma once
// Every transport the benchmark knows, built or not, in the order the table shows them.

#include "transport.h"

struct transport_entry {
  const char* name;
  const transport* built;  // null when its library was not found at configure time
  const char* missing;     // what was not found, for a transport that is not built
};

int transport_entry_count();
const transport_entry* transport_entries();
// The built transport called `name`, or null.
const transport* transport_find(const char* name);
