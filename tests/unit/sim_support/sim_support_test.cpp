// The simulators' shared pieces: the symbolic link that names a line, the pseudo-terminal pair, the
// checked numbers of the command line and the signal-aware wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sim-support/command_line.h"
#include "tools/sim-support/line_link.h"
#include "tools/sim-support/loop_wait.h"
#include "tools/sim-support/pseudo_terminal.h"

namespace kavrin::simsupport {
namespace {

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sim-support.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) FPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

std::string ReadLink(const std::string& path) {
  char target[256] = {};
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(LineLink, NamesTheLineMovesInOneStepAndGoesWithTheObject) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string link = dir.Path() + "/line";
  {
    TLineLink named(link);
    named.PointTo("/dev/pts/101");
    EXPECT_EQ(ReadLink(link), "/dev/pts/101");
    named.PointTo("/dev/pts/102");  // a hang-up's new terminal
    EXPECT_EQ(ReadLink(link), "/dev/pts/102");
    EXPECT_NE(access((link + ".new").c_str(), F_OK), 0) << "nothing left beside the link";
  }
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed with its object";

  // A link an earlier run left over is taken over.
  ASSERT_EQ(symlink("/dev/pts/1", link.c_str()), 0);
  {
    TLineLink named(link);
    named.PointTo("/dev/pts/103");
    EXPECT_EQ(ReadLink(link), "/dev/pts/103");
  }
  TLineLink none("");
  none.PointTo("/dev/pts/104");  // no link asked for: nothing happens
}

TEST(LineLinkDeathTest, LeavesFilesThatAreNotLinksAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string link = dir.Path() + "/line";
  WriteFile(link, "user data");
  EXPECT_EXIT(TLineLink(link).PointTo("/dev/pts/101"), testing::ExitedWithCode(2),
              "line exists and is not a symbolic link; left alone");
  EXPECT_TRUE(IsRegularFile(link));
  EXPECT_EQ(ReadFile(link), "user data");

  // The name the link is built under before it moves in place is a user's file too.
  const std::string other = dir.Path() + "/other";
  WriteFile(other + ".new", "more user data");
  EXPECT_EXIT(TLineLink(other).PointTo("/dev/pts/101"), testing::ExitedWithCode(2), "cannot make link");
  EXPECT_EQ(ReadFile(other + ".new"), "more user data");
  EXPECT_NE(access(other.c_str(), F_OK), 0);
}

TEST(PseudoTerminal, CarriesBytesBothWaysRawAndHangsUpWhenReplaced) {
  TPseudoTerminal pty;
  pty.Open();
  ASSERT_GE(pty.Master(), 0);
  const int client = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0) << pty.Path();

  // Raw: a carriage return and a ^C arrive as bytes, nothing is echoed back.
  const char request[] = "\r\x03\n";
  ASSERT_EQ(write(client, request, 3), 3);
  pollfd in{pty.Master(), POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 10000), 1);
  char got[8] = {};
  ASSERT_EQ(read(pty.Master(), got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), std::string(request, 3));
  ASSERT_EQ(write(pty.Master(), "ok", 2), 2);
  pollfd back{client, POLLIN, 0};
  ASSERT_EQ(poll(&back, 1, 10000), 1);
  ASSERT_EQ(read(client, got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_EQ(read(pty.Master(), got, sizeof got), -1) << "no echo of what the client sent";

  // Moving a new pair in closes the old one: its client sees the line hang up.
  const std::string oldPath = pty.Path();
  TPseudoTerminal fresh;
  fresh.Open();
  const std::string freshPath = fresh.Path();
  pty = std::move(fresh);
  EXPECT_EQ(pty.Path(), freshPath);
  EXPECT_NE(freshPath, oldPath);
  EXPECT_EQ(fresh.Master(), -1);
  pollfd hup{client, POLLIN, 0};
  ASSERT_EQ(poll(&hup, 1, 10000), 1);
  EXPECT_TRUE(hup.revents & POLLHUP);
  close(client);
}

TEST(CommandLine, AcceptsWholeNumbersInRangeInTheBaseGiven) {
  struct Case {
    const char* Text;
    long Min, Max;
    int Base;
    long Expected;
  };
  const Case cases[] = {{"9600", 1, 4000000, 10, 9600},
                        {"0", 0, 255, 10, 0},
                        {"255", 0, 255, 10, 255},
                        {"0x10FF", 0, 0xFFFF, 0, 0x10FF},
                        {"-5", -10, 10, 10, -5},
                        {"010", 0, 100, 10, 10},
                        {"4294967295", 0, 0xFFFFFFFFL, 10, 4294967295L}};
  for (const Case& c : cases)
    EXPECT_EQ(ParseLong("--opt", c.Text, c.Min, c.Max, c.Base), c.Expected) << c.Text;
  EXPECT_DOUBLE_EQ(ParseDouble("--gap", "0.5", 0.1, 10000), 0.5);
}

TEST(CommandLineDeathTest, RefusesWhatIsNotANumberInRangeNamingTheOption) {
  SetProgramName("sim-under-test");
  struct Case {
    const char* Text;
    int Base;
  };
  const Case refused[] = {{"256", 10}, {"-1", 10},   {"", 10},
                          {"12x", 10}, {"0x10", 10}, {"99999999999999999999", 10}};
  for (const Case& c : refused)
    EXPECT_EXIT(ParseLong("--addr", c.Text, 0, 255, c.Base), testing::ExitedWithCode(2),
                "^sim-under-test: --addr expects a whole number from 0 to 255, got \"")
        << c.Text;
  EXPECT_EXIT(ParseDouble("--gap", "nan", 0.1, 10000), testing::ExitedWithCode(2),
              "--gap expects a number from 0.1 to 10000, got \"nan\"");
}

TEST(CommandLineDeathTest, WalksOptionsAndFailsOnAMissingValue) {
  SetProgramName("sim-under-test");
  char prog[] = "sim", speed[] = "--speed", value[] = "19200", log[] = "--log", addr[] = "--addr";
  char* argv[] = {prog, speed, value, log, addr, nullptr};
  TArgCursor args(5, argv, "help text\n");
  ASSERT_TRUE(args.Next());
  EXPECT_EQ(args.Option(), "--speed");
  EXPECT_EQ(args.LongValue(1, 4000000), 19200);
  ASSERT_TRUE(args.Next());
  EXPECT_EQ(args.Option(), "--log");
  ASSERT_TRUE(args.Next());
  EXPECT_EQ(args.Option(), "--addr");
  EXPECT_EXIT(args.Value(), testing::ExitedWithCode(2), "^sim-under-test: --addr needs a value\n$");
  EXPECT_EXIT(args.FailUnknown(), testing::ExitedWithCode(2), "unknown option \"--addr\" \\(see --help\\)");
  EXPECT_FALSE(args.Next());
}

// --help and --version end the program where they stand, before what follows them is looked at; a
// program without a version treats --version as one of its options (and so as unknown).
TEST(CommandLineDeathTest, AnswersHelpAndVersionItself) {
  SetProgramName("sim-under-test");
  const auto walk = [](std::vector<std::string> words, TVersionOption version) {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // what the program prints, where the death test reads it
    words.insert(words.begin(), "sim");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    TArgCursor args(static_cast<int>(argv.size()), argv.data(), "help text\n", version);
    while (args.Next()) args.FailUnknown();
    std::exit(3);
  };
  for (const char* help : {"--help", "-h"})
    EXPECT_EXIT(walk({help, "--bogus"}, TVersionOption::Offered), testing::ExitedWithCode(0),
                "^help text\n$");
  EXPECT_EXIT(walk({"--version", "--bogus"}, TVersionOption::Offered), testing::ExitedWithCode(0),
              "^sim-under-test " KAVRIN_VERSION "\n$");
  EXPECT_EXIT(walk({"--version"}, TVersionOption::NotOffered), testing::ExitedWithCode(2),
              "unknown option \"--version\"");
  EXPECT_EXIT(walk({"--bogus", "--help"}, TVersionOption::Offered), testing::ExitedWithCode(2),
              "unknown option \"--bogus\"");
}

TEST(LoopWait, TurnsWaitsIntoTimespecs) {
  struct Case {
    double Seconds;
    time_t Sec;
    long Nsec;
  };
  const Case cases[] = {{-3.0, 0, 0}, {0.0, 0, 0}, {0.25, 0, 250000000}, {1.0, 1, 0}, {2.5, 2, 500000000}};
  for (const Case& c : cases) {
    const timespec ts = TimespecOf(c.Seconds);
    EXPECT_EQ(ts.tv_sec, c.Sec) << c.Seconds;
    EXPECT_NEAR(ts.tv_nsec, c.Nsec, 1000) << c.Seconds;
  }
}

// A stop signal that arrives while the loop is busy waits, blocked, for the loop's next ppoll: it is
// neither lost nor able to end the program outside the loop.
void SignalArrivesOnlyInsideTheWait() {
  const sigset_t waitMask = CatchSignalsForPpoll();
  if (StopRequested()) std::_Exit(10);
  raise(SIGTERM);
  if (StopRequested()) std::_Exit(11);  // must not be handled outside the wait
  const timespec limit{30, 0};
  const int r = ppoll(nullptr, 0, &limit, &waitMask);
  if (r != -1 || errno != EINTR) std::_Exit(12);
  std::_Exit(StopRequested() ? 0 : 13);
}

TEST(LoopWaitDeathTest, StopSignalsArriveOnlyInsideTheWait) {
  EXPECT_EXIT(SignalArrivesOnlyInsideTheWait(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavrin::simsupport
