// Where channel objects outlive their creator, in a /dev/shm of the tests' own (see
// private-shm): the real IPC listed while it runs and after a SIGKILL, and ipc_inspect, in
// this process and as its own program, leaving every object exactly as it found it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/listing.h"
#include "inspect/run.h"
#include "inspect/text.h"
#include "inspect/view.h"
#include "peer.h"
#include "process_posix.h"
#include "support.h"
#include "demo/server.h"
#include <ipc_channel/messages.h>

using namespace ipc;
using namespace demo;
using namespace ipc::platform;
using namespace std::chrono_literals;

namespace {

class InspectShm : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS(std::getenv("IPC_PRIVATE_SHM") != nullptr,
                "needs a /dev/shm of its own: run through tests/private-shm, as root (unshare -m)");
  }
};

struct program_result {
  int status = -1;  // wait status, or -1 when it did not end by itself
  std::string out;
};

// Runs ipc_inspect with `args`, its standard output read into the result (its standard error
// stays the test's).
program_result tool_run(const std::vector<const char*>& args) {
  program_result result;
  std::vector<std::string> argv{INSPECT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  result.status = program_run(argv, 60000, &result.out, {output_to::pipe, errors_to::inherit, false});
  return result;
}

// Starts the real IPC with its report lines thrown away.
pid_t ipc_start() {
  program p;
  return program_start(&p, {IPC_PROGRAM}, {output_to::dev_null, errors_to::inherit, false}) ? p.pid : -1;
}

// Waits for the listing to show the channel of process `pid` with all three objects and a
// live creator; its base name, empty if it never did.
std::string channel_of(pid_t pid) {
  std::string base;
  wait_until([&] {
    for (const channel_entry& e : channels_list()) {
      if (e.pid == static_cast<uint32_t>(pid) && e.present[OBJECT_MEM] && e.present[OBJECT_EVT_AVAIL] &&
          e.present[OBJECT_EVT_FILLED] && e.creator_alive) {
        base = e.name;
        return true;
      }
    }
    return false;
  }, 60000);
  return base;
}

// The listing line of channel `base` in ipc_inspect's text output.
std::string line_of(const std::string& out, const std::string& base) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, base.size() + 1, base + " ") == 0) {
      return line;
    }
  }
  return "";
}

TEST_F(InspectShm, ARunningIpcIsListedAliveAndOnceKilledDeadWithItsObjectsLeft) {
  pid_t ipc = ipc_start();
  ASSERT_GT(ipc, 0);
  std::string base = channel_of(ipc);
  ASSERT_FALSE(base.empty()) << "IPC's channel never showed";
  // Its objects show before it lays out the region: it is killed only once the ring is in use.
  ASSERT_TRUE(wait_until([&] { return exited_with(tool_run({base.c_str()}).status, 0); }, 60000))
      << "IPC's region never decoded as a sound ring";

  program_result live = tool_run({});
  EXPECT_TRUE(exited_with(live.status, 0)) << live.status;
  std::string line = line_of(live.out, base);
  EXPECT_NE(line.find(" " + std::to_string(ipc) + " "), std::string::npos) << live.out;
  EXPECT_NE(line.find(" alive "), std::string::npos) << line;
  EXPECT_NE(line.find(" 2109456 "), std::string::npos) << line;
  EXPECT_NE(line.find("all 3"), std::string::npos) << line;

  kill(ipc, SIGKILL);
  waitpid(ipc, nullptr, 0);
  std::vector<channel_entry> channels = channels_list();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_FALSE(channels[0].creator_alive);
  program_result dead = tool_run({});
  line = line_of(dead.out, base);
  EXPECT_NE(line.find(" dead "), std::string::npos) << dead.out;
  EXPECT_NE(line.find("all 3"), std::string::npos) << line;
  program_result json = tool_run({"--json"});
  EXPECT_NE(json.out.find("{\"name\":\"" + base + "\",\"pid\":" + std::to_string(ipc) +
                          ",\"creator_alive\":false,\"objects\":{\"mem\":2109456,\"evt_avail\":8,\"evt_filled\":8},"
                          "\"complete\":true,\"parties\":{\"reader\":false,\"writer\":false},\"page\":null}"),
            std::string::npos)
      << json.out;

  // Killed at any point of its exchange, IPC leaves a ring that keeps every rule.
  program_result decoded = tool_run({base.c_str()});
  EXPECT_TRUE(exited_with(decoded.status, 0)) << decoded.out;
  EXPECT_NE(decoded.out.find("creator   pid " + std::to_string(ipc) + ", gone"), std::string::npos) << decoded.out;
}

TEST_F(InspectShm, TheToolExitsOneOnACorruptRegion) {
  os_handle section = section_create(object_name("IPC_0007_0007_0007", object_kind::section).c_str(), REGION_SIZE);
  auto* region = static_cast<channel_region*>(view_map(section, REGION_SIZE));
  ASSERT_NE(region, nullptr);
  region_lay_out(region);
  region->blocks[3].next = 700;
  program_result corrupt = tool_run({"IPC_0007_0007_0007"});
  EXPECT_TRUE(exited_with(corrupt.status, 1)) << corrupt.out;
  EXPECT_NE(corrupt.out.find("BROKEN     links_in_range      block 3: next is 700"), std::string::npos) << corrupt.out;
  view_unmap(region, REGION_SIZE);
  handle_close(section);
}

// Everything about an object that a write, a lock-free create or a remove could change.
struct object_state {
  struct stat st;
  std::string content;
  bool operator==(const object_state& o) const {
    return st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode && st.st_uid == o.st.st_uid &&
           st.st_size == o.st.st_size && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec && content == o.content;
  }
};

std::map<std::string, object_state> shm_folder() {
  std::map<std::string, object_state> objects;
  DIR* dir = opendir("/dev/shm");
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string path = std::string("/dev/shm/") + entry->d_name;
    object_state state{};
    stat(path.c_str(), &state.st);
    std::ifstream file(path, std::ios::binary);
    state.content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    objects[entry->d_name] = state;
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return objects;
}

std::string names(const std::map<std::string, object_state>& objects) {
  std::string text;
  for (const auto& [name, state] : objects) {
    text += name + " (" + std::to_string(state.st.st_size) + ")\n";
  }
  return text;
}

int run_in_process(std::vector<const char*> args) {
  args.insert(args.begin(), "ipc_inspect");
  inspect_options options;
  std::string error;
  if (!options_parse(static_cast<int>(args.size()), args.data(), &options, &error)) {
    return EXIT_BAD_USE;
  }
  inspect_sink quiet{[](const std::string&) {}, [](const std::string&) {}};
  return inspect_run(options, quiet);
}

TEST_F(InspectShm, TheToolLeavesEveryObjectAsItFoundIt) {
  // A live channel in mid-flight with a signal pending, made first: a server's sweep would
  // take what follows.
  channel_endpoint live{};
  server_create(&live);
  ASSERT_NE(live.view, nullptr);
  channel_endpoint writer{};
  client_open_name(&writer, live.name);
  ASSERT_NE(writer.view, nullptr);
  for (int i = 0; i < 3; ++i) {
    client_release(client_acquire(&writer), &writer);
  }
  ring_block* held = client_acquire(&writer);
  server_release(server_acquire(&live), &live);
  event_set(live.filled_event);
  // A corrupt region, and a section too small to be one, both of a live creator.
  os_handle corrupt = section_create(object_name("IPC_0001_0001_0001", object_kind::section).c_str(), REGION_SIZE);
  auto* region = static_cast<channel_region*>(view_map(corrupt, REGION_SIZE));
  ASSERT_NE(region, nullptr);
  region_lay_out(region);
  poke(region->blocks[9].read_done, 1);
  os_handle small = section_create(object_name("IPC_0002_0002_0002", object_kind::section).c_str(), 4096);
  ASSERT_TRUE(handle_present(small));
  // A killed IPC's objects.
  pid_t ipc = ipc_start();
  ASSERT_GT(ipc, 0);
  std::string dead = channel_of(ipc);
  ASSERT_FALSE(dead.empty());
  kill(ipc, SIGKILL);
  waitpid(ipc, nullptr, 0);
  // The events a joiner leaves for a channel that is not there, and an object of no channel.
  os_handle lone = event_create(object_name("IPC_0003_0003_0003", object_kind::avail_event).c_str());
  os_handle other = section_create("not_a_channel", 4096);
  ASSERT_TRUE(handle_present(other));

  std::map<std::string, object_state> before = shm_folder();
  ASSERT_EQ(before.size(), 10u) << names(before);

  // Listed: five channels, two of which miss objects; a short section still counts as one.
  std::vector<channel_entry> channels = channels_list();
  ASSERT_EQ(channels.size(), 5u);
  EXPECT_STREQ(channels[2].name, "IPC_0003_0003_0003");
  EXPECT_FALSE(channels[2].present[OBJECT_MEM]);
  EXPECT_TRUE(channels[2].present[OBJECT_EVT_AVAIL]);
  EXPECT_FALSE(channels[2].present[OBJECT_EVT_FILLED]);
  std::string text = listing_text(channels);
  EXPECT_NE(text.find("IPC_0003_0003_0003           3        -       missing   8         missing    INCOMPLETE"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IPC_0002_0002_0002           2        alive   4096      missing   missing    INCOMPLETE"),
            std::string::npos)
      << text;

  const std::vector<std::vector<const char*>> uses = {
      {},
      {"--json"},
      {live.name},
      {"--json", "--watch", "10", "--frames", "2", live.name},
      {dead.c_str()},
      {"IPC_0001_0001_0001"},
      {"IPC_0002_0002_0002"},
      {"IPC_0003_0003_0003"},
      {"IPC_0004_0004_0004"},
      {"not_a_channel"},
  };
  for (const auto& use : uses) {
    run_in_process(use);
    EXPECT_TRUE(exited(tool_run(use).status));
  }

  std::map<std::string, object_state> after = shm_folder();
  EXPECT_EQ(names(after), names(before));
  for (const auto& [name, state] : before) {
    auto found = after.find(name);
    EXPECT_TRUE(found != after.end() && found->second == state) << name << " changed";
  }

  handle_close(lone);
  handle_close(other);
  view_unmap(region, REGION_SIZE);
  handle_close(corrupt);
  handle_close(small);
  client_release(held, &writer);
  endpoint_teardown(&writer);
  endpoint_teardown(&live);
}

// Joins channel <name> as its writer, commits <committed> blocks, takes one more, says so in
// note <note> and waits to be killed holding it.
int peer_holding_writer(const char* argument) {
  char name[NAME_BUFFER_SIZE] = {};
  char note[NAME_BUFFER_SIZE] = {};
  unsigned committed = 0;
  if (std::sscanf(argument, "%255s %u %255s", name, &committed, note) != 3) {
    return 2;
  }
  channel_endpoint writer{};
  if (!channel_join(&writer, name, channel_role::writer, nullptr)) {
    return 3;
  }
  for (unsigned i = 0; i < committed; ++i) {
    ring_block* block = client_acquire(&writer);
    block->size = 1;
    client_release(block, &writer);
  }
  if (client_acquire(&writer) == nullptr || !write_note(note, "holding")) {
    return 1;
  }
  for (;;) {
    pause();
  }
}

const peer_role_registration holding_writer_role{"holding_writer", peer_holding_writer};

TEST_F(InspectShm, APartyKilledHoldingABlockIsGoneAndWedgesTheRingUntilTheReaderSettlesIt) {
  channel_endpoint reader{};
  server_create(&reader);
  ASSERT_NE(reader.view, nullptr);
  std::string fresh = tool_run({reader.name}).out;
  EXPECT_NE(fresh.find("parties   reader alive, writer never joined\n"), std::string::npos) << fresh;

  char note[NAME_BUFFER_SIZE];
  unique_name(note, "holding");
  std::string argument = std::string(reader.name) + " 3 " + note;
  peer_process* writer = peer_start("holding_writer", argument.c_str());
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(wait_until([&] { return read_note(note) == "holding"; }, 60000));
  EXPECT_EQ(peer_wait(writer, 0), -1);
  remove_note(note);

  program_result wedged = tool_run({reader.name});
  EXPECT_TRUE(exited_with(wedged.status, 0)) << wedged.out;
  EXPECT_NE(wedged.out.find("parties   reader alive, writer gone\n"), std::string::npos) << wedged.out;
  EXPECT_NE(wedged.out.find("verdict   WEDGED: the writer is gone holding 1 block from 4; the reader, when it next "
                            "finds nothing to take, commits them empty and is handed every block before them, or a "
                            "new writer does so as it joins\n"),
            std::string::npos)
      << wedged.out;
  program_result json = tool_run({"--json", reader.name});
  EXPECT_NE(json.out.find("\"parties\":{\"reader\":\"alive\",\"writer\":\"gone\"}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"wedged\":\"writer_gone_holding\""), std::string::npos) << json.out;
  // A live reader keeps the channel.
  program_result kept = tool_run({"--remove-dead"});
  EXPECT_EQ(kept.out, "no dead channel to remove\n");

  // The reader is handed the three committed blocks, then told; the ring is whole again.
  int nonempty = 0;
  acquire_result why = acquire_result::ok;
  while (ring_block* block = server_acquire_for(&reader, 5000, &why)) {
    nonempty += block->size != 0 ? 1 : 0;
    server_release(block, &reader);
  }
  EXPECT_EQ(why, acquire_result::peer_gone);
  EXPECT_EQ(nonempty, 3);
  std::string settled = tool_run({reader.name}).out;
  EXPECT_NE(settled.find("verdict   consistent\n"), std::string::npos) << settled;
  endpoint_teardown(&reader);
}

TEST_F(InspectShm, RemoveDeadTakesTheChannelsNobodyHoldsAndSaysSo) {
  channel_endpoint live{};
  server_create(&live);
  ASSERT_NE(live.view, nullptr);
  pid_t ipc = ipc_start();
  ASSERT_GT(ipc, 0);
  std::string dead = channel_of(ipc);
  ASSERT_FALSE(dead.empty());
  kill(ipc, SIGKILL);
  waitpid(ipc, nullptr, 0);

  program_result removed = tool_run({"--remove-dead"});
  EXPECT_TRUE(exited_with(removed.status, 0));
  EXPECT_EQ(removed.out, "removed channel " + dead + " (" + dead + "_mem, " + dead + "_evt_avail, " + dead +
                             "_evt_filled): no party and no creator alive\n1 channel removed\n");
  EXPECT_EQ(objects_left(dead), 0);
  EXPECT_EQ(objects_left(live.name), 3);
  EXPECT_EQ(tool_run({"--remove-dead", live.name}).out, "no dead channel to remove\n");
  endpoint_teardown(&live);
}

// A channel under a name its user chose is listed like any other, with its parties and the
// counters of its page; once nobody holds it, --remove-dead alone removes it, and an object
// that only ends like a channel's stays.
TEST_F(InspectShm, AChannelOfAnyNameIsListedWithItsPartiesAndCountersAndRemovedWhenDead) {
  std::error_code ec;
  ipc::writer w = ipc::writer::create("telemetry", ec);
  ASSERT_FALSE(ec) << ec.message();
  ipc::reader r = ipc::reader::join("telemetry", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::byte hello[5] = {};
  for (int i = 0; i < 3; ++i) {
    w.send(hello, 1s, ec);
    ASSERT_FALSE(ec) << ec.message();
    r.receive(1s, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  program_result listed = tool_run({});
  std::string line = line_of(listed.out, "telemetry");
  EXPECT_NE(line.find("telemetry                    -        alive   2117632   8         8          all 3      alive  "
                      "alive  sent 3, received 3, dropped 0"),
            std::string::npos)
      << listed.out;
  program_result json = tool_run({"--json"});
  EXPECT_NE(json.out.find("\"parties\":{\"reader\":true,\"writer\":true}"), std::string::npos) << json.out;
  program_result decoded = tool_run({"telemetry"});
  EXPECT_TRUE(exited_with(decoded.status, 0)) << decoded.out;
  EXPECT_NE(decoded.out.find("page      reader: joins 1 (0 takeovers), resumes in block 0 at 40; "), std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("received 3 (15 bytes); dropped 0 too large, 0 corrupt, 0 lost"), std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("          writer: joins 1 (0 takeovers); sent 3 (15 bytes)"), std::string::npos)
      << decoded.out;
  EXPECT_EQ(tool_run({"--remove-dead"}).out, "no dead channel to remove\n");

  // Its parties killed, the channel is nobody's; a look-alike of another program is left.
  std::fflush(stdout);
  pid_t holder = fork();
  if (holder == 0) {
    std::error_code cec;
    ipc::reader dead = ipc::reader::create("orders-v2", cec);
    _exit(cec ? 1 : (pause(), 0));
  }
  ASSERT_TRUE(wait_until([] { return channel_peer_alive("orders-v2", channel_role::reader); }));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  os_handle lookalike = section_create("cache_mem", 4096);
  ASSERT_TRUE(handle_present(lookalike));
  program_result removed = tool_run({"--remove-dead"});
  EXPECT_EQ(removed.out, "removed channel orders-v2 (orders-v2_mem, orders-v2_evt_avail, orders-v2_evt_filled): "
                         "no party and no creator alive\n1 channel removed\n");
  EXPECT_EQ(objects_left("orders-v2"), 0);
  EXPECT_EQ(objects_left("telemetry"), 3);
  EXPECT_EQ(objects_left("cache"), 1);
  handle_close(lookalike);
  unlink("/dev/shm/cache_mem");
}

}  // namespace
