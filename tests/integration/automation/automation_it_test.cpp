// AnyTransport and AnyMaster through the automation runtime, with the real serial transport and Modbus
// master talking to a libmodbus slave over a socat cable; client processes of their own where a client
// has to die or many have to run at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/automation/automation_server.h"
#include "platform/automation/client.h"
#include "platform/automation/endpoint.h"
#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/any_classes.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/integration/automation/modbus_slave.h"
#include "tests/support/property_arrays.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace kavrin::test {
namespace {

using namespace std::chrono_literals;
using automation::EAutomationError;
using automation::TAnyMasterClient;
using automation::TAnyTransportClient;
using automation::TClientConnection;

// The first value of an exchange result (a single value or an array of them).
int32_t FirstValue(const TVariant& result) {
  const TVariant& v = result[4];
  return v.IsArray() ? v[v.LowBound()].ToInt32() : v.ToInt32();
}

// What a client saw: state changes and exchange results, in arrival order.
struct TSeen {
  std::mutex m;
  std::vector<std::array<int32_t, 3>> states;
  std::vector<TVariant> exchanges;

  size_t States() {
    std::lock_guard<std::mutex> g(m);
    return states.size();
  }
  size_t Exchanges() {
    std::lock_guard<std::mutex> g(m);
    return exchanges.size();
  }
  std::array<int32_t, 3> State(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return states.at(i);
  }
  TVariant Exchange(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return exchanges.at(i);
  }
};

class AutomationIT : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the system's temporary folder: the socket paths below it must stay short.
    folder_ = std::make_unique<TTempFolder>("kavrin-it", TTempFolder::InSystemTemp);
    dir_ = folder_->Str();
    {
      std::ofstream ini(dir_ + "/KavrinSrv.ini");
      ini << "[LogKeeper]\nNoDebugMessages=0\nKeepLog=1\n";
    }
    cable_ = std::make_unique<TSocatCable>(dir_);
    slave_ = std::make_unique<TModbusSlave>(cable_->Slave(), 5);
    TLogKeeperOptions logOptions;
    logOptions.logDir = dir_ + "/Logs";
    logOptions.iniFileName = dir_ + "/KavrinSrv.ini";
    CreateLogKeeper(logOptions);
    RegisterComTransports();
    RegisterModbusMaster();
    CreateServerFactory();
    endpoint_ = "unix:" + dir_ + "/run/kavrinsrv.sock";
    server_ = std::make_unique<automation::TAutomationServer>();
    RegisterAnyClasses(*server_);
    server_->SetLogger(AutomationLogToKeeper());
    automation::TServerOptions options;
    options.LocalEndpoint = endpoint_;
    server_->Start(options);
  }

  void TearDown() override {
    server_.reset();
    FreeServerFactory();
    FreeLogKeeper();
    slave_.reset();
    cable_.reset();
    folder_.reset();
  }

  std::string ReadLog() {
    if (LogKeeper()) LogKeeper()->WaitIdle(5000);
    return ReadFolderText(dir_ + "/Logs");
  }

  // RS-232 at 19200 baud to the slave's end of the cable.
  TVariant TransportProps() {
    return Rs232Props({.Port = cable_->Dev(), .Speed = ts19200, .ByteTimeoutMs = 5});
  }
  // The slave's address 5; byte values take a whole register.
  static TVariant MasterProps() { return ModbusMasterProps({.Addr = 5, .AdjustToWord = true}); }
  // Read holding registers as unsigned words.
  static TVariant ReadRegs(int32_t qid, int32_t period, int32_t address, int32_t count) {
    return ModbusTaskProps("read-holding", {std::to_string(address), std::to_string(count), "u16"}, qid,
                           period);
  }

  // Step 1 of the typical sequence: a transport with a live link; returns the link ID.
  int32_t OpenLink(TAnyTransportClient& tr, TSeen& seen) {
    tr.RegisterProcess(static_cast<uint32_t>(getpid()));
    tr.OnStateChanged([&seen](int32_t o, int32_t n, int32_t id) {
      std::lock_guard<std::mutex> g(seen.m);
      seen.states.push_back({o, n, id});
    });
    tr.SetProps(TransportProps());
    tr.SetConnected(true);
    EXPECT_TRUE(WaitUntil([&] { return seen.States() >= 1; }));
    auto s = seen.State(0);
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(s[1], 1);
    EXPECT_GE(s[2], 0);
    return s[2];
  }

  void WatchExchanges(TAnyMasterClient& ma, TSeen& seen) {
    ma.OnExchange([&seen](const TVariant& v) {
      std::lock_guard<std::mutex> g(seen.m);
      seen.exchanges.push_back(v);
    });
  }

  std::unique_ptr<TTempFolder> folder_;
  std::string dir_, endpoint_;
  std::unique_ptr<TSocatCable> cable_;
  std::unique_ptr<TModbusSlave> slave_;
  std::unique_ptr<automation::TAutomationServer> server_;
};

TEST_F(AutomationIT, TypicalClientSequence) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TSeen trSeen, maSeen;
  TAnyTransportClient tr(conn);
  const int32_t link = OpenLink(tr, trSeen);
  EXPECT_EQ(tr.GetID(), link);
  EXPECT_TRUE(tr.GetConnected());

  TAnyMasterClient ma(conn);
  ma.RegisterProcess(static_cast<uint32_t>(getpid()));
  WatchExchanges(ma, maSeen);
  ma.SetProps(MasterProps());
  ma.SetTransportID(link);

  // A one-shot read answered by OnExchange.
  ma.AddTask(ReadRegs(77, 0, 100, 4));
  ASSERT_TRUE(WaitUntil([&] { return maSeen.Exchanges() >= 1; }));
  TVariant r = maSeen.Exchange(0);
  ASSERT_TRUE(r.IsArray());
  EXPECT_EQ(r.LowBound(), 0);
  EXPECT_EQ(r.HighBound(), 5);
  EXPECT_EQ(r[1].ToInt32(), 77);
  EXPECT_EQ(r[2].ToInt32(), 5);
  EXPECT_EQ(r[3].ToInt32(), 3);
  EXPECT_EQ(r[5].ToInt32(), 0);
  ASSERT_TRUE(r[4].IsArray());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[4][r[4].LowBound() + i].ToInt32(), i + 1);

  // The same in place: the result is the call's output and no event follows.
  TVariant in = ma.AddInplaceTask(ReadRegs(78, 0, 100, 4), 1000);
  ASSERT_TRUE(in.IsArray());
  EXPECT_EQ(in[1].ToInt32(), 78);
  EXPECT_EQ(in[5].ToInt32(), 0);
  EXPECT_TRUE(in[4] == r[4]);

  // A periodic read, then FreeTask: the events stop.
  ma.AddTask(ReadRegs(79, 30, 200, 1));
  ASSERT_TRUE(WaitUntil([&] { return maSeen.Exchanges() >= 5; }));
  ma.FreeTask(79);
  // Results of 79 sent before FreeTask may still be on their way to this client. The master runs one
  // request at a time and its events keep their order: once a request made after FreeTask has
  // reported, the freed one reports nothing more.
  ma.AddTask(ReadRegs(80, 0, 200, 1));
  ASSERT_TRUE(WaitUntil([&] {
    const size_t n = maSeen.Exchanges();
    return n > 0 && maSeen.Exchange(n - 1)[1].ToInt32() == 80;
  }));
  const size_t settled = maSeen.Exchanges();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(maSeen.Exchanges(), settled);
  for (size_t i = 1; i + 1 < settled; ++i) {
    EXPECT_EQ(maSeen.Exchange(i)[1].ToInt32(), 79);
    if (i > 1) {
      EXPECT_GT(FirstValue(maSeen.Exchange(i)), FirstValue(maSeen.Exchange(i - 1)));
    }
  }

  ma.Release();
  tr.SetConnected(false);
  ASSERT_TRUE(WaitUntil([&] { return trSeen.States() >= 2; }));
  EXPECT_EQ(trSeen.State(1), (std::array<int32_t, 3>{2, 0, -1}));
  EXPECT_FALSE(tr.GetConnected());
  EXPECT_EQ(tr.GetID(), -1);
  tr.Release();
  EXPECT_TRUE(WaitUntil(
      [&] { return ServerFactory()->TransportCount() == 0 && ServerFactory()->MasterCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadLog().find("Удаление транспорта") != std::string::npos; }));
  EXPECT_EQ(server_->ObjectCount(), 0u);
}

TEST_F(AutomationIT, MasterWithoutTransportAndRepeatedConnect) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TAnyMasterClient ma(conn);
  TSeen maSeen;
  WatchExchanges(ma, maSeen);
  // Calls that need the master fail until SetProps has made it.
  EXPECT_THROW(ma.SetTransportID(1), EAutomationError);
  ma.SetProps(MasterProps());
  // No transport ID: AddTask succeeds and nothing comes back; AddInplaceTask is empty at once.
  EXPECT_NO_THROW(ma.AddTask(ReadRegs(1, 0, 100, 1)));
  EXPECT_TRUE(ma.AddInplaceTask(ReadRegs(2, 0, 100, 1)).IsEmpty());
  EXPECT_NO_THROW(ma.FreeTask(1));
  EXPECT_NO_THROW(ma.FreeAllTasks());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(maSeen.Exchanges(), 0u);

  // Connected := true twice while the first request is under way: one link, one outcome.
  TAnyTransportClient tr(conn);
  TSeen trSeen;
  tr.OnStateChanged([&](int32_t o, int32_t n, int32_t id) {
    std::lock_guard<std::mutex> g(trSeen.m);
    trSeen.states.push_back({o, n, id});
  });
  tr.SetProps(TransportProps());
  tr.SetConnected(true);
  tr.SetConnected(true);
  ASSERT_TRUE(WaitUntil([&] { return trSeen.States() >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(trSeen.States(), 1u);
  EXPECT_EQ(trSeen.State(0)[1], 1);
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
}

TEST_F(AutomationIT, StateIsRecordedWithoutSinkAndSetPropsReconfiguresTheLiveLink) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TAnyTransportClient tr(conn);  // never subscribes
  tr.SetProps(TransportProps());
  tr.SetConnected(true);
  EXPECT_TRUE(WaitUntil([&] { return tr.GetConnected(); }));
  EXPECT_GE(tr.GetID(), 0);
  // New settings reach the open link at once.
  TVariant changed = TransportProps();
  changed[4] = TVariant(int32_t{900});
  tr.SetProps(changed);
  const std::string line = "TRS232Transport.SetProps(0, " + cable_->Dev() + ", 4, 0, 900, 5, 1)";
  EXPECT_TRUE(WaitUntil([&] { return ReadLog().find(line) != std::string::npos; })) << line;
  tr.SetConnected(false);
  EXPECT_FALSE(tr.GetConnected());
  EXPECT_TRUE(WaitUntil([&] { return ServerFactory()->TransportCount() == 0; }));
}

// Commands other than 2 do nothing; 2 on an object that holds no link has no attempt to end; a command
// that is no number is refused. (The abort itself ends a modem's dial: modem_transport_test.)
TEST_F(AutomationIT, AbortRequestOnlyForCommandTwo) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TAnyTransportClient tr(conn);
  for (int32_t command : {0, 1, 3, 2}) EXPECT_NO_THROW(tr.AddTask(TVariant(command))) << command;
  EXPECT_THROW(tr.AddTask(TVariant("not a number")), EAutomationError);
}

TEST_F(AutomationIT, SecondSinkRefused) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  for (const char* cls : {automation::kClsidAnyTransport, automation::kClsidAnyMaster}) {
    auto obj = conn->CreateObject(cls);
    obj->Advise([](int32_t, const std::vector<TVariant>&) {});
    try {
      obj->Advise([](int32_t, const std::vector<TVariant>&) {});
      ADD_FAILURE() << cls << ": second sink accepted";
    } catch (const EAutomationError& e) {
      EXPECT_EQ(e.HResult(), automation::kConnectEAdviseLimit);
    }
  }
}

TEST_F(AutomationIT, BothObjectsOfferClientsControllerAndRefuseForeignInterfaces) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TAnyTransportClient tr(conn);
  TAnyMasterClient ma(conn);
  EXPECT_TRUE(tr.OffersClientsController());
  EXPECT_TRUE(ma.OffersClientsController());
  EXPECT_TRUE(tr.Object().QueryInterface(automation::kIidIAnyTransport));
  EXPECT_FALSE(tr.Object().QueryInterface(automation::kIidIAnyMaster));
  EXPECT_FALSE(ma.Object().QueryInterface(automation::kIidIAnyMasterEvents));  // the client implements it
  // A DISPID of IAnyMaster sent to the transport under IAnyMaster's IID does not reach the transport.
  try {
    tr.Object().Call(kavrinsrv::IAnyMaster::FreeAllTasks, {}, automation::kIidIAnyMaster);
    ADD_FAILURE() << "served";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), automation::kENoInterface);
  }
  tr.RegisterProcess(static_cast<uint32_t>(getpid()));
  tr.UnregisterProcess(static_cast<uint32_t>(getpid()));
}

TEST_F(AutomationIT, BadPropertyArraysFailWithReadableErrors) {
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  TAnyTransportClient tr(conn);
  TAnyMasterClient ma(conn);
  TVariant lb1 = TVariant::Array({TVariant(int32_t{0}), TVariant("x")}, 1);
  TVariant twoDim = TVariant::Array2(0, 2, 0, 2);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } table[] = {
      {"transport: not an array", [&] { tr.SetProps(TVariant(int32_t{5})); }, "one-dimensional"},
      {"transport: lower bound 1", [&] { tr.SetProps(lb1); }, "lower bound"},
      {"transport: two dimensions", [&] { tr.SetProps(twoDim); }, "one-dimensional"},
      {"transport: empty", [&] { tr.SetProps(TVariant::Array({}, 0)); }, "empty"},
      {"master: not an array", [&] { ma.SetProps(TVariant("abc")); }, "one-dimensional"},
      {"master: lower bound 1", [&] { ma.SetProps(lb1); }, "lower bound"},
      {"master: too short",
       [&] {
         ma.SetProps(Arr({TVariant(int32_t{0}), TVariant(int32_t{5})}));
       },
       ""},
      {"master: unknown kind", [&] { ma.SetProps(Arr({TVariant(int32_t{7})})); }, ""},
  };
  for (const auto& c : table) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EAutomationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
      EXPECT_FALSE(std::string(e.what()).empty()) << c.name;
    }
  }
  // The server and both objects keep serving.
  TSeen seen;
  const int32_t link = OpenLink(tr, seen);
  ma.SetProps(MasterProps());
  ma.SetTransportID(link);
  TVariant r = ma.AddInplaceTask(ReadRegs(5, 0, 100, 1));
  ASSERT_TRUE(r.IsArray());
  EXPECT_EQ(r[5].ToInt32(), 0);
  // A task array that is not an array fails too.
  EXPECT_THROW(ma.AddTask(TVariant(int32_t{2})), EAutomationError);
  EXPECT_THROW(ma.AddInplaceTask(lb1), EAutomationError);
}

// ---- client processes ----

struct TChild {
  pid_t pid = 0;
  std::string out;
};

TChild SpawnClient(const std::string& endpoint, const std::string& port, const std::string& outFile, int qid,
                   int period, const std::string& extra, const std::string& extraValue) {
  TChild c;
  c.out = outFile;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {
      KAVRIN_TEST_CLIENT, "--endpoint",          endpoint, "--port", port, "--qid", std::to_string(qid),
      "--period",         std::to_string(period)};
  if (!extra.empty()) {
    args.push_back(extra);
    args.push_back(extraValue);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&c.pid, KAVRIN_TEST_CLIENT, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

std::string Slurp(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountLines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AutomationIT, KilledClientLosesItsLinkAndASharingClientKeepsIt) {
  // Alone on its link: killed, its reference goes and the link is closed.
  TChild a = SpawnClient(endpoint_, cable_->Dev(), dir_ + "/a.out", 11, 30, "", "");
  ASSERT_TRUE(WaitUntil([&] { return CountLines(Slurp(a.out), "EV 11 ") >= 3; })) << Slurp(a.out);
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  kill(a.pid, SIGKILL);
  waitpid(a.pid, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return ServerFactory()->TransportCount() == 0; }, 10000ms));
  // About a second (the session's end or the one-second process check); the bound leaves room for a
  // loaded machine and sanitizer builds.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
  EXPECT_TRUE(WaitUntil([&] { return server_->ObjectCount() == 0; }, 5000ms));
  // The link leaves the factory's list before its worker stops and logs the removal.
  EXPECT_TRUE(WaitUntil([&] { return ReadLog().find("Удаление транспорта") != std::string::npos; }))
      << ReadLog();

  // Sharing: b and c use the same link; c is killed, b keeps the link and its answers.
  TChild b = SpawnClient(endpoint_, cable_->Dev(), dir_ + "/b.out", 21, 30, "", "");
  TChild c = SpawnClient(endpoint_, cable_->Dev(), dir_ + "/c.out", 22, 30, "", "");
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(Slurp(b.out), "EV 21 ") >= 3 && CountLines(Slurp(c.out), "EV 22 ") >= 3;
  })) << Slurp(b.out)
      << Slurp(c.out);
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return server_->ObjectCount() == 2; }, 5000ms));
  const size_t before = CountLines(Slurp(b.out), "EV 21 ");
  EXPECT_TRUE(WaitUntil([&] { return CountLines(Slurp(b.out), "EV 21 ") >= before + 5; }));
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  kill(b.pid, SIGTERM);
  waitpid(b.pid, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return ServerFactory()->TransportCount() == 0; }, 5000ms));
}

TEST_F(AutomationIT, ManyClientsOnOneLinkEachGetOnlyTheirOwnResultsInOrder) {
  const bool longRun = std::getenv("KAVRIN_LONG_TESTS") != nullptr;
  constexpr int kClients = 8;
  std::vector<TChild> children;
  for (int i = 0; i < kClients; ++i) {
    children.push_back(SpawnClient(endpoint_, cable_->Dev(), dir_ + "/m" + std::to_string(i) + ".out",
                                   100 + i, 40, longRun ? "--seconds" : "--count", longRun ? "60" : "25"));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(WaitExit(children[i].pid, std::chrono::seconds(longRun ? 150 : 90)), 0)
        << Slurp(children[i].out);
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string out = Slurp(children[i].out);
    std::istringstream s(out);
    int last = -1, events = 0;
    bool done = false;
    for (std::string line; std::getline(s, line);) {
      if (line.rfind("DONE", 0) == 0) {
        done = true;
        EXPECT_NE(line.find("gaps=0"), std::string::npos) << line;
        continue;
      }
      if (line.rfind("EV ", 0) != 0) continue;
      int qid = 0, value = 0, result = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "EV %d %d %d", &qid, &value, &result), 3) << line;
      EXPECT_EQ(qid, 100 + i) << "client " << i << " got a foreign result";
      EXPECT_EQ(result, 0) << line;
      EXPECT_GT(value, last) << "client " << i << " results out of order";
      last = value;
      ++events;
    }
    EXPECT_TRUE(done) << out;
    EXPECT_GE(events, longRun ? 60 : 25) << out;
  }
  EXPECT_TRUE(WaitUntil([&] { return ServerFactory()->TransportCount() == 0; }));
}

TEST(Activation, RunningOrNewStartsTheRegisteredServerWhichEndsAfterTheLastRelease) {
  ASSERT_NE(std::getenv("KAVRIN_APPDATA"), nullptr);
  const TTempFolder folder("kavrin-act", TTempFolder::InSystemTemp);
  const std::string dir = folder.Str();
  const std::string endpoint = "unix:" + dir + "/run/kavrinsrv.sock";
  automation::WriteRegistration({KAVRIN_TEST_SERVER, endpoint});
  {
    auto conn = TClientConnection::ConnectRunningOrNew({}, 20000);
    EXPECT_TRUE(automation::LocalEndpointAlive(endpoint));
    // A second client finds the running server instead of starting another one.
    auto second = TClientConnection::ConnectRunningOrNew({}, 20000);
    auto a = conn->CreateObject(automation::kProgIdAnyTransport);
    auto b = second->CreateObject(automation::kProgIdAnyMaster);
    a->Release();
    EXPECT_TRUE(automation::LocalEndpointAlive(endpoint));  // b is still held
    b->Release();
  }
  EXPECT_TRUE(WaitUntil([&] { return !automation::LocalEndpointAlive(endpoint); }, 20000ms));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(dir + "/run/kavrinsrv.sock"); }, 20000ms));
  automation::RemoveRegistration();
}

}  // namespace
}  // namespace kavrin::test
