// TUSBTransport against emulated devices: real libusb-1.0 code under umockdev.
#include "server/transports/usb_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "tests/peers/usb/usb_emulator.h"
#include "tests/support/property_arrays.h"
#include "tests/support/server_environment.h"
#include "tests/support/transport_tasks.h"
#include "tests/support/wait.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using usbtest::Bytes;
using usbtest::DeviceSpec;
using usbtest::UsbTestbed;

// Registers the test environment while globals are initialised, before the tests run; the pointer
// is kept only so that the call happens, and the environment's lambda registers the USB transport
// with the server.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::TServerEnvironment([] { RegisterUsbTransport(); }));

// Runs one exchange on the test's thread; the task is freed afterwards.
bool Exchange(TUSBTransport& t, const Bytes& request, std::string* answer = nullptr,
              bool waitForAnswer = true) {
  TBaseTransportTask* task = test::MakeTransportTask(t, request, waitForAnswer);
  const bool ok = t.RunTask(task);
  // The answer is taken whether or not the task succeeded, so a failed exchange hands back
  // whatever the transport last held.
  if (answer) *answer = t.LastAnswer();
  // Destroyed only after LastAnswer is copied and RunTask has returned.
  ServerFactory()->DestroyGarbage(task);
  return ok;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping hits count: "aaa" in "aaaa" gives 2.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Answers every request with the request reversed.
DeviceSpec Mirror(uint16_t vid = kDefaultUsbVid, uint16_t pid = kDefaultUsbPid) {
  DeviceSpec s;
  s.Vid = vid;
  s.Pid = pid;
  // The device answers with the request's bytes in reverse order, e.g. {1, 2, 3} gets {3, 2, 1}.
  s.Answer = [](const Bytes& r) -> std::optional<Bytes> { return Bytes(r.rbegin(), r.rend()); };
  return s;
}

class UsbTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test of this fixture is skipped outside the wrapper, even ones that never plug a
    // device; Bed then stays null and TearDown's resets are harmless.
    if (!UsbTestbed::InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper (emulated USB devices)";
    Bed = std::make_unique<UsbTestbed>();
    // Log() takes the text from this mark on: with 300 characters logged before SetUp, it returns
    // substr(300).
    FLogMark = test::ServerLogText().size();
  }
  // What the log keeper wrote during this test.
  std::string Log() { return test::ServerLogText().substr(FLogMark); }
  size_t FLogMark = 0;
  void TearDown() override {
    T.reset();  // before the testbed: the transport's contexts go first
    Bed.reset();
  }
  TUSBTransport& Open(const TVariant& props) {
    // Replaces any earlier transport; if SetProps throws, T still holds the new transport with its
    // defaults.
    T = std::make_unique<TUSBTransport>();
    T->SetProps(props);
    return *T;
  }
  std::unique_ptr<UsbTestbed> Bed;
  std::unique_ptr<TUSBTransport> T;
};

// ---------------------------------------------------------------------------------------------------
// Settings

TEST_F(UsbTransportTest, DefaultDescriptionAndSettings) {
  // No device is needed: a transport given no properties reports the defaults, and SetProps
  // changes both description and timeouts.
  T = std::make_unique<TUSBTransport>();
  std::string text;
  T->GetDescription(text);
  EXPECT_EQ(text, "Vid: 1209; Pid: 0001; Config: 1; Iface: 0");
  EXPECT_EQ(T->ReadTimeout(), 500);
  EXPECT_EQ(T->WriteTimeout(), 500);
  T->SetProps(test::UsbProps(
      {.Vid = 0x4A9, .Pid = 0xABCD, .ReadTimeoutMs = 100, .WriteTimeoutMs = 200, .Config = 2, .Iface = 3}));
  T->GetDescription(text);
  // Vid and Pid print as four uppercase hex digits, so 0x4A9 reads 04A9.
  EXPECT_EQ(text, "Vid: 04A9; Pid: ABCD; Config: 2; Iface: 3");
  EXPECT_EQ(T->ReadTimeout(), 100);
  EXPECT_EQ(T->WriteTimeout(), 200);
}

// Only Vid, Pid, Config and Iface decide a match; different timeouts still compare equal.
TEST_F(UsbTransportTest, ComparePropsIgnoresTheTimeouts) {
  Open(test::UsbProps(
      {.Vid = 0x1234, .Pid = 0x5678, .ReadTimeoutMs = 500, .WriteTimeoutMs = 500, .Config = 1, .Iface = 0}));
  EXPECT_TRUE(T->CompareProps(test::UsbProps(
      {.Vid = 0x1234, .Pid = 0x5678, .ReadTimeoutMs = 10, .WriteTimeoutMs = 20, .Config = 1, .Iface = 0})));
  // Here the rest of the fields come from TUsbLink's defaults, which equal the opened link's, so
  // only the changed ID tells them apart.
  EXPECT_FALSE(T->CompareProps(test::UsbProps({.Vid = 0x1235, .Pid = 0x5678})));
  EXPECT_FALSE(T->CompareProps(test::UsbProps({.Vid = 0x1234, .Pid = 0x5679})));
  EXPECT_FALSE(T->CompareProps(test::UsbProps(
      {.Vid = 0x1234, .Pid = 0x5678, .ReadTimeoutMs = 500, .WriteTimeoutMs = 500, .Config = 2, .Iface = 0})));
  EXPECT_FALSE(T->CompareProps(test::UsbProps(
      {.Vid = 0x1234, .Pid = 0x5678, .ReadTimeoutMs = 500, .WriteTimeoutMs = 500, .Config = 1, .Iface = 1})));
  // An array of another link kind, with a port path in place of the USB fields, never matches.
  EXPECT_FALSE(T->CompareProps(TVariant::Array({TVariant(0), TVariant("/dev/ttyS0")})));
}

TEST_F(UsbTransportTest, BadPropertyArraysAreRefusedAndChangeNothing) {
  Open(test::UsbProps({.Vid = 0x1234, .Pid = 0x5678}));
  // Each array breaks one range: an ID above 0xFFFF or negative, a negative timeout, Config 256,
  // Iface -1, or a kind 4 array holding nothing after its kind.
  for (const TVariant& bad :
       {test::UsbProps({.Vid = 0x10000, .Pid = 1}), test::UsbProps({.Vid = -1, .Pid = 1}),
        test::UsbProps({.Vid = 1, .Pid = 0x10000}), test::UsbProps({.Vid = 1, .Pid = 1, .ReadTimeoutMs = -5}),
        test::UsbProps({.Vid = 1, .Pid = 1, .ReadTimeoutMs = 500, .WriteTimeoutMs = -1}),
        test::UsbProps({.Vid = 1, .Pid = 1, .ReadTimeoutMs = 500, .WriteTimeoutMs = 500, .Config = 256}),
        test::UsbProps(
            {.Vid = 1, .Pid = 1, .ReadTimeoutMs = 500, .WriteTimeoutMs = 500, .Config = 1, .Iface = -1}),
        TVariant::Array({TVariant(4), TVariant(1)})}) {
    EXPECT_ANY_THROW(T->SetProps(bad));
  }
  std::string text;
  T->GetDescription(text);
  // After every refusal the description is still the first one set, so a throwing SetProps keeps
  // the earlier settings.
  EXPECT_EQ(text, "Vid: 1234; Pid: 5678; Config: 1; Iface: 0");
}

// ---------------------------------------------------------------------------------------------------
// Connecting

struct ConnectCase {
  const char* Name;
  bool PlugOther;  // a device with other IDs
  bool PlugOurs;   // a device with the link's IDs
  // Whether the device offers a bulk IN and a bulk OUT endpoint.
  bool BulkIn, BulkOut;
  // The configuration and interface numbers the link asks for.
  int Config, Iface;
  const char* Reason;  // the debug line's text
};

// Gives GoogleTest the case's name in failure output instead of the struct's bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.Name;
}

class ConnectFailure : public UsbTransportTest, public ::testing::WithParamInterface<ConnectCase> {};

// Every failure gives false, leaves the device closed and nothing claimed, and logs no error line.
TEST_P(ConnectFailure, GivesFalseAndLeavesTheDeviceClosed) {
  const ConnectCase& c = GetParam();
  std::shared_ptr<usbtest::EmulatedDevice> ours;
  // The other device is plugged first, so the search must pass over it.
  if (c.PlugOther) Bed->Plug(Mirror(0x1111, 0x2222));
  if (c.PlugOurs) {
    DeviceSpec s = Mirror();
    s.BulkIn = c.BulkIn;
    s.BulkOut = c.BulkOut;
    ours = Bed->Plug(s);
  }
  // The link always asks for the default IDs, so only PlugOurs puts a matching device on the bus.
  Open(test::UsbProps({.Vid = kDefaultUsbVid,
                       .Pid = kDefaultUsbPid,
                       .ReadTimeoutMs = 500,
                       .WriteTimeoutMs = 500,
                       .Config = c.Config,
                       .Iface = c.Iface}));
  EXPECT_FALSE(T->Connect(nullptr));
  EXPECT_FALSE(T->DeviceOpen());
  if (ours) {
    // A failed connect must not leave the interface claimed.
    EXPECT_EQ(ours->ClaimedCount(), 0);
  }
  const std::string log = Log();
  // The connect line carries the link's ID and the requested Config and Iface, so it shows even
  // for a refused connect.
  EXPECT_NE(
      log.find(fmt::format("[{}] Подключение транспорта USB (Vid: 1209; Pid: 0001; Config: {}; Iface: {})",
                           T->GetID(), c.Config, c.Iface)),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(c.Reason), std::string::npos) << log;
  // None of these failures counts as a transport error.
  EXPECT_EQ(log.find("Ошибка в транспорте"), std::string::npos) << log;
  // Refused again the same way: nothing was left half open.
  EXPECT_FALSE(T->Connect(nullptr));
}

// A missing endpoint or an interface the device lacks give the configuration reason, a
// configuration it lacks gives the same reason as an unopenable device, and an empty bus gives yet
// another, so it is told apart from one holding only other IDs.
INSTANTIATE_TEST_SUITE_P(
    Usb, ConnectFailure,
    ::testing::Values(
        ConnectCase{"NoDeviceAtAll", false, false, true, true, 1, 0, "Usb устройство не найдено."},
        ConnectCase{"NoneWithTheIds", true, false, true, true, 1, 0, "Не удалось открыть USB порт."},
        ConnectCase{"NoInEndpoint", false, true, false, true, 1, 0, "Ошибка конфигурации ZedIrurize."},
        ConnectCase{"NoOutEndpoint", false, true, true, false, 1, 0, "Ошибка конфигурации ZedIrurize."},
        ConnectCase{"NoSuchInterface", false, true, true, true, 1, 1, "Ошибка конфигурации ZedIrurize."},
        ConnectCase{"NoSuchConfiguration", false, true, true, true, 2, 0, "Не удалось открыть USB порт."}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------------
// Exchanges

TEST_F(UsbTransportTest, ExchangeWritesOnceAndReadsTheAnswer) {
  auto dev = Bed->Plug(Mirror());
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid}));
  ASSERT_TRUE(T->Connect(nullptr));
  // Connecting claims the interface exactly once.
  EXPECT_EQ(dev->ClaimedCount(), 1);
  EXPECT_TRUE(T->Connect(nullptr));  // already open: stays open
  std::string answer;
  ASSERT_TRUE(Exchange(*T, {1, 2, 3, 4, 5}, &answer));
  // The request 1..5 comes back reversed, which proves this answer belongs to this request.
  EXPECT_EQ(answer, std::string("\x05\x04\x03\x02\x01", 5));
  // Not awaited: the read is made all the same, the answer is not handed on.
  ASSERT_TRUE(Exchange(*T, {9, 8}, &answer, false));
  EXPECT_EQ(answer, "");
  // Both requests reached the device in order, each written once.
  EXPECT_EQ(dev->Requests(), (std::vector<Bytes>{{1, 2, 3, 4, 5}, {9, 8}}));
  // A fresh exchange still pairs with its own answer (the unawaited one was read and dropped).
  ASSERT_TRUE(Exchange(*T, {7}, &answer));
  EXPECT_EQ(answer, "\x07");
}

TEST_F(UsbTransportTest, ZeroLengthAnswerIsASuccessfulEmptyExchange) {
  DeviceSpec s;
  s.Answer = [](const Bytes&) -> std::optional<Bytes> { return Bytes{}; };
  Bed->Plug(s);
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid}));
  ASSERT_TRUE(T->Connect(nullptr));
  // The task is built here, not through Exchange, so its Bufsize can be checked before it is
  // destroyed.
  TBaseTransportTask* task = test::MakeTransportTask(*T, Bytes{1, 3, 0, 0, 0, 1});
  EXPECT_TRUE(T->RunTask(task));
  // Zero bytes read still counts as success, with an empty buffer.
  EXPECT_EQ(task->Bufsize, 0);
  EXPECT_EQ(T->LastAnswer(), "");
  ServerFactory()->DestroyGarbage(task);
}

TEST_F(UsbTransportTest, AnswerIsCutAt512Bytes) {
  DeviceSpec s;
  // The device offers 700 bytes; only the first 512 are handed on and the exchange still succeeds.
  s.Answer = [](const Bytes&) -> std::optional<Bytes> { return Bytes(700, 0x5A); };
  Bed->Plug(s);
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid}));
  ASSERT_TRUE(T->Connect(nullptr));
  std::string answer;
  EXPECT_TRUE(Exchange(*T, {1}, &answer));
  EXPECT_EQ(answer, std::string(512, 0x5A));
}

TEST_F(UsbTransportTest, SilentDeviceFailsTheTaskWithoutALine) {
  // With no Answer set the device never replies, so the 100 ms read timeout ends the exchange.
  DeviceSpec s;  // no answer at all
  auto dev = Bed->Plug(s);
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid, .ReadTimeoutMs = 100}));
  ASSERT_TRUE(T->Connect(nullptr));
  EXPECT_FALSE(Exchange(*T, {1, 2}));
  // The request was still written once before the read failed.
  EXPECT_EQ(dev->Requests().size(), 1u);
  // A read timeout fails the task without writing a transport error line.
  EXPECT_EQ(Log().find("Ошибка в транспорте"), std::string::npos);
}

TEST_F(UsbTransportTest, FailedWriteFailsAtOnceWithItsReason) {
  DeviceSpec s = Mirror();
  // The OUT endpoint stalls, so the bulk write fails with a pipe error.
  s.StallOut = true;
  auto dev = Bed->Plug(s);
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid, .ReadTimeoutMs = 60000}));
  ASSERT_TRUE(T->Connect(nullptr));
  // The read of 60 s is never started: the exchange ends with the write.
  EXPECT_FALSE(Exchange(*T, {1, 2}));
  // No read reached the device, which proves the exchange ended at the write instead of waiting
  // out the 60 s.
  EXPECT_EQ(dev->ReadsSubmitted(), 0);
  // The error line names the libusb error code of the failed write.
  EXPECT_NE(
      Log().find(fmt::format("Ошибка в транспорте {}: ошибка записи USB: LIBUSB_ERROR_PIPE", T->GetID())),
      std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Devices coming and going

TEST_F(UsbTransportTest, AnotherDevicePluggedInClosesTheLinksDevice) {
  Bed->Plug(Mirror());
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid}));
  ASSERT_TRUE(T->Connect(nullptr));
  ASSERT_TRUE(Exchange(*T, {1}));
  // The new device has other IDs, yet its arrival still closes the link's device.
  Bed->Plug(Mirror(0x1111, 0x2222));
  ASSERT_TRUE(test::WaitUntil([&] { return !T->DeviceOpen(); }, 15s));
  // Waiting until the detector has seen both devices makes the exchanges below run after it has
  // acted.
  ASSERT_TRUE(test::WaitUntil([&] { return T->Detector().LastDeviceCount() == 2; }, 15s));
  EXPECT_FALSE(Exchange(*T, {1}));
  EXPECT_FALSE(Exchange(*T, {2}));
  // Exactly two not-connected lines: one for each exchange tried on the closed device.
  EXPECT_EQ(Count(Log(), fmt::format("Ошибка в транспорте {}: USB устройство не подключено.", T->GetID())),
            2u);
  // Connected again, the link works.
  ASSERT_TRUE(T->Connect(nullptr));
  std::string answer;
  EXPECT_TRUE(Exchange(*T, {1, 2}, &answer));
  EXPECT_EQ(answer, "\x02\x01");
}

TEST_F(UsbTransportTest, UnplugDuringAnExchangeFailsItAndTheFollowingOnes) {
  DeviceSpec silent;
  auto dev = Bed->Plug(silent);
  // With a 60 s read timeout, a quick end can come only from the unplug.
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid, .ReadTimeoutMs = 60000}));
  ASSERT_TRUE(T->Connect(nullptr));
  // The exchange runs on another thread so the test can unplug while it waits.
  auto running = std::async(std::launch::async, [&] { return Exchange(*T, {1, 2, 3}); });
  // Waits until the device has a read pending, so the unplug lands in the middle of the read.
  ASSERT_TRUE(dev->WaitReadPending());
  Bed->Unplug(dev);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);  // not the read's 60 s
  EXPECT_FALSE(running.get());
  ASSERT_TRUE(test::WaitUntil([&] { return !T->DeviceOpen(); }, 15s));
  // A count of zero shows the detector has handled the removal.
  ASSERT_TRUE(test::WaitUntil([&] { return T->Detector().LastDeviceCount() == 0; }, 15s));
  EXPECT_FALSE(Exchange(*T, {4}));
  EXPECT_NE(Log().find(fmt::format("Ошибка в транспорте {}: USB устройство не подключено.", T->GetID())),
            std::string::npos);
  // With the device gone, connecting again is refused.
  EXPECT_FALSE(T->Connect(nullptr));  // the device is gone
  // Plugged in again and connected again, the link works. The arrival closes the link's device too:
  // connect once the detector has acted on it, as a connect made before would be closed by it.
  Bed->Plug(Mirror());
  ASSERT_TRUE(test::WaitUntil([&] { return T->Detector().LastDeviceCount() == 1; }, 15s));
  ASSERT_TRUE(T->Connect(nullptr));
  std::string answer;
  EXPECT_TRUE(Exchange(*T, {1, 2}, &answer));
  EXPECT_EQ(answer, "\x02\x01");
}

// The device closed from another thread while a read waits: the exchange ends at once and cleanly.
TEST_F(UsbTransportTest, DisconnectDuringAnExchangeEndsItAsNotConnected) {
  DeviceSpec silent;
  auto dev = Bed->Plug(silent);
  Open(test::UsbProps({.Vid = kDefaultUsbVid, .Pid = kDefaultUsbPid, .ReadTimeoutMs = 60000}));
  ASSERT_TRUE(T->Connect(nullptr));
  // As in the unplug test, the exchange is started on another thread and the test waits until the
  // device holds a read.
  auto running = std::async(std::launch::async, [&] { return Exchange(*T, {1, 2, 3}); });
  ASSERT_TRUE(dev->WaitReadPending());
  // Closed from the test's thread while the other thread is inside RunTask.
  T->Disconnect();
  // The device is closed as soon as Disconnect returns, before the exchange has ended.
  EXPECT_FALSE(T->DeviceOpen());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  // The ended exchange logs a single not-connected line, no more.
  EXPECT_EQ(Count(Log(), fmt::format("Ошибка в транспорте {}: USB устройство не подключено.", T->GetID())),
            1u);
  // Disconnect releases the claimed interface.
  EXPECT_EQ(dev->ClaimedCount(), 0);
}

}  // namespace
}  // namespace kavrin
