// What every system shares: the test hook, heap buffers, the rule for absent handles and the
// failure text.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hook.h"

namespace ipc::platform {

namespace {
std::atomic<platform_hook> installed_hook{nullptr};

constexpr size_t ERROR_TEXT_SIZE = 160;
thread_local char error_text[ERROR_TEXT_SIZE] = "no failure";
thread_local platform_failure error_kind = platform_failure::other;
}  // namespace

void platform_set_hook(platform_hook hook) {
  // Pairs with the acquire load below: a thread that sees the hook also sees whatever the
  // test set up before installing it.
  installed_hook.store(hook, std::memory_order_release);
}

bool platform_hook_fails(platform_call call) {
  platform_hook hook = installed_hook.load(std::memory_order_acquire);
  if (hook != nullptr && hook(call)) {
    return !platform_fail("failed on purpose by a test");
  }
  return false;
}

bool platform_fail(const char* reason) { return platform_fail_as(platform_failure::other, reason); }

bool platform_fail_as(platform_failure kind, const char* reason) {
  std::snprintf(error_text, sizeof error_text, "%s", reason);
  error_kind = kind;
  return false;
}

const char* platform_error_text() { return error_text; }

platform_failure platform_error_kind() { return error_kind; }

bool handle_present(os_handle h) {
  // Null and all bits set: the two ways Windows says "no handle", taken for every system.
  return h != nullptr && h != reinterpret_cast<os_handle>(~uintptr_t{0});
}

char* heap_alloc(size_t size) {
  if (platform_hook_fails(platform_call::heap_alloc)) {
    return nullptr;
  }
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) {
    platform_fail_as(platform_failure::no_memory, "out of memory");
  }
  return buffer;
}

void heap_free(char* buffer) { std::free(buffer); }

}  // namespace ipc::platform
