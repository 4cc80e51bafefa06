#pragma once
// Following the cursors of a live region over an interval, to tell a moving ring from a stalled
// one.

#include <cstdint>

#include "decode.h"
#include "picture.h"

// The pause between two looks at the cursors while they are followed: as short as the system
// sleeps (some 60 us on Linux, about a millisecond under Windows). A cursor that goes round the
// whole ring between two looks is counted short, which on Linux takes some 8 million steps a
// second; on Windows some 500 thousand.
constexpr uint32_t FOLLOW_SAMPLE_US = 1;

// Any caller, with a mapped region and a report of it. Looks at the cursors for interval_ms
// and sets `rates` to how far each moved, per second; unknown when the links do not form one
// cycle (the interval is waited out all the same). Reads the cursors only.
void cursors_follow(const ipc::channel_region* region, const region_report& ring, uint32_t interval_ms,
                    cursor_rates* rates);
