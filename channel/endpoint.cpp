#include "endpoint.h"

#include <cstdio>
#include <type_traits>

#include "platform/platform.h"
#include "stale.h"

namespace ipc {

const char* channel_name = nullptr;
std::atomic<uint32_t> instance_counter{1};

static_assert(std::is_same_v<decltype(channel_endpoint::section), os_handle> &&
                  std::is_same_v<decltype(channel_endpoint::filled_event), os_handle> &&
                  std::is_same_v<decltype(channel_endpoint::avail_event), os_handle>,
              "channel.h keeps the platform's handles as void*");

namespace {

// The three object names of a channel, in the order they are made.
enum object_name { AVAIL_NAME, FILLED_NAME, SECTION_NAME, OBJECT_NAME_COUNT };

constexpr object_kind OBJECT_NAME_KINDS[OBJECT_NAME_COUNT] = {object_kind::avail_event, object_kind::filled_event,
                                                              object_kind::section};
// A step of server_create that failed: the number its line on standard output carries, what
// the line on standard error says, and the object that line names (the base name while that
// object's name is not made).
struct create_failure {
  int number;
  const char* what;
  object_name object;
};

constexpr create_failure AVAIL_NAME_FAILED{42, "no memory for the name of the avail event of", AVAIL_NAME};
constexpr create_failure FILLED_NAME_FAILED{46, "no memory for the name of the filled event of", FILLED_NAME};
constexpr create_failure SECTION_NAME_FAILED{50, "no memory for the name of the section of", SECTION_NAME};
constexpr create_failure FILLED_EVENT_FAILED{55, "cannot create filled event", FILLED_NAME};
constexpr create_failure AVAIL_EVENT_FAILED{57, "cannot create avail event", AVAIL_NAME};
constexpr create_failure SECTION_FAILED{66, "cannot create section", SECTION_NAME};
constexpr create_failure VIEW_FAILED{74, "cannot map section", SECTION_NAME};

// What server_create reports when the buffer for each name cannot be had.
constexpr const create_failure* OBJECT_NAME_FAILURES[OBJECT_NAME_COUNT] = {&AVAIL_NAME_FAILED, &FILLED_NAME_FAILED,
                                                                           &SECTION_NAME_FAILED};

void free_object_names(char* names[OBJECT_NAME_COUNT]) {
  for (int i = 0; i < OBJECT_NAME_COUNT; ++i) {
    heap_free(names[i]);
    names[i] = nullptr;
  }
}

// Allocates and formats the three names from `base`. Returns null, or the failure of the name
// whose buffer could not be had, after releasing those already made.
const create_failure* make_object_names(const char* base, char* names[OBJECT_NAME_COUNT]) {
  for (int i = 0; i < OBJECT_NAME_COUNT; ++i) {
    names[i] = heap_alloc(NAME_BUFFER_SIZE);
    if (names[i] == nullptr) {
      free_object_names(names);
      return OBJECT_NAME_FAILURES[i];
    }
    channel_object_name(names[i], base, OBJECT_NAME_KINDS[i]);
  }
  return nullptr;
}

// The numbered line on standard output, then the object and the system's reason on standard
// error. `reason` is read before anything else can overwrite the platform's failure text.
void report_failure(const create_failure& failure, const char* base, char* names[OBJECT_NAME_COUNT]) {
  char reason[160];
  std::snprintf(reason, sizeof reason, "%s", platform_error_text());
  std::printf("server_create: failed: %01d\n", failure.number);
  std::fflush(stdout);
  const char* object = names[failure.object] != nullptr ? names[failure.object] : base;
  std::fprintf(stderr, "%s: %s %s: %s\n", program_name(), failure.what, object, reason);
}

// The steps of server_create after naming, in order; returns null or the step that failed.
const create_failure* create_objects(channel_endpoint* endpoint, char* names[OBJECT_NAME_COUNT]) {
  endpoint->filled_event = event_create_new(names[FILLED_NAME]);
  if (!handle_present(endpoint->filled_event)) {
    return &FILLED_EVENT_FAILED;
  }
  endpoint->avail_event = event_create_new(names[AVAIL_NAME]);
  if (!handle_present(endpoint->avail_event)) {
    return &AVAIL_EVENT_FAILED;
  }
  endpoint->section = section_create(names[SECTION_NAME], REGION_SIZE);
  if (!handle_present(endpoint->section)) {
    return &SECTION_FAILED;
  }
  endpoint->view = static_cast<channel_region*>(view_map(endpoint->section, REGION_SIZE));
  if (endpoint->view == nullptr) {
    return &VIEW_FAILED;
  }
  region_lay_out(endpoint->view);
  return nullptr;
}

}  // namespace

void server_create(channel_endpoint* endpoint) {
  remove_stale_channels();
  uint32_t pid = process_id();
  uint32_t tid = thread_id();
  // Relaxed: the counter only has to hand out distinct values.
  uint32_t counter = instance_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  endpoint->name = heap_alloc(NAME_BUFFER_SIZE);
  if (endpoint->name == nullptr) {
    return;
  }
  channel_base_name(endpoint->name, pid, tid, counter);
  char* names[OBJECT_NAME_COUNT] = {};
  const create_failure* failure = make_object_names(endpoint->name, names);
  if (failure == nullptr) {
    failure = create_objects(endpoint, names);
  }
  if (failure != nullptr) {
    report_failure(*failure, endpoint->name, names);
  }
  free_object_names(names);
}

channel_endpoint* client_open_name(channel_endpoint* endpoint, const char* base_name) {
  *endpoint = channel_endpoint{};
  // Checked before anything is made: the name is pasted into object names and paths.
  if (!channel_name_valid(base_name)) {
    return endpoint;
  }
  endpoint->name = heap_alloc(NAME_BUFFER_SIZE);
  if (endpoint->name == nullptr) {
    return endpoint;
  }
  std::snprintf(endpoint->name, NAME_BUFFER_SIZE, "%s", base_name);
  char* names[OBJECT_NAME_COUNT] = {};
  if (make_object_names(endpoint->name, names) != nullptr) {
    return endpoint;
  }
  // Opened, never made: a joiner that made a missing event would wait on one nobody signals.
  endpoint->filled_event = event_open(names[FILLED_NAME]);
  if (handle_present(endpoint->filled_event)) {
    endpoint->avail_event = event_open(names[AVAIL_NAME]);
  }
  if (handle_present(endpoint->avail_event)) {
    endpoint->section = section_open(names[SECTION_NAME]);
  }
  if (handle_present(endpoint->section)) {
    endpoint->view = static_cast<channel_region*>(view_map(endpoint->section, REGION_SIZE));
  }
  free_object_names(names);
  return endpoint;
}

channel_endpoint* client_open(channel_endpoint* endpoint) { return client_open_name(endpoint, channel_name); }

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
  heap_free(endpoint->name);
  handle_close(endpoint->filled_event);
  handle_close(endpoint->avail_event);
  view_unmap(endpoint->view, REGION_SIZE);
  handle_close(endpoint->section);
  *endpoint = channel_endpoint{};
}

}  // namespace ipc
