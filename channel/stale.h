#pragma once
// Channel objects outlive a killed process where the system keeps named objects until they
// are removed. These calls find and remove the ones whose creator is gone.

#include <cstdint>

// Any caller. True when `name` is a channel object name ("IPC_<pid>_<tid>_<counter>" followed
// by "_mem", "_evt_avail" or "_evt_filled", numbers in decimal), and then sets *pid.
bool parse_channel_object_name(const char* name, uint32_t* pid);

// Any caller. Removes this user's channel objects whose creating process no longer exists;
// never touches a name whose process is alive.
void remove_stale_channels();
