/*
 * Gathers what can be seen of one channel from outside into a channel_picture.
 * channel_picture_take looks at the name, the events and the page first, then copies the region's
 * words, adds to them what the events and the page said, and has region_decode judge the whole.
 * The state of each party and the wedges come last, since they need the decoded cursors and arcs.
 */
#include "picture.h"

#include <cstdio>

#include <ipc_channel/endpoint.h>
#include "channel/extension.h"
#include "snapshot.h"

using namespace ipc;
using namespace ipc::platform;

void page_read(const void* page, page_state* state) {
  *state = page_state{};
  if (page == nullptr) {
    return;
  }
  state->present = true;
  const auto* words = static_cast<const detail::channel_extension*>(page);
  // Relaxed throughout: a look for a person, ordering nothing; each word is one side's.
  state->laid_out = words->header.magic.load(std::memory_order_relaxed) == detail::EXTENSION_MAGIC;
  // Copied even when the magic did not match, so a caller checks laid_out before it relies on this
  // or on the words below.
  state->version = words->header.version;
  for (int role = 0; role < 2; ++role) {
    state->joins[role] = words->lifecycle.joins[role].load(std::memory_order_relaxed);
  }
  state->resume = words->reader.resume.load(std::memory_order_relaxed);
  auto get = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  state->received = get(words->reader.received);
  state->received_bytes = get(words->reader.received_bytes);
  state->too_large = get(words->reader.dropped_too_large);
  state->corrupt = get(words->reader.dropped_corrupt);
  state->lost = get(words->reader.dropped_lost);
  state->sent = get(words->writer.sent);
  state->sent_bytes = get(words->writer.sent_bytes);
  state->gave_up = get(words->writer.gave_up);
}

// Clears the whole picture first, rates included; a caller that has rates sets them after this
// call.
void channel_picture_take(const char* base_name, const channel_view& view, channel_picture* picture) {
  *picture = channel_picture{};
  std::snprintf(picture->name, sizeof picture->name, "%s", base_name);
  char section[NAME_BUFFER_SIZE];
  channel_object_name(section, base_name, object_kind::section);
  picture->pid_known = parse_channel_object_name(section, &picture->pid);
  picture->creator_alive = channel_creator_alive(base_name);
  channel_events_peek(base_name, &picture->filled, &picture->avail);
  page_read(view.page, &picture->page);
  region_words words;
  region_words_read(view.region, &words);
  // The rule on sleeping sides needs both counts, so one unknown event leaves it unjudged.
  words.sleepers_known = picture->filled.known && picture->avail.known;
  // The reader sleeps on filled and the writer on avail.
  words.reader_asleep = picture->filled.sleepers != 0;
  words.writer_asleep = picture->avail.sleepers != 0;
  words.signals_known = words.sleepers_known;
  words.filled_signalled = picture->filled.signalled;
  words.avail_signalled = picture->avail.signalled;
  // A page without its magic counts as none here, so its resume word is not held against the ring.
  words.page_present = picture->page.laid_out;
  words.resume = picture->page.resume;
  region_decode(words, &picture->report);

  // The reader moves no cursor before the writer has committed a block, so a ring whose read
  // cursors moved had both; a writer alone leaves the lay-out by its own cursors.
  const int32_t* c = picture->report.cursors;
  // A fresh ring has its cursors at 0, 0, 1, 1. With 0, 0, 1, 5 only the writer has moved; with 3,
  // 3, 4, 5 both have.
  bool reader_moved = c[READ_TAIL] != 0 || c[READ_HEAD] != 0;
  bool writer_moved = reader_moved || c[WRITE_TAIL] != 1 || c[WRITE_HEAD] != 1;
  // The page counts every party that took a role; without it, a role moved blocks or not.
  auto state = [&](channel_role role, bool moved) {
    bool came = picture->page.laid_out ? picture->page.joins[static_cast<int>(role)] != 0 : moved;
    // The mark is tested first: a party that holds it is alive even if the page, read earlier, had
    // not counted it yet.
    return channel_peer_alive(base_name, role) ? party_state::alive
           : came                              ? party_state::gone
                                               : party_state::never_joined;
  };
  picture->reader = state(channel_role::reader, reader_moved);
  picture->writer = state(channel_role::writer, writer_moved);
  const region_report& report = picture->report;
  bool arcs_known = report.arcs[0] >= 0;
  // A writer that left with 2 blocks held wedges the ring; one that left with none, or never
  // joined, does not.
  picture->wedged.writer_gone_holding =
      arcs_known && picture->writer == party_state::gone && report.arcs[WRITER_HELD] > 0;
  picture->wedged.reader_gone_holding =
      arcs_known && picture->reader == party_state::gone && report.arcs[READER_HELD] > 0;
}

const char* party_text(party_state state) {
  switch (state) {
    case party_state::alive:
      return "alive";
    case party_state::gone:
      return "gone";
    case party_state::never_joined:
      break;
  }
  return "never joined";
}

const char* party_key(party_state state) { return state == party_state::never_joined ? "never_joined" : party_text(state); }
