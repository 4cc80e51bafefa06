#include <ipc_channel/endpoint.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>

#include <ipc_channel/exchange.h>
#include "extension.h"
#include "presence.h"
#include "platform/platform.h"
#include "recovery.h"
#include "ring.h"
#include "stale.h"

namespace ipc {

using namespace platform;
using namespace detail;

static_assert(std::is_same_v<decltype(channel_endpoint::section), os_handle> &&
                  std::is_same_v<decltype(channel_endpoint::filled_event), os_handle> &&
                  std::is_same_v<decltype(channel_endpoint::avail_event), os_handle>,
              "channel.h keeps the platform's handles as void*");

namespace {

// How long a joiner waits for a channel's creator to lay out the region it has just made.
constexpr uint32_t JOIN_MAKING_WAIT_MS = 2000;

// The three object names of a channel, in the order they are made.
enum object_name { AVAIL_NAME, FILLED_NAME, SECTION_NAME, OBJECT_NAME_COUNT };

constexpr object_kind OBJECT_NAME_KINDS[OBJECT_NAME_COUNT] = {object_kind::avail_event, object_kind::filled_event,
                                                              object_kind::section};

void free_object_names(char* names[OBJECT_NAME_COUNT]) {
  for (int i = 0; i < OBJECT_NAME_COUNT; ++i) {
    heap_free(names[i]);
    names[i] = nullptr;
  }
}

// Each step of making a channel that can fail: the number server_create reports for it, what
// its detail says, and about which object.
struct failure_reason {
  int number;
  const char* what;
  object_name object;
};

// NAME_REFUSED, a name refused or no memory for it, has no number: only the calls that take
// a caller's name meet it, and they report no number.
enum failure_step { AVAIL_NAME_MEMORY, FILLED_NAME_MEMORY, SECTION_NAME_MEMORY, FILLED_CREATE, AVAIL_CREATE,
                    SECTION_CREATE, SECTION_MAP, SECTION_MARK, NO_FAILURE, NAME_REFUSED };

constexpr failure_reason FAILURE_REASONS[] = {
    {42, "no memory for the name of the avail event of", AVAIL_NAME},
    {46, "no memory for the name of the filled event of", FILLED_NAME},
    {50, "no memory for the name of the section of", SECTION_NAME},
    {55, "cannot create filled event", FILLED_NAME},
    {57, "cannot create avail event", AVAIL_NAME},
    {66, "cannot create section", SECTION_NAME},
    {74, "cannot map section", SECTION_NAME},
    // The creator's own mark on a section it has just made: refused only by the system.
    {66, "cannot mark the creator's role on section", SECTION_NAME},
};

// Allocates and formats the three names from `base`. Returns NO_FAILURE, or the step of the
// name whose buffer could not be had, after releasing those already made.
failure_step make_object_names(const char* base, char* names[OBJECT_NAME_COUNT]) {
  constexpr failure_step STEPS[OBJECT_NAME_COUNT] = {AVAIL_NAME_MEMORY, FILLED_NAME_MEMORY, SECTION_NAME_MEMORY};
  for (int i = 0; i < OBJECT_NAME_COUNT; ++i) {
    names[i] = heap_alloc(NAME_BUFFER_SIZE);
    if (names[i] == nullptr) {
      free_object_names(names);
      return STEPS[i];
    }
    channel_object_name(names[i], base, OBJECT_NAME_KINDS[i]);
  }
  return NO_FAILURE;
}

const char* role_text(channel_role role) { return role == channel_role::reader ? "reader" : "writer"; }

errc errc_of(platform_failure kind) {
  switch (kind) {
    case platform_failure::exists:
      return errc::exists;
    case platform_failure::not_found:
      return errc::no_such_channel;
    case platform_failure::no_space:
      return errc::no_space;
    case platform_failure::permission:
      return errc::permission;
    case platform_failure::too_many_files:
      return errc::too_many_files;
    case platform_failure::wrong_kind:
      return errc::not_a_channel;
    case platform_failure::no_memory:
      return errc::no_memory;
    case platform_failure::other:
      break;
  }
  return errc::system;
}

void set_status(channel_status* status, errc code, const char* format, const char* a, const char* b = "",
                const char* c = "") {
  if (status != nullptr) {
    status->code = code;
    std::snprintf(status->detail, sizeof status->detail, format, a, b, c);
  }
}

// The status of a platform call that has just failed at `what` on `object`, with the system's
// reason, read before anything else can overwrite it.
void set_failure(channel_status* status, const char* what, const char* object) {
  errc code = errc_of(platform_error_kind());
  set_status(status, code, "%s %s: %s", what, object, platform_error_text());
}

// The wait handles' FIFOs of the endpoint's channel (made if missing: a FIFO holds nothing, so
// one already there is as good as a new one), and the write end of the other side's, held from
// now on (platform.h). The words are the page's. True where there are no FIFOs (Windows).
bool wake_objects_open(channel_endpoint* endpoint, channel_extension* page, channel_role role) {
  if (!wake_fifos_used()) {
    return true;
  }
  char name[NAME_BUFFER_SIZE];
  for (object_kind kind : WAKE_KINDS) {
    channel_object_name(name, endpoint->name, kind);
    if (!wake_fifo_make(name, page->lifecycle.mode != 0 ? page->lifecycle.mode : OBJECT_MODE_DEFAULT)) {
      return false;
    }
  }
  channel_role other = role == channel_role::reader ? channel_role::writer : channel_role::reader;
  channel_object_name(name, endpoint->name, WAKE_KINDS[static_cast<int>(other)]);
  endpoint->wake_peer = wake_fifo_open(name);
  if (!handle_present(endpoint->wake_peer)) {
    return false;
  }
  endpoint->peer_armed = &page->wait.armed[static_cast<int>(other)];
  endpoint->armed = &page->wait.armed[static_cast<int>(role)];
  return true;
}

// Removes the wait handles' FIFOs of channel `base_name`; the number removed.
int wake_objects_remove(const char* base_name) {
  int removed = 0;
  char name[NAME_BUFFER_SIZE];
  for (object_kind kind : WAKE_KINDS) {
    channel_object_name(name, base_name, kind);
    removed += wake_fifos_used() && wake_fifo_remove(name) ? 1 : 0;
  }
  return removed;
}

// Where the extension page lies in a view of `size` bytes; null for a view of the region alone.
channel_extension* page_in(channel_region* view, uint32_t size) {
  return size >= EXTENDED_REGION_SIZE
             ? reinterpret_cast<channel_extension*>(reinterpret_cast<unsigned char*>(view) + EXTENSION_OFFSET)
             : nullptr;
}

// How a channel is made: channel_create's has the page after the region and the mode its
// caller gave; server_create's is the region alone, its owner's only.
struct making {
  bool extended;
  uint32_t mode;
};

// The steps of making a channel after naming, in order, ending with the creator joined in
// `role`; returns NO_FAILURE or the step that failed, with *status saying why.
failure_step create_objects(channel_endpoint* endpoint, channel_role role, char* names[OBJECT_NAME_COUNT],
                            making how, channel_status* status) {
  auto fail = [&](failure_step step) {
    const failure_reason& f = FAILURE_REASONS[step];
    set_failure(status, f.what, names[f.object]);
    return step;
  };
  endpoint->filled_event = event_create_new(names[FILLED_NAME], how.mode);
  if (!handle_present(endpoint->filled_event)) {
    return fail(FILLED_CREATE);
  }
  endpoint->avail_event = event_create_new(names[AVAIL_NAME], how.mode);
  if (!handle_present(endpoint->avail_event)) {
    return fail(AVAIL_CREATE);
  }
  uint32_t size = how.extended ? EXTENDED_REGION_SIZE : REGION_SIZE;
  endpoint->section = section_create_making(names[SECTION_NAME], size, how.mode);
  if (!handle_present(endpoint->section)) {
    return fail(SECTION_CREATE);
  }
  endpoint->view = static_cast<channel_region*>(view_map(endpoint->section, size));
  if (endpoint->view == nullptr) {
    return fail(SECTION_MAP);
  }
  endpoint->view_size = size;
  region_lay_out(endpoint->view);
  // A new section's pages are zero: the page needs only its own words set, the magic last,
  // once the creator holds its mark (below).
  channel_extension* page = page_in(endpoint->view, size);
  if (page != nullptr) {
    page->lifecycle.mode = how.mode;
    // The wake FIFO's write end before the mark, so that a party seen joined always holds it.
    if (!wake_objects_open(endpoint, page, role)) {
      view_unmap(endpoint->view, size);
      endpoint->view = nullptr;
      return fail(SECTION_MARK);
    }
  }
  // The creator's mark first, then the end of the making: a joiner that waited for the making
  // finds the role taken.
  if (presence_role_take(endpoint, role, &endpoint->presence) != presence_take_result::taken) {
    view_unmap(endpoint->view, size);
    endpoint->view = nullptr;
    return fail(SECTION_MARK);
  }
  if (page != nullptr) {
    // Relaxed: published with the page by the magic's release store.
    page->wait.pid[static_cast<int>(role)].store(process_id(), std::memory_order_relaxed);
    extension_lay_out(page, role);
    endpoint->extension = page;
  }
  presence_drop(endpoint->section, PRESENCE_MAKING);
  return NO_FAILURE;
}

// Removes the objects of a channel whose parties and creator are all gone; the number removed.
// One look at the section's marks for all of them, kept until all are gone; the section goes
// last.
int take_over_if_abandoned(char* const names[OBJECT_NAME_COUNT]) {
  const char* in_order[OBJECT_NAME_COUNT] = {names[FILLED_NAME], names[AVAIL_NAME], names[SECTION_NAME]};
  return named_objects_remove_if_abandoned(in_order, OBJECT_NAME_COUNT, names[SECTION_NAME]);
}

// The FIFOs go with the section: once no section stands under the channel's name, nobody can
// join it, and a new create makes them again.
void remove_wake_objects_without_section(const char* base_name) {
  char section[NAME_BUFFER_SIZE];
  uint64_t size = 0;
  channel_object_name(section, base_name, object_kind::section);
  if (!named_object_size(section, &size)) {
    wake_objects_remove(base_name);
  }
}

// Checked before anything is made or opened: the name is pasted into object names and paths.
bool name_accepted(const char* base_name, channel_status* status) {
  if (channel_name_valid(base_name)) {
    return true;
  }
  if (status != nullptr) {
    status->code = errc::invalid_name;
    std::snprintf(status->detail, sizeof status->detail, "\"%.*s\": 1 to %d letters, digits, '_' or '-'",
                  static_cast<int>(CHANNEL_NAME_MAX + 1), base_name != nullptr ? base_name : "",
                  static_cast<int>(CHANNEL_NAME_MAX));
  }
  return false;
}

// The start of channel_create and channel_join: a zeroed endpoint that owns a copy of
// `base_name`, and the names of its objects. The failed step otherwise, with *status saying
// why; what was made stays in the endpoint for the teardown.
failure_step name_endpoint(channel_endpoint* endpoint, const char* base_name, char* names[OBJECT_NAME_COUNT],
                           channel_status* status) {
  *endpoint = channel_endpoint{};
  set_status(status, errc{}, "%s", "");
  if (!name_accepted(base_name, status)) {
    return NAME_REFUSED;
  }
  endpoint->name = heap_alloc(NAME_BUFFER_SIZE);
  if (endpoint->name == nullptr) {
    set_status(status, errc::no_memory, "no memory for the name of channel %s", base_name);
    return NAME_REFUSED;
  }
  std::snprintf(endpoint->name, NAME_BUFFER_SIZE, "%s", base_name);
  failure_step failure = make_object_names(endpoint->name, names);
  if (failure != NO_FAILURE) {
    set_failure(status, FAILURE_REASONS[failure].what, base_name);
  }
  return failure;
}

// Looks once at the other party when joining, so that its death later is told apart from a
// party that never came; a ring that has moved since it was laid out had one.
void note_peer(channel_endpoint* endpoint, channel_role role) {
  channel_role other = role == channel_role::reader ? channel_role::writer : channel_role::reader;
  endpoint->peer_seen = presence_role_look(endpoint, other) == presence_state::held || !region_fresh(endpoint->view);
}

}  // namespace

int server_create(channel_endpoint* endpoint, uint32_t instance, channel_status* status) {
  remove_stale_channels();
  uint32_t pid = process_id();
  uint32_t tid = thread_id();
  set_status(status, errc{}, "%s", "");
  endpoint->name = heap_alloc(NAME_BUFFER_SIZE);
  if (endpoint->name == nullptr) {
    set_status(status, errc::no_memory, "%s", "no memory for the name of a channel");
    return 0;
  }
  channel_base_name(endpoint->name, pid, tid, instance);
  char* names[OBJECT_NAME_COUNT] = {};
  failure_step failure = make_object_names(endpoint->name, names);
  if (failure != NO_FAILURE) {
    set_failure(status, FAILURE_REASONS[failure].what, endpoint->name);
  } else {
    failure = create_objects(endpoint, channel_role::reader, names, making{false, OBJECT_MODE_DEFAULT}, status);
  }
  if (failure == NO_FAILURE) {
    note_peer(endpoint, channel_role::reader);
  }
  free_object_names(names);
  return failure == NO_FAILURE ? 0 : FAILURE_REASONS[failure].number;
}

bool channel_create(channel_endpoint* endpoint, const char* base_name, channel_role role, channel_status* status,
                    uint32_t mode) {
  char* names[OBJECT_NAME_COUNT] = {};
  failure_step failure = name_endpoint(endpoint, base_name, names, status);
  if (failure == NO_FAILURE) {
    take_over_if_abandoned(names);
    failure = create_objects(endpoint, role, names, making{true, mode}, status);
  }
  free_object_names(names);
  if (failure != NO_FAILURE) {
    if (status != nullptr && status->code == errc::exists) {
      set_status(status, errc::exists, "channel %s exists and has a live party or creator: join it instead",
                 base_name);
    }
    endpoint_teardown(endpoint);
    return false;
  }
  // Made: from now on the channel outlives its creator while anyone holds it.
  handle_keep_name(endpoint->section);
  handle_keep_name(endpoint->filled_event);
  handle_keep_name(endpoint->avail_event);
  note_peer(endpoint, role);
  return true;
}

namespace {

// Whether the page's creator stored its magic. Where no mark tells when the making is over
// (Windows) a creator may still be laying out: its last store is waited for as long as a
// making mark would be. Where one does, the making is over by now: no magic, no channel.
bool page_made(channel_region* view) {
  uint64_t deadline = monotonic_time_ns() + uint64_t{JOIN_MAKING_WAIT_MS} * 1000000u;
  while (extension_at(view) == nullptr) {
    if (section_making_marked() || monotonic_time_ns() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The steps of channel_join after naming; false with *status on the first that fails.
bool join_objects(channel_endpoint* endpoint, channel_role role, char* names[OBJECT_NAME_COUNT],
                  channel_status* status) {
  // The section first: a channel without one does not exist, and nothing is made for it.
  endpoint->section = section_open(names[SECTION_NAME]);
  if (!handle_present(endpoint->section)) {
    set_failure(status, "cannot open section", names[SECTION_NAME]);
    return false;
  }
  // A creator lays the region out before it lets anyone in; a creator that died meanwhile
  // leaves a channel nobody can use.
  if (!section_wait_made(endpoint->section, JOIN_MAKING_WAIT_MS)) {
    set_status(status, errc::not_a_channel, "section %s: its creator did not finish laying it out",
               names[SECTION_NAME]);
    return false;
  }
  // A section with room for the page is channel_create's, and is mapped whole.
  uint64_t size = 0;
  uint32_t view_size = section_size(endpoint->section, &size) && size >= EXTENDED_REGION_SIZE ? EXTENDED_REGION_SIZE
                                                                                               : REGION_SIZE;
  endpoint->view = static_cast<channel_region*>(view_map(endpoint->section, view_size));
  if (endpoint->view == nullptr) {
    set_failure(status, "cannot map section", names[SECTION_NAME]);
    return false;
  }
  endpoint->view_size = view_size;
  if (channel_extension* page = page_in(endpoint->view, view_size); page != nullptr) {
    if (!page_made(endpoint->view)) {
      set_status(status, errc::not_a_channel, "section %s: its creator did not finish laying it out",
                 names[SECTION_NAME]);
      return false;
    }
    endpoint->extension = page;
  }
  // Opened, never made: a joiner that made a missing event would wait on one nobody signals.
  endpoint->filled_event = event_open(names[FILLED_NAME]);
  if (!handle_present(endpoint->filled_event)) {
    set_failure(status, "cannot open filled event", names[FILLED_NAME]);
    return false;
  }
  endpoint->avail_event = event_open(names[AVAIL_NAME]);
  if (!handle_present(endpoint->avail_event)) {
    set_failure(status, "cannot open avail event", names[AVAIL_NAME]);
    return false;
  }
  // The wake FIFO's write end before the mark, so that a party seen joined always holds it.
  if (endpoint->extension != nullptr && !wake_objects_open(endpoint, extension_of(endpoint), role)) {
    set_failure(status, "cannot open the wait handle's FIFO of", endpoint->name);
    return false;
  }
  switch (presence_role_take(endpoint, role, &endpoint->presence)) {
    case presence_take_result::taken:
      break;
    case presence_take_result::held:
      set_status(status, errc::role_taken, "channel %s has a live %s already", endpoint->name,
                 role_text(role));
      return false;
    case presence_take_result::failed:
      set_failure(status, "cannot mark the role on section", names[SECTION_NAME]);
      return false;
  }
  // A sweep that found the channel abandoned holds the marks until its names are gone: a
  // party that got its mark after that joined nothing anyone can find.
  if (!section_still_named(endpoint->section)) {
    set_status(status, errc::no_such_channel, "channel %s was removed while being joined", endpoint->name);
    return false;
  }
  if (channel_extension* page = extension_of(endpoint); page != nullptr) {
    // Relaxed: published by the count's release raise below, which a watcher loads first.
    page->wait.pid[static_cast<int>(role)].store(process_id(), std::memory_order_relaxed);
    // After the mark: a party that finds the mark free and this count raised knows this one
    // came (see peer_gone in the exchange).
    extension_note_join(page, role);
    if (!wake_fifos_used()) {
      // Windows: the other side's handle, if it has one, watches this party from its next arm
      // on; its event set now brings that arm about in a loop asleep on it (model/watch.pml).
      // The fence orders the count's raise before the load below (the store-buffer pattern
      // with the other side's store of 1 and its arm's load of the count); relaxed load, as
      // the fence gives the order.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      channel_role other = role == channel_role::reader ? channel_role::writer : channel_role::reader;
      if (page->wait.armed[static_cast<int>(other)].load(std::memory_order_relaxed) != 0) {
        event_set(other == channel_role::reader ? endpoint->filled_event : endpoint->avail_event);
      }
    }
  }
  return true;
}

}  // namespace

bool channel_join(channel_endpoint* endpoint, const char* base_name, channel_role role, channel_status* status) {
  char* names[OBJECT_NAME_COUNT] = {};
  bool joined = name_endpoint(endpoint, base_name, names, status) == NO_FAILURE &&
                join_objects(endpoint, role, names, status);
  free_object_names(names);
  if (!joined) {
    endpoint_teardown(endpoint);
    return false;
  }
  note_peer(endpoint, role);
  // What the previous holder of the role left half done, if it died: the ring's rules settle it.
  ring_take_over(endpoint, role);
  return true;
}

channel_endpoint* client_open_name(channel_endpoint* endpoint, const char* base_name) {
  channel_join(endpoint, base_name, channel_role::writer, nullptr);
  return endpoint;
}

bool channel_peer_alive(const char* base_name, channel_role role) {
  if (!channel_name_valid(base_name)) {
    return false;
  }
  char section_name[NAME_BUFFER_SIZE];
  channel_object_name(section_name, base_name, object_kind::section);
  channel_endpoint look{};
  look.name = const_cast<char*>(base_name);
  look.section = section_open_readonly(section_name);
  bool alive = presence_role_look(&look, role) == presence_state::held;
  handle_close(look.section);
  return alive;
}

int channel_remove_abandoned(const char* base_name) {
  if (base_name == nullptr || !channel_name_valid(base_name)) {
    return 0;
  }
  char buffers[OBJECT_NAME_COUNT][NAME_BUFFER_SIZE];
  char* names[OBJECT_NAME_COUNT];
  for (int i = 0; i < OBJECT_NAME_COUNT; ++i) {
    names[i] = buffers[i];
    channel_object_name(names[i], base_name, OBJECT_NAME_KINDS[i]);
  }
  int removed = take_over_if_abandoned(names);
  // The FIFOs hold nothing and nobody's mark: they follow the section.
  remove_wake_objects_without_section(base_name);
  return removed;
}

bool endpoint_peer_gone(const channel_endpoint* endpoint, channel_role role) {
  return endpoint->view != nullptr && presence_role_look(endpoint, role) == presence_state::free;
}

bool channel_creator_alive(const char* base_name) {
  if (!channel_name_valid(base_name)) {
    return false;
  }
  char section[NAME_BUFFER_SIZE];
  channel_object_name(section, base_name, object_kind::section);
  uint32_t pid = 0;
  // The pid in the name matters only where no lock tells; a name of another form has none.
  parse_channel_object_name(section, &pid);
  return section_creator_alive(section, pid);
}

void endpoint_teardown(channel_endpoint* endpoint) {
  // The last one out of a channel that outlives its creator removes it, once its own mark and
  // handles are gone (they would count as a party's).
  char left[NAME_BUFFER_SIZE] = "";
  if (endpoint->extension != nullptr && endpoint->name != nullptr) {
    std::snprintf(left, sizeof left, "%s", endpoint->name);
  }
  heap_free(endpoint->name);
  handle_close(endpoint->presence);
  if (endpoint->extension != nullptr && !wake_fifos_used()) {
    // Windows: a party's going closes nothing the other side's handle (its event) sees. Both
    // events set once the mark is gone fire it, and its next look finds the party gone; the
    // next party of this role may find its own event set, a spurious firing.
    event_set(endpoint->filled_event);
    event_set(endpoint->avail_event);
  }
  handle_close(endpoint->filled_event);
  handle_close(endpoint->avail_event);
  view_unmap(endpoint->view, endpoint->view_size != 0 ? endpoint->view_size : REGION_SIZE);
  handle_close(endpoint->section);
  // After the mark (POSIX: a lock on the section): a side woken by this end's closing finds the
  // party gone when it looks.
  wait_handle_close(endpoint->wait_handle);
  handle_close(endpoint->wake_peer);
  *endpoint = channel_endpoint{};
  if (left[0] != '\0') {
    channel_remove_abandoned(left);
  }
}

intptr_t endpoint_wait_handle(channel_endpoint* endpoint, channel_role role, channel_status* status) {
  if (endpoint->wait_handle == nullptr) {
    if (endpoint->view == nullptr || endpoint->extension == nullptr) {
      set_status(status, errc::misuse, "channel %s has no wait handle: it was made by server_create",
                 endpoint->name != nullptr ? endpoint->name : "");
      return -1;
    }
    char name[NAME_BUFFER_SIZE];
    channel_object_name(name, endpoint->name, WAKE_KINDS[static_cast<int>(role)]);
    endpoint->wait_handle =
        wait_handle_open(name, role == channel_role::reader ? endpoint->filled_event : endpoint->avail_event);
    if (!handle_present(endpoint->wait_handle)) {
      endpoint->wait_handle = nullptr;
      set_failure(status, "cannot make the wait handle of", name);
      return -1;
    }
    // A party that left before the handle's read end was opened closes nothing it sees: its
    // leaving is looked for at the next acquire that finds nothing.
    endpoint->peer_looked = 0;
    channel_extension* page = extension_of(endpoint);
    endpoint->armed = &page->wait.armed[static_cast<int>(role)];
    if (!wake_fifos_used()) {
      // Windows: 1 for good, "this side has a handle": a party joining after it sets this
      // side's event, so that an arm watches it (model/watch.pml). seq_cst, pairing with the
      // joiner's fence before its load: either this side's arm below sees the joiner's count,
      // or the joiner sees the 1.
      endpoint->armed->store(1, std::memory_order_seq_cst);
    }
    // Armed from the start, so that a loop that waits at once is woken by the first publish.
    endpoint_arm_handle(endpoint);
  }
  return wait_handle_native(endpoint->wait_handle);
}

void endpoint_arm_handle(channel_endpoint* endpoint) {
  if (endpoint->wait_handle == nullptr || endpoint->armed == nullptr) {
    return;
  }
  channel_extension* page = extension_of(endpoint);
  channel_role other = endpoint->armed == &page->wait.armed[0] ? channel_role::writer : channel_role::reader;
  if (!wake_fifos_used()) {
    // Windows: the handle is the event, which a party's going does not set. The handle watches
    // the other party's process (made anew for each party), and every arm, which follows a
    // look that found nothing, perhaps after such a firing, has the next look ask the mark.
    // seq_cst: the load half of the pattern with the joiner's (above, at the store of 1). It
    // also pairs with the joiner's release raise of its count (extension_note_join), which
    // follows its pid store: the pid read is that party's or a later one's.
    uint32_t party = page->lifecycle.joins[static_cast<int>(other)].load(std::memory_order_seq_cst);
    uint32_t pid = page->wait.pid[static_cast<int>(other)].load(std::memory_order_relaxed);
    wait_handle_watch_process(endpoint->wait_handle, pid, party);
    endpoint->peer_looked = 0;
    return;
  }
  if (wait_handle_drain(endpoint->wait_handle) == wait_handle_drained::writer_gone) {
    // The other party's end closed. A dying process lets go of its files in no set order, so
    // its mark may outlast that end by a moment: looked at until it is free (a few ms at most),
    // so that the next look reports the party gone instead of leaving the handle's one firing
    // unanswered (an edge-triggered loop would not be told again).
    for (int look = 0; look < 50 && presence_role_look(endpoint, other) == presence_state::held; ++look) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    endpoint->peer_looked = 0;
  }
  // seq_cst, pairing with the other side's seq_cst load of this word after its publish (see
  // wake_peer_handle): the caller's next look at the ring (seq_cst loads) comes after this store.
  endpoint->armed->store(1, std::memory_order_seq_cst);
  // A reader's arm on a channel of quiet appends: the writer's load of the word after its
  // release store has no fence of its own, so the asymmetric fence stands between this store
  // and the caller's next look, as before a sleep (ring.h, quiet_sleeps). Refused, nothing
  // says the writer will see the word: the handle fires at once instead, and the loop's
  // receive looks again (a firing with nothing to take, never a message left unannounced).
  // model/handle.pml, QUIET, checks both.
  if (quiet_sleeps(endpoint) && endpoint->armed == &extension_of(endpoint)->wait.armed[0] &&
      !asymmetric_fence()) {
    wait_handle_fire(endpoint->wait_handle);
  }
}

void endpoint_renew_handle(channel_endpoint* endpoint) {
  if (endpoint->wait_handle != nullptr) {
    wait_handle_renew(endpoint->wait_handle);
  }
}

}  // namespace ipc
