// Shared sections and their views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "posix.h"

namespace ipc::platform {

namespace {

// Creates or opens named shared memory objects and maps them into the process as views. The create
// and open variants differ only in the flags they pass to one shared helper each, and so do the
// two view_map variants. A handle comes first, then a view of it; view_unmap later takes the same
// address and size. Views are also entered in the mapping table that the SIGBUS handler searches.
os_handle section_create_with(const char* name, uint32_t size, bool making, mode_t mode) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_create) || !object_path(name, path)) {
    return nullptr;
  }
  // Exclusive: a name that already exists belongs to someone else and is never adopted.
  int fd = create_locked(path, size, making, mode);
  if (fd < 0) {
    return nullptr;
  }
  posix_object* object = object_new(fd, true, path);
  if (object == nullptr) {
    object_abandon(fd, true, path);
  }
  return object;
}

}  // namespace

os_handle section_create(const char* name, uint32_t size) {
  return section_create_with(name, size, false, OBJECT_MODE_DEFAULT);
}

os_handle section_create_making(const char* name, uint32_t size, uint32_t mode) {
  return section_create_with(name, size, true, static_cast<mode_t>(mode));
}

// On failure `*size` is left untouched.
bool section_size(os_handle section, uint64_t* size) {
  struct stat st{};
  if (!handle_present(section) || fstat(static_cast<posix_object*>(section)->fd, &st) != 0) {
    // With no handle, fstat never ran and errno would be stale, so EBADF is reported instead.
    return fail_errno(handle_present(section) ? errno : EBADF);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void handle_keep_name(os_handle h) {
  if (handle_present(h)) {
    static_cast<posix_object*>(h)->created = false;
  }
}

namespace {

os_handle section_open_with(const char* name, int flags) {
  char path[OBJECT_NAME_SIZE];
  if (platform_hook_fails(platform_call::section_open) || !object_path(name, path)) {
    return nullptr;
  }
  int fd = object_open_existing(path, flags);
  if (fd < 0) {
    return nullptr;
  }
  posix_object* object = object_new(fd, false, path);
  // Only the descriptor is given up: the section existed before this call, so its name stays.
  if (object == nullptr) {
    close(fd);
  }
  return object;
}

void* view_map_with(os_handle section, uint32_t size, int protection) {
  if (platform_hook_fails(platform_call::view_map)) {
    return nullptr;
  }
  if (!handle_present(section)) {
    platform_fail("no section");
    return nullptr;
  }
  auto* object = static_cast<posix_object*>(section);
  // A view past the end of the object would fault on first touch instead of failing here.
  struct stat st{};
  if (fstat(object->fd, &st) != 0) {
    fail_errno(errno);
    return nullptr;
  }
  // A larger object is accepted: for a size of 4096, an object of 4095 bytes is refused and one of
  // 4096 or 8192 passes.
  if (st.st_size < static_cast<off_t>(size)) {
    char text[96];
    std::snprintf(text, sizeof text, "a section of %lld bytes, smaller than the region's %u",
                  static_cast<long long>(st.st_size), static_cast<unsigned>(size));
    platform_fail_as(platform_failure::wrong_kind, text);
    return nullptr;
  }
  void* view = mmap(nullptr, size, protection, MAP_SHARED, object->fd, 0);
  if (view == MAP_FAILED) {
    fail_errno(errno);
    return nullptr;
  }
  // Recorded only once mapped, with its protection, so that a zero page put in after a truncation
  // allows the same access.
  mapping_record(view, size, protection);
  return view;
}

}  // namespace

os_handle section_open(const char* name) { return section_open_with(name, O_RDWR); }

// A handle from here suits view_map_readonly only: a shared writable mapping of an O_RDONLY
// descriptor fails with EACCES.
os_handle section_open_readonly(const char* name) { return section_open_with(name, O_RDONLY); }

void* view_map(os_handle section, uint32_t size) {
  return view_map_with(section, size, PROT_READ | PROT_WRITE);
}

const void* view_map_readonly(os_handle section, uint32_t size) {
  return view_map_with(section, size, PROT_READ);
}

void view_unmap(const void* view, uint32_t size) {
  if (view != nullptr) {
    // Forgotten before the unmap: afterwards the kernel may reuse the range, and a fault in an
    // unrelated mapping would pass for a truncated section.
    mapping_forget(view);
    munmap(const_cast<void*>(view), size);
  }
}

}  // namespace ipc::platform
