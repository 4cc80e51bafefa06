// Windows backend: the kernel's own named sections and auto-reset events, which already
// behave as platform.h describes, so this file is mostly a direct mapping.
#include <windows.h>

#include "hook.h"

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
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, wide);
  // The call also succeeds on a section that already exists, handing back the other party's
  // object at its size; adopting it would let anyone who guessed the name feed us a ring.
  if (section != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(section);
    return nullptr;
  }
  return section;
}

os_handle section_open(const char* name) {
  wchar_t wide[WIDE_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_open) || !widen(name, wide)) {
    return nullptr;
  }
  return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide);
}

void* view_map(os_handle section, uint32_t size) {
  if (platform_hook_fails(platform_call::view_map) || !handle_present(section)) {
    return nullptr;
  }
  // The kernel refuses a view longer than the section, so a short section fails here.
  return MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

void view_unmap(void* view, uint32_t /*size*/) {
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
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

bool event_set(os_handle event) {
  if (platform_hook_fails(platform_call::event_set) || !handle_present(event)) {
    return false;
  }
  return SetEvent(event) != FALSE;
}

event_wait_result event_wait(os_handle event, uint32_t timeout_ms) {
  if (!handle_present(event)) {
    return event_wait_result::failed;
  }
  // A zero timeout only polls, so only a real wait tells the hook that we may sleep.
  if (timeout_ms != 0) {
    platform_hook_fails(platform_call::event_sleep);
  }
  switch (WaitForSingleObject(event, timeout_ms)) {
    case WAIT_OBJECT_0:
      return event_wait_result::signalled;
    case WAIT_TIMEOUT:
      return event_wait_result::timed_out;
    default:
      return event_wait_result::failed;
  }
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
  HANDLE thread = CreateThread(nullptr, 0, thread_trampoline, reinterpret_cast<LPVOID>(routine), 0, nullptr);
  if (thread == nullptr) {
    return false;
  }
  // Nobody joins these threads; the handle would only keep the thread object alive.
  CloseHandle(thread);
  return true;
}

uint32_t tick_count() { return GetTickCount(); }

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
