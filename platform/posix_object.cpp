// Named objects in the shared memory filesystem: their paths, opens and kinds, the creator's
// lock, and closing a handle.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "posix.h"

namespace ipc::platform {

bool object_path(const char* name, char* path) {
  int n = std::snprintf(path, OBJECT_NAME_SIZE, "/%s", name);
  if (n > 1 && static_cast<size_t>(n) < OBJECT_NAME_SIZE && std::strchr(name, '/') == nullptr) {
    return true;
  }
  return platform_fail("not a usable object name");
}

namespace {

platform_failure failure_of(int error) {
  switch (error) {
    case EEXIST:
      return platform_failure::exists;
    case ENOENT:
      return platform_failure::not_found;
    case ENOSPC:
    case EFBIG:
      return platform_failure::no_space;
    case EACCES:
    case EPERM:
      return platform_failure::permission;
    case EMFILE:
    case ENFILE:
      return platform_failure::too_many_files;
    case ENOMEM:
      return platform_failure::no_memory;
    default:
      return platform_failure::other;
  }
}

}  // namespace

bool fail_errno(int error) {
  char text[128];
  return platform_fail_as(failure_of(error), strerror_r(error, text, sizeof text));
}

namespace {

// Descriptors 0 to 2 are the standard streams: an object opened there while one of them is
// closed would receive whatever the program prints. Moved to 3 or above, still close-on-exec.
int keep_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

}  // namespace

int object_open(const char* path, int flags, mode_t mode) {
  int fd = keep_above_stdio(shm_open(path, flags | O_CLOEXEC, mode));
  if (fd < 0) {
    // Callers still ask errno why (EEXIST: create-or-open goes on to open).
    int error = errno;
    fail_errno(error);
    errno = error;
  }
  return fd;
}

namespace {

// What a file of this mode is, for a failure text; null for a regular file, the only kind
// that is a shared memory object.
const char* file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFDIR: return "a directory, not a shared memory object";
    case S_IFIFO: return "a FIFO, not a shared memory object";
    case S_IFLNK: return "a symbolic link, not a shared memory object";
    case S_IFSOCK: return "a socket, not a shared memory object";
    default: return "a device, not a shared memory object";
  }
}

// Refuses what is not a regular file, naming what it is: -1 with errno EISDIR for a directory,
// ELOOP for a symbolic link, ENODEV for anything else.
bool refuse_kind(mode_t mode) {
  errno = S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : ENODEV;
  int error = errno;
  platform_fail_as(platform_failure::wrong_kind, file_kind(mode));
  errno = error;
  return false;
}

}  // namespace

int object_open_existing(const char* path, int flags) {
  int fd = object_open(path, flags | O_NONBLOCK | O_NOFOLLOW, 0);
  struct stat st{};
  if (fd < 0) {
    int error = errno;
    char file[OBJECT_NAME_SIZE + 16];
    std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
    // A symbolic link (ELOOP) or a directory opened for writing (EISDIR) is named for what it is.
    if (error != ENOENT && lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      refuse_kind(st.st_mode);
    } else {
      errno = error;
    }
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    fail_errno(error);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    refuse_kind(st.st_mode);
    return -1;
  }
  return fd;
}

int object_open_for_look(const char* name, char* path) {
  if (!object_path(name, path)) {
    errno = ENOENT;
    return -1;
  }
  return object_open_existing(path, O_RDONLY);
}

bool names_object(const char* path, int fd) {
  char file[OBJECT_NAME_SIZE + 16];
  std::snprintf(file, sizeof file, "%s%s", SHM_DIR, path);
  struct stat by_name{};
  struct stat open{};
  return stat(file, &by_name) == 0 && fstat(fd, &open) == 0 && by_name.st_dev == open.st_dev &&
         by_name.st_ino == open.st_ino;
}

bool byte_lock(int fd, int command, short type, int32_t first, int32_t count) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = count;
  lock.l_pid = 0;
  return fcntl(fd, command, &lock) == 0;
}

int create_locked(const char* path, off_t size, bool making, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = object_open(path, O_RDWR | O_CREAT | O_EXCL, mode & 0777);
    if (fd < 0) {
      return -1;
    }
    int error = 0;
    // The bits asked for, not what the umask leaves of them: a service that gives its group
    // access must not depend on how its process was started.
    if (fchmod(fd, mode & 0777) != 0) {
      error = errno;
    }
    if (making && !byte_lock(fd, F_OFD_SETLK, F_WRLCK, PRESENCE_MAKING, 1)) {
      error = errno;
    }
    if (error == 0) {
      error = posix_fallocate(fd, 0, size);
    }
    if (error == 0 && flock(fd, LOCK_EX) != 0) {
      error = errno;
    }
    if (error != 0) {
      fail_errno(error);
      shm_unlink(path);
      close(fd);
      return -1;
    }
    if (names_object(path, fd)) {
      return fd;
    }
    close(fd);
  }
  platform_fail("removed by another process while being created");
  return -1;
}

posix_object* object_new(int fd, bool created, const char* path) {
  auto* object = static_cast<posix_object*>(std::calloc(1, sizeof(posix_object)));
  if (object == nullptr) {
    platform_fail_as(platform_failure::no_memory, "out of memory");
    return nullptr;
  }
  object->fd = fd;
  object->created = created;
  std::snprintf(object->name, sizeof object->name, "%s", path);
  return object;
}

void object_abandon(int fd, bool created, const char* path) {
  if (created) {
    shm_unlink(path);
  }
  close(fd);
}

void handle_close(os_handle h) {
  if (!handle_present(h)) {
    return;
  }
  auto* object = static_cast<posix_object*>(h);
  if (object->map != nullptr) {
    event_unmap(static_cast<event_word*>(object->map));
  }
  object_abandon(object->fd, object->created, object->name);
  std::free(object);
}

}  // namespace ipc::platform
