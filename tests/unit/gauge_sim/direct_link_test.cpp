// The radar unit's direct protocol: the monitor's fixed frames, read back with its worker's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support/frames.h"
#include "tests/unit/gauge_sim/sim_test_util.h"

namespace kavrin::gaugesim::test {
namespace {

using kavrin::test::Hex;

// Fixture that starts in RTU Modbus and then writes 1 to holding register 109 with function 6, the
// request that puts the line into the direct protocol. idle is the number of seconds without a
// frame before the line falls back to Modbus, and 0 turns the fallback off.
struct DirectRig : SimRig {
  explicit DirectRig(double idle = 60) : SimRig(FrameMode::Rtu, 7, idle) {
    // The switching write still gets the normal Modbus echo of function, register and value; the
    // next check shows the switch has taken effect by the time Pdu returns.
    EXPECT_EQ(Pdu(Cat({{6}, Word(109), Word(1)})), Cat({{6}, Word(109), Word(1)}));
    EXPECT_TRUE(Sim.DirectMode());
  }
};

// Each frame is 68, the length written twice, 68, the body, a checksum, then the closing 16. The
// length counts the body bytes, 3 for 64 01 D0. The checksum is the low byte of their sum: 0x64 +
// 0x01 + 0xD0 = 0x135, giving 35.
TEST(GaugeDirect, FixedRequestFramesAreTheOnesTheMonitorSends) {
  // The builder makes the same bytes, checksum included.
  EXPECT_EQ(DirectRequest(0xD0, {}), Hex("68 03 03 68 64 01 D0 35 16"));
  // With two data bytes the length becomes 5, and the sum 0x64 + 0x01 + 0xDA + 0x01 + 0x20 = 0x160
  // gives checksum 60.
  EXPECT_EQ(DirectRequest(0xDA, {0x01, 0x20}), Hex("68 05 05 68 64 01 DA 01 20 60 16"));
  EXPECT_EQ(DirectRequest(0xD4, {0x01, 0x18}), Hex("68 05 05 68 64 01 D4 01 18 52 16"));
  EXPECT_EQ(DirectRequest(0xDF, {0x04}), Hex("68 04 04 68 64 01 DF 04 48 16"));
}

// The worker's end-byte reader must consume the survey answer whole, so its only end byte is the
// last one. The survey also leaves the model in mode 2, setup.
TEST(GaugeDirect, SurveyAnswerEndsAtItsOnlyEndByte) {
  DirectRig rig;
  const Bytes a = rig.Send(Hex("68 03 03 68 64 01 D0 35 16"));
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a[0], 0);
  EXPECT_EQ(ReadUntilEnd(a), a.size());
  EXPECT_EQ(rig.Model.Mode(), 2);
}

// One row: the reader step passed to ReadParamAnswer, the request frame sent, and the value a
// fresh gauge answers.
struct ParamCase {
  int Step;
  const char* Frame;
  uint16_t Default;
};

class GaugeDirectParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(GaugeDirectParams, ReaderFindsTheValueAndAdvancesOneStep) {
  DirectRig rig;
  const ParamCase& c = GetParam();
  const Bytes a = rig.Send(Hex(c.Frame));
  const ParamRead r = ReadParamAnswer(a, c.Step);
  ASSERT_TRUE(r.Value.has_value()) << "step " << c.Step;
  EXPECT_EQ(*r.Value, c.Default);
  EXPECT_EQ(r.NextStep, c.Step + 1) << "a second code byte after the value would read a second parameter";
  EXPECT_EQ(r.Consumed, a.size()) << "the reader must stop exactly at the last byte";
}

// Steps 1 and 2 use code D2 with group 00, and steps 3 to 9 use code D4 with group 01. The byte
// after the group is the parameter number. The checksum is computed the same way as above, for
// example 64 + 01 + D2 + 00 + 0B = 0x142, giving 42.
INSTANTIATE_TEST_SUITE_P(Steps, GaugeDirectParams,
                         ::testing::Values(ParamCase{1, "68 05 05 68 64 01 D2 00 0B 42 16", 50},
                                           ParamCase{2, "68 05 05 68 64 01 D2 00 10 47 16", 1},
                                           ParamCase{3, "68 05 05 68 64 01 D4 01 08 42 16", 5},
                                           ParamCase{4, "68 05 05 68 64 01 D4 01 09 43 16", 300},
                                           ParamCase{5, "68 05 05 68 64 01 D4 01 0A 44 16", 100},
                                           ParamCase{6, "68 05 05 68 64 01 D4 01 0B 45 16", 1500},
                                           ParamCase{7, "68 05 05 68 64 01 D4 01 15 4F 16", 0},
                                           ParamCase{8, "68 05 05 68 64 01 D4 01 16 50 16", 0},
                                           ParamCase{9, "68 05 05 68 64 01 D4 01 18 52 16", 70}));

// Writes use D3 for group 00 and D5 for group 01, followed by group, number and raw value. Each
// write is read back with the matching D2 or D4 request at the step the parameter table gives it.
TEST(GaugeDirect, WrittenParametersAreReadBackWhateverTheirBytes) {
  DirectRig rig;
  struct W {
    uint8_t Code, Group, Number;
    uint16_t Raw;
    int ReadStep;
    uint8_t ReadCode;
  };
  // Threshold -1 dB goes out as FF F5; values whose bytes are 16, D2 or D4 must still read back.
  const W writes[] = {{0xD3, 0x00, 0x0B, 0xFFF5, 1, 0xD2}, {0xD3, 0x00, 0x10, 0x0000, 2, 0xD2},
                      {0xD5, 0x01, 0x08, 0x0016, 3, 0xD4}, {0xD5, 0x01, 0x09, 0x07D2, 4, 0xD4},
                      {0xD5, 0x01, 0x0A, 0x00D4, 5, 0xD4}, {0xD5, 0x01, 0x0B, 0x0916, 6, 0xD4},
                      {0xD5, 0x01, 0x15, 0x0004, 7, 0xD4}, {0xD5, 0x01, 0x16, 0x0002, 8, 0xD4},
                      {0xD5, 0x01, 0x18, 0x0046, 9, 0xD4}};
  for (const W& w : writes) {
    // The raw value goes out high byte first, so 0x0916 sends 09 16 and 0x07D2 sends 07 D2,
    // putting an end byte or a read code inside the data.
    const Bytes ack = rig.Send(DirectRequest(
        w.Code, {w.Group, w.Number, static_cast<uint8_t>(w.Raw >> 8), static_cast<uint8_t>(w.Raw)}));
    ASSERT_FALSE(ack.empty());
    // Each write must be acknowledged with a frame ending in 16 that the reader consumes whole.
    EXPECT_EQ(ack.back(), 0x16);
    EXPECT_EQ(ReadUntilEnd(ack), ack.size());
    const Bytes a = rig.Send(DirectRequest(w.ReadCode, {w.Group, w.Number}));
    const ParamRead r = ReadParamAnswer(a, w.ReadStep);
    ASSERT_TRUE(r.Value.has_value()) << int(w.Number);
    EXPECT_EQ(*r.Value, w.Raw) << int(w.Number);
    EXPECT_EQ(r.NextStep, w.ReadStep + 1);
    EXPECT_EQ(r.Consumed, a.size());
  }
  // Only the first write touches the threshold. 0xFFF5 reads back as -1.0 dB: 0xFFFF - 0xFFF5 = 10
  // tenths, taken as negative.
  EXPECT_DOUBLE_EQ(rig.Model.ThresholdDb(), -1.0);
}

// All four frames go to one rig in this order, and each must get an answer the reader consumes
// exactly. The first and third are D1 frames that differ only in their last data byte, the second
// is a D3 write of 0 to parameter 00 10, and the last is a DF 04 frame.
TEST(GaugeDirect, SwitchAndSaveFramesAreAcknowledged) {
  DirectRig rig;
  for (const char* f : {"68 05 05 68 64 01 D1 00 01 37 16", "68 07 07 68 64 01 D3 00 10 00 00 48 16",
                        "68 05 05 68 64 01 D1 00 00 36 16", "68 04 04 68 64 01 DF 04 48 16"}) {
    const Bytes a = rig.Send(Hex(f));
    ASSERT_FALSE(a.empty()) << f;
    EXPECT_EQ(ReadUntilEnd(a), a.size()) << f;
  }
}

// The dump carries a 1024-bin signal. The peak bin times GaugeModel::kBinWidth must land within
// 0.2 of the distance the model gives at the same time.
TEST(GaugeDirect, SignalDumpHas4104BytesWithTheEchoAtTheDistance) {
  DirectRig rig;
  const double distance = rig.Model.Measure(rig.Now).Distance;
  const Bytes a = rig.Send(Hex("68 03 03 68 64 01 DD 42 16"));
  ASSERT_EQ(a.size(), 4104u);
  // The second argument matches the threshold in force, in dB: 5 here for the default of 50
  // tenths, 10 below after writing 100, and -20 in the next test.
  const DataRead d = ReadDataAnswer(a, 5);
  EXPECT_EQ(d.Code, 0xDD);
  EXPECT_EQ(d.Consumed, 4104u);
  ASSERT_EQ(d.Signal.size(), 1024u);
  const auto peak = std::max_element(d.Signal.begin(), d.Signal.end()) - d.Signal.begin();
  EXPECT_NEAR(peak * GaugeModel::kBinWidth, distance, 0.2);
  EXPECT_GT(d.DetectCount, 0);
  EXPECT_LT(d.DetectCount, 100) << "noise stays under the threshold line";
  // The threshold line follows the threshold parameter: 5 dB more puts it 5 dB higher.
  rig.Send(DirectRequest(0xD3, {0x00, 0x0B, 0x00, 100}));
  const DataRead d2 = ReadDataAnswer(rig.Send(Hex("68 03 03 68 64 01 DD 42 16")), 10);
  ASSERT_EQ(d2.Threshold.size(), 1024u);
  EXPECT_NEAR(d2.Threshold[500] - d.Threshold[500], 5.0, 0.11);
}

TEST(GaugeDirect, NegativeThresholdIsSentAsTheMonitorDecodesIt) {
  DirectRig rig;
  rig.Send(DirectRequest(0xD3, {0x00, 0x0B, 0xFF, 0xFF - 200}));  // -20 dB
  // FF 37 is 0xFFFF - 200, so 200 tenths below zero, in the same form as the -1 dB write above.
  const DataRead d = ReadDataAnswer(rig.Send(Hex("68 03 03 68 64 01 DD 42 16")), -20);
  ASSERT_EQ(d.Threshold.size(), 1024u);
  EXPECT_GT(d.DetectCount, 0);
  // Far bins: noise floor near 25 dB, threshold 25 + 6 - 20 dB.
  EXPECT_NEAR(d.Threshold[1000], 11.0, 0.5);
}

// The count field of the target list must equal the number of parsed targets, and one target must
// lie within 1 cm of the model's distance.
TEST(GaugeDirect, TargetListEndsWhereTheReaderExpects) {
  DirectRig rig;
  const double distance = rig.Model.Measure(rig.Now).Distance;
  const Bytes a = rig.Send(Hex("68 05 05 68 64 01 DA 01 20 60 16"));
  const DataRead d = ReadDataAnswer(a, 5);
  EXPECT_EQ(d.Code, 0xDA);
  EXPECT_EQ(d.Consumed, a.size());
  EXPECT_EQ(static_cast<std::size_t>(d.TargetCount), d.Targets.size());
  ASSERT_FALSE(d.Targets.empty());
  const bool echoFound = std::any_of(d.Targets.begin(), d.Targets.end(),
                                     [&](const auto& t) { return std::fabs(t.first - distance) < 0.01; });
  EXPECT_TRUE(echoFound);
  // Single-target mode with the maximum distance criterion: one target.
  rig.Send(DirectRequest(0xD3, {0x00, 0x10, 0x00, 0x00}));
  rig.Send(DirectRequest(0xD5, {0x01, 0x15, 0x00, 0x04}));
  const DataRead one = ReadDataAnswer(rig.Send(Hex("68 05 05 68 64 01 DA 01 20 60 16")), 5);
  ASSERT_EQ(one.Targets.size(), 1u);
  EXPECT_EQ(one.TargetCount, 1);
  // A working window that holds nothing: an empty list, still well ended.
  rig.Send(DirectRequest(0xD5, {0x01, 0x0A, 0x09, 0x00}));  // lower signal 230.4 dB
  const Bytes e = rig.Send(Hex("68 05 05 68 64 01 DA 01 20 60 16"));
  const DataRead none = ReadDataAnswer(e, 5);
  EXPECT_TRUE(none.Targets.empty());
  EXPECT_EQ(none.Consumed, e.size());
}

// With address 01 the valid checksum for D0 is 35, so 36 is wrong. With address 02 the sum 0x64 +
// 0x02 + 0xD0 = 0x136 makes 36 correct, so that frame is rejected only for its address.
TEST(GaugeDirect, DamagedFramesGetNoAnswer) {
  DirectRig rig;
  EXPECT_TRUE(rig.Send(Hex("68 03 03 68 64 01 D0 36 16")).empty());     // checksum
  EXPECT_TRUE(rig.Send(Hex("68 03 04 68 64 01 D0 35 16")).empty());     // lengths differ
  EXPECT_TRUE(rig.Send(Hex("68 03 03 68 64 02 D0 36 16")).empty());     // other address
  EXPECT_TRUE(rig.Send(Hex("68 03 03 68 64 01 C7 FC 16")).empty());     // unknown code
  // Once the line is direct, a well-formed RTU Modbus read to address 1 is also ignored.
  EXPECT_TRUE(rig.Send(Rtu(1, Cat({{3}, Word(0), Word(1)}))).empty());  // Modbus is not spoken here
  // Noise glued in front of a frame does not hide it.
  EXPECT_FALSE(rig.Send(Hex("00 FF 68 01 68 03 03 68 64 01 D0 35 16")).empty());
}

// Here the switch is requested over ASCII with an idle time of 30 s. The answer echoes the request
// and asks the line to move to 115200 baud in the direct format. 31 s later Poll falls back and
// queues one entry that returns the line to 9600 in the Modbus format.
TEST(GaugeDirect, LineTakesTheDirectFormatAfterTheSwitchAndTheModbusOneBack) {
  SimRig rig(FrameMode::Ascii, 7, 30);
  const Bytes req = Ascii(1, Cat({{6}, Word(109), Word(1)}));
  rig.Sim.Receive(rig.Now, req.data(), req.size());
  ASSERT_EQ(rig.Sim.Outbox().size(), 1u);
  EXPECT_EQ(rig.Sim.Outbox().back().Bytes, req) << "answered in the Modbus format first";
  EXPECT_EQ(rig.Sim.Outbox().back().BaudAfter, 115200);
  EXPECT_TRUE(rig.Sim.Outbox().back().DirectLine) << "8N1, as the monitor's worker leaves its port";
  rig.Sim.Outbox().clear();
  rig.Now += 31;
  rig.Sim.Poll(rig.Now);
  ASSERT_FALSE(rig.Sim.DirectMode());
  ASSERT_EQ(rig.Sim.Outbox().size(), 1u);
  EXPECT_EQ(rig.Sim.Outbox().back().BaudAfter, 9600);
  EXPECT_FALSE(rig.Sim.Outbox().back().DirectLine) << "the Modbus format again";
}

// The frame at 20 s restarts the 30 s count. Poll at 45 s is only 25 s after it, so the line stays
// direct. At 51 s, 31 s have passed and the line falls back.
TEST(GaugeDirect, BackToModbusAfterIdleTime) {
  DirectRig rig(30);
  rig.Now += 20;
  EXPECT_FALSE(rig.Send(Hex("68 03 03 68 64 01 D0 35 16")).empty());
  rig.Sim.Poll(rig.Now + 25);
  EXPECT_TRUE(rig.Sim.DirectMode()) << "a frame restarts the idle time";
  rig.Now += 31;
  rig.Sim.Poll(rig.Now);
  EXPECT_FALSE(rig.Sim.DirectMode());
  rig.Sim.Outbox().clear();
  // Modbus is answered again, and register 90, the mode, reads 0 (work), so the setup mode entered
  // by the switch is left as well.
  EXPECT_EQ(rig.Pdu(Cat({{3}, Word(90), Word(1)})), (Bytes{3, 2, 0, 0}));
}

// With DirectIdle 0 nothing is scheduled, and a day of polling (86400 s) leaves the line direct
// and still answering.
TEST(GaugeDirect, StaysDirectWithoutIdleFallBackByDefault) {
  EXPECT_EQ(SimOptions{}.DirectIdle, 0) << "falling back to Modbus is opt-in";
  DirectRig rig(SimOptions{}.DirectIdle);
  EXPECT_EQ(rig.Sim.NextDeadline(), GaugeSimulator::kNever) << "no idle deadline to wake for";
  rig.Now += 86400;
  rig.Sim.Poll(rig.Now);
  EXPECT_TRUE(rig.Sim.DirectMode());
  EXPECT_FALSE(rig.Send(Hex("68 03 03 68 64 01 D0 35 16")).empty());
}

// StartDirect enters the direct protocol without any Modbus request or answer and sets setup mode
// as register 109 does. a[6] is the code byte, after 68, the two lengths, 68 and two body bytes.
TEST(GaugeDirect, StartsInDirectModeWhenAsked) {
  SimRig rig(FrameMode::Rtu, 7, 0);
  rig.Sim.StartDirect(rig.Now);
  EXPECT_TRUE(rig.Sim.DirectMode());
  EXPECT_EQ(rig.Model.Mode(), 2) << "setup mode, as after register 109";
  EXPECT_TRUE(rig.Sim.Outbox().empty()) << "nothing is sent unasked";
  const Bytes a = rig.Send(Hex("68 03 03 68 64 01 D0 35 16"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), 0x16);
  EXPECT_EQ(a[6], 0xD0);
  rig.Sim.StartDirect(rig.Now);  // again: no second mode change
  EXPECT_TRUE(rig.Sim.DirectMode());
}

}  // namespace
}  // namespace kavrin::gaugesim::test
