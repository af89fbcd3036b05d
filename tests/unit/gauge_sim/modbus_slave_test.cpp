// The gauge's Modbus functions as a master sees them: answers, exceptions, writes kept.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/unit/gauge_sim/sim_test_util.h"

namespace kavrin::gaugesim::test {
namespace {

// One row: a label that becomes the test name, a request PDU, and the expected Modbus exception
// code: 1 illegal function, 2 illegal data address, 3 illegal data value.
struct ExceptionCase {
  const char* Name;
  Bytes Pdu;
  uint8_t Code;
};

class GaugeExceptions : public ::testing::TestWithParam<ExceptionCase> {};

// An exception answer is two bytes: the request's function code with bit 7 set, then the code. For
// function 3 that is 0x83.
TEST_P(GaugeExceptions, AnswersTheExceptionARealDeviceWould) {
  SimRig rig;
  const Bytes a = rig.Pdu(GetParam().Pdu);
  ASSERT_EQ(a.size(), 2u) << GetParam().Name;
  EXPECT_EQ(a[0], GetParam().Pdu[0] | 0x80);
  EXPECT_EQ(a[1], GetParam().Code);
}

// Slave addresses run 1 to 247, and a coil value other than 0xFF00 or 0x0000 is refused. Ten
// 28-byte hourly records make 280 bytes, which no one-byte byte count can hold. Reading 126
// registers fails as a bad value (code 3). A read of 126..129 that runs off a block fails as a bad
// address (code 2).
INSTANTIATE_TEST_SUITE_P(
    Table, GaugeExceptions,
    ::testing::Values(
        ExceptionCase{"unknown function", {0x2B, 0x0E, 0x01, 0x00}, 1},
        ExceptionCase{"function 9", {0x09, 0x00, 0x00, 0x00, 0x01}, 1},
        ExceptionCase{"diagnostics sub-function 4", Cat({{8}, Word(4), Word(0)}), 1},
        ExceptionCase{"holding outside the map", Cat({{3}, Word(0x0200), Word(1)}), 2},
        ExceptionCase{"holding read running off a block", Cat({{3}, Word(126), Word(4)}), 2},
        ExceptionCase{"input outside the map", Cat({{4}, Word(0x9000), Word(2)}), 2},
        ExceptionCase{"zero registers", Cat({{4}, Word(0xC03A), Word(0)}), 3},
        ExceptionCase{"126 registers", Cat({{3}, Word(0), Word(126)}), 3},
        ExceptionCase{"write to the read-only mode", Cat({{6}, Word(90), Word(1)}), 2},
        ExceptionCase{"write to a distance input register address", Cat({{6}, Word(0x0300), Word(1)}), 2},
        ExceptionCase{"address 0", Cat({{6}, Word(0), Word(0)}), 3},
        ExceptionCase{"address 248", Cat({{6}, Word(0), Word(248)}), 3},
        ExceptionCase{"archive period 4", Cat({{6}, Word(104), Word(4)}), 3},
        ExceptionCase{"archive period 15", Cat({{6}, Word(104), Word(15)}), 3},
        ExceptionCase{"byte count mismatch", Cat({{16}, Word(101), Word(2), {3}, {0, 1, 0}}), 3},
        ExceptionCase{"coil beyond 32", Cat({{1}, Word(30), Word(3)}), 2},
        ExceptionCase{"coil value 0x1234", Cat({{5}, Word(0), Word(0x1234)}), 3},
        ExceptionCase{"archive 4", Cat({{65}, Word(4), Word(1), {0}, Word(0)}), 2},
        ExceptionCase{"ten hourly records (280 bytes)", Cat({{65}, Word(0), Word(10), {0}, Word(0)}), 3},
        ExceptionCase{"31 February", Cat({{65}, Word(1), Word(1), {1, 0, 0, 0, 31, 2, 26}}), 3},
        ExceptionCase{"archive selector 2", Cat({{65}, Word(0), Word(1), {2}, Word(0)}), 3},
        ExceptionCase{"device mode 3", {71, 1, 0, 0, 0, 3}, 3}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character, spaces
      // included, becomes '_': "31 February" becomes "31_February".
      std::string n = info.param.Name;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(GaugeRegisters, ConnectionSettingsReadAsOneBytePerRegister) {
  SimRig rig;
  const Bytes a = rig.ReadHolding(0, 3);
  ASSERT_EQ(a, (Bytes{3, 6, 0, 1, 0, 2, 0, 3}));  // address 1, response delay 2 ms, speed index 3 (9600)
}

TEST(GaugeRegisters, WritesAreKeptIncludingFloatsAndCharacteristicPoints) {
  SimRig rig;
  // Function 6 answers with an exact echo. Register 102, read alongside, keeps its value of 3.
  EXPECT_EQ(rig.Pdu(Cat({{6}, Word(101), Word(9)})), Cat({{6}, Word(101), Word(9)}));
  EXPECT_EQ(rig.ReadHolding(101, 2), (Bytes{3, 4, 0, 9, 0, 3}));

  // A float spans two registers, so two floats are four registers and a 10-byte answer: function,
  // byte count and 8 data bytes. The 5-byte write answer is the function 16 echo of start and
  // count.
  EXPECT_EQ(rig.WriteFloats(0xC0D4, {2.5f, 17.25f}).size(), 5u);
  const Bytes sp = rig.ReadHolding(0xC0D4, 4);
  ASSERT_EQ(sp.size(), 10u);
  EXPECT_FLOAT_EQ(FloatAt(sp, 2), 2.5f);
  EXPECT_FLOAT_EQ(FloatAt(sp, 6), 17.25f);

  std::vector<float> points;
  for (int k = 0; k < 8; ++k) points.push_back(1.5f * static_cast<float>(k));
  // Eight characteristic points at 0xC0F2 take 16 registers, so reading them back gives 2 + 32
  // bytes.
  ASSERT_EQ(rig.WriteFloats(0xC0F2, points).size(), 5u);
  const Bytes h = rig.ReadHolding(0xC0F2, 16);
  ASSERT_EQ(h.size(), 34u);
  for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(FloatAt(h, 2 + 4 * k), 1.5f * static_cast<float>(k));
}

// The value check fails on register 104, so the answer is 0x90 (16 | 0x80) with code 3, and
// neither register is written. 104 keeps 10, and the hourly archive still has a record with a
// nonzero time, so the 1 aimed at 103 did not clear it.
TEST(GaugeRegisters, RejectedMultipleWriteChangesNothing) {
  SimRig rig;
  // Registers 103..104: 1 clears the archives, but 4 is no archive period: nothing may happen.
  const Bytes a = rig.Pdu(Cat({{16}, Word(103), Word(2), {4}, Word(1), Word(4)}));
  EXPECT_EQ(a, (Bytes{0x90, 3}));
  EXPECT_EQ(rig.ReadHolding(104, 1), (Bytes{3, 2, 0, 10}));
  const Bytes rec = rig.Pdu(Cat({{65}, Word(0), Word(1), {0}, Word(0)}));
  ASSERT_EQ(rec.size(), 2u + 28u);
  EXPECT_NE(U32At(rec, 2), 0u);
}

TEST(GaugeRegisters, NewAddressAppliesAfterItsAnswer) {
  SimRig rig;
  // The echo still goes out from address 1. After it, requests to 1 get nothing, and the last Pdu
  // argument, 17, addresses the gauge.
  EXPECT_EQ(rig.Pdu(Cat({{6}, Word(0), Word(17)})), Cat({{6}, Word(0), Word(17)}));
  EXPECT_TRUE(rig.ReadHolding(0, 1).empty());  // address 1 no longer answers
  EXPECT_EQ(rig.Pdu(Cat({{3}, Word(0), Word(1)}), 17), (Bytes{3, 2, 0, 17}));
  EXPECT_FALSE(rig.Broken);
}

TEST(GaugeRegisters, SpeedWriteAsksForTheNewLineSpeedAfterTheAnswer) {
  SimRig rig;
  const Bytes req = Rtu(1, Cat({{6}, Word(2), Word(7)}));
  rig.Sim.Receive(rig.Now, req.data(), req.size());
  ASSERT_EQ(rig.Sim.Outbox().size(), 1u);
  // BaudAfter asks the line to change speed only after this echo is sent. Index 7 gives 115200,
  // where the default index 3 gives 9600.
  EXPECT_EQ(rig.Sim.Outbox().front().Bytes, req);  // the echo, still at the old speed
  EXPECT_EQ(rig.Sim.Outbox().front().BaudAfter, 115200);
}

TEST(GaugeRegisters, BroadcastWriteIsCarriedOutWithoutAnswer) {
  SimRig rig;
  // Address 0 is the Modbus broadcast: a write is applied but never answered, and a read gets no
  // answer at all.
  EXPECT_TRUE(rig.Send(Rtu(0, Cat({{6}, Word(99), Word(77)}))).empty());
  EXPECT_EQ(rig.ReadHolding(99, 1), (Bytes{3, 2, 0, 77}));
  EXPECT_TRUE(rig.Send(Rtu(0, Cat({{3}, Word(0), Word(1)}))).empty());  // a broadcast read gets nothing
}

// Register 0x8000 holds a 32-bit second count, high word first, that runs with rig.Now. Writing 0
// and 60 sets it to 60, and 5 s later it reads 65.
TEST(GaugeRegisters, ClockRunsAndCanBeSet) {
  SimRig rig;
  const Bytes a = rig.ReadHolding(0x8000, 2);
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(U32At(a, 2), SimRig::kClock);
  rig.Now += 10;
  EXPECT_EQ(U32At(rig.ReadHolding(0x8000, 2), 2), SimRig::kClock + 10);
  ASSERT_EQ(rig.Pdu(Cat({{16}, Word(0x8000), Word(2), {4}, Word(0), Word(60)})).size(), 5u);
  EXPECT_EQ(U32At(rig.ReadHolding(0x8000, 2), 2), 60u);
  rig.Now += 5;
  EXPECT_EQ(U32At(rig.ReadHolding(0x8000, 2), 2), 65u);
}

TEST(GaugeRegisters, MaximumFrequencyWordIsMirroredInTheFloatRegister) {
  SimRig rig;
  // A word write of 2500 to 0x400B also appears as the float 2500.0 in the two registers from
  // 0xC0DC.
  ASSERT_EQ(rig.Pdu(Cat({{6}, Word(0x400B), Word(2500)})).size(), 5u);
  EXPECT_FLOAT_EQ(FloatAt(rig.ReadHolding(0xC0DC, 2), 2), 2500.0f);
}

TEST(GaugeFunctions, CoilsAndDiscreteInputs) {
  SimRig rig;
  // Coils are packed low bit first. Coil 3 gives 0x08 in the first byte. The ten coils from 8 are
  // set by 0x05 (coils 8 and 10) and 0x02 (coil 17). Reading 20 coils from 0 therefore returns 08
  // 05 02.
  EXPECT_EQ(rig.Pdu(Cat({{5}, Word(3), Word(0xFF00)})), Cat({{5}, Word(3), Word(0xFF00)}));
  EXPECT_EQ(rig.Pdu(Cat({{15}, Word(8), Word(10), {2}, {0x05, 0x02}})), Cat({{15}, Word(8), Word(10)}));
  EXPECT_EQ(rig.Pdu(Cat({{1}, Word(0), Word(20)})), (Bytes{1, 3, 0x08, 0x05, 0x02}));
  // Discrete inputs 0..7 are the alarm bits of input register 40, as is the status of function 7.
  const uint8_t alarms = rig.ReadInput(40, 1)[3];
  EXPECT_EQ(rig.Pdu(Cat({{2}, Word(0), Word(8)})), (Bytes{2, 1, alarms}));
  EXPECT_EQ(rig.Pdu({7}), (Bytes{7, alarms}));
}

TEST(GaugeFunctions, DiagnosticsEchoSubFunctionsZeroAndOne) {
  SimRig rig;
  // Sub-function 0 echoes any data. Sub-function 1 echoes only 0xFF00 or 0; 0x1234 is refused with
  // 0x88 and code 3.
  for (const Bytes& pdu :
       {Cat({{8}, Word(0), Word(0xA537)}), Cat({{8}, Word(1), Word(0xFF00)}), Cat({{8}, Word(1), Word(0)})})
    EXPECT_EQ(rig.Pdu(pdu), pdu);
  EXPECT_EQ(rig.Pdu(Cat({{8}, Word(1), Word(0x1234)})), (Bytes{0x88, 3}));
}

TEST(GaugeFunctions, DeviceNameIsCountedText) {
  // The model is built by hand so the name is set before the simulator exists. The answer is
  // address, function 17, byte count 8, the eight characters and a 2-byte CRC.
  ModelConfig c = SimRig::MakeConfig(1);
  c.DeviceName = "RLG test";
  GaugeModel model(c, 0);
  GaugeSimulator sim(model, {});
  const Bytes req = Rtu(1, {17});
  sim.Receive(0, req.data(), req.size());
  ASSERT_EQ(sim.Outbox().size(), 1u);
  const Bytes& a = sim.Outbox().front().Bytes;
  ASSERT_EQ(a.size(), 3u + 8u + 2u);
  EXPECT_EQ(a[2], 8);
  EXPECT_EQ(std::string(a.begin() + 3, a.begin() + 11), "RLG test");
}

TEST(GaugeFunctions, DeviceInformationAndModeAnswerTwentyOneBytes) {
  SimRig rig;
  const Bytes info = rig.Pdu({70});
  ASSERT_EQ(info.size(), 20u);  // 21 with the address
  EXPECT_EQ(info[3], 0);        // mode: work
  EXPECT_EQ(U32At(info, 4), 210001u);
  EXPECT_EQ(U32At(info, 8), SimRig::kClock);

  // Function 71 with command 1 switches to service mode, which register 90 and the last mode log
  // entry then show.
  const Bytes mode = rig.Pdu({71, 1, 0, 0, 0, 1});  // command 1: mode service
  ASSERT_EQ(mode.size(), 20u);
  EXPECT_EQ(mode[0], 71);
  EXPECT_EQ(mode[3], 1);
  EXPECT_EQ(rig.ReadHolding(90, 1), (Bytes{3, 2, 0, 1}));
  // The change is in the mode log, stamped with the gauge's clock.
  const auto& log = rig.Model.ModeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Mode, 1);
  EXPECT_EQ(log.back().Time, SimRig::kClock);
}

}  // namespace
}  // namespace kavrin::gaugesim::test
