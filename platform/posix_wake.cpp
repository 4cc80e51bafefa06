// Wait handles: a FIFO per side of a channel beside its other objects, whose bytes make the
// side's handle readable and whose last write end, closing with the other party's process,
// makes it readable too. The handle itself is an epoll set of the side's own that holds the
// FIFO's read end, so that the read end can be renewed without the caller's descriptor
// changing.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "posix.h"

namespace ipc::platform {

namespace {

// The FIFO's file, in the shared memory filesystem beside the channel's other objects.
bool fifo_file(const char* name, char* file, size_t size) {
  char path[OBJECT_NAME_SIZE];
  if (!object_path(name, path)) {
    return false;
  }
  int n = std::snprintf(file, size, "%s%s", SHM_DIR, path);
  return (n > 0 && static_cast<size_t>(n) < size) || platform_fail("not a usable object name");
}

// A FIFO opened without waiting: anything else under the name is refused. Another user's is
// used when the kernel lets it open (the channel's mode decides, as for its other objects).
int fifo_open(const char* name, int flags) {
  char file[OBJECT_NAME_SIZE + 16];
  if (!fifo_file(name, file, sizeof file)) {
    return -1;
  }
  int fd = open(file, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail_errno(errno);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    platform_fail_as(platform_failure::wrong_kind, "not a FIFO");
    return -1;
  }
  return fd;
}

// The record of a wait handle: the epoll set given out and the FIFO read end inside it, and
// the read end of a FIFO watched only for its writer's hang-up (-1 when none is).
struct wait_handle_record {
  int set;
  int fifo;
  char name[OBJECT_NAME_SIZE];
  int watched;
  char watched_name[OBJECT_NAME_SIZE];
  int process;     // a pidfd of the watched process, readable once it ends; -1 when none
  uint32_t party;  // which party it is, as the caller tells them apart; 0 before any
};

// The FIFO's read end added to the set; -1 with the failure recorded.
int read_end_add(int set, const char* name) {
  int fd = fifo_open(name, O_RDONLY);
  if (fd < 0) {
    return -1;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0) {
    fail_errno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool wake_fifos_used() { return true; }

bool wake_fifo_make(const char* name, uint32_t mode) {
  char file[OBJECT_NAME_SIZE + 16];
  if (!fifo_file(name, file, sizeof file)) {
    return false;
  }
  if (mkfifo(file, static_cast<mode_t>(mode)) == 0) {
    // Exactly `mode`, as the channel's other objects: mkfifo applies the umask.
    if (chmod(file, static_cast<mode_t>(mode)) != 0) {
      return fail_errno(errno);
    }
    return true;
  }
  return errno == EEXIST || fail_errno(errno);
}

os_handle wake_fifo_open(const char* name) {
  // Read and write: a write-only open of a FIFO that nobody reads yet fails (ENXIO), and this
  // end must be held from the join on, so that the other side's handle fires when it closes.
  int fd = fifo_open(name, O_RDWR);
  if (fd < 0) {
    return nullptr;
  }
  posix_object* object = object_new(fd, false, "");
  if (object == nullptr) {
    close(fd);
  }
  return object;
}

void wake_fifo_signal(os_handle fifo) {
  if (platform_hook_fails(platform_call::wake_signal) || !handle_present(fifo)) {
    return;
  }
  // A full FIFO (EAGAIN) has bytes enough to fire the handle already.
  char byte = 1;
  (void)!write(static_cast<posix_object*>(fifo)->fd, &byte, 1);
}

bool wake_fifo_remove(const char* name) {
  char file[OBJECT_NAME_SIZE + 16];
  return fifo_file(name, file, sizeof file) && unlink(file) == 0;
}

os_handle wait_handle_open(const char* fifo_name, os_handle /*event*/) {
  auto* record = static_cast<wait_handle_record*>(std::calloc(1, sizeof(wait_handle_record)));
  if (record == nullptr) {
    platform_fail_as(platform_failure::no_memory, "out of memory");
    return nullptr;
  }
  std::snprintf(record->name, sizeof record->name, "%s", fifo_name);
  record->set = epoll_create1(EPOLL_CLOEXEC);
  if (record->set < 0) {
    fail_errno(errno);
    std::free(record);
    return nullptr;
  }
  record->watched = -1;
  record->process = -1;
  record->fifo = read_end_add(record->set, fifo_name);
  if (record->fifo < 0) {
    close(record->set);
    std::free(record);
    return nullptr;
  }
  return record;
}

bool wait_handle_watch(os_handle handle, const char* fifo_name) {
  if (!handle_present(handle)) {
    return platform_fail("no wait handle");
  }
  auto* record = static_cast<wait_handle_record*>(handle);
  int fd = read_end_add(record->set, fifo_name);
  if (fd < 0) {
    return false;
  }
  if (record->watched >= 0) {
    epoll_ctl(record->set, EPOLL_CTL_DEL, record->watched, nullptr);
    close(record->watched);
  }
  record->watched = fd;
  std::snprintf(record->watched_name, sizeof record->watched_name, "%s", fifo_name);
  return true;
}

intptr_t wait_handle_native(os_handle handle) {
  return handle_present(handle) ? static_cast<wait_handle_record*>(handle)->set : -1;
}

wait_handle_drained wait_handle_drain(os_handle handle) {
  if (!handle_present(handle)) {
    return wait_handle_drained::nothing;
  }
  char bytes[64];
  wait_handle_drained drained = wait_handle_drained::nothing;
  for (;;) {
    ssize_t n = read(static_cast<wait_handle_record*>(handle)->fifo, bytes, sizeof bytes);
    if (n > 0) {
      drained = wait_handle_drained::drained;
      continue;
    }
    // 0: the FIFO is empty and no write end is open any more: the other party closed its end
    // (left, or its process died).
    auto* record = static_cast<wait_handle_record*>(handle);
    if (record->watched < 0) {
      return n == 0 ? wait_handle_drained::writer_gone : drained;
    }
    // Nobody writes the watched FIFO: a read says only whether a write end is open.
    return read(record->watched, bytes, sizeof bytes) == 0 ? wait_handle_drained::writer_gone : drained;
  }
}

void wait_handle_fire(os_handle handle) {
  if (!handle_present(handle)) {
    return;
  }
  // A write end of its own for the one byte: the handle holds only the read end. Closing it
  // again hangs nothing up while the other party holds its end; when it does not, the handle
  // fires for that anyway.
  int fd = fifo_open(static_cast<wait_handle_record*>(handle)->name, O_RDWR);
  if (fd >= 0) {
    char byte = 1;
    (void)!write(fd, &byte, 1);
    close(fd);
  }
}

bool wait_handle_renew(os_handle handle) {
  if (!handle_present(handle)) {
    return false;
  }
  auto* record = static_cast<wait_handle_record*>(handle);
  // A read end opened while no write end is open does not report the hang-up of a writer it
  // never saw: the new end stays quiet until a new party came and went.
  int fresh = read_end_add(record->set, record->name);
  if (fresh < 0) {
    return false;
  }
  epoll_ctl(record->set, EPOLL_CTL_DEL, record->fifo, nullptr);
  close(record->fifo);
  record->fifo = fresh;
  if (record->watched >= 0) {
    fresh = read_end_add(record->set, record->watched_name);
    if (fresh < 0) {
      return false;
    }
    epoll_ctl(record->set, EPOLL_CTL_DEL, record->watched, nullptr);
    close(record->watched);
    record->watched = fresh;
  }
  return true;
}

void wait_handle_watch_process(os_handle handle, uint32_t pid, uint32_t party) {
  auto* record = static_cast<wait_handle_record*>(handle);
  if (!handle_present(handle) || party == record->party) {
    return;
  }
  record->party = party;
  if (record->process >= 0) {
    epoll_ctl(record->set, EPOLL_CTL_DEL, record->process, nullptr);
    close(record->process);
    record->process = -1;
  }
  if (pid == 0) {
    return;
  }
#ifdef SYS_pidfd_open
  // A process that cannot be opened (gone already, a kernel before 5.3) is left to the looks of
  // its mark: the handle's firing is a help, never what a call relies on.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  if (epoll_ctl(record->set, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return;
  }
  record->process = fd;
#endif
}

void wait_handle_close(os_handle handle) {
  if (!handle_present(handle)) {
    return;
  }
  auto* record = static_cast<wait_handle_record*>(handle);
  close(record->fifo);
  if (record->watched >= 0) {
    close(record->watched);
  }
  if (record->process >= 0) {
    close(record->process);
  }
  close(record->set);
  std::free(record);
}

}  // namespace ipc::platform
