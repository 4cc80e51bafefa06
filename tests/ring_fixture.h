#pragma once
// The rings the tests drive: a fresh ring in heap memory with real events and the platform hook
// counting calls (ring_fixture, for the exchange, runs and waits), and a named channel shared
// with a peer process (named_ring, for the runs between processes). An acquire that gives no
// block fails the test where it happens instead of handing a null block on.

#include <gtest/gtest.h>

#include "support.h"

// The index of block b in the region of endpoint ep.
inline int32_t block_index(const ipc::channel_endpoint* ep, const ipc::ring_block* b) {
  return static_cast<int32_t>(b - ep->view->blocks);
}

class ring_fixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(heap_ring_open(&ring_)) << "the ring's events could not be made";
    hook_install();
  }
  void TearDown() override {
    hook_remove();
    heap_ring_close(&ring_);
  }
  ipc::channel_endpoint* ep() { return &ring_.endpoint; }
  ipc::ring_control& control() { return ep()->view->control; }
  int32_t index(const ipc::ring_block* b) { return block_index(ep(), b); }
  // Commits one block of `size` bytes, waiting for it as long as it takes; the block, or null
  // with the test failed when the acquire gave none.
  ipc::ring_block* commit(uint32_t size) {
    ipc::ring_block* b = ipc::client_acquire(ep());
    if (b == nullptr) {
      ADD_FAILURE() << "client_acquire gave no block";
      return nullptr;
    }
    b->size = size;
    ipc::client_release(b, ep());
    return b;
  }
  // Commits n blocks of one byte each.
  void commit_blocks(int n) {
    for (int i = 0; i < n; ++i) {
      if (commit(1) == nullptr) {
        return;
      }
    }
  }
  // The writer takes every free block it may have and commits them, so its next acquire waits.
  void fill() {
    int32_t count = 0;
    ipc::ring_block* run = ipc::client_acquire_run(ep(), ipc::BLOCK_COUNT, &count, 0, ipc::WAIT_DEFAULT, nullptr);
    ASSERT_NE(run, nullptr);
    ipc::client_release_run(run, count, ep());
  }
  // One block for the writer or the reader, waiting as `wait` says for up to timeout_ns.
  ipc::ring_block* acquire(bool writer, uint64_t timeout_ns, ipc::wait_policy wait, ipc::acquire_result* why) {
    int32_t count = 0;
    return writer ? ipc::client_acquire_run(ep(), 1, &count, timeout_ns, wait, why)
                  : ipc::server_acquire_run(ep(), 1, &count, timeout_ns, wait, why);
  }
  // A run of up to max_blocks that is there to take: the ring must have it now.
  ipc::ring_block* take(bool writer, int32_t max_blocks, int32_t* count) {
    ipc::acquire_result why = ipc::acquire_result::ok;
    ipc::ring_block* b = writer ? ipc::client_acquire_run(ep(), max_blocks, count, 0, ipc::WAIT_DEFAULT, &why)
                                : ipc::server_acquire_run(ep(), max_blocks, count, 0, ipc::WAIT_DEFAULT, &why);
    EXPECT_EQ(why, ipc::acquire_result::ok);
    return b;
  }
  uint32_t sleeps() { return hook_calls(ipc::platform::platform_call::event_sleep); }
  uint32_t signals() { return hook_calls(ipc::platform::platform_call::event_set); }

  heap_ring ring_;
};

// A channel under a name of the test's, made as a user makes one: created here in one role,
// joined by a peer process in the other by the name.
struct named_ring {
  char name[ipc::NAME_BUFFER_SIZE];
  ipc::channel_endpoint endpoint;
};

// Creates the channel "ipctest_<pid>_<n>_<tag>" and joins it in `role`; false (with the test
// failed, naming the object and the reason) when it cannot be made.
inline bool named_ring_create(named_ring* ring, const char* tag, ipc::channel_role role) {
  unique_name(ring->name, tag);
  ring->endpoint = ipc::channel_endpoint{};
  ipc::channel_status status{};
  if (!ipc::channel_create(&ring->endpoint, ring->name, role, &status)) {
    ADD_FAILURE() << "cannot create channel " << ring->name << ": " << status.detail;
    return false;
  }
  return true;
}

// The peer's side: joins channel `name` in `role`; false when it cannot.
inline bool named_ring_join(named_ring* ring, const char* name, ipc::channel_role role) {
  std::snprintf(ring->name, sizeof ring->name, "%s", name);
  ring->endpoint = ipc::channel_endpoint{};
  ipc::channel_status status{};
  return ipc::channel_join(&ring->endpoint, name, role, &status);
}

// Either side, once per create or join, whether it succeeded or not.
inline void named_ring_close(named_ring* ring) { ipc::endpoint_teardown(&ring->endpoint); }
