// /dev/shm as containers and careless callers present it: shared with a second pid namespace,
// without room, and reached by a program whose standard output is closed. Each case runs in a
// private mount namespace with a tmpfs of its own on /dev/shm (`unshare -m`), which needs root:
// without root these tests are skipped with a line that says so, or fail where every leg is
// required.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "channel/stale.h"
#include "peer.h"
#include "process_posix.h"
#include "support.h"
#include "demo/server.h"

using namespace ipc;
using namespace demo;
using namespace ipc::platform;
using namespace ipc::detail;

namespace {

std::string self_path() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Starts `args` in a process group of its own, standard output and error left as they are.
// The pid, or -1.
pid_t spawn(const std::vector<std::string>& args) {
  program p;
  return program_start(&p, args, {output_to::inherit, errors_to::inherit, true}) ? p.pid : -1;
}

// Runs `script` with sh in a private mount namespace whose /dev/shm is a new tmpfs of `size`;
// $1, $2, ... are `args`. Exit status 90: the tmpfs could not be mounted.
int run_with_own_shm(const char* size, const std::string& script, const std::vector<std::string>& args,
                     uint32_t timeout_ms, std::string* output) {
  std::string body = std::string("mount -t tmpfs -o size=") + size +
                     " ipctest /dev/shm || { echo 'cannot mount a tmpfs on /dev/shm'; exit 90; }\n" + script;
  std::vector<std::string> argv{"unshare", "-m", "sh", "-c", body, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return program_run(argv, static_cast<int>(timeout_ms), output);
}

// Lines "<tag> <rest>" of an output, by tag (the last of each).
std::map<std::string, std::string> tagged_lines(const std::string& output, const std::string& tag) {
  std::map<std::string, std::string> found;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, key, value;
    if (words >> first >> key && first == tag) {
      std::getline(words >> std::ws, value);
      found[key] = value;
    }
  }
  return found;
}

// A peer's finding, for the test to judge: "fact <key> <value>".
void fact(const char* key, const std::string& value) {
  std::printf("fact %s %s\n", key, value.c_str());
  std::fflush(stdout);
}

std::string reply_note(const char* note) { return std::string(note) + "_got"; }

// The creator, at the pid its namespace's pid 1 chose: makes a channel, leaves
// "<name> <pid outside> <pid inside>" in note <note>, and the size of the first nonempty block
// it reads in the reply note.
int run_namespace_creator(const char* note) {
  channel_endpoint server{};
  server_create(&server);
  if (server.view == nullptr) {
    return 21;
  }
  // /proc is still the outer namespace's, so its "self" is this process's pid out there.
  char outside[32] = {};
  if (readlink("/proc/self", outside, sizeof outside - 1) <= 0) {
    return 22;
  }
  char text[NAME_BUFFER_SIZE];
  std::snprintf(text, sizeof text, "%s %s %u", server.name, outside, process_id());
  if (!write_note(note, text)) {
    return 23;
  }
  for (;;) {
    ring_block* block = server_acquire(&server);
    if (block == nullptr) {
      return 24;
    }
    if (block->size != 0) {
      write_note(reply_note(note).c_str(), std::to_string(block->size).c_str());
    }
    server_release(block, &server);
  }
}

// Pid 1 of a new pid namespace, argument "<pid> <note>": makes <pid> the next pid handed out
// here, and runs the creator there.
int peer_pid_namespace_creator(const char* argument) {
  unsigned pid = 0;
  char note[NAME_BUFFER_SIZE] = {};
  if (std::sscanf(argument, "%u %255s", &pid, note) != 2 || pid < 2) {
    return 2;
  }
  FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (last == nullptr || std::fprintf(last, "%u", pid - 1) < 0 || std::fclose(last) != 0) {
    std::perror("cannot choose the next pid: /proc/sys/kernel/ns_last_pid");
    return 20;
  }
  pid_t child = fork();
  if (child == 0) {
    _exit(run_namespace_creator(note));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return 25;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

const peer_role_registration namespace_creator_role{"pid_namespace_creator", peer_pid_namespace_creator};

// A pid no process has here: below the last one handed out, so none will take it before the
// counter wraps.
unsigned dead_pid_here() {
  unsigned last = 0;
  if (FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "r")) {
    if (std::fscanf(f, "%u", &last) != 1) {
      last = 0;
    }
    std::fclose(f);
  }
  for (unsigned pid = last; pid > 300; --pid) {
    if (!process_exists(pid - 1)) {
      return pid - 1;
    }
  }
  return 0;
}

// Outside the creator's pid namespace, sharing its /dev/shm: starts the creator at a pid that
// is dead here, sweeps, joins and passes a block, kills the creator and sweeps again, telling
// each finding as a fact.
int peer_pid_namespace_sweep(const char*) {
  unsigned chosen = dead_pid_here();
  if (chosen == 0) {
    return 10;
  }
  fact("chosen_pid", std::to_string(chosen));
  char note[NAME_BUFFER_SIZE];
  unique_name(note, "pidns");
  pid_t outer = spawn({"unshare", "--pid", "--fork", self_path(), "--peer", "pid_namespace_creator",
                       std::to_string(chosen) + " " + note});
  if (outer < 0) {
    return 11;
  }
  std::string text;
  if (!wait_until([&] { return !(text = read_note(note)).empty(); }, 60000)) {
    kill(-outer, SIGKILL);
    return 12;
  }
  char name[NAME_BUFFER_SIZE] = {};
  unsigned outside = 0;
  unsigned inside = 0;
  if (std::sscanf(text.c_str(), "%255s %u %u", name, &outside, &inside) != 3) {
    kill(-outer, SIGKILL);
    return 13;
  }
  fact("name", name);
  fact("inner_pid", std::to_string(inside));
  fact("pid_alive_here", process_exists(inside) ? "1" : "0");

  remove_stale_channels();
  fact("objects_after_sweep", std::to_string(objects_left(name)));
  fact("creator_alive", channel_creator_alive(name) ? "1" : "0");
  channel_endpoint client{};
  client_open_name(&client, name);
  fact("joined", client.view != nullptr ? "1" : "0");
  if (client.view != nullptr) {
    ring_block* block = client_acquire_for(&client, 5000, nullptr);
    if (block != nullptr) {
      block->size = 77;
      client_release(block, &client);
      client_flush(&client, 5000, nullptr);
    }
    std::string reply;
    wait_until([&] { return !(reply = read_note(reply_note(note).c_str())).empty(); }, 20000);
    fact("delivered", reply.empty() ? "none" : reply);
  }
  endpoint_teardown(&client);

  kill(static_cast<pid_t>(outside), SIGKILL);
  int status = 0;
  waitpid(outer, &status, 0);
  remove_stale_channels();
  fact("objects_after_death_and_sweep", std::to_string(objects_left(name)));
  fact("creator_alive_after_death", channel_creator_alive(name) ? "1" : "0");
  remove_note(note);
  remove_note(reply_note(note).c_str());
  return 0;
}

const peer_role_registration namespace_sweep_role{"pid_namespace_sweep", peer_pid_namespace_sweep};

TEST(Fault, AChannelWhoseCreatorLivesInAnotherPidNamespaceIsKeptUntilTheCreatorDies) {
  REQUIRE_ROOT("it makes namespaces with unshare and mounts a tmpfs");
  std::string output;
  int status = run_with_own_shm("16m", "exec \"$1\" --peer pid_namespace_sweep -\n", {self_path()}, 120000, &output);
  ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status << "\n" << output;
  std::map<std::string, std::string> facts = tagged_lines(output, "fact");
  // The creator runs at a pid that no process has out here, as a container's pid 1 or any
  // small pid would look from the host: by the pid, it is dead.
  EXPECT_EQ(facts["inner_pid"], facts["chosen_pid"]);
  EXPECT_EQ(facts["pid_alive_here"], "0");
  // The name carries that pid, zero-padded to four digits.
  const std::string& name = facts["name"];
  uint32_t pid = 0;
  EXPECT_TRUE(parse_channel_object_name(object_name(name, object_kind::section).c_str(), &pid)) << name;
  EXPECT_EQ(std::to_string(pid), facts["chosen_pid"]);
  // Its lock says otherwise: the sweep keeps the channel, which still works.
  EXPECT_EQ(facts["objects_after_sweep"], "3");
  EXPECT_EQ(facts["creator_alive"], "1");
  EXPECT_EQ(facts["joined"], "1");
  EXPECT_EQ(facts["delivered"], "77");
  // Once the creator is killed, the same sweep removes it.
  EXPECT_EQ(facts["objects_after_death_and_sweep"], "0");
  EXPECT_EQ(facts["creator_alive_after_death"], "0");
  if (HasFailure()) {
    std::printf("what the peer found:\n%s", output.c_str());
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Fault, ADevShmWithoutRoomFailsTheSectionWith66AndLeavesNothingBehind) {
  REQUIRE_ROOT("it makes namespaces with unshare and mounts a tmpfs");
  std::string dir_template = (std::filesystem::temp_directory_path() / "ipctest_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  std::filesystem::path dir = dir_template;
  std::string output;
  // 1 MiB holds the two events but not the 2 MiB section.
  int status = run_with_own_shm("1m",
                                "\"$1\" >\"$2/out\" 2>\"$2/err\"\n"
                                "echo \"run status $?\"\n"
                                "echo \"run left $(ls -A /dev/shm | tr '\\n' ' ')\"\n",
                                {IPC_PROGRAM, dir.string()}, 60000, &output);
  std::string out = file_text(dir / "out");
  std::string err = file_text(dir / "err");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status << "\n" << output;
  std::map<std::string, std::string> run = tagged_lines(output, "run");
  // An orderly failure, not a signal (SIGBUS shows as 135).
  int program_status = std::atoi(run["status"].c_str());
  EXPECT_TRUE(program_status > 0 && program_status < 128) << output;
  EXPECT_EQ(out, "server_create: failed: 66\n");
  EXPECT_TRUE(is_first_channel_failure(err, "cannot create section", object_kind::section, "No space left on device"))
      << err;
  EXPECT_EQ(run["left"], "") << "objects left in the tmpfs";
}

TEST(Fault, AProgramWhoseStdoutIsClosedWritesNoReportIntoItsObjects) {
  REQUIRE_ROOT("it makes namespaces with unshare and mounts a tmpfs");
  std::string output;
  // Three seconds of the program with descriptor 1 closed (it reports once a second), its
  // objects sampled every tenth of a second: size, and an event's two words.
  int status = run_with_own_shm("16m",
                                "\"$1\" >&- &\n"
                                "p=$!\n"
                                "i=0\n"
                                "while [ $i -lt 30 ]; do\n"
                                "  sleep 0.1\n"
                                "  for f in /dev/shm/*; do\n"
                                "    [ -f \"$f\" ] && echo \"object $i ${f#/dev/shm/} $(stat -c %s \"$f\") "
                                "$(od -An -tu4 -N8 \"$f\")\"\n"
                                "  done\n"
                                "  i=$((i + 1))\n"
                                "done\n"
                                "kill -KILL $p\n"
                                "wait $p\n"
                                "exit 0\n",
                                {IPC_PROGRAM}, 60000, &output);
  ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status << "\n" << output;
  std::map<int, int> objects_per_sample;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag, name;
    int sample = 0;
    uint64_t size = 0, signalled = 0, sleepers = 0;
    if (!(words >> tag >> sample >> name >> size >> signalled >> sleepers) || tag != "object") {
      continue;
    }
    ++objects_per_sample[sample];
    uint32_t pid = 0;
    object_kind kind{};
    EXPECT_TRUE(parse_channel_object_name(name.c_str(), &pid, &kind)) << line;
    if (kind != object_kind::section) {
      EXPECT_EQ(size, 8u) << line;
      EXPECT_LE(signalled, 1u) << line;
      EXPECT_LE(sleepers, 1u) << line;
    } else {
      EXPECT_EQ(size, REGION_SIZE) << line;
    }
  }
  int full_samples = 0;
  for (const auto& [sample, count] : objects_per_sample) {
    full_samples += count == 3 ? 1 : 0;
  }
  EXPECT_GT(full_samples, 0) << "the program's three objects were never seen\n" << output;
}

}  // namespace
