#include "hook.h"

#include <atomic>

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
