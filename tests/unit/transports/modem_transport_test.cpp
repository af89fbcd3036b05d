// The modem link against the modem simulator (a separate process on a pseudo-terminal): the connection
// sequence, its link states and log lines, carrier loss, abort and sharing.
#include "server/transports/modem_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "tests/support/property_arrays.h"
#include "tests/support/server_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/core/core_doubles.h"

// Handed to posix_spawn so the simulator runs with the test process's own environment.
extern char** environ;

namespace kavrin {
namespace {

using test::TModemLink;
using test::TTestAnyTransport;
using test::WaitUntil;

// Counts matches that do not overlap: each search resumes just past the previous match, so "aaaa"
// holds "aa" twice, not three times.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Registering at static initialisation lets the environment add the modem transport to the server
// factory before any case runs; googletest takes ownership of the environment object.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::TServerEnvironment([] { RegisterModemTransport(); }));

// The simulator as a child process; its first line of output is the line to open.
class ModemSim {
 public:
  // Each instance gets its own control file, control-1, control-2 and so on, from the process-wide
  // counter. The simulator's stdout goes to a pipe and its stderr to that file plus ".err". The
  // constructor blocks until the child prints its first line, which becomes Path().
  explicit ModemSim(std::vector<std::string> args) {
    const std::string program = KAVRIN_MODEM_SIM;
    FControl = test::ProcessDataFolder().string() + "/control-" + std::to_string(++Serial());
    // Inserting at the front makes argv[0] the program itself, followed by the control and log
    // options, then the caller's arguments.
    args.insert(args.begin(), {program, "--control", FControl, "--log"});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string errFile = FControl + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child gets its own copy of the read end, so it is closed there. Only the parent should
    // hold it.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The char pointers point into args, which outlives the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&fa);
    // Once the parent closes its write end, the child holds the only writer. A child that exits
    // without a newline then gives EOF rather than a read that never returns.
    close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') FPath += c;
    close(out[0]);
    // A child that exits or fails before writing anything leaves the path empty, and the test
    // cannot go on without a line to open.
    if (FPath.empty()) throw std::runtime_error("the modem simulator printed no line");
  }
  // SIGTERM followed by waitpid reaps the child, so its pseudo-terminal is gone before the next
  // case starts.
  ~ModemSim() {
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
  const std::string& Path() const { return FPath; }
  // The ofstream opens in truncating mode, so each command replaces the file's previous content
  // instead of adding to it.
  void Control(const std::string& line) { std::ofstream(FControl) << line << "\n"; }

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
  pid_t FPid = -1;
  std::string FPath, FControl;
};

// The link every case dials unless it says otherwise: number 555, ten seconds to connect, no pause
// between attempts.
TModemLink Dialup(const std::string& port) {
  // Fields not named keep TModemLink's defaults. For example, 10 seconds here becomes
  // ConnectionTimeout() == 10000 ms.
  return {.Port = port, .Phone = "555", .ConnectTimeoutS = 10, .BetweenS = 0};
}

// States seen until the object's last state is 0 or 1 (the sequence's outcome).
std::vector<int32_t> Outcome(TTestAnyTransport& obj, int limitMs = 60000) {
  // The wait's result is ignored: after the limit the states seen so far are returned anyway, so a
  // failing comparison shows the partial sequence.
  WaitUntil(
      [&] {
        auto s = obj.States();
        return !s.empty() && (s.back() == 0 || s.back() == 1);
      },
      std::chrono::milliseconds(limitMs));
  return obj.States();
}

// Waits until the object's last state is 6: the modem is dialling.
bool Dialling(TTestAnyTransport& obj) {
  return WaitUntil(
      [&] {
        auto s = obj.States();
        return !s.empty() && s.back() == kModemStateDialing;
      },
      std::chrono::seconds(30));
}

// The fixture's teardown releases every link the server factory still holds, so later cases start
// with none.
class ModemTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every link goes before the next case, however many clients it had.
    for (int round = 0; round < 10 && ServerFactory()->TransportCount() > 0; ++round) {
      // The loop walks from the highest index down, so a release that removes an entry does not
      // shift the indices still to be visited.
      for (int i = ServerFactory()->TransportCount() - 1; i >= 0; --i)
        if (auto t = ServerFactory()->GetTransportByIndex(i)) ServerFactory()->ReleaseTransport(t->GetID());
      ServerFactory()->WaitIdle(30000);
    }
    EXPECT_EQ(ServerFactory()->TransportCount(), 0);
  }
};

// ---- pieces without a modem ----

TEST(ByteWatcherTest, MatchesTheEndOfTheStreamIgnoringCase) {
  struct Case {
    std::vector<std::string> watches;
    std::string input;
    // The hit is reported on the last byte of the watched text. For "data NO CARRIER", "data "
    // takes bytes 0–4 and the final R is byte 14.
    int hitAt;  // position of the first byte giving a hit, -1 for none
    // The index of the watch that matched, in the order the watches were added.
    int index;
  };
  // In the third case the two control bytes take positions 0–1, so the last letter of "no cArRiEr"
  // lands at 11. The double space never matches, since only letter case is ignored. With duplicate
  // watches the first one, index 0, wins.
  const Case cases[] = {
      {{}, "NO CARRIER", -1, -1},
      {{"NO CARRIER"}, "data NO CARRIER", 14, 0},
      {{"NO CARRIER"}, "\x01\x03no cArRiEr\r\n", 11, 0},
      {{"NO CARRIER"}, "NO CARRIE", -1, -1},
      {{"NO CARRIER"}, "NO  CARRIER", -1, -1},
      {{"NO CARRIER", "RING"}, "xxring", 5, 1},
      {{"NO CARRIER", "NO CARRIER"}, "NO CARRIER", 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TByteWatcher w;
    for (const auto& s : c.watches) w.AddWatch(s);
    int firstHit = -1, index = -1;
    for (size_t i = 0; i < c.input.size(); ++i) {
      const int r = w.Process(static_cast<uint8_t>(c.input[i]));
      // Only the first hit is recorded. Later hits on the same stream do not change the expected
      // position or index.
      if (r >= 0 && firstHit < 0) firstHit = static_cast<int>(i), index = r;
    }
    EXPECT_EQ(firstHit, c.hitAt);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(ModemTransportTest, ClassifiesAnswersInTheirOrder) {
  auto t = std::make_unique<TModemTransport>();
  // The command echo alone yields no answer. When several answers arrive, OK outranks the others,
  // as the last case shows.
  const std::pair<std::string, TModemAnswer> cases[] = {
      {"", maNone},
      {"AT E0 V1\r", maNone},
      {"\r\nOK\r\n", maOK},
      {"\r\nconnect 9600\r\n", maConnect},
      {"\r\nNO CARRIER\r\n", maNoCarrier},
      {"\r\nCARRIER 33600\r\n", maCarrier},
      {"\r\nERROR\r\n", maError},
      {"\r\nNO DIALTONE\r\n", maNoDialtone},
      {"\r\nBUSY\r\n", maBusy},
      {"\r\nNO ANSWER\r\n", maNoAnswer},
      {"\r\nBUSY\r\n\r\nOK\r\n", maOK},  // an "OK" anywhere wins
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(
        t->BufToModemAnswer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())),
        code)
        << text;
  }
  // These entries tie the table to the dial states below: BUSY maps to 10 and silence to 17,
  // matching the "busy" and "silent" sequences.
  EXPECT_EQ(ModemAnswerState[maBusy], 10);
  EXPECT_EQ(ModemAnswerState[maNone], 17);
}

TEST_F(ModemTransportTest, ComparesPortSpeedFlowControlAndNumberOnly) {
  auto t = std::make_unique<TModemTransport>();
  TModemLink base = Dialup("/dev/ttyS7");
  t->SetProps(test::ModemProps(base));
  // The connect timeout set in seconds is reported in milliseconds: 10 s → 10000.
  EXPECT_EQ(t->ConnectionTimeout(), 10000u);
  struct Case {
    const char* what;
    std::function<void(TModemLink&)> change;
    bool same;
  };
  // Only port, speed, flow control and number decide whether two settings name the same link. The
  // port comparison is case-sensitive: ttys7 differs from ttyS7.
  const Case cases[] = {
      {"unchanged", [](TModemLink&) {}, true},
      {"init string", [](TModemLink& p) { p.Init = "ATZ"; }, true},
      {"attempts", [](TModemLink& p) { p.Attempts = 5; }, true},
      {"connection timeout", [](TModemLink& p) { p.ConnectTimeoutS = 99; }, true},
      {"time between attempts", [](TModemLink& p) { p.BetweenS = 7; }, true},
      {"pulse dialling", [](TModemLink& p) { p.Pulse = true; }, true},
      {"phone number", [](TModemLink& p) { p.Phone = "556"; }, false},
      {"port", [](TModemLink& p) { p.Port = "/dev/ttys7"; }, false},
      {"speed", [](TModemLink& p) { p.Speed = 4; }, false},
      {"flow control", [](TModemLink& p) { p.Flow = 1; }, false},
  };
  for (const Case& c : cases) {
    TModemLink p = base;
    c.change(p);
    EXPECT_EQ(t->CompareProps(test::ModemProps(p)), c.same) << c.what;
  }
}

TEST_F(ModemTransportTest, RefusesSettingsThatCannotBeDialledAndKeepsItsOwn) {
  auto t = std::make_unique<TModemTransport>();
  TModemLink good = Dialup("/dev/ttyS7");
  t->SetProps(test::ModemProps(good));
  // The rejected values are a carriage return inside the number or init string, negative attempts
  // or timeout, an oversized pause and an unknown speed.
  const std::function<void(TModemLink&)> bad[] = {
      [](TModemLink& p) { p.Phone = "555\rAT&F"; }, [](TModemLink& p) { p.Init = "ATZ\r"; },
      [](TModemLink& p) { p.Attempts = -1; },       [](TModemLink& p) { p.ConnectTimeoutS = -5; },
      [](TModemLink& p) { p.BetweenS = 5000000; },  [](TModemLink& p) { p.Speed = 42; },
  };
  for (const auto& change : bad) {
    TModemLink p = good;
    // Each bad setting also carries a new port. If SetProps applied part of the settings before
    // throwing, the port check below would catch it.
    p.Port = "/dev/ttyS9";
    change(p);
    EXPECT_THROW(t->SetProps(test::ModemProps(p)), std::exception);
    EXPECT_EQ(t->Port(), "/dev/ttyS7");
    EXPECT_EQ(t->PhoneNumber(), "555");
    EXPECT_EQ(t->RedialAttempts(), 1u);
  }
}

// ---- the connection sequence against the simulator ----

TEST_F(ModemTransportTest, ErrorToTheInitStringReportsState4AndDestroysTheLink) {
  ModemSim sim({"--init-error"});
  TTestAnyTransport obj;
  TModemLink p = Dialup(sim.Path());
  p.Init = "AT&F";
  ServerFactory()->CreateTransport(&obj, test::ModemProps(p));
  // The sequence for a failed init is 16, 5, 4, 15, 0: state 4 replaces the dial state 6, and the
  // sequence ends in 0.
  EXPECT_EQ(Outcome(obj), (std::vector<int32_t>{16, 5, 4, 15, 0}));
  // After the link is destroyed the client no longer holds an ID.
  EXPECT_EQ(obj.FID.load(), kNoID);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_NE(test::ServerLogText().find("Ошибка инициализаци модема "), std::string::npos);
}

TEST_F(ModemTransportTest, EmptyInitStringStartsWithEchoOffAndVerboseResults) {
  ModemSim sim({});
  TTestAnyTransport obj;
  ServerFactory()->CreateTransport(&obj, test::ModemProps(Dialup(sim.Path())));
  EXPECT_EQ(Outcome(obj), (std::vector<int32_t>{16, 5, 6, 15, 1}));
  const std::string log = test::ServerLogText();
  // The first " send ok" in the log belongs to the first command sent. Its line start is found by
  // scanning back to the previous newline.
  const size_t first = log.find(" send ok");
  ASSERT_NE(first, std::string::npos);
  // rfind returns npos when the match is on the log's first line, and npos + 1 wraps to 0, the
  // log's start.
  const size_t lineStart = log.rfind('\n', first) + 1;
  // The log writes the carriage return as the two characters "\r", hence the escaped backslash.
  EXPECT_NE(log.substr(lineStart, first - lineStart).find("SendCmd AT E0 V1\\r"), std::string::npos)
      << log.substr(lineStart, first - lineStart);
  // Setup commands for flow control and DTR, then the tone dial.
  EXPECT_NE(log.find("SendCmd AT&K0\\r send ok"), std::string::npos);
  EXPECT_NE(log.find("SendCmd AT&D2\\r send ok"), std::string::npos);
  EXPECT_NE(log.find("SendCmd ATDT555\\r send ok"), std::string::npos);
}

TEST_F(ModemTransportTest, ThreeBusyAttemptsHangUpEachTimeThenDestroyTheLink) {
  ModemSim sim({"--number", "555=busy", "--dial-delay", "100"});
  TTestAnyTransport obj;
  TModemLink p = Dialup(sim.Path());
  p.Attempts = 3;
  p.BetweenS = 1;
  p.Pulse = true;
  ServerFactory()->CreateTransport(&obj, test::ModemProps(p));
  // With Attempts = 3, the pair 6, 10 (dialling, busy) repeats three times before the final 15, 0.
  EXPECT_EQ(Outcome(obj), (std::vector<int32_t>{16, 5, 6, 10, 6, 10, 6, 10, 15, 0}));
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(ServerFactory()->WaitIdle(30000));  // the released link has hung up and closed
  const std::string log = test::ServerLogText();
  EXPECT_EQ(Count(log, "Ошибка при наборе номера: BUSY"), 3u);
  // Pulse = true makes the dial command ATDP instead of ATDT.
  EXPECT_EQ(Count(log, "SendCmd ATDP555\\r send ok"), 3u);
  // Three hang-ups after the failed dials, one more when the link is closed.
  EXPECT_EQ(Count(log, "TModemTransport.Drop Enter"), 4u);
  EXPECT_EQ(Count(log, "SendCmd ATH0\\r send ok"), 4u);
}

TEST_F(ModemTransportTest, DialOutcomesAndTheirStates) {
  struct Case {
    const char* outcome;
    std::vector<int32_t> states;
  };
  const Case cases[] = {
      {"carrier", {16, 5, 6, 15, 1}},    // CARRIER alone connects
      {"okconnect", {16, 5, 6, 15, 1}},  // an OK before CONNECT does not end the wait
      {"ok", {16, 5, 6, 11, 15, 0}},     // only OK until the connection timeout
      {"nodialtone", {16, 5, 6, 9, 15, 0}}, {"noanswer", {16, 5, 6, 11, 15, 0}},
      {"nocarrier", {16, 5, 6, 8, 15, 0}},  {"silent", {16, 5, 6, 17, 15, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Each outcome gets a fresh simulator, and the 300 ms dial delay keeps state 6 visible before
    // the answer.
    ModemSim sim({"--default", c.outcome, "--dial-delay", "300"});
    TTestAnyTransport obj;
    TModemLink p = Dialup(sim.Path());
    // A 2-second timeout lets the "ok" and "silent" cases end by timeout well within Outcome's
    // limit.
    p.ConnectTimeoutS = 2;
    ServerFactory()->CreateTransport(&obj, test::ModemProps(p));
    EXPECT_EQ(Outcome(obj), c.states);
    ServerFactory()->WaitIdle(30000);
    // Only a connected case still holds a link that it must release itself.
    if (obj.FID.load() != kNoID) obj.Disconnect();
    EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
  }
}

TEST_F(ModemTransportTest, NoCarrierInAnyLetterCaseEndsTheConnection) {
  ModemSim sim({});
  TTestAnyTransport obj;
  ServerFactory()->CreateTransport(&obj, test::ModemProps(Dialup(sim.Path())));
  ASSERT_EQ(Outcome(obj).back(), 1);
  const int32_t id = obj.FID.load();
  ASSERT_NE(id, kNoID);
  // The carrier-loss text arrives after ordinary data and in mixed case, so the watch must match
  // it at the stream's end regardless of case.
  sim.Control("send data no CaRRier");
  // Six states means the five of a successful dial (16, 5, 6, 15, 1) plus the 0 from the lost
  // carrier.
  ASSERT_TRUE(obj.WaitStates(6, 30000));
  EXPECT_EQ(obj.States().back(), 0);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
}

TEST_F(ModemTransportTest, CarrierLossReachesEveryClientOfTheLink) {
  ModemSim sim({});
  TTestAnyTransport first, second;
  TModemLink p = Dialup(sim.Path());
  ServerFactory()->CreateTransport(&first, test::ModemProps(p));
  ASSERT_EQ(Outcome(first).back(), 1);
  // Differing only in the init string, attempts and timeouts: the same link, connected at once.
  p.Init = "ATZ";
  p.Attempts = 4;
  p.ConnectTimeoutS = 30;
  p.BetweenS = 3;
  ServerFactory()->CreateTransport(&second, test::ModemProps(p));
  // A client of an existing connected link sees only state 1, with no dial sequence.
  EXPECT_EQ(Outcome(second), (std::vector<int32_t>{1}));
  EXPECT_EQ(second.FID.load(), first.FID.load());
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);

  sim.Control("drop");
  ASSERT_TRUE(first.WaitStates(6, 30000));
  // The second client's two states are its 1 followed by the 0 from the drop.
  ASSERT_TRUE(second.WaitStates(2, 30000));
  EXPECT_EQ(first.States().back(), 0);
  EXPECT_EQ(second.States().back(), 0);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
}

TEST_F(ModemTransportTest, AnotherNumberOnTheSamePortIsNotShared) {
  ModemSim sim({});
  TTestAnyTransport first, second;
  TModemLink p = Dialup(sim.Path());
  ServerFactory()->CreateTransport(&first, test::ModemProps(p));
  ASSERT_EQ(Outcome(first).back(), 1);
  p.Phone = "556";
  ServerFactory()->CreateTransport(&second, test::ModemProps(p));
  // FBusyCleared marks that the second request has finished, whether it got a link or not.
  ASSERT_TRUE(WaitUntil([&] { return second.FBusyCleared.load(); }, std::chrono::seconds(30)));
  // A link of its own (or none, where the port cannot be opened twice), never the first one's.
  EXPECT_NE(second.FID.load(), first.FID.load());
  if (second.FID.load() != kNoID) second.Disconnect();
}

TEST_F(ModemTransportTest, AbortRequestEndsADialInProgress) {
  ModemSim sim({"--default", "silent"});
  TTestAnyTransport obj;
  TModemLink p = Dialup(sim.Path());
  p.ConnectTimeoutS = 600;  // far beyond the test's limits: only the abort can end this dial
  ServerFactory()->CreateTransport(&obj, test::ModemProps(p));
  ASSERT_TRUE(Dialling(obj));
  // FID is already set during dialling, so the abort can name the link before it connects.
  ServerFactory()->AbortConnection(obj.FID);
  EXPECT_EQ(Outcome(obj), (std::vector<int32_t>{16, 5, 6, 15, 0}));
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
  // The abort surfaces inside Connect as an EAbort, and this log line records it.
  EXPECT_NE(test::ServerLogText().find("TModemTransport.Connect on EAbort"), std::string::npos);
}

TEST_F(ModemTransportTest, ReleasingTheLinkEndsADialInProgress) {
  ModemSim sim({"--default", "silent"});
  TTestAnyTransport obj;
  TModemLink p = Dialup(sim.Path());
  p.ConnectTimeoutS = 600;
  ServerFactory()->CreateTransport(&obj, test::ModemProps(p));
  ASSERT_TRUE(Dialling(obj));
  obj.Disconnect();  // the client lets go while the modem dials
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->TransportCount() == 0; }, std::chrono::seconds(30)));
  // The released link finishes hanging up and closing before the case ends.
  EXPECT_TRUE(ServerFactory()->WaitIdle(30000));
}

}  // namespace
}  // namespace kavrin
