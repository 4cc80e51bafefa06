#pragma once
// For the per-system sources: asks the test hook, if one is set, whether a call fails.
#include "platform.h"

bool platform_hook_fails(platform_call call);
