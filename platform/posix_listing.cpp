// Listing and removing this user's named objects, for the stale sweep and the inspector.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "posix.h"

namespace ipc::platform {

void named_objects_visit(void (*visit)(const char* name, void* context), void* context) {
  DIR* dir = opendir(SHM_DIR);
  if (dir == nullptr) {
    return;
  }
  uid_t me = geteuid();
  while (dirent* entry = readdir(dir)) {
    struct stat st{};
    if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == me) {
      visit(entry->d_name, context);
    }
  }
  closedir(dir);
}

bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    return false;
  }
  // EPERM means it exists but belongs to someone else.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool named_object_remove(const char* name) {
  char path[OBJECT_NAME_SIZE];
  return object_path(name, path) && shm_unlink(path) == 0;
}

namespace {

// Removes `name` when the lock its creator held is free; true when removed.
bool remove_if_unlocked(const char* name) {
  char path[OBJECT_NAME_SIZE];
  int fd = object_open_for_look(name, path);
  bool abandoned = false;
  if (fd >= 0) {
    // The lock is free only when its creator's process is gone or has closed it (or it was
    // never a creator's, like the events a joiner made for a channel that did not exist).
    // Held or unreadable: kept. The name is checked again under the lock: it may have been
    // removed and made anew since it was opened.
    abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0 && names_object(path, fd);
    if (abandoned) {
      shm_unlink(path);
    }
    close(fd);
  }
  return abandoned;
}

}  // namespace

int named_objects_remove_if_abandoned(const char* const* names, int count, const char* section_name) {
  char section_path[OBJECT_NAME_SIZE];
  int section = -1;
  if (section_name != nullptr) {
    section = object_open_for_look(section_name, section_path);
    // A section that is not there has no parties; one that cannot be opened is not known empty.
    if (section < 0 && errno != ENOENT) {
      return 0;
    }
    // A read lock over both parties' marks, refused while either is held, and held here until
    // every name is gone: a party that joins meanwhile takes its mark only after it, finds the
    // name removed and gives up, so no party is left on a channel nobody can find, nor on one
    // with some of its objects gone.
    if (section >= 0 && !byte_lock(section, F_OFD_SETLK, F_RDLCK, 0, 2)) {
      close(section);
      return 0;
    }
  }
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    removed += remove_if_unlocked(names[i]) ? 1 : 0;
  }
  if (section >= 0) {
    close(section);
  }
  return removed;
}

bool named_object_remove_if_abandoned(const char* name, const char* section_name) {
  return named_objects_remove_if_abandoned(&name, 1, section_name) == 1;
}

bool named_object_size(const char* name, uint64_t* size) {
  char path[OBJECT_NAME_SIZE];
  char file[OBJECT_NAME_SIZE + 16];
  struct stat st{};
  if (!object_path(name, path)) {
    return false;
  }
  std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
  // Not followed: a symbolic link is not the object it points to.
  if (lstat(file, &st) != 0) {
    return fail_errno(errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool named_objects_listable() { return true; }

}  // namespace ipc::platform
