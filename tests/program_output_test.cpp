// The programs' output when it cannot be written, and their arguments.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_posix.h"

namespace {

// Where the report lines go, and the reason the program must give when they cannot go there.
struct output_case {
  const char* name;
  output_to out;
  bool reader_exits;  // a pipe whose reader goes away after the first line
  const char* reason;
};

// Each reason is the system's error text for the write that fails: ENOSPC from /dev/full, EBADF on
// a closed descriptor, EPIPE on a pipe nobody reads. The last one can only be reported if the
// write returns the error instead of SIGPIPE ending the program.
const output_case OUTPUT_FAILURES[] = {
    {"dev_full", output_to::dev_full, false, "No space left on device"},
    {"closed", output_to::closed, false, "Bad file descriptor"},
    {"pipe_reader_gone", output_to::pipe, true, "Broken pipe"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class ProgramOutput : public testing::TestWithParam<output_case> {};

// Without the check the program ran on for ever, printing to nowhere; with a closed stdout its
// own objects took descriptor 1.
TEST_P(ProgramOutput, FailedReportWriteSaysWhyRemovesTheChannelAndExitsNonZero) {
  const output_case& c = GetParam();
  program p;
  // Only the destination of standard output is set; standard error keeps its default, a pipe of
  // its own, so the message can be compared exactly.
  ASSERT_TRUE(program_start(&p, {IPC_PROGRAM}, {c.out}));
  if (c.reader_exits) {
    // A first line proves that reporting has begun, so it is a later write that meets the closed
    // pipe.
    EXPECT_FALSE(program_line(&p, 20000).empty());
    close(p.out);
    // Marks the descriptor as gone, so that program_wait does not close the same number a second
    // time.
    p.out = -1;
  }
  int status = program_wait(&p, 20000);
  std::string errors = program_errors(&p);
  // -1 is program_wait's answer for a program it had to kill, not a wait status, so it is ruled
  // out before the macros decode it.
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_EQ(errors, std::string("IPC: cannot write the report: ") + c.reason + "\n");
  // Checked before the removal below, which would otherwise hide anything left behind.
  EXPECT_TRUE(objects_of(p.pid).empty());
  remove_objects_of(p.pid);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramOutput, testing::ValuesIn(OUTPUT_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

struct arguments_case {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  bool usage_on_stdout;  // else on stderr
};

// Only --help alone succeeds, with status 0 and the usage on standard output. Anything else, even
// --help followed by another word, is an error: status 2 and the usage on standard error.
const arguments_case ARGUMENTS[] = {
    {"help", {"--help"}, 0, true},
    {"one_word", {"foo"}, 2, false},
    {"help_and_more", {"--help", "foo"}, 2, false},
    {"empty", {""}, 2, false},
    {"short_help", {"-h"}, 2, false},
};

void PrintTo(const arguments_case& c, std::ostream* os) { *os << c.name; }

struct program_name_case {
  const char* path;
  const char* name;
  const char* messages;
};

const program_name_case PROGRAM_NAMES[] = {{IPC_PROGRAM, "IPC", "4000-byte messages"},
                                           {IPC_BYTE_PROGRAM, "IPC_byte", "1-byte messages"}};

void PrintTo(const program_name_case& c, std::ostream* os) { *os << c.name; }

// Combine pairs each program with each argument list: 2 programs and 5 lists give 10 tests.
class ProgramArguments : public testing::TestWithParam<std::tuple<program_name_case, arguments_case>> {};

TEST_P(ProgramArguments, AnyArgumentGivesOneUsageLineAndCreatesNothing) {
  const auto& [program_name, c] = GetParam();
  std::vector<std::string> argv{program_name.path};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  program p;
  ASSERT_TRUE(program_start(&p, argv));
  std::string output;
  // program_line strips the newline, so it is put back for the one-line check below. The loop ends
  // at the first empty result: end of output, a timeout or a blank line.
  for (std::string line; !(line = program_line(&p, 5000)).empty();) {
    output += line + "\n";
  }
  int status = program_wait(&p, 20000);
  std::string errors = program_errors(&p);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "wait status " << status;

  const std::string& usage = c.usage_on_stdout ? output : errors;
  const std::string& other = c.usage_on_stdout ? errors : output;
  // With a start position of 0, rfind can match only at index 0, which makes this a "starts with"
  // check.
  EXPECT_EQ(usage.rfind(std::string("usage: ") + program_name.name + " (no arguments)", 0), 0u) << usage;
  EXPECT_NE(usage.find(program_name.messages), std::string::npos) << usage;
  EXPECT_NE(usage.find("Ctrl-C"), std::string::npos) << usage;
  // The first newline must also be the last character. For an empty text both sides are npos and
  // compare equal, so it is the prefix check above that catches missing usage.
  EXPECT_EQ(usage.find('\n'), usage.size() - 1) << "one line: " << usage;
  EXPECT_EQ(other, "");
  EXPECT_TRUE(objects_of(p.pid).empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramArguments,
                         testing::Combine(testing::ValuesIn(PROGRAM_NAMES), testing::ValuesIn(ARGUMENTS)),
                         [](const auto& info) {
                           // Joins both names, as in IPC_byte_one_word; test names must be unique
                           // and hold only letters, digits and underscores.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
