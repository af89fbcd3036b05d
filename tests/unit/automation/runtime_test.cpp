// The automation runtime end to end through a real local socket: creation, dispatch, errors, the
// single sink, ordered events, the bounded event queue, session clean-up, endpoints and the remote
// endpoint's TLS and token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/automation/automation_server.h"
#include "platform/automation/client.h"
#include "platform/automation/endpoint.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace kavrin::automation {
namespace {

using namespace std::chrono_literals;

constexpr char kClsid[] = "0B7C2D4E-1111-4A2B-9C3D-5E6F70819203";
constexpr char kProgId[] = "KavrinTest.Echo";
constexpr char kIidEcho[] = "0B7C2D4E-2222-4A2B-9C3D-5E6F70819203";
constexpr char kIidExtra[] = "0B7C2D4E-3333-4A2B-9C3D-5E6F70819203";

// Waits up to limit for pred.
using kavrin::test::WaitUntil;

struct Shared {
  std::atomic<int> clientLost{0};
  std::atomic<int> destroyed{0};
  std::mutex lock;
  std::condition_variable cv;
  int inside = 0;  // guarded by lock
};

class TEcho : public TAutomationObject {
 public:
  explicit TEcho(Shared& s) : s_(s) {}
  ~TEcho() override { ++s_.destroyed; }
  std::string ProgID() const override { return kProgId; }
  std::vector<std::string> Interfaces() const override { return {kIidEcho, kIidExtra}; }
  void ClientLost() override { ++s_.clientLost; }
  void Invoke(const std::string&, int32_t dispid, TInvokeKind, std::vector<TVariant>& args,
              TVariant& result) override {
    switch (dispid) {
      case 1:  // echo: result := args[0], args[1] := args[0]
        RequireArgs(args, 2, "Echo");
        result = args[0];
        args[1] = args[0];
        return;
      case 2:
        throw std::runtime_error("Устройство не отвечает: boom");
      case 3: {  // fire args[0] events numbered from 0
        const int n = args.at(0).ToInt32();
        for (int i = 0; i < n; ++i) FireEvent(10, {TVariant(int32_t{i})});
        return;
      }
      case 4: {  // meets a second call inside the object; true when both were in at once
        std::unique_lock<std::mutex> l(s_.lock);
        ++s_.inside;
        s_.cv.notify_all();
        result = TVariant(s_.cv.wait_for(l, 5s, [&] { return s_.inside >= 2; }));
        return;
      }
      case 5:
        ForceDisconnect();
        return;
      case 6:  // whether the call came from another machine
        result = TVariant(CallIsRemote());
        return;
      case 7:  // reads a number, as members read their scalar parameters
        result = TVariant(args.at(0).ToInt32() + 1);
        return;
      case 8:  // the element count of an array
        result = TVariant(static_cast<int32_t>(args.at(0).Count()));
        return;
      case 9:  // a call that takes a while, as one waiting for a device: args[0] + 1 after args[1] ms
        std::this_thread::sleep_for(std::chrono::milliseconds(args.at(1).ToInt32()));
        result = TVariant(args.at(0).ToInt32() + 1);
        return;
      default:
        ThrowUnknownMember(ProgID(), dispid, TInvokeKind::Method);
    }
  }

 private:
  Shared& s_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the system's temporary folder: the socket path below it must stay short.
    folder_ =
        std::make_unique<kavrin::test::TTempFolder>("kavrin-auto", kavrin::test::TTempFolder::InSystemTemp);
    dir_ = folder_->Str();
    endpoint_ = "unix:" + dir_ + "/sock/kavrinsrv.sock";
  }
  void TearDown() override {
    server_.reset();
    folder_.reset();
  }

  void StartServer(TServerOptions options = {}) {
    server_ = std::make_unique<TAutomationServer>();
    server_->RegisterClass({kClsid, kProgId, [this] { return std::make_shared<TEcho>(shared_); }});
    server_->SetLogger([this](const std::string& text, bool) {
      std::lock_guard<std::mutex> g(logLock_);
      log_ += text + "\n";
    });
    server_->SetOnLastRelease([this] { ++lastReleases_; });
    if (options.LocalEndpoint.empty()) options.LocalEndpoint = endpoint_;
    server_->Start(options);
  }

  std::string Log() {
    std::lock_guard<std::mutex> g(logLock_);
    return log_;
  }

  std::unique_ptr<kavrin::test::TTempFolder> folder_;
  std::string dir_, endpoint_;
  Shared shared_;
  std::atomic<int> lastReleases_{0};
  std::mutex logLock_;
  std::string log_;
  std::unique_ptr<TAutomationServer> server_;
};

TEST_F(RuntimeTest, CreatesByClsidOrProgIdAndRefusesUnknownClasses) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  for (std::string name :
       {std::string("{") + kClsid + "}", std::string("0b7c2d4e-1111-4a2b-9c3d-5e6f70819203"),
        std::string("kavrintest.echo")}) {
    auto obj = conn->CreateObject(name);
    EXPECT_EQ(obj->Clsid(), kClsid) << name;
  }
  try {
    conn->CreateObject("KavrinSrv.NoSuchThing");
    FAIL() << "created";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), kClassENotRegistered);
    EXPECT_NE(std::string(e.what()).find("NoSuchThing"), std::string::npos);
  }
}

TEST_F(RuntimeTest, DispatchCarriesValuesOutParametersAndErrorsAndKeepsServing) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  TVariant a2 = TVariant::Array2(0, 2, 1, 2, varVariant);
  a2.At(1, 2) = TVariant("x");
  std::vector<TVariant> args{a2, TVariant()};
  TVariant r = obj->Invoke(1, TInvokeKind::Method, args);
  EXPECT_TRUE(r == a2);
  EXPECT_TRUE(args[1] == a2);

  try {
    obj->Call(2);
    FAIL() << "no error";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), kDispEException);
    EXPECT_STREQ(e.what(), "Устройство не отвечает: boom");
    EXPECT_EQ(e.Source(), kProgId);
  }
  EXPECT_THROW(obj->Call(99), EAutomationError);
  EXPECT_THROW(obj->Call(1, {TVariant()}), EAutomationError);  // too few parameters
  // The object and the server still serve.
  std::vector<TVariant> again{TVariant(int32_t{5}), TVariant()};
  EXPECT_EQ(obj->Invoke(1, TInvokeKind::Method, again).ToInt32(), 5);
  EXPECT_FALSE(obj->Call(6).ToBool());  // a call over the local socket
}

// A parameter of the wrong type is a type mismatch, as documented, not an exception of the member.
TEST_F(RuntimeTest, WrongTypeScalarParameterIsATypeMismatch) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  EXPECT_EQ(obj->Call(7, {TVariant("41")}).ToInt32(), 42);
  for (const TVariant& bad : {TVariant("forty-one"), TVariant::Array({TVariant(1)}, 0, varVariant)}) {
    try {
      obj->Call(7, {bad});
      ADD_FAILURE() << "converted";
    } catch (const EAutomationError& e) {
      EXPECT_EQ(e.HResult(), kDispETypeMismatch) << e.what();
      EXPECT_EQ(e.Source(), kProgId);
    }
  }
}

// One call carries at most what a member can use: a frame's worth of values passes, a many-megabyte
// array is refused with a clear error, and the server goes on serving.
TEST_F(RuntimeTest, OversizedCallsAreRefusedAndTheServerGoesOn) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  const TVariant coils = TVariant::Array(std::vector<TVariant>(2040, TVariant(true)), 0, varVariant);
  EXPECT_EQ(obj->Call(8, {coils}).ToInt32(), 2040);
  const TVariant huge = TVariant::Array(std::vector<TVariant>(100000, TVariant(int32_t{7})), 0, varVariant);
  try {
    obj->Call(8, {huge});
    ADD_FAILURE() << "a 100,000-element array was accepted";
  } catch (const EAutomationError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than max"), std::string::npos) << e.what();
  }
  EXPECT_EQ(obj->Call(8, {coils}).ToInt32(), 2040);
}

// Sessions are bounded: past the limit a new session is refused with a clear error and a
// log line, and a place freed by a closed session can be taken again.
TEST_F(RuntimeTest, SessionsBeyondTheLimitAreRefused) {
  TServerOptions options;
  options.MaxSessions = 3;
  StartServer(options);
  std::vector<std::shared_ptr<TClientConnection>> open;
  for (int i = 0; i < 3; ++i) open.push_back(TClientConnection::ConnectRunning(endpoint_));
  try {
    TClientConnection::ConnectRunning(endpoint_);
    ADD_FAILURE() << "a fourth session was opened";
  } catch (const EAutomationError& e) {
    EXPECT_NE(std::string(e.what()).find("too many sessions"), std::string::npos) << e.what();
  }
  EXPECT_NE(Log().find("сеанс отклонён: открыто сеансов 3 из 3"), std::string::npos) << Log();
  EXPECT_EQ(server_->SessionCount(), 3u);
  open.back()->Close();
  open.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return server_->SessionCount() == 2; }));
  auto again = TClientConnection::ConnectRunning(endpoint_);
  EXPECT_NO_THROW(again->CreateObject(kProgId));
}

TEST_F(RuntimeTest, InterfacesAreOfferedOrRefusedWithNoInterface) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  struct TCase {
    std::string iid;
    bool offered;
  };
  const TCase cases[] = {
      {kIidEcho, true},
      {std::string("{") + kIidExtra + "}", true},
      {"0b7c2d4e-2222-4a2b-9c3d-5e6f70819203", true},  // any case
      {"00020400-0000-0000-C000-000000000046", true},  // IDispatch
      {"00000000-0000-0000-C000-000000000046", true},  // IUnknown
      {"0B7C2D4E-4444-4A2B-9C3D-5E6F70819203", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obj->QueryInterface(c.iid), c.offered) << c.iid;
    if (c.iid.empty()) continue;
    std::vector<TVariant> args{TVariant(int32_t{7}), TVariant()};
    if (c.offered) {
      EXPECT_EQ(obj->Invoke(1, TInvokeKind::Method, args, c.iid).ToInt32(), 7) << c.iid;
    } else {
      try {
        obj->Invoke(1, TInvokeKind::Method, args, c.iid);
        FAIL() << "served through " << c.iid;
      } catch (const EAutomationError& e) {
        EXPECT_EQ(e.HResult(), kENoInterface);
        EXPECT_NE(std::string(e.what()).find("0B7C2D4E-4444"), std::string::npos) << e.what();
      }
    }
  }
  obj->Release();
  EXPECT_THROW(obj->QueryInterface(kIidEcho), EAutomationError);
}

TEST_F(RuntimeTest, CallsRunConcurrentlyOnOneObject) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  TVariant r1, r2;
  std::thread t([&] { r1 = obj->Call(4); });
  r2 = obj->Call(4);
  t.join();
  EXPECT_TRUE(r1.ToBool());
  EXPECT_TRUE(r2.ToBool());
}

// The threads of this process that serve calls ("grpcpp_sync_ser..." as gRPC names them).
std::set<std::string> CallThreads() {
  std::set<std::string> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("grpcpp_sync", 0) == 0) tids.insert(entry.path().filename());
  }
  return tids;
}

TEST_F(RuntimeTest, SteadyCallsFromSeveralClientsKeepTheSameServerThreads) {
  // A thread ended and made again per call would scatter its start-up allocations over the heap
  // for as long as the server runs.
  StartServer();
  constexpr int kClients = 4;
  std::vector<std::shared_ptr<TClientConnection>> conns;
  std::vector<std::shared_ptr<TAutoObject>> objs;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(TClientConnection::ConnectRunning(endpoint_));
    objs.push_back(conns.back()->CreateObject(kProgId));
  }
  auto callFromAll = [&](int calls) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < calls; ++k)
          if (objs[i]->Call(9, {TVariant(int32_t{k}), TVariant(int32_t{1})}).ToInt32() != k + 1) ++wrong;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
  };
  callFromAll(200);  // as many threads as the calls need
  const auto before = CallThreads();
  // Every server thread seen while the calls go on; a thread made and ended between two looks is
  // missed, but a server that does so per call shows dozens.
  std::set<std::string> seen;
  std::atomic<bool> calling{true};
  std::thread watcher([&] {
    while (calling) {
      seen.merge(CallThreads());
      std::this_thread::sleep_for(1ms);
    }
  });
  callFromAll(600);
  calling = false;
  watcher.join();
  std::vector<std::string> made;
  std::set_difference(seen.begin(), seen.end(), before.begin(), before.end(), std::back_inserter(made));
  // The callers may meet at once more often than in the first round, each needing one more thread
  // at most; beyond that nothing is made.
  EXPECT_LE(made.size(), size_t{kClients})
      << "server threads before: " << before.size() << ", seen since: " << seen.size();
}

TEST_F(RuntimeTest, OneSinkPerObjectAndEventsArriveInOrder) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  std::mutex m;
  std::vector<int> got;
  obj->Advise([&](int32_t dispid, const std::vector<TVariant>& args) {
    ASSERT_EQ(dispid, 10);
    std::lock_guard<std::mutex> g(m);
    got.push_back(args.at(0).ToInt32());
  });
  try {
    obj->Advise([](int32_t, const std::vector<TVariant>&) {});
    FAIL() << "second sink accepted";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), kConnectEAdviseLimit);
  }
  constexpr int kCount = 3000;
  obj->Call(3, {TVariant(int32_t{kCount})});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return got.size() >= static_cast<size_t>(kCount);
  })) << got.size()
      << " gaps " << conn->EventGaps();
  std::lock_guard<std::mutex> g(m);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(conn->EventGaps(), 0u);

  // After Unadvise a new subscription is accepted again.
  obj->Unadvise();
  EXPECT_NO_THROW(obj->Advise([](int32_t, const std::vector<TVariant>&) {}));
}

TEST_F(RuntimeTest, SessionEndDisconnectsObjectsLikeADeadClient) {
  StartServer();
  {
    auto conn = TClientConnection::ConnectRunning(endpoint_);
    auto a = conn->CreateObject(kProgId);
    auto b = conn->CreateObject(kProgId);
    a->Advise([](int32_t, const std::vector<TVariant>&) {});
    EXPECT_EQ(server_->ObjectCount(), 2u);
    conn->Close();  // ends the session with the objects still held
    EXPECT_TRUE(WaitUntil([&] { return shared_.destroyed == 2; }));
    EXPECT_EQ(shared_.clientLost, 2);
  }
  EXPECT_EQ(server_->ObjectCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return server_->SessionCount() == 0; }));
  EXPECT_GE(lastReleases_, 1);

  // An orderly release does not count as a lost client.
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  conn->CreateObject(kProgId)->Release();
  EXPECT_TRUE(WaitUntil([&] { return shared_.destroyed == 3; }));
  EXPECT_EQ(shared_.clientLost, 2);
}

// Streams of idle sessions, and of a session whose events are still being written, end at shut-down:
// the clients hear it and their objects are disconnected as for a dead client.
TEST_F(RuntimeTest, ShutdownEndsOpenSessionsAndDisconnectsTheirObjects) {
  StartServer();
  auto idle = TClientConnection::ConnectRunning(endpoint_);
  auto busy = TClientConnection::ConnectRunning(endpoint_);
  std::atomic<int> ended{0};
  idle->SetOnDisconnected([&](const std::string&) { ++ended; });
  busy->SetOnDisconnected([&](const std::string&) { ++ended; });
  auto a = idle->CreateObject(kProgId);
  auto b = busy->CreateObject(kProgId);
  std::atomic<int> got{0};
  b->Advise([&](int32_t, const std::vector<TVariant>&) { ++got; });
  b->Call(3, {TVariant(int32_t{2000})});
  server_->Shutdown();
  EXPECT_EQ(shared_.clientLost, 2);
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_NE(Log().find("закрыт: завершение работы сервера"), std::string::npos) << Log();
  EXPECT_TRUE(WaitUntil([&] { return ended == 2; }, 10s));
}

TEST_F(RuntimeTest, ClientThatDoesNotReadEventsIsDroppedAndNeverBlocksTheFiringThread) {
  TServerOptions options;
  options.EventQueueLimit = 50;
  StartServer(options);
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  std::atomic<bool> lost{false};
  conn->SetOnDisconnected([&](const std::string&) { lost = true; });
  auto obj = conn->CreateObject(kProgId);
  std::mutex gate;
  gate.lock();  // the handler blocks: this client stops reading
  obj->Advise([&](int32_t, const std::vector<TVariant>&) { std::lock_guard<std::mutex> g(gate); });
  // Far more than fits in flight: the firing call itself must return.
  try {
    obj->Call(3, {TVariant(int32_t{200000})});
  } catch (const EAutomationError&) {
    // The session may already be gone when the reply is due.
  }
  EXPECT_TRUE(WaitUntil([&] { return shared_.clientLost == 1; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return shared_.destroyed == 1; }));
  EXPECT_NE(Log().find("не забирает события"), std::string::npos) << Log();
  gate.unlock();
  EXPECT_TRUE(WaitUntil([&] { return lost.load(); }, 10s));
  // Other clients are served as before.
  auto other = TClientConnection::ConnectRunning(endpoint_);
  EXPECT_NO_THROW(other->CreateObject(kProgId));
}

TEST_F(RuntimeTest, ForcedDisconnectionDropsTheClientReference) {
  StartServer();
  auto conn = TClientConnection::ConnectRunning(endpoint_);
  auto obj = conn->CreateObject(kProgId);
  obj->Call(5);
  EXPECT_TRUE(WaitUntil([&] { return shared_.destroyed == 1; }));
  EXPECT_EQ(shared_.clientLost, 0);
  try {
    obj->Call(1, {TVariant(), TVariant()});
    FAIL() << "call on a disconnected object";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), kRpcEDisconnected);
  }
}

TEST_F(RuntimeTest, LocalSocketIsPrivateAndASecondServerIsRefused) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(stat(SocketPathOf(endpoint_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TAutomationServer second;
  TServerOptions options;
  options.LocalEndpoint = endpoint_;
  EXPECT_THROW(second.Start(options), std::runtime_error);

  // A stale socket left by a crashed server does not stop a new one.
  server_->Shutdown();
  EXPECT_FALSE(LocalEndpointAlive(endpoint_));
  EXPECT_THROW(TClientConnection::ConnectRunning(endpoint_), EAutomationError);
}

TEST(Endpoint, ResolvesFromEnvironmentInOrder) {
  const char* savedE = std::getenv("KAVRIN_ENDPOINT");
  const char* savedX = std::getenv("XDG_RUNTIME_DIR");
  std::string e = savedE ? savedE : "", x = savedX ? savedX : "";
  setenv("KAVRIN_ENDPOINT", "unix:/a/b.sock", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(ResolveLocalEndpoint(), "unix:/a/b.sock");
  unsetenv("KAVRIN_ENDPOINT");
  EXPECT_EQ(ResolveLocalEndpoint(), "unix:/run/user/77/kavrinsrv.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ResolveLocalEndpoint(), "unix:/tmp/kavrinsrv-" + std::to_string(getuid()) + "/kavrinsrv.sock");
  if (savedE) setenv("KAVRIN_ENDPOINT", e.c_str(), 1);
  if (savedX) setenv("XDG_RUNTIME_DIR", x.c_str(), 1);
  EXPECT_EQ(SocketPathOf("unix:///x/y"), "/x/y");
  EXPECT_EQ(SocketPathOf("localhost:5"), "");
}

// A socket folder in /tmp that another user made (or opened to others) is not followed.
TEST(Endpoint, ClientRefusesASocketFolderOfAnotherUser) {
  const std::string dir = "/tmp/kavrin-other-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string ep = "unix:" + dir + "/kavrinsrv.sock";
  EXPECT_NO_THROW(CheckLocalEndpointOwner(ep));
  chmod(dir.c_str(), 0777);
  try {
    TClientConnection::ConnectRunning(ep);
    ADD_FAILURE() << "followed an open folder";
  } catch (const EAutomationError& e) {
    EXPECT_EQ(e.HResult(), kEAccessDenied);
    EXPECT_NE(std::string(e.what()).find("open to other users"), std::string::npos) << e.what();
  }
  chmod(dir.c_str(), 0700);
  if (chown(dir.c_str(), getuid() + 4242, static_cast<gid_t>(-1)) == 0) {
    for (auto connect : {+[](const std::string& e) { TClientConnection::ConnectRunning(e); },
                         +[](const std::string& e) { TClientConnection::ConnectRunningOrNew(e, 500); }}) {
      try {
        connect(ep);
        ADD_FAILURE() << "followed a folder of another user";
      } catch (const EAutomationError& e) {
        EXPECT_EQ(e.HResult(), kEAccessDenied);
        EXPECT_NE(std::string(e.what()).find("does not belong to this user"), std::string::npos) << e.what();
      }
    }
  }  // else: not allowed to give the folder away here; the mode case above still ran
  std::filesystem::remove_all(dir);
}

TEST(Endpoint, RegistrationFileRoundTrip) {
  ASSERT_NE(std::getenv("KAVRIN_APPDATA"), nullptr);
  RemoveRegistration();
  TRegistration reg;
  EXPECT_FALSE(ReadRegistration(reg));
  WriteRegistration({"/opt/kavrin/KavrinSrv", "unix:/tmp/x.sock"});
  ASSERT_TRUE(ReadRegistration(reg));
  EXPECT_EQ(reg.Program, "/opt/kavrin/KavrinSrv");
  EXPECT_EQ(reg.Endpoint, "unix:/tmp/x.sock");
  EXPECT_TRUE(RemoveRegistration());
  EXPECT_FALSE(ReadRegistration(reg));
  EXPECT_THROW(TClientConnection::ConnectNew(), EAutomationError);  // not registered: a clear error
}

// ---- remote endpoint ----

class RemoteTest : public RuntimeTest {
 protected:
  void MakeCertificate() {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl failed";
  }
};

TEST_F(RemoteTest, NeedsTlsAndTheTokenAndNeverLogsIt) {
  MakeCertificate();
  const std::string token = "s3cret-Token-4711";
  TServerOptions options;
  options.Remote.Enabled = true;
  options.Remote.Address = "127.0.0.1:0";
  options.Remote.CertFile = dir_ + "/cert.pem";
  options.Remote.KeyFile = dir_ + "/key.pem";
  options.Remote.Token = token;
  StartServer(options);
  ASSERT_GT(server_->RemotePort(), 0);
  const std::string hostPort = "localhost:" + std::to_string(server_->RemotePort());

  struct Attempt {
    const char* name;
    std::string token;
    bool ok;
  };
  const Attempt table[] = {{"right token", token, true},
                           {"wrong token", "s3cret-Token-4712", false},
                           {"prefix of the token", "s3cret", false}};
  for (const auto& a : table) {
    TRemoteConnectOptions o;
    o.CaFile = dir_ + "/cert.pem";
    o.Token = a.token;
    try {
      auto conn = TClientConnection::ConnectRemote(hostPort, o);
      auto obj = conn->CreateObject(kProgId);
      std::vector<TVariant> args{TVariant(int32_t{3}), TVariant()};
      EXPECT_EQ(obj->Invoke(1, TInvokeKind::Method, args).ToInt32(), 3);
      EXPECT_TRUE(obj->Call(6).ToBool()) << "a call over the remote endpoint counts as remote";
      EXPECT_TRUE(a.ok) << a.name << ": accepted";
    } catch (const EAutomationError& e) {
      EXPECT_FALSE(a.ok) << a.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
    }
  }
  TRemoteConnectOptions none;
  none.CaFile = dir_ + "/cert.pem";
  EXPECT_THROW(TClientConnection::ConnectRemote(hostPort, none), EAutomationError);

  // Without TLS nothing is served on the remote port.
  EXPECT_THROW(TClientConnection::ConnectRunning("127.0.0.1:" + std::to_string(server_->RemotePort())),
               EAutomationError);
  const std::string log = Log();
  EXPECT_NE(log.find("ключ"), std::string::npos) << log;  // the refusals are logged ...
  EXPECT_EQ(log.find(token), std::string::npos);          // ... without the token
}

// A remote endpoint that cannot serve stays closed, says why, and the local clients keep their server.
TEST_F(RemoteTest, MisconfiguredRemoteEndpointClosesOnlyItself) {
  MakeCertificate();
  { std::ofstream(dir_ + "/not-pem.pem") << "certificate? no\n"; }
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const struct {
    const char* what;
    std::string address, cert, key, token, reason;
  } cases[] = {
      {"no token", "127.0.0.1:0", "cert.pem", "key.pem", "", "client token"},
      {"no address", "", "cert.pem", "key.pem", "t0ken", "no address"},
      {"missing certificate", "127.0.0.1:0", "nothing.pem", "key.pem", "t0ken", "Cannot read"},
      {"certificate not PEM", "127.0.0.1:0", "not-pem.pem", "key.pem", "t0ken", "no PEM certificate"},
      {"key not PEM", "127.0.0.1:0", "cert.pem", "not-pem.pem", "t0ken", "no PEM private key"},
      {"address in use", inUse, "cert.pem", "key.pem", "t0ken", "Cannot listen on " + inUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TServerOptions options;
    options.Remote.Enabled = true;
    options.Remote.Address = c.address;
    options.Remote.CertFile = dir_ + "/" + c.cert;
    options.Remote.KeyFile = dir_ + "/" + c.key;
    options.Remote.Token = c.token;
    {
      std::lock_guard<std::mutex> g(logLock_);
      log_.clear();
    }
    ASSERT_NO_THROW(StartServer(options));
    EXPECT_EQ(server_->RemotePort(), 0);
    EXPECT_NE(Log().find("удалённый доступ закрыт: "), std::string::npos) << Log();
    EXPECT_NE(Log().find(c.reason), std::string::npos) << Log();
    auto conn = TClientConnection::ConnectRunning(endpoint_);
    std::vector<TVariant> args{TVariant(int32_t{5}), TVariant()};
    EXPECT_EQ(conn->CreateObject(kProgId)->Invoke(1, TInvokeKind::Method, args).ToInt32(), 5);
    conn->Close();
    server_.reset();
  }
  close(busy);
}

}  // namespace
}  // namespace kavrin::automation

namespace kavrin::automation {
namespace {

TEST(Settings, RemoteEndpointIsOffByDefaultAndTakesItsTokenFromAFile) {
  const kavrin::test::TTempFolder folder("kavrin-set", kavrin::test::TTempFolder::InSystemTemp);
  const std::string dir = folder.Str();
  {
    std::ofstream ini(dir + "/a.ini");
    ini << "[Automation]\nEventQueueLimit=77\n";
  }
  TServerOptions o = LoadServerOptions(dir + "/a.ini");
  EXPECT_FALSE(o.Remote.Enabled);
  EXPECT_EQ(o.EventQueueLimit, 77u);
  EXPECT_TRUE(o.Remote.Token.empty());
  {
    std::ofstream ini(dir + "/b.ini");
    ini << "[Remote]\nEnabled=1\nAddress=127.0.0.1:0\nTokenFile=" << dir << "/token\n";
  }
  EXPECT_THROW(LoadServerOptions(dir + "/b.ini"), std::runtime_error);  // no token file yet
  {
    std::ofstream t(dir + "/token");
    t << "abc123 \n";
  }
  chmod((dir + "/token").c_str(), 0644);
  EXPECT_THROW(LoadServerOptions(dir + "/b.ini"), std::runtime_error);  // others may read it
  chmod((dir + "/token").c_str(), 0600);
  o = LoadServerOptions(dir + "/b.ini");
  EXPECT_TRUE(o.Remote.Enabled);
  EXPECT_EQ(o.Remote.Address, "127.0.0.1:0");
  EXPECT_EQ(o.Remote.Token, "abc123");
}

}  // namespace
}  // namespace kavrin::automation
