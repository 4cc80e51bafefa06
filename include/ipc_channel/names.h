#pragma once
// The names of a channel and of its objects. A channel is known by its base name; each named
// object it is made of is called by the base name followed by its kind's suffix. This header
// is the one place those names are spelled: every other part asks it.

#include <cstddef>
#include <cstdint>

#include <ipc_channel/export.h>

namespace ipc {

// Bytes of every buffer that holds a base name or an object name, with its terminating zero.
constexpr size_t NAME_BUFFER_SIZE = 256;

// The kinds of named object a channel is made of. New kinds go at the end; a suffix no longer
// than the longest below keeps CHANNEL_NAME_MAX as it is.
enum class object_kind {
  section,       // "_mem": the shared region
  avail_event,   // "_evt_avail": wakes writers
  filled_event,  // "_evt_filled": wakes readers
  reader_mark,   // "_reader": the reader's presence, where marks are named objects (Windows)
  writer_mark,   // "_writer": the writer's presence, likewise
  reader_wake,   // "_fd_filled": fires the reader's wait handle, where it is a FIFO (POSIX)
  writer_wake,   // "_fd_avail": fires the writer's wait handle, likewise
};

// The kinds every channel is made of on every system, in the order above; the marks come and
// go with the parties and are named objects only where the system names them.
constexpr object_kind OBJECT_KINDS[] = {object_kind::section, object_kind::avail_event,
                                        object_kind::filled_event};
// The presence marks, one per role (reader, writer).
constexpr object_kind MARK_KINDS[] = {object_kind::reader_mark, object_kind::writer_mark};
// The wait handles' FIFOs, one per role (reader, writer): made with the channel's extension
// page (channel_create's channels), named objects only where the handle is a FIFO.
constexpr object_kind WAKE_KINDS[] = {object_kind::reader_wake, object_kind::writer_wake};

// Any caller, never fails. The suffix of an object of `kind`, e.g. "_mem".
constexpr const char* object_suffix(object_kind kind) {
  switch (kind) {
    case object_kind::section:
      return "_mem";
    case object_kind::avail_event:
      return "_evt_avail";
    case object_kind::filled_event:
      return "_evt_filled";
    case object_kind::reader_mark:
      return "_reader";
    case object_kind::writer_mark:
      return "_writer";
    case object_kind::reader_wake:
      return "_fd_filled";
    case object_kind::writer_wake:
      return "_fd_avail";
  }
  return "";
}

namespace detail {
constexpr size_t text_length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') {
    ++n;
  }
  return n;
}
constexpr size_t longest_suffix_length() {
  size_t longest = 0;
  for (object_kind kind : OBJECT_KINDS) {
    size_t n = text_length(object_suffix(kind));
    longest = n > longest ? n : longest;
  }
  for (object_kind kind : MARK_KINDS) {
    size_t n = text_length(object_suffix(kind));
    longest = n > longest ? n : longest;
  }
  for (object_kind kind : WAKE_KINDS) {
    size_t n = text_length(object_suffix(kind));
    longest = n > longest ? n : longest;
  }
  return longest;
}
}  // namespace detail

// The longest base name, so that every object name made from it fits NAME_BUFFER_SIZE.
constexpr size_t CHANNEL_NAME_MAX = NAME_BUFFER_SIZE - 1 - detail::longest_suffix_length();
static_assert(CHANNEL_NAME_MAX == 244, "a longer suffix would refuse names that worked before");

// The base name server_create gives a channel: "IPC_" and the creator's process id, thread
// id and instance counter, each in at least four decimal digits.
constexpr char CHANNEL_NAME_PREFIX[] = "IPC_";
constexpr char CHANNEL_BASE_NAME_FORMAT[] = "IPC_%04u_%04u_%04u";

// Any caller; `out` has NAME_BUFFER_SIZE bytes. Formats the base name above.
IPC_CHANNEL_API void channel_base_name(char* out, uint32_t pid, uint32_t tid, uint32_t counter);

// Any caller; `out` has NAME_BUFFER_SIZE bytes. The name of the object of `kind` of channel
// `base_name`. False, with the name cut short, when it does not fit (a base name that
// channel_name_valid accepts always fits).
IPC_CHANNEL_API bool channel_object_name(char* out, const char* base_name, object_kind kind);

// Any caller. True when `base_name` can name a channel: 1 to CHANNEL_NAME_MAX letters, digits,
// '_' or '-', so that every object name made from it is plain and fits its buffer.
IPC_CHANNEL_API bool channel_name_valid(const char* base_name);

// Any caller. True when `name` is the name of an object of a channel that server_create named
// ("IPC_<pid>_<tid>_<counter>" and a kind's suffix, numbers in decimal of any length that fits
// 32 bits); then sets *pid, and *kind when kind is not null.
IPC_CHANNEL_API bool parse_channel_object_name(const char* name, uint32_t* pid, object_kind* kind = nullptr);

}  // namespace ipc
