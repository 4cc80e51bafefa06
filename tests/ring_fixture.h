#pragma once
// The fixture of the exchange tests: a fresh ring in heap memory with real events, and the
// platform hook counting calls. An acquire that gives no block fails the test where it happens
// instead of handing a null block on.

#include <gtest/gtest.h>

#include "support.h"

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
  int32_t index(const ipc::ring_block* b) { return static_cast<int32_t>(b - ep()->view->blocks); }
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
  uint32_t sleeps() { return hook_calls(ipc::platform::platform_call::event_sleep); }
  uint32_t signals() { return hook_calls(ipc::platform::platform_call::event_set); }

  heap_ring ring_;
};
