#pragma once

namespace ipc::detail {
// Channel objects outlive a killed process where the system keeps named objects until they
// are removed. These calls find and remove the ones whose creator is gone.

// Any caller. Removes this user's channel objects whose creator is gone, told by the lock the
// creator holds while it lives, not by the pid in the name (reused, or another pid namespace's):
// a live creator's objects stay whatever their pid says, and a dead run's objects under the
// name a new server is about to use go. Where the lock cannot be read, nothing is removed, and
// neither is an unlocked object under another live pid (an older build's channel takes no lock).
void remove_stale_channels();

}  // namespace ipc::detail
