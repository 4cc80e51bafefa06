#pragma once
// Reading the words of a region that other processes may be changing, without writing to it.

#include "decode.h"

// How many times a read of the blocks is tried before the ring is taken as moving.
constexpr int READ_ATTEMPTS = 16;

// Any caller, with a mapped region (a read-only view will do). Copies its words into `words`,
// reading the blocks again, up to `attempts` times, until the cursors stand still across one
// read; the settled marks in `words` say how far that succeeded. The sleepers are left unknown:
// they live in the events, which the caller looks at. Never writes to the region.
void region_words_read(const ipc::channel_region* region, region_words* words, int attempts = READ_ATTEMPTS);

// Any caller, with a mapped region. Its four cursors; false when they kept moving while read,
// and then they may not belong to one moment.
bool region_cursors_read(const ipc::channel_region* region, int32_t* cursors);
