// Where an event is a word in a shared memory object, any process of the user may write any
// value into it: a wait on a word outside its two states is a corrupt event, never a spin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// Writes `value` over the event's signal word, as another process may through the file.
bool signal_word_write(const char* name, uint32_t value) {
  int fd = open((std::string("/dev/shm/") + name).c_str(), O_WRONLY);
  bool written = fd >= 0 && pwrite(fd, &value, sizeof value, 0) == static_cast<ssize_t>(sizeof value);
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

TEST(EventWord, AWaitOnASignalWordOutsideZeroAndOneIsCorrupt) {
  for (uint32_t value : {2u, 0x80000000u, 0xFFFFFFFFu}) {
    char name[NAME_BUFFER_SIZE];
    unique_name(name, "word");
    os_handle event = event_create(name);
    ASSERT_TRUE(handle_present(event));
    ASSERT_TRUE(signal_word_write(name, value));
    EXPECT_EQ(event_wait(event, 50), event_wait_result::corrupt) << value;
    EXPECT_EQ(event_wait(event, EVENT_WAIT_FOREVER), event_wait_result::corrupt) << value;
    handle_close(event);
  }
}

// The waits of the channel find it too: one that spins without end, one that sleeps at once,
// and a wait on several events, which names the corrupt one.
TEST(EventWord, EveryKindOfWaitFindsACorruptWord) {
  char name[NAME_BUFFER_SIZE];
  char sound_name[NAME_BUFFER_SIZE];
  unique_name(name, "word");
  unique_name(sound_name, "sound");
  os_handle event = event_create(name);
  os_handle sound = event_create(sound_name);
  ASSERT_TRUE(handle_present(event));
  ASSERT_TRUE(handle_present(sound));
  ASSERT_TRUE(signal_word_write(name, 2));
  EXPECT_EQ(event_wait_ns(event, EVENT_FOREVER_NS, EVENT_FOREVER_NS), event_wait_result::corrupt);
  EXPECT_EQ(event_wait_ns(event, 1000000, 0), event_wait_result::corrupt);
  os_handle both[] = {sound, event};
  for (uint64_t spin_ns : {uint64_t{0}, EVENT_FOREVER_NS}) {
    int index = -1;
    EXPECT_EQ(event_wait_any(both, 2, EVENT_FOREVER_NS, spin_ns, &index), event_wait_result::corrupt) << spin_ns;
    EXPECT_EQ(index, 1) << spin_ns;
  }
  handle_close(event);
  handle_close(sound);
}

}  // namespace
