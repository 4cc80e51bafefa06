#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// Owns a section made under a fresh name, so each test starts with the name free.
class Section : public testing::Test {
 protected:
  void SetUp() override { unique_name(name_, "section"); }
  void TearDown() override {
    view_unmap(view_, SIZE);
    handle_close(section_);
  }
  // The name names no section (opening finds none) and is free to take (creating succeeds);
  // the section made keeps it for the rest of the test.
  void expect_name_free() {
    os_handle opened = section_open(name_);
    EXPECT_FALSE(handle_present(opened));
    handle_close(opened);
    section_ = section_create(name_, SIZE);
    EXPECT_TRUE(handle_present(section_));
  }
  static constexpr uint32_t SIZE = 65536;
  char name_[NAME_BUFFER_SIZE];
  os_handle section_ = nullptr;
  void* view_ = nullptr;
};

TEST_F(Section, ATakenNameIsRefusedAndNeverAdopted) {
  section_ = section_create(name_, SIZE);
  ASSERT_TRUE(handle_present(section_));
  // Both a second section of the same size and one that would outgrow the first.
  for (uint32_t size : {SIZE, 2 * SIZE}) {
    os_handle second = section_create(name_, size);
    EXPECT_FALSE(handle_present(second)) << size;
    handle_close(second);
  }
  // The refusal left the first section and its name alone.
  view_ = view_map(section_, SIZE);
  ASSERT_NE(view_, nullptr);
  os_handle opened = section_open(name_);
  EXPECT_TRUE(handle_present(opened));
  handle_close(opened);
}

TEST_F(Section, OpeningAnAbsentNameFindsNothingAndMakesNothing) { expect_name_free(); }

TEST_F(Section, TheCreatorsCloseFreesTheName) {
  os_handle first = section_create(name_, SIZE);
  ASSERT_TRUE(handle_present(first));
  handle_close(first);
  expect_name_free();
}

TEST_F(Section, ViewsThroughBothHandlesShowTheSameBytes) {
  section_ = section_create(name_, SIZE);
  ASSERT_TRUE(handle_present(section_));
  view_ = view_map(section_, SIZE);
  ASSERT_NE(view_, nullptr);
  auto* mine = static_cast<unsigned char*>(view_);
  os_handle opened = section_open(name_);
  ASSERT_TRUE(handle_present(opened));
  auto* theirs = static_cast<unsigned char*>(view_map(opened, SIZE));
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(static_cast<void*>(theirs), view_);
  // First, middle and last byte, both ways: the whole length is shared, not a copy.
  for (uint32_t i : {0u, SIZE / 2, SIZE - 1}) {
    mine[i] = static_cast<unsigned char>(i % 251 + 1);
    EXPECT_EQ(theirs[i], mine[i]) << i;
    theirs[i] = 0xEE;
    EXPECT_EQ(mine[i], 0xEE) << i;
  }
  view_unmap(theirs, SIZE);
  handle_close(opened);
}

TEST_F(Section, AViewLongerThanTheSectionIsRefused) {
  struct map_case {
    uint32_t size;
    bool mapped;
  };
  const map_case cases[] = {{SIZE / 2, true}, {SIZE, true}, {2 * SIZE, false}};
  section_ = section_create(name_, SIZE);
  ASSERT_TRUE(handle_present(section_));
  for (const map_case& c : cases) {
    void* view = view_map(section_, c.size);
    EXPECT_EQ(view != nullptr, c.mapped) << c.size;
    view_unmap(view, c.size);
  }
}

TEST(Platform, NullAndAllBitsSetAreNoHandle) {
  int object = 0;
  struct present_case {
    os_handle h;
    bool present;
  };
  const present_case cases[] = {
      {nullptr, false},
      {reinterpret_cast<os_handle>(~uintptr_t{0}), false},
      {&object, true},
  };
  for (const present_case& c : cases) {
    EXPECT_EQ(handle_present(c.h), c.present) << c.h;
  }
}

TEST(Platform, ThisProcessExistsAndAnIdNoSystemHandsOutDoesNot) {
  struct exists_case {
    uint32_t pid;
    bool exists;
  };
  // Above Linux's largest pid_max, and a multiple of four as Windows ids are.
  const exists_case cases[] = {{process_id(), true}, {0x7FFFFFFCu, false}};
  for (const exists_case& c : cases) {
    EXPECT_EQ(process_exists(c.pid), c.exists) << c.pid;
  }
}

std::atomic<uint32_t> started_thread{0};

TEST(Platform, AStartedThreadRunsTheRoutineOnAThreadOfItsOwn) {
  // Relaxed: the test thread only polls for the value; nothing else is published with it.
  started_thread.store(0, std::memory_order_relaxed);
  ASSERT_TRUE(thread_start([] { started_thread.store(thread_id(), std::memory_order_relaxed); }));
  EXPECT_TRUE(wait_until([] { return started_thread.load(std::memory_order_relaxed) != 0; }));
  EXPECT_NE(started_thread.load(std::memory_order_relaxed), thread_id());
}

TEST(Platform, TheTickCountsMilliseconds) {
  uint32_t before = tick_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A lower bound only: a clock in seconds, or standing still, fails; a slow machine cannot.
  EXPECT_GE(static_cast<uint32_t>(tick_count() - before), 150u);
}

}  // namespace
