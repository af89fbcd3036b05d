// The frame every kavrinctl command runs in: what each way of ending gives as exit status and message.
#include "tools/kavrinctl/ctl_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/automation/automation_error.h"
#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::ctl;

namespace {

// One way a command can end. It holds the parser and runner behaviour, plus the status, captured
// stdout and stderr, and whether the run was reached, all of which RunCommand must produce.
struct TEnding {
  const char* Name;
  std::function<bool()> Parse;
  std::function<int()> Run;
  int Status;
  std::string Out;  // stdout
  std::string Err;  // stderr
  bool Runs;        // run was called
};

// A parser that accepts the line, so RunCommand goes on to the run step.
bool Parsed() {
  return true;
}

TEST(KavrinctlCommand, EachEndingGivesItsStatusAndOneMessage) {
  using automation::EAutomationError;
  // A parser returning false prints only the help text and exits OK without running. A usage error
  // from the parser, or an automation error with the server-unavailable or disconnected code,
  // gives kExitUsage. Other errors give kExitFailedResult. Every message goes to stderr once,
  // prefixed "kavrinctl: ".
  const std::vector<TEnding> endings = {
      {"Help", [] { return false; }, [] { return 0; }, kExitOk, "HELP\n", "", false},
      {"UsageError", []() -> bool { throw EUsageError("--port is required"); }, [] { return 0; }, kExitUsage,
       "", "kavrinctl: --port is required\n", false},
      {"Success", Parsed, [] { return kExitOk; }, kExitOk, "", "", true},
      {"FailedResult", Parsed, [] { return kExitFailedResult; }, kExitFailedResult, "", "", true},
      {"ServerUnavailable", Parsed,
       []() -> int { throw EAutomationError("server gone", automation::kRpcEServerUnavailable); }, kExitUsage,
       "", "kavrinctl: server gone\n", true},
      {"Disconnected", Parsed,
       []() -> int { throw EAutomationError("object gone", automation::kRpcEDisconnected); }, kExitUsage, "",
       "kavrinctl: object gone\n", true},
      {"RefusedCall", Parsed, []() -> int { throw EAutomationError("refused"); }, kExitFailedResult, "",
       "kavrinctl: refused\n", true},
      {"OtherError", Parsed, []() -> int { throw std::runtime_error("broken"); }, kExitFailedResult, "",
       "kavrinctl: broken\n", true},
      // The line was accepted: a usage mistake found only while running is a failure of the run.
      {"UsageErrorWhileRunning", Parsed, []() -> int { throw EUsageError("late"); }, kExitFailedResult, "",
       "kavrinctl: late\n", true},
  };
  for (const TEnding& e : endings) {
    SCOPED_TRACE(e.Name);
    bool ran = false;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The runner is wrapped so the case records whether RunCommand called it. Streams are captured
    // per case so each case's output is checked alone.
    const int status = RunCommand(
        e.Parse, [] { return std::string("HELP\n"); },
        [&] {
          ran = true;
          return e.Run();
        });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, e.Status);
    EXPECT_EQ(out, e.Out);
    EXPECT_EQ(err, e.Err);
    EXPECT_EQ(ran, e.Runs);
  }
}

}  // namespace
