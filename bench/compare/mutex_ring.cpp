// The textbook shared-memory ring: 512 slots of 4096 bytes in a named shared object, guarded
// by one process-shared mutex, with a condition variable for each way of waiting. Every send
// and receive locks, copies, moves its cursor, signals the other side and unlocks.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loop.h"
#include "scratch.h"
#include "transport.h"

namespace {

// A power of two, so head % SLOTS stays in step even if the 64-bit cursors wrap.
constexpr uint64_t SLOTS = 512;

// Lives in the shared object itself and holds no pointers, so each process may map it at a
// different address.
struct mutex_ring {
  pthread_mutex_t lock;
  pthread_cond_t not_empty;
  pthread_cond_t not_full;
  uint64_t head;  // messages committed; under the lock
  uint64_t tail;  // messages retired; under the lock
  struct {
    uint32_t size;
    unsigned char data[SLOT_MESSAGE_SIZE];
  } slots[SLOTS];
};

// One process's own record of the mapping, kept on the heap. destroy needs the name as well as the
// pointer, to unlink the object.
struct ring_run {
  mutex_ring* ring;
  char name[TEXT_SIZE];
};

// With create set, O_EXCL makes a name already in use an error rather than a ring shared by
// accident. Without it, the object must already exist and have its full size, since only the
// creator calls ftruncate. That call also fills the new object with zeros, which is how head and
// tail start at 0.
mutex_ring* map_ring(const char* name, bool create, char* error, size_t error_size) {
  int fd = shm_open(name, create ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || (create && ftruncate(fd, sizeof(mutex_ring)) != 0)) {
    std::snprintf(error, error_size, "shm_open %.200s: %s", name, std::strerror(errno));
    // The message is formatted first because close and shm_unlink may change errno. A descriptor
    // here means the ftruncate failed, so the new name is removed again.
    if (fd >= 0) {
      close(fd);
      shm_unlink(name);
    }
    return nullptr;
  }
  void* view = mmap(nullptr, sizeof(mutex_ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor.
  close(fd);
  if (view == MAP_FAILED) {
    std::snprintf(error, error_size, "mmap %.200s: %s", name, std::strerror(errno));
    return nullptr;
  }
  return static_cast<mutex_ring*>(view);
}

bool create(const run_plan*, run_link* link) {
  auto* run = new ring_run{};
  // POSIX wants a leading slash in a shared object's name; object_name gets the rest of the
  // buffer.
  run->name[0] = '/';
  object_name(run->name + 1, sizeof run->name - 1, link->run_number, "ring");
  run->ring = map_ring(run->name, true, link->error, sizeof link->error);
  if (run->ring == nullptr) {
    delete run;
    return false;
  }
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  // The default attribute is private to one process, and using such a mutex from another is
  // undefined. The condition variables below need the same setting.
  pthread_mutexattr_setpshared(&mutex_attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&run->ring->lock, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setpshared(&cond_attr, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&run->ring->not_empty, &cond_attr);
  pthread_cond_init(&run->ring->not_full, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  // The ring is handed on in two forms: its name in arg, for produce and ping to map it
  // themselves, and the existing mapping in local, for consume, pong and destroy.
  std::snprintf(link->arg, sizeof link->arg, "%s", run->name);
  link->local = run;
  return true;
}

struct ring_sender {
  mutex_ring* ring;

  // Blocks while the ring is full. size must be at most SLOT_MESSAGE_SIZE.
  bool send(const unsigned char* message, uint32_t size, side_figures*) {
    pthread_mutex_lock(&ring->lock);
    // The cursors only grow, so their difference is the number of messages waiting: head 512 and
    // tail 0 is full, and after one receive head 512 goes to slot 0. The loop tests again because
    // a wait can return without a signal.
    while (ring->head - ring->tail == SLOTS) {
      pthread_cond_wait(&ring->not_full, &ring->lock);
    }
    auto& slot = ring->slots[ring->head % SLOTS];
    std::memcpy(slot.data, message, size);
    slot.size = size;
    ++ring->head;
    pthread_cond_signal(&ring->not_empty);
    pthread_mutex_unlock(&ring->lock);
    return true;
  }
  // Each send has already made its message visible, so nothing is left to flush.
  bool finish(side_figures*) { return true; }
};

struct ring_receiver {
  mutex_ring* ring;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    pthread_mutex_lock(&ring->lock);
    while (ring->head == ring->tail) {
      pthread_cond_wait(&ring->not_empty, &ring->lock);
    }
    auto& slot = ring->slots[ring->tail % SLOTS];
    // Read once into a local, so the size checked is the size copied.
    uint32_t got = slot.size;
    if (got <= SLOT_MESSAGE_SIZE) {
      std::memcpy(message, slot.data, got);
    }
    // The slot is retired even when its size is bad, and the failure is reported only after the
    // unlock, so the sender is never left blocked on the mutex.
    ++ring->tail;
    pthread_cond_signal(&ring->not_full);
    pthread_mutex_unlock(&ring->lock);
    if (got > SLOT_MESSAGE_SIZE) {
      return side_fail(out, "a slot says it holds %u bytes", got);
    }
    *size = got;
    return true;
  }
};

bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  char error[TEXT_SIZE];
  mutex_ring* ring = map_ring(link->arg, false, error, sizeof error);
  if (ring == nullptr) {
    return side_fail(out, "%s", error);
  }
  ring_sender sender{ring};
  bool ok = produce_messages(plan, link->shared, &sender, out);
  munmap(ring, sizeof(mutex_ring));
  return ok;
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  ring_receiver receiver{static_cast<ring_run*>(link->local)->ring};
  return consume_messages(plan, link->shared, &receiver, out);
}

bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  char error[TEXT_SIZE];
  mutex_ring* forth = map_ring(there->arg, false, error, sizeof error);
  // Mapped only if the first succeeded, so error still holds the first failure.
  mutex_ring* echoes = forth != nullptr ? map_ring(back->arg, false, error, sizeof error) : nullptr;
  bool ok = echoes != nullptr || side_fail(out, "%s", error);
  if (ok) {
    ring_sender sender{forth};
    ring_receiver receiver{echoes};
    ok = ping_messages(plan, there->shared, &sender, &receiver, out);
  }
  // Runs on failure too, when one or both pointers may be null.
  for (mutex_ring* ring : {forth, echoes}) {
    if (ring != nullptr) {
      munmap(ring, sizeof(mutex_ring));
    }
  }
  return ok;
}

// The mirror of ping: receives on there and sends on back, through the mappings create left in
// local.
bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  ring_receiver receiver{static_cast<ring_run*>(there->local)->ring};
  ring_sender sender{static_cast<ring_run*>(back->local)->ring};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

// Both sides must be done with the ring, as destroying a mutex or condition variable in use is
// undefined. They live inside the mapping, so they go before munmap, and the name is used before
// its owner is deleted.
void destroy(run_link* link) {
  auto* run = static_cast<ring_run*>(link->local);
  pthread_cond_destroy(&run->ring->not_full);
  pthread_cond_destroy(&run->ring->not_empty);
  pthread_mutex_destroy(&run->ring->lock);
  munmap(run->ring, sizeof(mutex_ring));
  shm_unlink(run->name);
  delete run;
}

// Needs only the name in arg, and leaves local and the mapping alone.
void abandon(run_link* link) { shm_unlink(link->arg); }

}  // namespace

// extern because a const at namespace scope is otherwise private to its file.
extern const transport MUTEX_RING = {
    "mutex-ring", "mutex+condvar ring",
    "512 slots of 4096 bytes in shared memory; one process-shared pthread mutex, two condition variables",
    side_kind::processes, create, produce, consume, ping, pong, destroy, abandon, fits_slot, EVERY_MODE};
