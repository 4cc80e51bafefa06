// What a careless or hostile process of the same user can do to a channel's objects, one row
// each, in a /dev/shm of the binary's own (private-shm, run as the tests' launcher): a running
// program, the inspector or a joiner meets a FIFO, a directory or a symbolic link where an
// object should be, an object truncated under it, an event word outside its states, a cursor
// set back, sizes past a block, removed events. Each row says how the subject ends, the line
// it prints, and what it leaves; none may hang, crash or leave its objects behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_posix.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

std::string shm_path(const std::string& name) { return "/dev/shm/" + name; }

std::string object_file(const std::string& base, object_kind kind) { return shm_path(object_name(base, kind)); }

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// One 32-bit word of an object, read or written through its file, as another process may.
bool word_write(const std::string& path, off_t offset, uint32_t value) {
  int fd = open(path.c_str(), O_WRONLY);
  bool written = fd >= 0 && pwrite(fd, &value, sizeof value, offset) == static_cast<ssize_t>(sizeof value);
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

uint32_t word_read(const std::string& path, off_t offset) {
  uint32_t value = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
    close(fd);
  }
  return value;
}

off_t cursor_offset(std::atomic<int32_t> ring_control::*cursor) {
  static const channel_region probe{};
  return static_cast<off_t>(reinterpret_cast<const char*>(&(probe.control.*cursor)) -
                            reinterpret_cast<const char*>(&probe));
}

constexpr off_t SIZE_OFFSET = 16;  // of `size` in a block (see the layout in region.h)

// A channel's three objects as files, made without the library: a freshly laid-out region and
// two reset events. Nobody holds them; the inspector reads them all the same.
void channel_files_write(const std::string& base) {
  auto region = std::make_unique<channel_region>();
  region_lay_out(region.get());
  int fd = open(object_file(base, object_kind::section).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, region.get(), sizeof *region), static_cast<ssize_t>(sizeof *region));
  close(fd);
  for (object_kind kind : {object_kind::avail_event, object_kind::filled_event}) {
    uint32_t words[2] = {};
    int event = open(object_file(base, kind).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(event, 0);
    ASSERT_EQ(write(event, words, sizeof words), static_cast<ssize_t>(sizeof words));
    close(event);
  }
}

void channel_files_remove(const std::string& base) {
  for (object_kind kind : OBJECT_KINDS) {
    std::string path = object_file(base, kind);
    if (rmdir(path.c_str()) != 0) {
      unlink(path.c_str());
    }
  }
}

// Who meets the tampering.
enum class subject {
  ipc,            // IPC running; the tampering happens once it has printed a report line
  ipc_byte,       // the same with IPC_byte
  inspect,        // `ipc_inspect NAME` run on what the tampering left
  inspect_watch,  // `ipc_inspect --watch` on a channel's files, tampered once it showed a frame
  sender,         // the examples' sender joining a live receiver's channel after the tampering
};

// An end a row allows: the exit status and the whole of standard error, with NAME standing for
// the channel's base name.
struct ending {
  int status;
  std::string error;
};

struct tamper_case {
  const char* name;
  subject who;
  std::function<void(const std::string& base, pid_t pid)> tamper;
  std::vector<ending> endings;
  const char* out_line = nullptr;  // a line the subject's standard output must hold
};

void PrintTo(const tamper_case& c, std::ostream* os) { *os << c.name; }

std::string with_name(std::string text, const std::string& base) {
  for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + base.size())) {
    text.replace(at, 4, base);
  }
  return text;
}

void truncate_object(const std::string& base, object_kind kind, off_t size) {
  ASSERT_EQ(truncate(object_file(base, kind).c_str(), size), 0);
}

const std::string TRUNCATED = ": an object of channel NAME was truncated under it; stopping\n";
const std::string CORRUPT = ": the region of channel NAME is corrupt; stopping\n";

const tamper_case CASES[] = {
    // 1. The inspector never waits on what it opens, and a section cut short while it watches
    // is reported.
    {"inspect_fifo_as_section", subject::inspect,
     [](const std::string& base, pid_t) { ASSERT_EQ(mkfifo(object_file(base, object_kind::section).c_str(), 0600), 0); },
     {{1, "ipc_inspect: cannot open section NAME_mem: a FIFO, not a shared memory object\n"}}},
    {"inspect_fifo_as_event", subject::inspect,
     [](const std::string& base, pid_t) {
       channel_files_write(base);
       std::string filled = object_file(base, object_kind::filled_event);
       ASSERT_EQ(unlink(filled.c_str()), 0);
       ASSERT_EQ(mkfifo(filled.c_str(), 0600), 0);
     },
     {{0, ""}},
     "events    filled (wakes the reader): state not shown (NAME_evt_filled: a FIFO, not a shared memory object)"},
    {"inspect_watch_section_truncated", subject::inspect_watch,
     [](const std::string& base, pid_t) { truncate_object(base, object_kind::section, 0); },
     {{1, "ipc_inspect: section NAME_mem shrank to 0 bytes while it was looked at; stopping\n"}}},
    // 2. A truncated object under a running program: one line, the teardown, status 1.
    {"section_truncated_to_nothing", subject::ipc,
     [](const std::string& base, pid_t) { truncate_object(base, object_kind::section, 0); },
     {{1, "IPC" + TRUNCATED}}},
    {"section_truncated_to_a_page", subject::ipc,
     [](const std::string& base, pid_t) { truncate_object(base, object_kind::section, 4096); },
     {{1, "IPC" + TRUNCATED}}},
    {"filled_event_truncated", subject::ipc,
     [](const std::string& base, pid_t) { truncate_object(base, object_kind::filled_event, 0); },
     {{1, "IPC" + TRUNCATED}}},
    {"section_truncated_under_ipc_byte", subject::ipc_byte,
     [](const std::string& base, pid_t) { truncate_object(base, object_kind::section, 0); },
     {{1, "IPC_byte" + TRUNCATED}}},
    // The avail event is touched only when the producer finds the ring full, which may not
    // happen before the stop asked for right after: either end, and nothing left.
    {"avail_event_truncated_then_interrupted", subject::ipc_byte,
     [](const std::string& base, pid_t pid) {
       truncate_object(base, object_kind::avail_event, 0);
       kill(pid, SIGINT);
     },
     {{128 + SIGINT, "IPC_byte: stopped by signal 2; removing channel NAME\n"}, {1, "IPC_byte" + TRUNCATED}}},
    // 3. An event word outside its states is a corrupt channel, never a spin.
    {"filled_event_word_outside_its_states", subject::ipc_byte,
     [](const std::string& base, pid_t) { ASSERT_TRUE(word_write(object_file(base, object_kind::filled_event), 0, 2)); },
     {{1, "IPC_byte" + CORRUPT}}},
    // ... and the inspector judges it so too.
    {"inspect_event_word_outside_its_states", subject::inspect,
     [](const std::string& base, pid_t) {
       channel_files_write(base);
       ASSERT_TRUE(word_write(object_file(base, object_kind::avail_event), 0, 5));
     },
     {{1, ""}},
     "          BROKEN     events_sound        the avail event's signal word is 5"},
    // 4. A head moved into the free arc leaves blocks nobody holds: the ring cannot move again.
    {"write_head_moved_into_the_free_arc", subject::ipc,
     [](const std::string& base, pid_t) {
       std::string section = object_file(base, object_kind::section);
       uint32_t read_tail = word_read(section, cursor_offset(&ring_control::read_tail));
       // The free arc is nearly the whole ring while IPC runs: half a ring on is inside it.
       uint32_t into_free = (read_tail + BLOCK_COUNT / 2) % BLOCK_COUNT;
       ASSERT_TRUE(word_write(section, cursor_offset(&ring_control::write_head), into_free));
     },
     {{1, "IPC" + CORRUPT}}},
    // 5. A size past a block's data is a corrupt region, not bytes to count.
    {"sizes_past_a_block", subject::ipc,
     [](const std::string& base, pid_t) {
       std::string section = object_file(base, object_kind::section);
       // Again and again: the writer sets the size of each block it fills.
       for (int round = 0; round < 50; ++round) {
         for (int32_t i = 0; i < BLOCK_COUNT; ++i) {
           word_write(section, static_cast<off_t>(i) * BLOCK_SIZE + SIZE_OFFSET, 0xFFFFFFFFu);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }
     },
     {{1, "IPC" + CORRUPT}}},
    // 6. A joiner never makes a missing event.
    {"joiner_after_the_events_were_removed", subject::sender,
     [](const std::string& base, pid_t) {
       ASSERT_EQ(unlink(object_file(base, object_kind::filled_event).c_str()), 0);
       ASSERT_EQ(unlink(object_file(base, object_kind::avail_event).c_str()), 0);
     },
     {{1, "sender: no channel named NAME\n"}}},
    // 7. Each mismatch is named for what it is.
    {"inspect_directory_as_section", subject::inspect,
     [](const std::string& base, pid_t) { ASSERT_EQ(mkdir(object_file(base, object_kind::section).c_str(), 0700), 0); },
     {{1, "ipc_inspect: cannot open section NAME_mem: a directory, not a shared memory object\n"}}},
    {"inspect_symbolic_link_as_section", subject::inspect,
     [](const std::string& base, pid_t) {
       channel_files_write(base + "_real");
       ASSERT_EQ(symlink(object_name(base + "_real", object_kind::section).c_str(),
                         object_file(base, object_kind::section).c_str()),
                 0);
     },
     {{1, "ipc_inspect: cannot open section NAME_mem: a symbolic link, not a shared memory object\n"}}},
    {"inspect_section_too_small", subject::inspect,
     [](const std::string& base, pid_t) {
       channel_files_write(base);
       truncate_object(base, object_kind::section, 4096);
     },
     {{1, "ipc_inspect: NAME_mem cannot be mapped as a channel region: a section of 4096 bytes, smaller than the "
          "region's 2109456\n"}}},
};

// Long enough for any of these ends (a tenth of a second each after the mend); a subject still
// running then hangs or spins, and is killed.
constexpr int END_WAIT_MS = 10000;

struct outcome {
  int status = -1;  // exit status, -1 when killed for not ending or ended by a signal
  std::string errors;
  std::string out;
};

int exit_status(int wait_status) {
  return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Reads the subject's standard output to its end (it ends with the subject) and waits for it,
// within END_WAIT_MS.
outcome finish(program* p) {
  outcome o;
  auto start = std::chrono::steady_clock::now();
  o.out = program_output(p, END_WAIT_MS);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  int wait_status = program_wait(p, static_cast<int>(std::max<int64_t>(END_WAIT_MS - spent.count(), 0)));
  o.status = exit_status(wait_status);
  o.errors = program_errors(p);
  if (wait_status != -1 && WIFSIGNALED(wait_status)) {
    o.errors += "(ended by signal " + std::to_string(WTERMSIG(wait_status)) + ")";
  }
  return o;
}

class Tamper : public testing::TestWithParam<tamper_case> {
 protected:
  void SetUp() override {
    SKIP_UNLESS(std::getenv("IPC_PRIVATE_SHM") != nullptr,
                "needs a /dev/shm of its own: run through tests/private-shm, as root (unshare -m)");
  }

  // Runs a program under the tampering; its base name in *base.
  outcome run_program(const char* path, const tamper_case& c, std::string* base) {
    program p;
    EXPECT_TRUE(program_start(&p, {path}));
    EXPECT_NE(program_line(&p, 20000), "") << "no report line";
    *base = first_channel_of(p.pid);
    c.tamper(*base, p.pid);
    outcome o = finish(&p);
    EXPECT_TRUE(objects_of(p.pid).empty()) << "objects left behind";
    remove_objects_of(p.pid);
    return o;
  }

  outcome run_inspect(const tamper_case& c, const std::string& base) {
    c.tamper(base, -1);
    program p;
    EXPECT_TRUE(program_start(&p, {INSPECT_PROGRAM, base}));
    outcome o = finish(&p);
    channel_files_remove(base);
    channel_files_remove(base + "_real");
    return o;
  }

  outcome run_watch(const tamper_case& c, const std::string& base) {
    channel_files_write(base);
    program p;
    EXPECT_TRUE(program_start(&p, {INSPECT_PROGRAM, "--watch", "50", "--frames", "1000", base}));
    EXPECT_EQ(program_line(&p, 20000), "channel   " + base);
    c.tamper(base, p.pid);
    outcome o = finish(&p);
    channel_files_remove(base);
    return o;
  }

  outcome run_sender(const tamper_case& c, std::string* base) {
    program receiver;
    EXPECT_TRUE(program_start(&receiver, {RECEIVER_PROGRAM, "10", "20"}));
    *base = program_line(&receiver, 20000);
    EXPECT_NE(*base, "");
    c.tamper(*base, receiver.pid);
    program sender;
    EXPECT_TRUE(program_start(&sender, {SENDER_PROGRAM, *base, "10", "8", "5"}));
    outcome o = finish(&sender);
    // The join made neither event again.
    EXPECT_FALSE(exists(object_file(*base, object_kind::filled_event)));
    EXPECT_FALSE(exists(object_file(*base, object_kind::avail_event)));
    kill(receiver.pid, SIGKILL);
    program_wait(&receiver, END_WAIT_MS);
    remove_objects_of(receiver.pid);
    return o;
  }
};

TEST_P(Tamper, TheSubjectSaysWhatItFoundEndsAndLeavesNothing) {
  const tamper_case& c = GetParam();
  std::string base = std::string("tamper_") + c.name;
  outcome o;
  switch (c.who) {
    case subject::ipc:
      o = run_program(IPC_PROGRAM, c, &base);
      break;
    case subject::ipc_byte:
      o = run_program(IPC_BYTE_PROGRAM, c, &base);
      break;
    case subject::inspect:
      o = run_inspect(c, base);
      break;
    case subject::inspect_watch:
      o = run_watch(c, base);
      break;
    case subject::sender:
      o = run_sender(c, &base);
      break;
  }
  bool matched = false;
  std::string allowed;
  for (const ending& e : c.endings) {
    matched = matched || (o.status == e.status && o.errors == with_name(e.error, base));
    allowed += "  status " + std::to_string(e.status) + ", " + with_name(e.error, base);
  }
  EXPECT_TRUE(matched) << "ended with status " << o.status << " saying\n  " << o.errors << "\nallowed:\n" << allowed;
  if (c.out_line != nullptr) {
    EXPECT_NE(o.out.find(with_name(c.out_line, base) + "\n"), std::string::npos) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Tampered, Tamper, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
