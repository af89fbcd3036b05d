// The instrument functions (17, 65, 70, 71), diagnostics and damaged answers end to end: master, RS-485
// transport and a scripted device of the tests' own on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "server/core/server_factory.h"
#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/peers/modbus/peer_fixture.h"
#include "tests/support/frames.h"
#include "tests/support/property_arrays.h"
#include "tests/support/pty_device.h"
#include "tests/support/wait.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::Arr;
using test::TPtyDevice;

// Returns the body with the CRC from test::WithCrc as raw bytes in a string, so the device can
// write the same value and compare it with what it read.
std::string Rtu(const Bytes& body) {
  const Bytes frame = test::WithCrc(body);
  return std::string(frame.begin(), frame.end());
}

// Builds a Modbus ASCII frame: a colon, two hex characters per body byte, the LRC, then CR LF. The
// LRC is the negated 8-bit sum of the body plus lrcDelta, which spoils it on purpose. For body {1,
// 7} the sum is 8 and the LRC is 0xF8, or 0xF9 with lrcDelta 1 as in BadLrc. The uint8_t casts
// make the sum wrap modulo 256.
std::string Ascii(const Bytes& body, int lrcDelta = 0) {
  std::string f = ":";
  uint8_t sum = 0;
  // HexEncodeByte returns both characters in one 16-bit value, and the high byte is appended
  // first.
  const auto hex = [&](uint8_t b) {
    const uint16_t h = HexEncodeByte(b);
    f += static_cast<char>(h >> 8);
    f += static_cast<char>(h & 0xFF);
  };
  for (uint8_t b : body) {
    hex(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  hex(static_cast<uint8_t>(-sum + lrcDelta));
  return f + "\r\n";
}

// XOR with 0x55 flips alternate bits of the last byte. The frame keeps its length but fails its
// check, which is why BadCrc expects mbcCheckSumError. frame must not be empty.
std::string Damaged(std::string frame) {
  frame.back() = static_cast<char>(frame.back() ^ 0x55);
  return frame;
}

// Most significant byte first: Be32(0x01020304) is {1, 2, 3, 4}, and Be32(0xFFFFFFFB) carries
// int32 -5 in two's complement.
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Joins the parts in the order given, so a header and Be32 fields become one answer body.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The date-time value counts days, so kDay + 0.5 is noon of that day. The archive requests below
// encode kDay + 0.75 as hour 18, day 9, month 3, year 24.
const double kDay = EncodeDateTime(TCivilTime{2024, 3, 9, 0, 0, 0, 0});
const uint32_t kNoon = static_cast<uint32_t>(DateTimeToUnix(kDay + 0.5));
// kDay - 0.25 is 18:00 of the previous day, so a record stamped with it falls outside the
// requested day.
const uint32_t kDayBefore = static_cast<uint32_t>(DateTimeToUnix(kDay - 0.25));

// One scripted exchange. task is the master's task array, request is the exact byte string the
// device must read, and code and value are the expected r[5] and r[4] of the result.
struct DeviceCase {
  const char* name;
  bool ascii;
  TVariant task;
  std::string request;  // what the device must receive
  std::string answer;   // what it writes back; empty: silence
  int32_t code;
  TVariant value;
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

class ScriptedDevice : public ::testing::TestWithParam<DeviceCase> {
 protected:
  // Each case builds its own server factory, with the COM transports and the Modbus master
  // registered before ExchangeWithDevice creates them.
  void SetUp() override {
    CreateServerFactory();
    RegisterComTransports();
    RegisterModbusMaster();
  }
  // master_ is released before FreeServerFactory, so no factory-made master is still held when the
  // factory goes. The fixture owns it so this also happens when an ASSERT ends the exchange early.
  void TearDown() override {
    master_.reset();
    FreeServerFactory();
  }
  std::shared_ptr<TModBusMaster> master_;
};

// The device thread reads exactly the request's length, writes the scripted answer unless it is
// empty, and sets done. Meanwhile the master sends the task through a new RS-485 transport on the
// device's pseudo-terminal. fastFraming is the value the transport must report under the caller's
// settings.
void ExchangeWithDevice(const DeviceCase& c, bool fastFraming, std::shared_ptr<TModBusMaster>& master) {
  TPtyDevice dev;
  std::string received;
  // done is atomic because the device thread sets it while the test thread polls it. received is
  // read only after done and Stop.
  std::atomic<bool> done{false};
  dev.Run([&](TPtyDevice& d) {
    received = d.Read(c.request.size(), 20000);
    if (!c.answer.empty()) d.Write(c.answer);
    done = true;
  });
  // The device answers at once: the answer delay only bounds the wait, and must cover a loaded machine
  // (300 ms did not under AddressSanitizer with the suite running in parallel). A silent device is
  // waited for that long, so it gets a short one.
  const int answerDelayMs = c.answer.empty() ? 300 : 10000;
  const int32_t link = ServerFactory()->CreateTransportInplace(
      test::Rs485Props({.Port = dev.Path(), .Speed = ts115200, .AnswerDelayMs = answerDelayMs}));
  ASSERT_NE(link, kNoID);
  // The cast is needed only to ask the transport whether fast framing is on.
  auto transport = std::dynamic_pointer_cast<TComTransport>(ServerFactory()->GetTransport(link));
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->FastFraming(), fastFraming);
  // The callback does nothing because RunTaskInplace returns the result in r, where r[5] is the
  // code and r[4] the decoded value.
  const int32_t id =
      ServerFactory()->CreateMaster([](const TVariant&) {}, test::ModbusMasterProps({.Ascii = c.ascii}));
  master = std::dynamic_pointer_cast<TModBusMaster>(ServerFactory()->GetMaster(id));
  ASSERT_TRUE(master);
  master->SetTransportID(link);
  TVariant r;
  master->RunTaskInplace(c.task, r, 60000);
  // The request may still be on its way to a silent device when the exchange has given up on it.
  EXPECT_TRUE(test::WaitUntil([&] { return done.load(); }, 30s));
  // Stop comes after the wait, so the device has finished reading before received is compared.
  dev.Stop();
  EXPECT_EQ(received, c.request);
  EXPECT_EQ(r[5].ToInt32(), c.code);
  EXPECT_EQ(r[4], c.value) << r[4].ToString();
}

TEST_P(ScriptedDevice, ExchangesFrames) {
  ExchangeWithDevice(GetParam(), false, master_);
}

// Fast framing changes no outcome: whole answers end on their last byte, damaged, short or foreign
// ones at the byte gap, and each gives the result it gives without the setting.
TEST_P(ScriptedDevice, SameOutcomeWithFastFraming) {
  // Turns fast framing on with byte timeout multiplier 5, in this process's own settings folder,
  // before ExchangeWithDevice creates the transport.
  peers::TPrivateSettings settings(true, 5);
  ASSERT_TRUE(settings.Written());
  ExchangeWithDevice(GetParam(), true, master_);
}

// A wrong CRC goes through the master's repeat path with fast framing too: the request is sent again
// and the good second answer is the result.
TEST(FastFramingRepeat, WrongCrcIsRepeated) {
  // Here the settings come before the factory is created. The scripted device answers the first
  // request with a damaged frame and the repeated one with a good one.
  peers::TPrivateSettings settings(true, 5);
  ASSERT_TRUE(settings.Written());
  CreateServerFactory();
  RegisterComTransports();
  RegisterModbusMaster();
  {
    TPtyDevice dev;
    int requests = 0;
    // If either read differs from the request, the thread returns early and requests stays below
    // 2, which fails the count check.
    dev.Run([&](TPtyDevice& d) {
      const std::string request = Rtu({1, 7});
      if (d.Read(request.size(), 5000) != request) return;
      ++requests;
      d.Write(Damaged(Rtu({1, 7, 0x40})));
      if (d.Read(request.size(), 5000) != request) return;
      ++requests;
      d.Write(Rtu({1, 7, 0x41}));
    });
    // The device answers both attempts at once: the delay only bounds the wait on a loaded machine.
    const int32_t link = ServerFactory()->CreateTransportInplace(
        test::Rs485Props({.Port = dev.Path(), .Speed = ts115200, .AnswerDelayMs = 10000}));
    ASSERT_NE(link, kNoID);
    const int32_t id =
        ServerFactory()->CreateMaster([](const TVariant&) {}, test::ModbusMasterProps({.Retries = 2}));
    auto master = std::dynamic_pointer_cast<TModBusMaster>(ServerFactory()->GetMaster(id));
    ASSERT_TRUE(master);
    master->SetTransportID(link);
    TVariant r;
    // The status task, sent as Rtu({1, 7}) as in the Status case. A value of 0x41 shows the result
    // came from the second answer, not the damaged 0x40 one.
    master->RunTaskInplace(Arr({10, 1, 0}), r, 20000);
    dev.Stop();
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(r[5].ToInt32(), mbcOK);
    EXPECT_EQ(r[4], TVariant(uint8_t{0x41}));
    // The master and the device scope end before FreeServerFactory, in the same order as
    // ScriptedDevice::TearDown.
    master.reset();
  }
  FreeServerFactory();
}

// The expected decoding of kDevInfoData: three bytes, then four signed 32-bit values, where the
// Be32(0xFFFFFFFB) field reads as -5.
TVariant DevInfo() {
  return Arr({TVariant(uint8_t{3}), TVariant(uint8_t{1}), TVariant(uint8_t{7}), TVariant(int32_t{1000}),
              TVariant(int32_t{-5}), TVariant(int32_t{0x01020304}), TVariant(int32_t{0})});
}
// Shared by the 0x46 and 0x47 answers, so DeviceInfo and SetDeviceMode both expect DevInfo().
const Bytes kDevInfoData = Cat({{3, 1, 7}, Be32(1000), Be32(0xFFFFFFFB), Be32(0x01020304), Be32(0)});

// Two rows, one per archive record: the record's time in column 0 and its float in column 1, in
// the order of the ArchiveByIndex answer.
TVariant TwoRecords() {
  TVariant t = TVariant::Array2(0, 2, 0, 2);
  t.At(0, 0) = TVariant(kNoon);
  t.At(0, 1) = TVariant(1.5f);
  t.At(1, 0) = TVariant(kNoon + 3600);
  t.At(1, 1) = TVariant(-2.0f);
  return t;
}

// An archive record is a 32-bit unsigned time plus a single, 8 bytes in all. An answer byte count
// of 8 therefore holds one record and 16 holds two.
const TVariant kRecord = Arr({dtUnsignedDoubleWord, dtSingle});

// In ArchiveByTime the task fields 24, 3, 9, 12, 0, 0 go out reversed as 0, 0, 12, 9, 3, 24.
// ArchiveByTime2DayBefore sends the same request as SameDay, but its record is stamped kDayBefore,
// so the result is mbcArchDateInvalid with no value. A three-byte RTU answer without CRC ends as
// mbcNoAnswer, while the short ASCII frames give mbcNotEnoughData. AsciiWithoutEnd keeps nine
// characters: the colon, six data characters and the LRC, without CR LF. DeviceNameCountMismatch
// announces six characters but sends two.
INSTANTIATE_TEST_SUITE_P(
    Functions, ScriptedDevice,
    ::testing::Values(
        DeviceCase{"DeviceName", false, Arr({1, 1}), Rtu({1, 0x11}),
                   Rtu({1, 0x11, 5, 'G', 'a', 'u', 'g', 'e'}), mbcOK, TVariant("Gauge")},
        DeviceCase{"DeviceNameAscii", true, Arr({1, 1}), Ascii({1, 0x11}), Ascii({1, 0x11, 2, 'L', 'G'}),
                   mbcOK, TVariant("LG")},
        DeviceCase{"ArchiveByTime", false, Arr({8, 1, 2, 1, 24, 3, 9, 12, 0, 0, kRecord}),
                   Rtu({1, 0x41, 0, 2, 0, 1, 1, 0, 0, 12, 9, 3, 24}),
                   Rtu(Cat({{1, 0x41, 8}, Be32(kNoon), Be32(0x3FC00000)})), mbcOK,
                   Arr({TVariant(kNoon), TVariant(1.5f)})},
        DeviceCase{
            "ArchiveByIndex", false, Arr({9, 1, 1, 2, 0x0105, kRecord}), Rtu({1, 0x41, 0, 1, 0, 2, 0, 1, 5}),
            Rtu(Cat({{1, 0x41, 16}, Be32(kNoon), Be32(0x3FC00000), Be32(kNoon + 3600), Be32(0xC0000000)})),
            mbcOK, TwoRecords()},
        DeviceCase{"ArchiveByTime2SameDay", false,
                   Arr({12, 1, 0, 1, TVariant::Date(kDay + 0.75), kRecord, 1, 0}),
                   Rtu({1, 0x41, 0, 0, 0, 1, 1, 0, 0, 18, 9, 3, 24}),
                   Rtu(Cat({{1, 0x41, 8}, Be32(kNoon), Be32(0x3FC00000)})), mbcOK,
                   Arr({TVariant(kNoon), TVariant(1.5f)})},
        DeviceCase{
            "ArchiveByTime2DayBefore", false, Arr({12, 1, 0, 1, TVariant::Date(kDay + 0.75), kRecord, 1, 0}),
            Rtu({1, 0x41, 0, 0, 0, 1, 1, 0, 0, 18, 9, 3, 24}),
            Rtu(Cat({{1, 0x41, 8}, Be32(kDayBefore), Be32(0x3FC00000)})), mbcArchDateInvalid, TVariant()},
        DeviceCase{"DeviceInfo", false, Arr({15, 1}), Rtu({1, 0x46}), Rtu(Cat({{1, 0x46}, kDevInfoData})),
                   mbcOK, DevInfo()},
        DeviceCase{"SetDeviceMode", false, Arr({16, 1, 0, 0x21, TVariant(int32_t{0x0A0B0C0D})}),
                   Rtu({1, 0x47, 0x21, 0x0A, 0x0B, 0x0C, 0x0D}), Rtu(Cat({{1, 0x47}, kDevInfoData})), mbcOK,
                   DevInfo()},
        DeviceCase{"Diagnostics", false, Arr({11, 1, 0, 0, 0x1234}), Rtu({1, 8, 0, 0, 0x12, 0x34}),
                   Rtu({1, 8, 0, 0, 0x12, 0x34}), mbcOK,
                   Arr({TVariant(uint16_t{0}), TVariant(uint16_t{0x1234})}, varWord)},
        DeviceCase{"Status", false, Arr({10, 1, 0}), Rtu({1, 7}), Rtu({1, 7, 0x40}), mbcOK,
                   TVariant(uint8_t{0x40})},
        // Damaged answers.
        DeviceCase{"BadCrc", false, Arr({10, 1, 0}), Rtu({1, 7}), Damaged(Rtu({1, 7, 0x40})),
                   mbcCheckSumError, TVariant()},
        DeviceCase{"BadLrc", true, Arr({10, 1, 0}), Ascii({1, 7}), Ascii({1, 7, 0x40}, 1), mbcCheckSumError,
                   TVariant()},
        DeviceCase{"WrongAddress", false, Arr({10, 1, 0}), Rtu({1, 7}), Rtu({2, 7, 0x40}), mbcWrongAddr,
                   TVariant()},
        DeviceCase{"ShortRtu", false, Arr({10, 1, 0}), Rtu({1, 7}), std::string("\x01\x07\x40", 3),
                   mbcNoAnswer, TVariant()},
        DeviceCase{"ShortAscii", true, Arr({10, 1, 0}), Ascii({1, 7}), ":0107\r\n", mbcNotEnoughData,
                   TVariant()},
        DeviceCase{"AsciiWithoutEnd", true, Arr({10, 1, 0}), Ascii({1, 7}), Ascii({1, 7, 0x40}).substr(0, 9),
                   mbcNotEnoughData, TVariant()},
        DeviceCase{"Silent", false, Arr({10, 1, 0}), Rtu({1, 7}), "", mbcNoAnswer, TVariant()},
        DeviceCase{"DeviceNameCountMismatch", false, Arr({1, 1}), Rtu({1, 0x11}), Rtu({1, 0x11, 6, 'G', 'a'}),
                   mbcNotEnoughData, TVariant()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrin
