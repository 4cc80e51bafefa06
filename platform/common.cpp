// What every system shares: the test hook, heap buffers and the rule for absent handles.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "hook.h"

namespace {
std::atomic<platform_hook> installed_hook{nullptr};
}

void platform_set_hook(platform_hook hook) {
  // Pairs with the acquire load below: a thread that sees the hook also sees whatever the
  // test set up before installing it.
  installed_hook.store(hook, std::memory_order_release);
}

bool platform_hook_fails(platform_call call) {
  platform_hook hook = installed_hook.load(std::memory_order_acquire);
  return hook != nullptr && hook(call);
}

bool handle_present(os_handle h) {
  // Null and all bits set: the two ways Windows says "no handle", taken for every system.
  return h != nullptr && h != reinterpret_cast<os_handle>(~uintptr_t{0});
}

char* heap_alloc(size_t size) {
  if (platform_hook_fails(platform_call::heap_alloc)) {
    return nullptr;
  }
  return static_cast<char*>(std::malloc(size));
}

void heap_free(char* buffer) { std::free(buffer); }
