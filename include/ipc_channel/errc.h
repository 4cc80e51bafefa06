#pragma once
// The library's one list of errors. A failed create or join of the block-level calls gives one
// in channel_status::code (zero, errc{}, on success), from invalid_name to system; the messages
// API sets each as a std::error_code (see messages.h) and adds those from timed_out on.
// Values are never renumbered: new ones go at the end.

namespace ipc {

enum class errc {
  invalid_name = 1,  // not 1 to CHANNEL_NAME_MAX letters, digits, '_' or '-'
  exists,            // create: a live channel has that name; nothing was touched
  no_such_channel,   // join: no channel has that name
  role_taken,        // join: a live party already holds that role
  no_space,          // the system has no room for the channel's objects
  permission,        // the system refused access to an object
  too_many_files,    // the process or system has no descriptor or handle left
  not_a_channel,     // an object of that name is not a channel's
  no_memory,         // no memory in this process
  system,            // another failure of the system; the detail says which
  timed_out,         // nothing came (or no room came) within the timeout
  corrupt,           // the region, or the framing of a message, breaks the rules; that
                     // message is lost, the next one is read
  too_large,         // a message over the reader's limit (skipped), or over what the caller's
                     // buffer or a claim holds
  wait_failed,       // the system's wait failed; trying again may succeed
  peer_gone,         // the other side is gone and nothing more is left to take
  misuse,            // a call out of turn, or blocks on the channel not written by a writer
                     // of this API (a block-level writer's)
};

}  // namespace ipc
