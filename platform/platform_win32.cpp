// Windows backend: the kernel's own named sections and auto-reset events, which already
// behave as platform.h describes, so this file is mostly a direct mapping.
// std::min and std::max, not the macros of that name.
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "hook.h"
#include "lifetime.h"

namespace ipc::platform {

static_assert(EVENT_WAIT_FOREVER == INFINITE, "event_wait passes its timeout straight through");
static_assert(sizeof(os_handle) == sizeof(HANDLE), "an os_handle is a HANDLE");

namespace {

// Section names go to the wide API with every byte taken as the character of that value, so
// no name ever fails to convert. Channel names are ASCII, where this agrees with the code-page
// conversion that CreateEventA applies to event names.
constexpr size_t WIDE_NAME_SIZE = 512;

bool widen(const char* name, wchar_t* wide) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i + 1 >= WIDE_NAME_SIZE) {
      return false;
    }
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  }
  wide[i] = L'\0';
  return true;
}

platform_failure failure_of(DWORD code) {
  switch (code) {
    case ERROR_ALREADY_EXISTS:
      return platform_failure::exists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return platform_failure::not_found;
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_DISK_FULL:
      return platform_failure::no_space;
    case ERROR_ACCESS_DENIED:
      return platform_failure::permission;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return platform_failure::too_many_files;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return platform_failure::no_memory;
    case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
      return platform_failure::wrong_kind;
    default:
      return platform_failure::other;
  }
}

// Records the system's reason for the calling thread's last failed call.
void fail_last_error() {
  DWORD code = GetLastError();
  char text[128];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                text, sizeof text, nullptr);
  // The system's messages end in CR LF, which a one-line report does not want.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  } else {
    text[length] = '\0';
  }
  platform_fail_as(failure_of(code), text);
}

template <typename T>
T checked(T result) {
  if (result == nullptr) {
    fail_last_error();
  }
  return result;
}

DWORD WINAPI thread_trampoline(LPVOID routine) {
  reinterpret_cast<void (*)()>(routine)();
  return 0;
}

}  // namespace

os_handle section_create(const char* name, uint32_t size) {
  wchar_t wide[WIDE_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_create) || !widen(name, wide)) {
    return nullptr;
  }
  // Committed pages of the paging file: a system without room refuses here.
  HANDLE section = checked(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, wide));
  // The call also succeeds on a section that already exists, handing back the other party's
  // object at its size; adopting it would let anyone who guessed the name feed us a ring.
  if (section != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(section);
    platform_fail_as(platform_failure::exists, "a section of that name already exists");
    return nullptr;
  }
  return section;
}

// A joiner waits for no mark here (see section_wait_made).
os_handle section_create_making(const char* name, uint32_t size, uint32_t /*mode*/) { return section_create(name, size); }

bool section_size(os_handle section, uint64_t* size) {
  // No call gives a section's size; a view of the whole shows it, rounded up to pages.
  void* view = handle_present(section) ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (view == nullptr) {
    fail_last_error();
    return false;
  }
  MEMORY_BASIC_INFORMATION info{};
  bool known = VirtualQuery(view, &info, sizeof info) != 0;
  UnmapViewOfFile(view);
  if (!known) {
    fail_last_error();
    return false;
  }
  *size = info.RegionSize;
  return true;
}

void handle_keep_name(os_handle) {}

namespace {

os_handle section_open_with(const char* name, DWORD access) {
  wchar_t wide[WIDE_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_open) || !widen(name, wide)) {
    return nullptr;
  }
  return checked(OpenFileMappingW(access, FALSE, wide));
}

void* view_map_with(os_handle section, uint32_t size, DWORD access) {
  if (platform_hook_fails(platform_call::view_map)) {
    return nullptr;
  }
  if (!handle_present(section)) {
    platform_fail("no section");
    return nullptr;
  }
  // The kernel refuses a view longer than the section, so a short section fails here.
  return checked(MapViewOfFile(section, access, 0, 0, size));
}

}  // namespace

os_handle section_open(const char* name) { return section_open_with(name, FILE_MAP_ALL_ACCESS); }

os_handle section_open_readonly(const char* name) { return section_open_with(name, FILE_MAP_READ); }

void* view_map(os_handle section, uint32_t size) { return view_map_with(section, size, FILE_MAP_ALL_ACCESS); }

const void* view_map_readonly(os_handle section, uint32_t size) {
  return view_map_with(section, size, FILE_MAP_READ);
}

void view_unmap(const void* view, uint32_t /*size*/) {
  if (view != nullptr) {
    UnmapViewOfFile(view);
  }
}

os_handle event_create(const char* name) {
  if (platform_hook_fails(platform_call::event_create)) {
    return nullptr;
  }
  // Auto-reset, initially clear. Opening an existing event leaves its state alone, which is
  // what lets a second opener share a pending signal.
  return checked(CreateEventA(nullptr, FALSE, FALSE, name));
}

os_handle event_open(const char* name) {
  if (platform_hook_fails(platform_call::event_open)) {
    return nullptr;
  }
  return checked(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name));
}

os_handle event_create_new(const char* name, uint32_t /*mode*/) {
  if (platform_hook_fails(platform_call::event_create)) {
    return nullptr;
  }
  // The call also opens an event that already exists, with the settings its maker chose (a
  // manual-reset one would keep a waiter spinning); a creator must not adopt it.
  HANDLE event = checked(CreateEventA(nullptr, FALSE, FALSE, name));
  if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    platform_fail_as(platform_failure::exists, "an object of that name already exists");
    return nullptr;
  }
  return event;
}

bool event_set(os_handle event) {
  if (platform_hook_fails(platform_call::event_set) || !handle_present(event)) {
    return false;
  }
  return SetEvent(event) != FALSE;
}

namespace {

// now + span, where a span of EVENT_FOREVER_NS (or one that would wrap) never ends.
uint64_t time_after(uint64_t now, uint64_t span) {
  return span >= EVENT_FOREVER_NS - now ? EVENT_FOREVER_NS : now + span;
}

// One wait of the kernel on the handles, `ms` long; the index of the handle whose signal it
// took, -1 on a time-out, -2 on failure (with the reason recorded).
int wait_handles(const HANDLE* handles, int count, DWORD ms) {
  // A zero timeout only polls, so only a real wait asks the hook, which may fail it.
  if (ms != 0 && platform_hook_fails(platform_call::event_sleep)) {
    return -2;  // as a failed wait of the kernel; the hook recorded the reason
  }
  DWORD rc = count == 1 ? WaitForSingleObject(handles[0], ms)
                        : WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, ms);
  if (rc < WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
    return static_cast<int>(rc - WAIT_OBJECT_0);
  }
  if (rc == WAIT_TIMEOUT) {
    return -1;
  }
  fail_last_error();
  return -2;
}

// The kernel's waits take whole milliseconds and end on the timer tick (15.6 ms unless a
// program asks for finer), so the spin and a remainder under a millisecond poll instead: a
// zero-timeout wait (a system call) each time, with the processor yielded between looks once
// the spin is over.
int wait_handles_ns(const HANDLE* handles, int count, uint64_t timeout_ns, uint64_t spin_ns) {
  int taken = wait_handles(handles, count, 0);
  if (taken != -1 || timeout_ns == 0) {
    return taken;
  }
  uint64_t start = monotonic_time_ns();
  uint64_t deadline = time_after(start, timeout_ns);
  uint64_t spin_end = std::min(time_after(start, spin_ns), deadline);
  for (uint64_t now = start; now < deadline; now = monotonic_time_ns()) {
    uint64_t left = deadline - now;
    DWORD ms = 0;
    if (now >= spin_end && left >= 1000000u) {
      ms = deadline == EVENT_FOREVER_NS ? INFINITE
                                        : static_cast<DWORD>(std::min<uint64_t>(left / 1000000u, INFINITE - 1));
    } else if (now >= spin_end) {
      // Asked so that a test sees the spin end where POSIX would sleep; never failed.
      (void)platform_hook_fails(platform_call::event_yield);
      SwitchToThread();
    }
    if ((taken = wait_handles(handles, count, ms)) != -1) {
      return taken;
    }
  }
  return wait_handles(handles, count, 0);
}

event_wait_result wait_result(int taken) {
  return taken >= 0    ? event_wait_result::signalled
         : taken == -1 ? event_wait_result::timed_out
                       : event_wait_result::failed;
}

}  // namespace

event_wait_result event_wait(os_handle event, uint32_t timeout_ms) {
  if (!handle_present(event)) {
    return event_wait_result::failed;
  }
  HANDLE handle = event;
  return wait_result(wait_handles(&handle, 1, timeout_ms));
}

event_wait_result event_wait_ns(os_handle event, uint64_t timeout_ns, uint64_t spin_ns) {
  if (!handle_present(event)) {
    return event_wait_result::failed;
  }
  HANDLE handle = event;
  return wait_result(wait_handles_ns(&handle, 1, timeout_ns, spin_ns));
}

event_wait_result event_wait_any(const os_handle* events, int count, uint64_t timeout_ns, uint64_t spin_ns,
                                 int* index) {
  static_assert(EVENT_WAIT_ANY_MAX == MAXIMUM_WAIT_OBJECTS, "one WaitForMultipleObjects takes a group");
  static_assert(sizeof(os_handle) == sizeof(HANDLE), "the events are the handles waited on");
  if (count < 1) {
    platform_fail("no events");
    return event_wait_result::failed;
  }
  for (int i = 0; i < count; ++i) {
    if (!handle_present(events[i])) {
      platform_fail("no event");
      return event_wait_result::failed;
    }
  }
  const HANDLE* handles = static_cast<const HANDLE*>(events);
  platform_hook_fails(platform_call::event_sleep_any);
  if (count <= EVENT_WAIT_ANY_MAX) {
    int taken = wait_handles_ns(handles, count, timeout_ns, spin_ns);
    *index = taken;
    return wait_result(taken);
  }
  // More than one wait takes: every group polled, then a sleep of a millisecond on one group,
  // the groups in turn (platform.h).
  const int groups = (count + EVENT_WAIT_ANY_MAX - 1) / EVENT_WAIT_ANY_MAX;
  uint64_t start = monotonic_time_ns();
  uint64_t deadline = time_after(start, timeout_ns);
  uint64_t spin_end = std::min(time_after(start, spin_ns), deadline);
  for (int turn = 0;; ++turn) {
    for (int first = 0; first < count; first += EVENT_WAIT_ANY_MAX) {
      int taken = wait_handles(handles + first, std::min(EVENT_WAIT_ANY_MAX, count - first), 0);
      if (taken != -1) {
        *index = taken >= 0 ? first + taken : taken;
        return wait_result(taken);
      }
    }
    uint64_t now = monotonic_time_ns();
    if (now >= deadline) {
      *index = -1;
      return event_wait_result::timed_out;
    }
    if (now < spin_end) {
      continue;
    }
    int first = (turn % groups) * EVENT_WAIT_ANY_MAX;
    int taken = wait_handles(handles + first, std::min(EVENT_WAIT_ANY_MAX, count - first), 1);
    if (taken != -1) {
      *index = taken >= 0 ? first + taken : taken;
      return wait_result(taken);
    }
  }
}

// Wait handles are the side's own event here (platform.h): no FIFO to make, open or write.
bool wake_fifos_used() { return false; }
bool wake_fifo_make(const char*, uint32_t) { return true; }
os_handle wake_fifo_open(const char*) { return nullptr; }
void wake_fifo_signal(os_handle) {}
bool wake_fifo_remove(const char*) { return true; }
namespace {

// A wait handle: the side's event, and the thread pool's wait on the other party's process,
// which sets the event when that process ends. A party's death closes nothing the event sees,
// so without the watch a loop asleep on it would not hear of it until a receive with a timeout
// looked at the party again.
struct wait_handle_record {
  HANDLE event;    // the side's, not owned: what the loop waits on
  HANDLE setter;   // the same event, the record's own handle: the callback's, so that it may
                   // outlive the endpoint's closing of `event` until the watch ends
  HANDLE process;  // the watched party's process; null when none
  HANDLE wait;     // its registration with the thread pool; null when none
  uint32_t party;  // which party of the role it is (its count of joins); 0 before any
};

VOID CALLBACK party_ended(PVOID event, BOOLEAN /*timed_out*/) {
  // A spurious firing is allowed (the receive finds nothing and the party's mark tells), so
  // the event is set whatever ended the wait.
  SetEvent(static_cast<HANDLE>(event));
}

void watch_end(wait_handle_record* record) {
  if (record->wait != nullptr) {
    // INVALID_HANDLE_VALUE: returns once a callback under way has finished, so that none runs
    // after the record, or the event it sets, is gone.
    UnregisterWaitEx(record->wait, INVALID_HANDLE_VALUE);
    record->wait = nullptr;
  }
  if (record->process != nullptr) {
    CloseHandle(record->process);
    record->process = nullptr;
  }
}

}  // namespace

os_handle wait_handle_open(const char*, os_handle event) {
  if (!handle_present(event)) {
    platform_fail("no event");
    return nullptr;
  }
  auto* record = new (std::nothrow) wait_handle_record{event, nullptr, nullptr, nullptr, 0};
  if (record == nullptr) {
    platform_fail_as(platform_failure::no_memory, "no memory for a wait handle");
    return nullptr;
  }
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, event, self, &record->setter, EVENT_MODIFY_STATE, FALSE, 0)) {
    fail_last_error();
    delete record;
    return nullptr;
  }
  return record;
}
intptr_t wait_handle_native(os_handle handle) {
  return reinterpret_cast<intptr_t>(static_cast<wait_handle_record*>(handle)->event);
}
bool wait_handle_watch(os_handle, const char*) { return true; }
wait_handle_drained wait_handle_drain(os_handle) { return wait_handle_drained::nothing; }
bool wait_handle_renew(os_handle) { return true; }
void wait_handle_fire(os_handle handle) { SetEvent(static_cast<wait_handle_record*>(handle)->event); }

void wait_handle_watch_process(os_handle handle, uint32_t pid, uint32_t party) {
  auto* record = static_cast<wait_handle_record*>(handle);
  if (!handle_present(handle) || party == record->party) {
    return;
  }
  watch_end(record);
  record->party = party;
  if (pid == 0) {
    return;
  }
  // A party whose process cannot be opened (gone already, or not ours to watch) is left to the
  // looks of its mark: the handle's firing is a help, never what a receive relies on.
  record->process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (record->process == nullptr) {
    return;
  }
  // Once: a process that ended stays signalled, and a wait again would fire for ever.
  if (!RegisterWaitForSingleObject(&record->wait, record->process, party_ended, record->setter, INFINITE,
                                   WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
    record->wait = nullptr;
    watch_end(record);
  }
}

void wait_handle_close(os_handle handle) {
  if (!handle_present(handle)) {
    return;
  }
  auto* record = static_cast<wait_handle_record*>(handle);
  watch_end(record);
  CloseHandle(record->setter);
  delete record;
}

void handle_close(os_handle h) {
  if (handle_present(h)) {
    CloseHandle(h);
  }
}

bool thread_start(void (*routine)()) {
  if (platform_hook_fails(platform_call::thread_start)) {
    return false;
  }
  HANDLE thread = checked(CreateThread(nullptr, 0, thread_trampoline, reinterpret_cast<LPVOID>(routine), 0, nullptr));
  if (thread == nullptr) {
    return false;
  }
  // Nobody joins these threads; the handle would only keep the thread object alive.
  CloseHandle(thread);
  return true;
}

uint32_t tick_count() { return GetTickCount(); }

uint64_t monotonic_time_ns() {
  // The counter's frequency is fixed at boot; whole seconds and the remainder apart, so the
  // product never overflows.
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  uint64_t c = static_cast<uint64_t>(counter.QuadPart);
  return c / frequency * 1000000000u + c % frequency * 1000000000u / frequency;
}

// FlushProcessWriteBuffers reaches only this process's threads, and a channel's other side is
// another process: never ready, so channels publish with full fences here.
bool asymmetric_fence_ready() { return false; }
bool asymmetric_fence() { return false; }
bool asymmetric_fence_possible() { return false; }

uint32_t process_id() { return GetCurrentProcessId(); }

uint32_t thread_id() { return GetCurrentThreadId(); }

// Windows removes a named object with its last handle, also when a process dies holding it:
// no name ever outlives its users, so there is nothing stale to find or remove.
void named_objects_visit(void (*)(const char*, void*), void*) {}

bool named_object_remove(const char*) { return false; }

bool process_exists(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // Someone else's protected process still exists; any other refusal means no such id.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process that has exited stays openable while anyone holds a handle to it.
  DWORD code = 0;
  bool alive = GetExitCodeProcess(process, &code) != FALSE && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

bool named_object_remove_if_abandoned(const char*, const char*) { return false; }

int named_objects_remove_if_abandoned(const char* const*, int, const char*) { return 0; }

// A mark is a named mutex that nobody ever waits on: only its existence counts, and it exists
// exactly while a handle to it is open. Ownership would tie it to the thread that joined, not
// to the process, and a look by the party's own thread would take it recursively.
presence_take_result presence_take(os_handle /*section*/, const char* name, int32_t slot, os_handle* mark) {
  *mark = nullptr;
  if (slot == PRESENCE_MAKING) {
    return presence_take_result::taken;
  }
  // Another process's look holds the object open for a moment: a refusal that lasts across a
  // few looks is a party's.
  for (int look = 0; look < 3; ++look) {
    if (look > 0) {
      Sleep(1);
    }
    HANDLE mutex = checked(CreateMutexA(nullptr, FALSE, name));
    if (mutex == nullptr) {
      return presence_take_result::failed;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      *mark = mutex;
      return presence_take_result::taken;
    }
    CloseHandle(mutex);
  }
  return presence_take_result::held;
}

void presence_drop(os_handle, int32_t) {}

bool section_still_named(os_handle section) { return handle_present(section); }

presence_state presence_look(os_handle /*section*/, const char* name, int32_t /*slot*/) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (mutex != nullptr) {
    CloseHandle(mutex);
    return presence_state::held;
  }
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) {
    return presence_state::free;
  }
  fail_last_error();
  return presence_state::unknown;
}

// CreateFileMappingW makes a section at its full size in one call. No mark tells when its
// creator has laid it out: a joiner that comes within that moment finds a ring of zeros, which
// acquire reports as corrupt.
bool section_wait_made(os_handle section, uint32_t) { return handle_present(section); }

bool section_making_marked() { return false; }

bool section_creator_alive(const char* name, uint32_t creator_pid) {
  // No lock to ask: a section lives while anyone holds it, so it must exist and its creator's
  // process must still run.
  os_handle section = section_open_readonly(name);
  bool alive = handle_present(section) && process_exists(creator_pid);
  handle_close(section);
  return alive;
}

bool named_object_size(const char*, uint64_t*) { return platform_fail("not shown by this system"); }

bool event_peek(const char*, uint32_t*, uint32_t*) { return platform_fail("this system keeps an event's state in the kernel"); }

// ---------------------------------------------------------------------------------------------
// The process's own lifetime: a console interrupt ends the process and the kernel removes its
// named objects with it, so there is nothing to watch and nothing to keep clear.

void standard_descriptors_fill() {}

bool stop_signals_watch(void (*)(int)) { return true; }

bool truncation_faults_absorb(void (*)()) { return true; }

const char* program_name() {
  // Made once, on first use; a static local's initialisation is safe against other threads.
  static const char* const name = [] {
    static char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) {
      return "program";
    }
    char* base = buffer;
    for (char* p = buffer; *p != '\0'; ++p) {
      if (*p == '\\' || *p == '/') {
        base = p + 1;
      }
    }
    size_t n = std::strlen(base);
    if (n > 4 && _stricmp(base + n - 4, ".exe") == 0) {
      base[n - 4] = '\0';
    }
    return static_cast<const char*>(base);
  }();
  return name;
}

// ---------------------------------------------------------------------------------------------
// For tools that look at channels from outside.

// The kernel's object directory is not part of the documented interface, so nothing is listed.
bool named_objects_listable() { return false; }

}  // namespace ipc::platform
