#include "picture.h"

#include <cstdio>

#include "channel/endpoint.h"
#include "snapshot.h"

using namespace ipc;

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
}
