/*
 * Builds a text report on the topics found among the platform's named objects, looking at each
 * region through a read-only mapping. The names found give the topic bases; each base is then
 * opened, mapped, judged and printed as one topic line followed by a line for each place that is
 * not free. Whether a publisher or subscriber lives is decided by its presence mark, not by the
 * region's contents alone. The counters are loaded one by one, so a report on a busy topic is no
 * single snapshot.
 */
#include "topic/inspect_topics.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "topic/region.h"

namespace ipc::topic {

namespace {

constexpr char SECTION_SUFFIX[] = "_topic";

// Visitor whose context is the vector of bases. "chat_topic" has n = 10 and s = 6, so the first 4
// characters, "chat", are kept; a name that is nothing but the suffix is skipped.
void collect(const char* name, void* context) {
  size_t n = std::strlen(name), s = std::strlen(SECTION_SUFFIX);
  if (n > s && std::strcmp(name + n - s, SECTION_SUFFIX) == 0) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(name, n - s);
  }
}

// The mark matters only for a live place: its state stays live after a death until the publisher
// notices.
const char* state_text(place_state state, bool marked) {
  switch (state) {
    case joining: return "joining";
    case live: return marked ? "live" : "gone (dead, not yet seen by the publisher)";
    case gone: return "gone (dead)";
    default: return "free";
  }
}

std::string name_of(const std::string& base, topic_object kind, int place = 0) {
  char text[NAME_BUFFER_SIZE];
  object_name(text, base.c_str(), kind, place);
  return text;
}

}  // namespace

// Sets *broken to true on a broken rule but never clears it, so the caller must initialise it. An
// unreadable topic leaves it alone.
std::string topics_text(bool* broken) {
  std::vector<std::string> bases;
  platform::named_objects_visit(collect, &bases);
  if (bases.empty()) return "";
  std::string out = "\n";
  char line[512];
  for (const std::string& base : bases) {
    std::string section_name = name_of(base, topic_object::section);
    platform::os_handle section = platform::section_open_readonly(section_name.c_str());
    const void* view = platform::handle_present(section) ? platform::view_map_readonly(section, REGION_BYTES) : nullptr;
    if (view == nullptr) {
      std::snprintf(line, sizeof line, "topic %s: cannot be read: %s\n", base.c_str(), platform::platform_error_text());
      out += line;
      platform::handle_close(section);
      continue;
    }
    const char* rule = judge(view);
    // A creator still laying the region out holds its making mark: not a broken region.
    if (rule != nullptr && platform::presence_look(section, nullptr, platform::PRESENCE_MAKING) ==
                               platform::presence_state::held) {
      rule = "none judged yet: its creator is laying it out";
    } else if (rule != nullptr) {
      *broken = true;
    }
    // view_of takes a mutable pointer, but the mapping stays read-only: nothing may be stored
    // through r.
    region_view r = view_of(const_cast<void*>(view));
    // Block and fill are both taken from this one load, so they belong together.
    uint64_t head = r.head->head.load(std::memory_order_acquire);
    bool publisher = platform::presence_look(section, name_of(base, topic_object::publisher_mark).c_str(),
                                             PUBLISHER_MARK) == platform::presence_state::held;
    uint32_t policy = r.head->policy.load(std::memory_order_relaxed);
    std::snprintf(line, sizeof line,
                  "topic %s: publisher %s (pid %u), policy %s, head block %llu at %u bytes, %llu messages; %s%s\n",
                  base.c_str(), publisher ? "live" : "gone",
                  static_cast<unsigned>(r.head->publisher_pid.load(std::memory_order_relaxed)),
                  policy == 2 ? "drop" : "block", static_cast<unsigned long long>(head_block(head)), head_fill(head),
                  static_cast<unsigned long long>(r.head->messages.load(std::memory_order_relaxed)),
                  rule == nullptr ? "keeps the topic's rules" : "breaks a rule: ", rule == nullptr ? "" : rule);
    out += line;
    for (int i = 0; i < SLOTS; ++i) {
      const place& pl = r.places[i];
      place_state state = control_state(pl.control.load(std::memory_order_acquire));
      if (state == free) continue;
      bool marked = platform::presence_look(section, name_of(base, topic_object::place_mark, i).c_str(),
                                            place_mark(i)) == platform::presence_state::held;
      uint64_t position = pl.position.load(std::memory_order_relaxed);
      // The position is loaded after the head and may have passed it. Head block 10 and position 7
      // give 3; position 11 gives 0 instead of wrapping round.
      uint64_t lag = head_block(head) > position ? head_block(head) - position : 0;
      std::snprintf(line, sizeof line, "  subscriber %2d: %s, pid %u, block %llu, %llu behind, lost %llu, received %llu\n",
                    i, state_text(state, marked), static_cast<unsigned>(pl.pid.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(position), static_cast<unsigned long long>(lag),
                    static_cast<unsigned long long>(pl.lost.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(pl.received.load(std::memory_order_relaxed)));
      out += line;
    }
    platform::view_unmap(view, REGION_BYTES);
    platform::handle_close(section);
  }
  // Topics that could not be read are counted too.
  out += std::to_string(bases.size()) + (bases.size() == 1 ? " topic\n" : " topics\n");
  return out;
}

}  // namespace ipc::topic
