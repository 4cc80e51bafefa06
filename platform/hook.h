#pragma once
// For the per-system sources: the test hook and the failure text of the calling thread.
#include "platform.h"

// Asks the test hook, if one is set, whether a call fails; a failure it asks for carries its
// own reason in platform_error_text.
bool platform_hook_fails(platform_call call);

// Records why the calling thread's current platform call failed; returns false, so a failing
// path can end with `return platform_fail(...)` where that reads well.
bool platform_fail(const char* reason);
// The same, with the kind of failure a caller may act on (platform_fail records `other`).
bool platform_fail_as(platform_failure kind, const char* reason);
