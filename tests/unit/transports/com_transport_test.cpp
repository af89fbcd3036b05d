/*
 * Tests the RS-232 and RS-485 serial transports against pseudo-terminal devices. It covers reading
 * and comparing property arrays, connecting, sharing and refusing links through the server
 * factory, exchanges run directly with RunTask, and exchanges queued through the worker loop. A
 * global environment writes the [Com] settings, registers the serial transports and makes
 * RecordingMaster the mtMB master class. Worker tests queue tasks whose MasterID names such a
 * master; it copies each handed-back task into a HandedBack and frees it. Many tests search the
 * server log text, so the settings keep the log with debug lines.
 */
#include "server/transports/com_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "tests/support/property_arrays.h"
#include "tests/support/pty_device.h"
#include "tests/support/server_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/support/transport_tasks.h"
#include "tests/support/wait.h"
#include "tests/unit/core/core_doubles.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using test::Rs232Props;
using test::Rs485Props;
using test::TPtyDevice;
using test::TSerialLink;
using Clock = std::chrono::steady_clock;

// Rewrites the settings file with the byte timeout multiplier, EthernetRs, and a log kept with
// debug lines so tests can search it. The ASSERT returns only from this function, so a caller goes
// on after a failed write.
void WriteComSettings(int multiplier, bool ethernetRs) {
  TIniFile ini(GetIniFileName(true));
  ini.WriteInteger("Com", "ByteTimeoutMultiplier", multiplier);
  ini.WriteBool("Main", "EthernetRs", ethernetRs);
  ini.WriteBool("LogKeeper", "NoDebugMessages", false);
  ini.WriteBool("LogKeeper", "KeepLog", true);
  ASSERT_TRUE(ini.UpdateFile());
}

// What a master saw of a transport task handed back to it.
struct HandedBack {
  int32_t QID = 0;
  int32_t Bufsize = 0;
  std::string Bytes;
  bool Canceled = false;
  int32_t RetriesLeft = 0;
  TTaskType TaskType = ttService;
  // The -1 defaults stay when the handed-back task is not a TComTransportTask, since only that
  // kind carries these three fields.
  int32_t AnswerDelay = -1, ByteTimeout = -1, LastByteTime = -1;
};

// A master of the tests' own: records every task handed back and frees it through the factory.
class RecordingMaster : public TBaseMaster {
 public:
  RecordingMaster() { Resume(); }
  ~RecordingMaster() override { StopWorker(); }
  void ProcessTask(TBaseMasterTask*) override {}
  void DisposeTask(TBaseMasterTask* task) override { delete task; }
  void SetProps(const TVariant&) override {}
  void RunTaskInplace(const TVariant&, TVariant&, int32_t) override {}
  // Runs for each task handed back. It copies what the tests check, treating a negative Bufsize as
  // no bytes, then frees the task through the factory before recording, so nothing here touches
  // the task after DestroyGarbage.
  void ParseAnswer(TBaseTransportTask* task) override {
    HandedBack h;
    h.QID = task->QID;
    h.Bufsize = task->Bufsize;
    h.Bytes.assign(reinterpret_cast<const char*>(task->Buf), static_cast<size_t>(std::max(task->Bufsize, 0)));
    h.Canceled = task->Canceled;
    h.RetriesLeft = task->RetriesLeft;
    h.TaskType = task->TaskType;
    if (auto* com = dynamic_cast<TComTransportTask*>(task)) {
      h.AnswerDelay = com->AnswerDelay;
      h.ByteTimeout = com->ByteTimeout;
      h.LastByteTime = com->LastByteTime;
    }
    ServerFactory()->DestroyGarbage(task);
    // Got is also read by the test thread through WaitFor and Snapshot, so every access holds M;
    // notify_all wakes a WaitFor whose count may now be met.
    std::lock_guard<std::mutex> g(M);
    Got.push_back(h);
    C.notify_all();
  }
  // Waits up to 10 s for n hand-backs in all.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(M);
    // The predicate counts every hand-back since this master was made, so a caller that has
    // already seen some passes the total it expects, not the number of new ones.
    return C.wait_for(g, 10s, [&] { return Got.size() >= n; });
  }
  std::vector<HandedBack> Snapshot() {
    std::lock_guard<std::mutex> g(M);
    return Got;
  }

 private:
  std::mutex M;
  std::condition_variable C;
  std::vector<HandedBack> Got;
};

// Runs once before any test: default settings with multiplier 5, the serial transports registered,
// and RecordingMaster built for mtMB masters. The static_pointer_cast calls below rely on
// CreateMaster with array {0} yielding this class.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::TServerEnvironment([] {
  WriteComSettings(5, false);
  RegisterComTransports();
  TServerFactory::RegisterMasterClass(mtMB, [] { return static_cast<TBaseMaster*>(new RecordingMaster()); });
}));

// A task with its request; the caller owns it until it is queued or handed to DestroyGarbage.
TComTransportTask* MakeTask(TBaseTransport& t, const std::string& request, bool waitForAnswer,
                            uint32_t lineFormat = 3, int answerDelay = 1000, int byteTimeout = 15) {
  // Defaults: line format 3 is eight data bits, no parity and one stop bit, with a 1000 ms answer
  // delay and a 15 ms byte gap.
  auto* task = test::MakeTransportTask<TComTransportTask>(t, request, waitForAnswer);
  task->Props = lineFormat;
  task->AnswerDelay = answerDelay;
  task->ByteTimeout = byteTimeout;
  return task;
}

void Dispose(TBaseTransportTask* task) {
  ServerFactory()->DestroyGarbage(task);
}

class ComTransportTest : public ::testing::Test {
 protected:
  // Every case starts and ends with multiplier 5 and EthernetRs off, so a case that rewrites the
  // settings leaves nothing behind for the next one.
  void SetUp() override { WriteComSettings(5, false); }
  void TearDown() override { WriteComSettings(5, false); }
};

// ---------------------------------------------------------------------------------------------------
// Settings from the property arrays

struct ByteTimeoutCase {
  bool Rs485;
  int Speed;
  int Element;       // byte timeout element of the array
  int Multiplier;    // [Com] ByteTimeoutMultiplier
  int Expected;      // task ByteTimeout after AddTask
  int LastByteTime;  // RS-485 only
};

class ByteTimeoutFloor : public ComTransportTest, public ::testing::WithParamInterface<ByteTimeoutCase> {};

// The byte timeout element never goes below the speed's character time; AddTask multiplies it and copies
// the link parameters into the task, which the worker then sends once and hands back.
TEST_P(ByteTimeoutFloor, AddTaskCopiesRaisedTimeout) {
  const ByteTimeoutCase c = GetParam();
  // The settings are written before the transport is made; the multiplier check further down shows
  // they were taken.
  WriteComSettings(c.Multiplier, false);
  TPtyDevice dev;
  std::unique_ptr<TComTransport> t;
  if (c.Rs485) {
    auto r = std::make_unique<TRS485Transport>();
    r->SetProps(Rs485Props({.Port = dev.Path(),
                            .Speed = c.Speed,
                            .AnswerDelayMs = 250,
                            .ByteTimeoutMs = c.Element,
                            .Retries = 3,
                            .LastByte = 99}));
    // LastByte is 99 in every case, yet the expected LastByteTime differs with the speed, so the
    // value does not come from that element as it stands.
    EXPECT_EQ(r->LastByteTime(), c.LastByteTime);
    t = std::move(r);
  } else {
    auto r = std::make_unique<TRS232Transport>();
    r->SetProps(Rs232Props({.Port = dev.Path(),
                            .Speed = c.Speed,
                            .Flow = 0,
                            .AnswerDelayMs = 250,
                            .ByteTimeoutMs = c.Element,
                            .Retries = 3}));
    t = std::move(r);
  }
  EXPECT_EQ(t->ByteTimeoutMultiplier(), c.Multiplier);
  EXPECT_EQ(t->AnswerDelay(), 250);
  EXPECT_EQ(t->Retries(), 3);
  ASSERT_TRUE(t->Connect(nullptr));
  const int32_t master = ServerFactory()->CreateMaster(nullptr, TVariant::Array({TVariant(0)}));
  auto rec = std::static_pointer_cast<RecordingMaster>(ServerFactory()->GetMaster(master));
  // The task's own answer delay and byte gap are 0 here; the values handed back show that AddTask
  // replaced them with the transport's.
  TComTransportTask* task = MakeTask(*t, "\x01\x02", false, 3, 0, 0);
  task->MasterID = master;
  task->QID = 77;
  task->RetriesLeft = 5;
  task->TaskType = ttService;
  t->AddTask(task);
  ASSERT_TRUE(rec->WaitFor(1));
  const HandedBack h = rec->Snapshot()[0];
  EXPECT_EQ(h.QID, 77);
  EXPECT_EQ(h.ByteTimeout, c.Expected);
  EXPECT_EQ(h.AnswerDelay, 250);
  // The task was queued as ttService and comes back as ttData.
  EXPECT_EQ(h.TaskType, ttData);
  EXPECT_LE(h.RetriesLeft, 0);  // one attempt only
  if (c.Rs485) {
    EXPECT_EQ(h.LastByteTime, c.LastByteTime);
  }
  EXPECT_EQ(t->FTasksAdded.load(), 1u);
  // The request reached the device even though no answer was waited for.
  EXPECT_EQ(dev.Read(2), "\x01\x02");
  ServerFactory()->FreeMaster(master);
}

// Worked rows: at 19200 an element of 1 is raised to 3 ms, and times 5 gives 15. At 1200 the floor
// is 33, giving 165. At 9600 the element 100 stays and gives 500. Multiplier 0 gives 0, and
// tsOther raises 1 to 67. The last row, 2000000000 times 5, overflows 32 bits and is held at
// INT32_MAX.
INSTANTIATE_TEST_SUITE_P(Speeds, ByteTimeoutFloor,
                         ::testing::Values(ByteTimeoutCase{false, ts19200, 1, 5, 15, 0},
                                           ByteTimeoutCase{false, ts1200, 10, 5, 165, 0},
                                           ByteTimeoutCase{false, ts9600, 100, 5, 500, 0},
                                           ByteTimeoutCase{false, ts115200, 0, 0, 0, 0},
                                           ByteTimeoutCase{true, ts19200, 1, 5, 15, 3},
                                           ByteTimeoutCase{true, ts4800, 20, 2, 40, 9},
                                           ByteTimeoutCase{true, tsOther, 1, 1, 67, 67},
                                           ByteTimeoutCase{false, ts9600, 2000000000, 5, 2147483647, 0}));

struct CompareCase {
  const char* Name;
  bool Rs485;                             // compared with the RS-485 transport, else the RS-232 one
  TVariant (*Props)(const TSerialLink&);  // the kind of the other array
  TSerialLink Other;
  bool Equal;
};

// Equality is decided only by the port name (case-sensitive), speed, flow control and the kind of
// array; answer delay, byte timeout, retries and last byte make no difference.
TEST_F(ComTransportTest, ComparePropsMatchesPortSpeedAndFlowOnly) {
  // Links: port, speed, flow, answer delay, byte timeout, retries, last byte.
  const TSerialLink link232{"COM3", ts9600, cfcHardware, 1000, 10, 2, 0};
  const TSerialLink link485{"COM4", ts19200, cfcNone, 500, 10, 2, 3};
  TRS232Transport rs232;
  rs232.SetProps(Rs232Props(link232));
  TRS485Transport rs485;
  rs485.SetProps(Rs485Props(link485));
  const CompareCase cases[] = {
      {"same", false, Rs232Props, link232, true},
      {"other delays and retries", false, Rs232Props, {"COM3", ts9600, 1, 50, 200, 7, 0}, true},
      {"lower-case port", false, Rs232Props, {"com3", ts9600, 1, 1000, 1, 1, 0}, false},
      {"other speed", false, Rs232Props, {"COM3", ts19200, 1, 1000, 1, 1, 0}, false},
      {"other flow control", false, Rs232Props, {"COM3", ts9600, 0, 1000, 1, 1, 0}, false},
      {"other kind", false, Rs485Props, {"COM3", ts9600, 0, 1, 1, 1, 0}, false},
      {"485 same", true, Rs485Props, link485, true},
      {"485 other delays", true, Rs485Props, {"COM4", ts19200, 0, 20, 300, 9, 50}, true},
      {"485 lower-case port", true, Rs485Props, {"com4", ts19200, 0, 1000, 1, 1, 0}, false},
      {"485 other speed", true, Rs485Props, {"COM4", ts9600, 0, 1000, 1, 1, 0}, false},
      {"485 as 232 array", true, Rs232Props, {"COM4", ts19200, 0, 1000, 1, 1, 0}, false},
  };
  for (const auto& c : cases) {
    // The RS-485 transport is used through a TRS232Transport reference, so one loop covers both
    // kinds.
    TRS232Transport& t = c.Rs485 ? rs485 : rs232;
    EXPECT_EQ(t.CompareProps(c.Props(c.Other)), c.Equal) << c.Name;
  }
  // A short array, or a value that is not an array, compares unequal instead of throwing, unlike
  // SetProps below.
  EXPECT_FALSE(rs232.CompareProps(TVariant::Array({TVariant(0), TVariant("COM3")}))) << "short array";
  EXPECT_FALSE(rs232.CompareProps(TVariant(5))) << "not an array";
  EXPECT_EQ(rs485.FlowControl(), cfcNone);
}

TEST_F(ComTransportTest, BadPropertyArraysAreRefusedAndChangeNothing) {
  TRS232Transport t;
  t.SetProps(Rs232Props(
      {.Port = "COM2", .Speed = ts9600, .Flow = 0, .AnswerDelayMs = 700, .ByteTimeoutMs = 1, .Retries = 1}));
  // Speed indexes end at tsOther, which is 8, so 9 and -1 are out of range. Flow accepts only 0
  // and 1, and a negative answer delay is refused.
  EXPECT_THROW(t.SetProps(Rs232Props({.Port = "COM5", .Speed = 9})), std::invalid_argument);
  EXPECT_THROW(t.SetProps(Rs232Props({.Port = "COM5", .Speed = -1})), std::invalid_argument);
  EXPECT_THROW(t.SetProps(Rs232Props({.Port = "COM5", .Speed = ts9600, .Flow = 2})), std::invalid_argument);
  EXPECT_THROW(t.SetProps(Rs232Props({.Port = "COM5", .Speed = ts9600, .Flow = 0, .AnswerDelayMs = -5})),
               std::invalid_argument);
  // A two-element array, and a bare element taken out of an array, raise EVariantError rather than
  // invalid_argument.
  EXPECT_THROW(t.SetProps(TVariant::Array({TVariant(0), TVariant("COM5")})), EVariantError);
  EXPECT_THROW(t.SetProps(Rs232Props({.Port = "COM5",
                                      .Speed = ts9600,
                                      .Flow = 0,
                                      .AnswerDelayMs = 0,
                                      .ByteTimeoutMs = 0,
                                      .Retries = 0})[0]),
               EVariantError);
  // None of the six refused arrays changed the first settings.
  EXPECT_EQ(t.Port(), "COM2");
  EXPECT_EQ(t.Speed(), ts9600);
  EXPECT_EQ(t.AnswerDelay(), 700);
}

TEST_F(ComTransportTest, DescriptionNamesPortAndSpeed) {
  TRS485Transport t;
  std::string d;
  t.GetDescription(d);
  EXPECT_EQ(d, "Port: COM1; Speed: 19200");  // defaults
  t.SetProps(Rs485Props({.Port = "/dev/ttyUSB1", .Speed = ts9600}));
  t.GetDescription(d);
  EXPECT_EQ(d, "Port: /dev/ttyUSB1; Speed: 9600");
  t.SetProps(Rs485Props({.Port = "COM2", .Speed = tsOther}));
  t.GetDescription(d);
  // tsOther shows as speed -1 in the description.
  EXPECT_EQ(d, "Port: COM2; Speed: -1");
}

// ---------------------------------------------------------------------------------------------------
// Connection

TEST_F(ComTransportTest, ConnectOpensAtTheSpeedAndLogsTheLine) {
  TPtyDevice dev;
  TRS232Transport t;
  t.SetProps(Rs232Props({.Port = dev.Path(), .Speed = tsOther, .Flow = cfcHardware}));
  ASSERT_TRUE(t.Connect(nullptr));
  EXPECT_EQ(t.ComPort().BaudRate(), 600u);  // index 8 runs at 600 baud
  termios tio;
  ASSERT_EQ(tcgetattr(dev.SlaveFd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), (speed_t)B600);
  // Hardware flow control shows as CRTSCTS in the device's terminal settings.
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  t.Disconnect();
  EXPECT_FALSE(t.ComPort().IsOpen());
  t.Disconnect();  // twice is harmless

  TRS485Transport missing;
  missing.SetProps(Rs485Props({.Port = "/dev/kavrin-missing-port", .Speed = ts9600}));
  // A missing device fails Connect but still writes its connect line with the description, which
  // is checked below.
  EXPECT_FALSE(missing.Connect(nullptr));
  const std::string log = test::ServerLogText();
  EXPECT_NE(
      log.find(fmt::format("[{}] Подключение транспорта RS232 (Port: {}; Speed: -1)", t.GetID(), dev.Path())),
      std::string::npos);
  EXPECT_NE(
      log.find(fmt::format("[{}] Подключение транспорта RS485 (Port: /dev/kavrin-missing-port; Speed: 9600)",
                           missing.GetID())),
      std::string::npos);
}

TEST_F(ComTransportTest, FactoryCreatesAndSharesBothKinds) {
  TPtyDevice a, b;
  const int32_t id232 =
      ServerFactory()->CreateTransportInplace(Rs232Props({.Port = a.Path(), .Speed = ts9600}));
  const int32_t id485 =
      ServerFactory()->CreateTransportInplace(Rs485Props({.Port = b.Path(), .Speed = ts9600}));
  ASSERT_NE(id232, kNoID);
  ASSERT_NE(id485, kNoID);
  EXPECT_EQ(ServerFactory()->GetTransport(id232)->GetTransportType(), ttRS232);
  EXPECT_EQ(ServerFactory()->GetTransport(id485)->GetTransportType(), ttRS485);
  // Same line, other delays: shared.
  EXPECT_EQ(ServerFactory()->CreateTransportInplace(Rs485Props(
                {.Port = b.Path(), .Speed = ts9600, .AnswerDelayMs = 50, .ByteTimeoutMs = 40, .Retries = 3})),
            id485);
  ServerFactory()->ReleaseTransport(id232);
  ServerFactory()->ReleaseTransport(id485);
  // Each create counts as one use: id485 was returned twice, so it is released twice before
  // WaitIdle lets the factory drop both links.
  ServerFactory()->ReleaseTransport(id485);
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  // After the last release and WaitIdle, neither ID resolves any more.
  EXPECT_EQ(ServerFactory()->GetTransport(id232), nullptr);
  EXPECT_EQ(ServerFactory()->GetTransport(id485), nullptr);
}

// Two links on one device would take each other's answer bytes: the second is refused like a busy port,
// whatever its speed, kind or spelling of the name, and the reason is an ordinary log line.
TEST_F(ComTransportTest, SecondLinkOnOneDeviceIsRefusedAsBusy) {
  TPtyDevice dev;
  // A symlink gives the same device a second name.
  const std::string link = test::ProcessDataFolder().string() + "/same-device";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dev.Path(), link);
  const int32_t first =
      ServerFactory()->CreateTransportInplace(Rs232Props({.Port = dev.Path(), .Speed = ts9600}));
  ASSERT_NE(first, kNoID);
  // Each array names the already open device, by path or by link, at another speed or as the other
  // kind; every one gets kNoID.
  for (const TVariant& props :
       {Rs232Props({.Port = dev.Path(), .Speed = ts19200}), Rs485Props({.Port = dev.Path(), .Speed = ts9600}),
        Rs232Props({.Port = link, .Speed = ts9600}), Rs485Props({.Port = link, .Speed = ts115200})})
    EXPECT_EQ(ServerFactory()->CreateTransportInplace(props), kNoID) << TBaseTransport::PropsToStr(props);
  const std::string log = test::ServerLogText();
  // The refusal reports the system's EBUSY text together with the link name.
  const std::string line = "порт не открыт: Cannot open " + link + ": " + std::strerror(EBUSY);
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.rfind('\t', at), 8).find("Debug"), std::string::npos);  // an ordinary line
  ServerFactory()->ReleaseTransport(first);
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  const int32_t again =
      ServerFactory()->CreateTransportInplace(Rs485Props({.Port = link, .Speed = ts115200}));
  EXPECT_NE(again, kNoID);  // free once the first link is gone
  ServerFactory()->ReleaseTransport(again);
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
}

// A device that vanishes releases its link: the clients hear state 0 once, the log has one error line,
// and a client connects again when the device is back.
TEST_F(ComTransportTest, VanishedDeviceDisconnectsItsClients) {
  auto dev = std::make_unique<TPtyDevice>();
  const std::string name = test::ProcessDataFolder().string() + "/usb-adapter";
  std::filesystem::remove(name);
  std::filesystem::create_symlink(dev->Path(), name);
  test::TTestAnyTransport a, b;
  // Each client records the state notices it receives; WaitStates(n) waits until n are recorded.
  ServerFactory()->CreateTransport(&a, Rs232Props({.Port = name, .Speed = ts9600}));
  ASSERT_TRUE(a.WaitStates(1));
  ServerFactory()->CreateTransport(&b, Rs232Props({.Port = name, .Speed = ts9600}));  // shares the link
  ASSERT_TRUE(b.WaitStates(1));
  ASSERT_EQ(a.States(), std::vector<int32_t>{kStateConnected});
  const int32_t id = a.GetTransportID();
  ASSERT_EQ(b.GetTransportID(), id);

  dev.reset();  // unplugged
  ASSERT_TRUE(a.WaitStates(2, 10000));
  ASSERT_TRUE(b.WaitStates(2, 10000));
  EXPECT_EQ(a.States(), (std::vector<int32_t>{kStateConnected, kStateDisconnected}));
  EXPECT_EQ(b.States(), (std::vector<int32_t>{kStateConnected, kStateDisconnected}));
  // Losing the device releases the shared link itself: after WaitIdle its ID no longer resolves.
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(ServerFactory()->GetTransport(id), nullptr);
  const std::string log = test::ServerLogText();
  const std::string lost = fmt::format("Ошибка в транспорте {}: порт {} потерян", id, name);
  ASSERT_NE(log.find(lost), std::string::npos) << log;
  // find equal to rfind means the loss is logged exactly once, even though two clients shared the
  // link.
  EXPECT_EQ(log.find(lost), log.rfind(lost));
  EXPECT_EQ(log.find(fmt::format("Ошибка в транспорте {}: ", id)), log.find(lost));  // the only one

  // Plugged in again under the same name.
  TPtyDevice back;
  std::filesystem::remove(name);
  std::filesystem::create_symlink(back.Path(), name);
  // Client a, disconnected by the loss, asks again and gets a new link on the restored name as its
  // third state.
  ServerFactory()->CreateTransport(&a, Rs232Props({.Port = name, .Speed = ts9600}));
  ASSERT_TRUE(a.WaitStates(3, 10000));
  EXPECT_EQ(a.States().back(), kStateConnected);
  const int32_t newId = a.GetTransportID();
  ASSERT_NE(newId, kNoID);
  // Both clients let go, after which the new link is gone as well.
  a.Disconnect();
  b.Unregister();
  a.Unregister();
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(ServerFactory()->GetTransport(newId), nullptr);
}

// Client strings are bounded before they reach a log line or the system.
TEST_F(ComTransportTest, AbsurdPortNamesAreRefused) {
  // A 1 MiB name is refused by both kinds and by the factory. The log holds no 1000-character run
  // of it and stays under 200000 bytes.
  const std::string huge(1 << 20, 'x');
  TRS232Transport t232;
  TRS485Transport t485;
  EXPECT_THROW(t232.SetProps(Rs232Props({.Port = huge, .Speed = ts9600})), std::invalid_argument);
  EXPECT_THROW(t485.SetProps(Rs485Props({.Port = huge, .Speed = ts9600})), std::invalid_argument);
  EXPECT_EQ(t232.Port(), "COM1");  // unchanged
  EXPECT_THROW(ServerFactory()->CreateTransportInplace(Rs232Props({.Port = huge, .Speed = ts9600})),
               std::invalid_argument);
  const std::string log = test::ServerLogText();
  EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos);
  EXPECT_LT(log.size(), size_t{200000});
}

// ---------------------------------------------------------------------------------------------------
// Exchanges, run on the test thread while the worker idles

class Exchange : public ComTransportTest {
 protected:
  template <class T>
  std::unique_ptr<T> Open(TPtyDevice& dev, int speed = ts115200) {
    // Opens at 115200 unless another speed is given; a failed Connect counts as a test failure,
    // but the transport is still returned.
    auto t = std::make_unique<T>();
    if constexpr (std::is_same_v<T, TRS485Transport>)
      t->SetProps(Rs485Props({.Port = dev.Path(), .Speed = speed}));
    else
      t->SetProps(Rs232Props({.Port = dev.Path(), .Speed = speed}));
    EXPECT_TRUE(t->Connect(nullptr));
    return t;
  }
};

TEST_F(Exchange, EchoAnswerCollected) {
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  dev.Run(TPtyDevice::Echo());
  const std::string req("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8);
  // Three exchanges on one link show that one answer does not linger into the next.
  for (int i = 0; i < 3; ++i) {
    TComTransportTask* task = MakeTask(*t, req, true);
    EXPECT_TRUE(t->RunTask(task));
    EXPECT_EQ(t->LastAnswer(), req);
    Dispose(task);
  }
}

TEST_F(Exchange, SendOnlyAndEmptyRequestSucceedWithoutAnswer) {
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  TComTransportTask* task = MakeTask(*t, std::string("\x00\x06\x00\x01", 4), false);
  const auto start = Clock::now();
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_LT(Clock::now() - start, 900ms);  // did not wait for the answer delay of 1000 ms
  EXPECT_EQ(dev.Read(4), std::string("\x00\x06\x00\x01", 4));
  Dispose(task);

  // An empty request with no answer wanted succeeds and puts nothing on the line.
  task = MakeTask(*t, "", false);
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_EQ(dev.Read(1, 100), "");
  Dispose(task);
  task = MakeTask(*t, "", true, 3, 100, 15);  // nothing sent, nothing answered
  EXPECT_FALSE(t->RunTask(task));
  Dispose(task);
}

struct AnswerCase {
  const char* Name;
  int ByteGap;                      // ms
  std::vector<std::string> Bursts;  // written by the device
  int PauseMs;                      // between bursts
  std::string Expected;
};

class AnswerShape : public Exchange, public ::testing::WithParamInterface<AnswerCase> {};

// The device waits for the two-byte request before writing, so every burst comes after the send.
TEST_P(AnswerShape, CollectedUntilTheGap) {
  const AnswerCase c = GetParam();
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  dev.Run([&](TPtyDevice& d) {
    if (d.Read(2).size() != 2) return;
    for (size_t i = 0; i < c.Bursts.size(); ++i) {
      if (i > 0) TPtyDevice::Sleep(c.PauseMs);
      d.Write(c.Bursts[i]);
    }
  });
  TComTransportTask* task = MakeTask(*t, "\x11\x22", true, 3, 2000, c.ByteGap);
  EXPECT_TRUE(t->RunTask(task));
  // Sizes are compared first so that a cut answer fails with a readable length.
  EXPECT_EQ(t->LastAnswer().size(), c.Expected.size());
  EXPECT_EQ(t->LastAnswer(), c.Expected);
  dev.Stop();
  Dispose(task);
}

// Byte i is i*13+1 kept to 8 bits, so Pattern(300)+Pattern(300) differs from Pattern(600) from
// byte 300 on: 300*13+1 wraps to 61, not 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

// With a 40 ms gap, a burst 400 ms later is not collected, and a gap of 0 ends the answer after
// the first burst. 700 bytes at once are cut at 600; two 300-byte bursts fill the 600, and the
// third burst is left out.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerShape,
    ::testing::Values(AnswerCase{"bursts within the gap", 400, {"AB", "CD", "EF"}, 30, "ABCDEF"},
                      AnswerCase{"burst after the gap", 40, {"AB", "CD"}, 400, "AB"},
                      AnswerCase{"gap zero", 0, {"AB", "CD"}, 200, "AB"},
                      AnswerCase{"cut at 600", 100, {Pattern(700)}, 0, Pattern(600)},
                      AnswerCase{"600 in bursts then more",
                                 100,
                                 {Pattern(300), Pattern(300), "XYZ"},
                                 10,
                                 Pattern(300) + Pattern(300)}));

TEST_F(Exchange, SilentDeviceFailsAfterTheAnswerDelay) {
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  // ReadUntilQuiet swallows the request and the device never answers.
  dev.Run([](TPtyDevice& d) { d.ReadUntilQuiet(500); });
  TComTransportTask* task = MakeTask(*t, "\x01\x02\x03", true, 3, 150, 15);
  const auto start = Clock::now();
  EXPECT_FALSE(t->RunTask(task));
  const auto took = Clock::now() - start;
  // The lower bound is the 150 ms answer delay with 10 ms allowed below it.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 3s);
  Dispose(task);
}

// A late answer fails the exchange; its bytes are thrown away by the next send and never mix into the
// next answer.
TEST_F(Exchange, LateAnswerFailsAndIsDiscardedByTheNextSend) {
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  std::atomic<bool> lateWritten{false};
  dev.Run([&](TPtyDevice& d) {
    if (d.Read(2).size() != 2) return;
    TPtyDevice::Sleep(300);
    d.Write("LATE");
    lateWritten = true;
    if (d.Read(2).size() != 2) return;
    d.Write("NEW");
  });
  TComTransportTask* task = MakeTask(*t, "\x01\x01", true, 3, 100, 15);
  // The 100 ms answer delay runs out before the device writes at 300 ms.
  EXPECT_FALSE(t->RunTask(task));
  Dispose(task);
  const auto deadline = Clock::now() + 5s;
  while (!lateWritten && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lateWritten);
  // The late bytes reach the port through the pty's kernel queue; a send made before they arrived could
  // not drop them.
  ASSERT_TRUE(test::WaitUntil([&] { return t->ComPort().BytesWaiting() >= 4; }));
  // The second exchange must collect only NEW: the LATE bytes waiting on the port are dropped when
  // this request is sent.
  task = MakeTask(*t, "\x02\x02", true, 3, 2000, 50);
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_EQ(t->LastAnswer(), "NEW");
  Dispose(task);
  // A slow device within the answer delay is answered.
  dev.Run(TPtyDevice::Answer(2, 300, "SLOW"));
  task = MakeTask(*t, "\x03\x03", true, 3, 2000, 50);
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_EQ(t->LastAnswer(), "SLOW");
  Dispose(task);
}

// Each character format of the task reaches the port before the request goes out.
struct FormatCase {
  uint32_t LineFormat;
  SerialFormat Expected;
  bool Cstopb;
};

class LineFormatApplied : public Exchange, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormatApplied, ReachesThePort) {
  const FormatCase c = GetParam();
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  TComTransportTask* task = MakeTask(*t, "\x55", false, c.LineFormat);
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_EQ(t->ComPort().Format(), c.Expected);
  termios tio;
  ASSERT_EQ(tcgetattr(dev.SlaveFd(), &tio), 0);
  // termios offers only one or two stop bits, so one and a half sets CSTOPB just as two does.
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.Cstopb);
  // On Linux, PARODD marks odd and mark parity and CMSPAR marks stick parity, so mark sets both
  // flags and space sets CMSPAR alone.
  EXPECT_EQ((tio.c_cflag & PARODD) != 0,
            c.Expected.Parity == SerialParity::Odd || c.Expected.Parity == SerialParity::Mark);
  EXPECT_EQ((tio.c_cflag & CMSPAR) != 0,
            c.Expected.Parity == SerialParity::Mark || c.Expected.Parity == SerialParity::Space);
  EXPECT_EQ(dev.Read(1), "\x55");
  Dispose(task);
}

// Bits 0-1 give 5 to 8 data bits as 0 to 3. Bits 2-4 give parity: 4 odd, 8 even, 12 mark, 16
// space. Bits 5-6 give stop bits: 32 one and a half, 64 two. 0x100 lies outside these fields.
INSTANTIATE_TEST_SUITE_P(
    Formats, LineFormatApplied,
    ::testing::Values(FormatCase{3, {8, SerialParity::None, SerialStopBits::One}, false},
                      FormatCase{3 | 64, {8, SerialParity::None, SerialStopBits::Two}, true},
                      FormatCase{3 | 4, {8, SerialParity::Odd, SerialStopBits::One}, false},
                      FormatCase{2 | 8, {7, SerialParity::Even, SerialStopBits::One}, false},
                      FormatCase{1 | 12 | 32,
                                 {6, SerialParity::Mark, SerialStopBits::OneAndHalf},
                                 true},  // 12 mark, 32 one and a half
                      FormatCase{0 | 16 | 64, {5, SerialParity::Space, SerialStopBits::Two}, true},
                      FormatCase{3 | 8 | 0x100,
                                 {8, SerialParity::Even, SerialStopBits::One},
                                 false}));  // higher bits ignored

TEST_F(Exchange, ParityWordsFollowTenBitsForAll) {
  // With ten bits for all, the parity words for none, odd and even are 64, 4 and 8; with it off,
  // none is 0. The setting is global, so the test leaves it off.
  SetTenBitsForAll(true);
  EXPECT_EQ(ParityLineFormats().none, 64);
  EXPECT_EQ(ParityLineFormats().odd, 4);
  EXPECT_EQ(ParityLineFormats().even, 8);
  SetTenBitsForAll(false);
  EXPECT_EQ(ParityLineFormats().none, 0);
  EXPECT_EQ(LineFormatDataBits(3 | ParityLineFormats().none), 8);
  // Seven data bits encode as 2 and even parity as 8.
  EXPECT_EQ(MakeLineFormat(7, 2, 0), 2u | 8u);
}

TEST_F(Exchange, UnknownFormatCodesFailWithALogLine) {
  TPtyDevice dev;
  auto t = Open<TRS232Transport>(dev);
  // Parity codes 5 and 7 and stop code 3 have no meaning, so each task must fail.
  for (uint32_t bad : {3u | (5u << 2), 3u | (7u << 2), 3u | (3u << 5)}) {
    TComTransportTask* task = MakeTask(*t, "\x01", false, bad);
    EXPECT_FALSE(t->RunTask(task)) << bad;
    Dispose(task);
  }
  // The format is applied before any byte is sent, so none of the failed tasks reached the device.
  EXPECT_EQ(dev.Read(1, 100), "");  // nothing was sent
  EXPECT_NE(test::ServerLogText().find(fmt::format("Ошибка в транспорте {}: ", t->GetID())),
            std::string::npos);
}

TEST_F(Exchange, EthernetRsBlockWriteHoldsRtsOneMsPerByte) {
  // With EthernetRs on, both kinds report it, but only the RS-485 write is timed.
  WriteComSettings(5, true);
  TPtyDevice dev485, dev232;
  auto rs485 = Open<TRS485Transport>(dev485);
  auto rs232 = Open<TRS232Transport>(dev232);
  ASSERT_TRUE(rs485->EthernetRs());
  ASSERT_TRUE(rs232->EthernetRs());
  const std::string req = Pattern(120);
  TComTransportTask* task = MakeTask(*rs485, req, false);
  const auto start = Clock::now();
  EXPECT_TRUE(rs485->RunTask(task));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 120ms);  // RTS held for as many ms as the request has bytes
  EXPECT_LT(took, 3s);
  EXPECT_EQ(dev485.Read(req.size()), req);
  Dispose(task);

  task = MakeTask(*rs232, req, false);
  EXPECT_TRUE(rs232->RunTask(task));
  EXPECT_EQ(dev232.Read(req.size()), req);
  Dispose(task);
}

TEST_F(Exchange, Rs485WithoutModemLinesStillExchanges) {
  TPtyDevice dev;
  auto t = Open<TRS485Transport>(dev, ts1200);
  ASSERT_FALSE(t->EthernetRs());
  dev.Run(TPtyDevice::Answer(3, 0, "\x0A\x0B"));
  TComTransportTask* task = MakeTask(*t, "\x01\x02\x03", true, 3, 2000, 150);
  const auto start = Clock::now();
  EXPECT_TRUE(t->RunTask(task));
  EXPECT_GE(Clock::now() - start, 33ms);  // last-byte time at 1200 baud before RTS drops
  EXPECT_EQ(t->LastAnswer(), "\x0A\x0B");
  Dispose(task);
  task = MakeTask(*t, "\x01", false);
  EXPECT_TRUE(t->RunTask(task));
  Dispose(task);
  // A pseudo-terminal has no RTS: said once in the debug log, never an error.
  const std::string log = test::ServerLogText();
  const std::string line = fmt::format("[{}] Serial port {}: RTS line not available", t->GetID(), dev.Path());
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos);
  // The RTS message appears only once, although two requests went out on the link.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Through the worker loop, with a master of the tests' own

class WorkerLoop : public ComTransportTest {
 protected:
  // Each case gets its own RecordingMaster; Queue sets MasterID so the worker hands tasks back to
  // it.
  void SetUp() override {
    ComTransportTest::SetUp();
    MasterID = ServerFactory()->CreateMaster(nullptr, TVariant::Array({TVariant(0)}));
    Master = std::static_pointer_cast<RecordingMaster>(ServerFactory()->GetMaster(MasterID));
  }
  void TearDown() override {
    // The shared pointer is dropped before FreeMaster so the test holds no reference while the
    // factory frees the master.
    Master.reset();
    ServerFactory()->FreeMaster(MasterID);
    ServerFactory()->WaitIdle(10000);
    ComTransportTest::TearDown();
  }
  // MakeTask's default delay and gap are replaced by the transport's own values when AddTask
  // queues the task.
  void Queue(TBaseTransport& t, const std::string& req, int qid) {
    TComTransportTask* task = MakeTask(t, req, true);
    task->MasterID = MasterID;
    task->QID = qid;
    t.AddTask(task);
  }
  int32_t MasterID = kNoID;
  std::shared_ptr<RecordingMaster> Master;
};

TEST_F(WorkerLoop, UnansweredRequestHandedBackOnceThenNextServed) {
  TPtyDevice dev;
  TRS232Transport t;
  // A 150 ms answer delay ends the silent first exchange quickly.
  t.SetProps(Rs232Props(
      {.Port = dev.Path(), .Speed = ts115200, .Flow = 0, .AnswerDelayMs = 150, .ByteTimeoutMs = 4}));
  ASSERT_TRUE(t.Connect(nullptr));
  // Silent for the first request, answers the second.
  dev.Run([](TPtyDevice& d) {
    // The device reads the first request and ignores it. It answers only after the second request
    // arrives, which the worker sends once the first has timed out.
    d.Read(2);
    d.Read(2);
    d.Write("OK");
  });
  Queue(t, "\x01\x01", 1);
  Queue(t, "\x02\x02", 2);
  ASSERT_TRUE(Master->WaitFor(2));
  const auto got = Master->Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].QID, 1);
  // A failed exchange comes back with Bufsize 0.
  EXPECT_EQ(got[0].Bufsize, 0);
  EXPECT_EQ(got[1].QID, 2);
  EXPECT_EQ(got[1].Bytes, "OK");
  EXPECT_EQ(t.FTasksProcesses.load(), 2u);
  const std::string log = test::ServerLogText();
  // A failed receive is logged as an In line marked Err.
  EXPECT_NE(log.find(fmt::format("[{}]\tIn\tErr", t.GetID())), std::string::npos);
}

TEST_F(WorkerLoop, LostPortFailsExchangesWorkerKeepsRunning) {
  auto dev = std::make_unique<TPtyDevice>();
  TRS485Transport t;
  t.SetProps(Rs485Props({.Port = dev->Path(), .Speed = ts115200, .AnswerDelayMs = 200, .ByteTimeoutMs = 4}));
  ASSERT_TRUE(t.Connect(nullptr));
  dev->Run(TPtyDevice::Answer(2, 0, "HI"));
  Queue(t, "\x05\x05", 1);
  ASSERT_TRUE(Master->WaitFor(1));
  dev->Stop();
  dev.reset();  // the far end goes away while the port is open
  Queue(t, "\x06\x06", 2);
  Queue(t, "\x07\x07", 3);
  // Both requests made after the loss still come back, empty, and the worker has not finished.
  ASSERT_TRUE(Master->WaitFor(3));
  const auto got = Master->Snapshot();
  EXPECT_EQ(got[0].Bytes, "HI");
  EXPECT_EQ(got[1].Bufsize, 0);
  EXPECT_EQ(got[2].Bufsize, 0);
  EXPECT_FALSE(t.Finished());
  // The port's event thread marks and logs the loss: the failed exchanges may come back first.
  EXPECT_TRUE(test::WaitUntil([&] { return t.ComPort().IsLost(); }));
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ServerLogText().find(fmt::format("Ошибка в транспорте {}: ", t.GetID())) !=
           std::string::npos;
  }));

  // A new line on the same transport works again after a reconnect.
  TPtyDevice again;
  t.SetProps(
      Rs485Props({.Port = again.Path(), .Speed = ts115200, .AnswerDelayMs = 1000, .ByteTimeoutMs = 4}));
  // SetProps changes the port name; the link opens on the new port only after Disconnect and
  // Connect.
  t.Disconnect();
  ASSERT_TRUE(t.Connect(nullptr));
  again.Run(TPtyDevice::Answer(2, 0, "OK"));
  Queue(t, "\x08\x08", 4);
  ASSERT_TRUE(Master->WaitFor(4));
  EXPECT_EQ(Master->Snapshot()[3].Bytes, "OK");
}

// A wait for an answer ends at once when the link closes or its device vanishes: neither waits out an
// answer delay of ten minutes. The exchange fails; a loss is reported once, by the port's notice, and
// by nothing else.
TEST_F(WorkerLoop, ClosingTheLinkOrLosingTheDeviceEndsAWaitForAnAnswer) {
  for (const bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "device lost" : "link closed");
    // One recording master serves both passes, so before holds its count at the start of each
    // pass.
    const size_t before = Master->Snapshot().size();
    auto dev = std::make_unique<TPtyDevice>();
    TRS232Transport t;
    // 600000 ms is the ten-minute answer delay that the wait must not sit out.
    t.SetProps(Rs232Props(
        {.Port = dev->Path(), .Speed = ts115200, .Flow = 0, .AnswerDelayMs = 600000, .ByteTimeoutMs = 4}));
    ASSERT_TRUE(t.Connect(nullptr));
    std::atomic<bool> asked{false};
    dev->Run([&](TPtyDevice& d) { asked = d.Read(2).size() == 2; });
    Queue(t, "\x01\x01", 1);
    // Waits until the device has read the request, so the transport is waiting for an answer when
    // the link goes.
    ASSERT_TRUE(test::WaitUntil([&] { return asked.load(); }));
    if (lose) {
      dev->Stop();
      dev.reset();
      ASSERT_TRUE(Master->WaitFor(before + 1)) << "the exchange waited for the answer delay";
      const std::string log = test::ServerLogText();
      const std::string lost = fmt::format("Ошибка в транспорте {}: порт {} потерян", t.GetID(), t.Port());
      ASSERT_TRUE(test::WaitUntil([&] { return test::ServerLogText().find(lost) != std::string::npos; }));
      const std::string after = test::ServerLogText();
      // The first error line for this transport is the loss notice, and it appears exactly once.
      EXPECT_EQ(after.find(fmt::format("Ошибка в транспорте {}: ", t.GetID())), after.find(lost));
      EXPECT_EQ(after.find(lost), after.rfind(lost));
    } else {
      // CloseLink runs on another thread so that a close which waits out the answer delay shows as
      // a timeout instead of hanging the test.
      auto closed = std::async(std::launch::async, [&] { t.CloseLink(); });
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the close waited for the answer delay";
      ASSERT_TRUE(Master->WaitFor(before + 1));
    }
    // In both passes the exchange comes back failed, with no bytes, under its own QID.
    EXPECT_EQ(Master->Snapshot()[before].Bufsize, 0);
    EXPECT_EQ(Master->Snapshot()[before].QID, 1);
  }
}

}  // namespace
}  // namespace kavrin
