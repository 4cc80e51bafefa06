// The parties' presence marks: byte locks on the channel's section, and the creator's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix.h"

namespace ipc::platform {

presence_take_result presence_take(os_handle section, const char* /*name*/, int32_t slot, os_handle* mark) {
  *mark = nullptr;
  if (!handle_present(section)) {
    platform_fail("no section");
    return presence_take_result::failed;
  }
  auto* object = static_cast<posix_object*>(section);
  // A sweep holds a read lock over the marks for the moment it takes to remove the names, and a
  // reader settling what a dead writer left holds the writer's mark for some microseconds: a
  // refusal that lasts across ten looks, 2 ms, is a party's.
  for (int look = 0; look < 10; ++look) {
    if (look > 0) {
      usleep(200);
    }
    if (byte_lock(object->fd, F_OFD_SETLK, F_WRLCK, slot, 1)) {
      return presence_take_result::taken;
    }
    if (errno != EAGAIN && errno != EACCES) {
      fail_errno(errno);
      return presence_take_result::failed;
    }
  }
  return presence_take_result::held;
}

void presence_drop(os_handle section, int32_t slot) {
  if (handle_present(section)) {
    byte_lock(static_cast<posix_object*>(section)->fd, F_OFD_SETLK, F_UNLCK, slot, 1);
  }
}

bool section_still_named(os_handle section) {
  auto* object = static_cast<posix_object*>(section);
  return handle_present(section) && names_object(object->name, object->fd);
}

presence_state presence_look(os_handle section, const char* /*name*/, int32_t slot) {
  if (!handle_present(section)) {
    return presence_state::unknown;
  }
  // A read lock meets only write locks: the parties' marks, not a sweep's look.
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  lock.l_pid = 0;
  if (fcntl(static_cast<posix_object*>(section)->fd, F_OFD_GETLK, &lock) != 0) {
    fail_errno(errno);
    return presence_state::unknown;
  }
  return lock.l_type == F_UNLCK ? presence_state::free : presence_state::held;
}

bool section_making_marked() { return true; }

bool section_wait_made(os_handle section, uint32_t timeout_ms) {
  if (!handle_present(section)) {
    return false;
  }
  int fd = static_cast<posix_object*>(section)->fd;
  // A creator takes the mark right after making the name, before the size: an empty section
  // with no mark is caught in that moment, and a few looks see it through.
  uint64_t deadline = monotonic_time_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
  for (int empty_looks = 0;;) {
    presence_state making = presence_look(section, nullptr, PRESENCE_MAKING);
    struct stat st{};
    bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
    if (making == presence_state::free && (!empty || ++empty_looks > 3)) {
      return true;
    }
    if (making == presence_state::unknown || monotonic_time_ns() >= deadline) {
      return making == presence_state::unknown;
    }
    usleep(200);
  }
}

bool section_creator_alive(const char* name, uint32_t /*creator_pid*/) {
  char path[OBJECT_NAME_SIZE];
  int fd = object_open_for_look(name, path);
  if (fd < 0) {
    // Only a section that is not there has no creator; one we may not open is not known dead.
    return errno != ENOENT;
  }
  // A shared lock is refused while the creator holds its exclusive one, and for a moment while
  // another process's sweep holds one to remove the object: a refusal that lasts across a few
  // looks is the creator's. The pid is not asked: it may have been reused, or belong to another
  // pid namespace.
  bool alive = true;
  for (int look = 0; look < 3 && alive; ++look) {
    if (look > 0) {
      usleep(200);  // a sweep holds the lock for two stats and an unlink
    }
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      alive = false;
    } else if (errno != EWOULDBLOCK) {
      break;  // the lock cannot be read: not known dead
    }
  }
  close(fd);
  return alive;
}

}  // namespace ipc::platform
