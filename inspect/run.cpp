#include "run.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <ipc_channel/endpoint.h>
#include "json.h"
#include "listing.h"
#ifdef IPC_INSPECT_BRIDGES
#include "bridge/inspect_bridges.h"
#endif
#include "picture.h"
#include "text.h"
#include "topic/inspect_topics.h"
#include "watch.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// A decimal number from 1 to `most`; false for anything else.
bool parse_count(const char* text, uint32_t most, uint32_t* value) {
  uint64_t v = 0;
  if (*text == '\0') {
    return false;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > most) {
      return false;
    }
  }
  *value = static_cast<uint32_t>(v);
  return v > 0;
}

bool is_number(const char* text) {
  uint32_t ignored = 0;
  return parse_count(text, UINT32_MAX, &ignored) || std::strcmp(text, "0") == 0;
}

bool refuse(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

std::string picture_output(const inspect_options& options, const channel_picture& picture) {
  return options.json ? picture_json(picture) : picture_text(picture);
}

// Raised by inspect_section_truncated, perhaps inside a signal handler. Relaxed: the flag is
// the whole message, and the look it spoiled is thrown away whatever it held.
std::atomic<bool> section_truncated{false};
static_assert(std::atomic<bool>::is_always_lock_free, "stored to inside a signal handler");

// True, with a line that says so, when the section was cut below a region while it was being
// looked at (a fault absorbed during the look, or a size seen too small after it).
bool section_shrank(const char* base_name, uint32_t mapped, const inspect_sink& sink) {
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, base_name, object_kind::section);
  uint64_t size = 0;
  bool sized = named_object_size(name, &size);
  if (!section_truncated.load(std::memory_order_relaxed) && (!sized || size >= mapped)) {
    return false;
  }
  sink.err(std::string("ipc_inspect: section ") + name + " shrank" +
           (sized ? " to " + std::to_string(size) + " bytes" : "") + " while it was looked at; stopping\n");
  return true;
}

int decode(const inspect_options& options, const inspect_sink& sink) {
  channel_view view{};
  switch (channel_view_open(options.name, &view)) {
    case view_result::ok:
      break;
    case view_result::bad_name:
      sink.err(std::string("ipc_inspect: '") + options.name + "' cannot name a channel (1 to " +
               std::to_string(CHANNEL_NAME_MAX) + " letters, digits, '_' or '-')\n");
      return EXIT_BAD_USE;
    case view_result::no_channel:
      sink.err(std::string("ipc_inspect: no channel named ") + options.name + " (no section " + options.name +
               object_suffix(object_kind::section) + ")\n");
      return EXIT_BAD_USE;
    case view_result::not_a_section:
      sink.err(std::string("ipc_inspect: cannot open section ") + options.name + object_suffix(object_kind::section) +
               ": " + view.why + "\n");
      return EXIT_INCONSISTENT;
    case view_result::not_a_region:
      sink.err(std::string("ipc_inspect: ") + options.name + object_suffix(object_kind::section) +
               " cannot be mapped as a channel region: " +
               view.why + "\n");
      return EXIT_INCONSISTENT;
  }
  // A picture holds several copies of the ring's words: too big for some threads' stacks.
  auto picture = std::make_unique<channel_picture>();
  channel_picture_take(options.name, view, picture.get());
  if (section_shrank(options.name, view.mapped, sink)) {
    channel_view_close(&view);
    return EXIT_INCONSISTENT;
  }
  sink.out(picture_output(options, *picture));
  for (uint32_t frame = 1; options.watch && (options.frames == 0 || frame < options.frames); ++frame) {
    cursor_rates rates;
    // Each look is judged after it is made: what a truncation zeroed is thrown away unseen.
    cursors_follow(view.region, picture->report, options.interval_ms, &rates);
    channel_picture_take(options.name, view, picture.get());
    if (section_shrank(options.name, view.mapped, sink)) {
      channel_view_close(&view);
      return EXIT_INCONSISTENT;
    }
    picture->rates = rates;
    if (!options.json) {
      sink.out("\n");
    }
    sink.out(picture_output(options, *picture));
  }
  bool consistent = picture->report.consistent;
  channel_view_close(&view);
  return consistent ? EXIT_CONSISTENT : EXIT_INCONSISTENT;
}

// Removes what channel `base` leaves when nobody holds it; true when something went, with a
// line (or a JSON string) naming what.
bool remove_channel(const char* base, std::string* lines, std::string* json) {
  if (channel_remove_abandoned(base) == 0) {
    return false;
  }
  *lines += std::string("removed channel ") + base + " (" + base + object_suffix(object_kind::section) + ", " + base +
            object_suffix(object_kind::avail_event) + ", " + base + object_suffix(object_kind::filled_event) +
            "): no party and no creator alive\n";
  *json += std::string(json->empty() ? "\"" : ",\"") + base + "\"";
  return true;
}

// The one use that changes anything: removes the objects of channel NAME, or of every channel
// listed, whose parties and creator are all gone, as a create under the name would.
int remove_dead(const inspect_options& options, const inspect_sink& sink) {
  if (!named_objects_listable()) {
    sink.err("ipc_inspect: on this system a channel's objects go with their last handle: none is ever left to "
             "remove\n");
    return EXIT_CONSISTENT;
  }
  std::string lines;
  std::string json;
  int removed = 0;
  if (options.name != nullptr) {
    if (!channel_name_valid(options.name)) {
      sink.err(std::string("ipc_inspect: '") + options.name + "' cannot name a channel\n");
      return EXIT_BAD_USE;
    }
    removed += remove_channel(options.name, &lines, &json) ? 1 : 0;
  } else {
    for (const channel_entry& entry : channels_list()) {
      // As the sweep does: an unlocked object under a live pid other than ours may be an older
      // build's channel, which takes no lock; it stays.
      if (entry.pid != 0 && entry.pid != process_id() && process_exists(entry.pid)) {
        continue;
      }
      // A name a user chose may be another program's object that only ends like a channel's:
      // only a section of a region's size (or events beside an "IPC_" name) is taken as one.
      if (entry.pid == 0 && !entry.region_sized) {
        continue;
      }
      removed += remove_channel(entry.name, &lines, &json) ? 1 : 0;
    }
  }
  if (options.json) {
    sink.out("{\"removed\":[" + json + "]}\n");
  } else {
    lines += removed == 0 ? std::string("no dead channel to remove\n")
                          : std::to_string(removed) + (removed == 1 ? " channel" : " channels") + " removed\n";
    sink.out(lines);
  }
  return EXIT_CONSISTENT;
}

}  // namespace

bool options_parse(int argc, const char* const* argv, inspect_options* options, std::string* error) {
  *options = inspect_options{};
  options->interval_ms = WATCH_DEFAULT_MS;
  bool frames_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options->help = true;
    } else if (std::strcmp(arg, "--json") == 0) {
      options->json = true;
    } else if (std::strcmp(arg, "--remove-dead") == 0) {
      options->remove_dead = true;
    } else if (std::strcmp(arg, "--watch") == 0 || std::strncmp(arg, "--watch=", 8) == 0) {
      options->watch = true;
      const char* ms = arg[7] == '=' ? arg + 8 : i + 1 < argc && is_number(argv[i + 1]) ? argv[++i] : nullptr;
      if (ms != nullptr && !parse_count(ms, WATCH_MAX_MS, &options->interval_ms)) {
        return refuse(error, std::string("--watch takes milliseconds from 1 to 3600000, not '") + ms + "'");
      }
    } else if (std::strcmp(arg, "--frames") == 0) {
      frames_given = true;
      if (i + 1 >= argc || !parse_count(argv[i + 1], UINT32_MAX, &options->frames)) {
        return refuse(error, "--frames takes a number of frames from 1");
      }
      ++i;
    } else if (arg[0] == '-') {
      return refuse(error, std::string("unknown option '") + arg + "'");
    } else if (options->name != nullptr) {
      return refuse(error, std::string("one channel at a time: '") + options->name + "' and '" + arg + "'");
    } else {
      options->name = arg;
    }
  }
  if (options->help) {
    return true;
  }
  if (options->watch && options->name == nullptr) {
    return refuse(error, "--watch needs a channel name");
  }
  if (frames_given && !options->watch) {
    return refuse(error, "--frames goes with --watch");
  }
  if (options->remove_dead && options->watch) {
    return refuse(error, "--remove-dead does not go with --watch");
  }
  return true;
}

const char* usage_text() {
  return "usage: ipc_inspect [--json]                          list this user's channels\n"
         "       ipc_inspect [--json] [--watch [MS]] [--frames N] NAME\n"
         "                                                     decode channel NAME's region\n"
         "       ipc_inspect [--json] --remove-dead [NAME]      remove dead channels' objects\n"
         "\n"
         "Reads channels without changing them: the region is mapped read-only, no event is\n"
         "signalled, nothing is created or removed. --remove-dead alone changes anything: it\n"
         "removes the objects of channel NAME, or of every channel listed, whose reader, writer\n"
         "and creator are all gone, and says what it removed.\n"
         "\n"
         "  --json        one JSON object per listing or decode (per line while watching)\n"
         "  --watch [MS]  decode again every MS milliseconds (default 1000), with how many steps\n"
         "                along the ring each cursor moved per second; a stalled side shows as\n"
         "                cursors that stand STILL\n"
         "  --frames N    stop watching after N decodes\n"
         "  --help        this text\n"
         "\n"
         "Exit status: 0 listed, or the region keeps every rule; 1 it breaks a rule or is not a\n"
         "region at all; 2 bad use: unknown option, invalid name, no such channel, or no name on\n"
         "a system that cannot list its named objects.\n";
}

int inspect_run(const inspect_options& options, const inspect_sink& sink) {
  if (options.help) {
    sink.out(usage_text());
    return EXIT_CONSISTENT;
  }
  if (options.remove_dead) {
    return remove_dead(options, sink);
  }
  if (options.name != nullptr) {
    return decode(options, sink);
  }
  if (!named_objects_listable()) {
    sink.err("ipc_inspect: this system does not list its named objects; name the channel: ipc_inspect NAME\n");
    return EXIT_BAD_USE;
  }
  std::vector<channel_entry> channels = channels_list();
  // The bridges' objects and counters, where the bridge is built.
  std::string bridges;
#ifdef IPC_INSPECT_BRIDGES
  bridges = options.json ? ipc::bridge::bridges_json() : ipc::bridge::bridges_text();
#endif
  if (options.json) {
    sink.out(listing_json(channels, bridges));
  } else {
    sink.out(listing_text(channels));
    sink.out(bridges);
  }
  // The topics, each judged by the topic's rules (text listing only).
  bool topic_broken = false;
  if (!options.json) {
    sink.out(ipc::topic::topics_text(&topic_broken));
  }
  return topic_broken ? EXIT_INCONSISTENT : EXIT_CONSISTENT;
}

void inspect_section_truncated() { section_truncated.store(true, std::memory_order_relaxed); }
