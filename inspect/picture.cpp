#include "picture.h"

#include <cstdio>

#include <ipc_channel/endpoint.h>
#include "snapshot.h"

using namespace ipc;
using namespace ipc::platform;

void channel_picture_take(const char* base_name, const channel_view& view, channel_picture* picture) {
  *picture = channel_picture{};
  std::snprintf(picture->name, sizeof picture->name, "%s", base_name);
  char section[NAME_BUFFER_SIZE];
  channel_object_name(section, base_name, object_kind::section);
  picture->pid_known = parse_channel_object_name(section, &picture->pid);
  picture->creator_alive = channel_creator_alive(base_name);
  channel_events_peek(base_name, &picture->filled, &picture->avail);
  region_words words;
  region_words_read(view.region, &words);
  words.sleepers_known = picture->filled.known && picture->avail.known;
  words.reader_asleep = picture->filled.sleepers != 0;
  words.writer_asleep = picture->avail.sleepers != 0;
  region_decode(words, &picture->report);

  // The reader moves no cursor before the writer has committed a block, so a ring whose read
  // cursors moved had both; a writer alone leaves the lay-out by its own cursors.
  const int32_t* c = picture->report.cursors;
  bool reader_moved = c[READ_TAIL] != 0 || c[READ_HEAD] != 0;
  bool writer_moved = reader_moved || c[WRITE_TAIL] != 1 || c[WRITE_HEAD] != 1;
  auto state = [&](channel_role role, bool moved) {
    return channel_peer_alive(base_name, role) ? party_state::alive
           : moved                             ? party_state::gone
                                               : party_state::never_joined;
  };
  picture->reader = state(channel_role::reader, reader_moved);
  picture->writer = state(channel_role::writer, writer_moved);
  const region_report& report = picture->report;
  bool arcs_known = report.arcs[0] >= 0;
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
