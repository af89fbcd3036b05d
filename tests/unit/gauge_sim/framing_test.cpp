// Frames on the line: RTU by length or silence, ASCII by ':' .. CR LF; damaged input is ignored.
#include <gtest/gtest.h>

#include "tests/unit/gauge_sim/sim_test_util.h"

namespace kavrin::gaugesim::test {
namespace {

const Bytes kReadAddr = Cat({{3}, Word(0), Word(1)});

TEST(GaugeRtuFraming, KnownRequestIsAnsweredAtOnceAndMatchesTheReferenceFrame) {
  SimRig rig;
  const Bytes req{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  rig.Sim.Receive(rig.Now, req.data(), req.size());
  ASSERT_EQ(rig.Sim.Outbox().size(), 1u);  // no silence needed
  const Outgoing& out = rig.Sim.Outbox().front();
  EXPECT_EQ(out.Bytes, Rtu(1, {3, 2, 0, 1}));
  EXPECT_NEAR(out.Due, rig.Now + 0.002, 1e-9);  // response delay register, 2 ms
}

TEST(GaugeRtuFraming, FrameInPiecesAndFrameOfVaryingLengthNeedNoLuck) {
  SimRig rig;
  const Bytes req = Rtu(1, kReadAddr);
  // Two pieces closer together than the silence: one frame.
  rig.Sim.Receive(rig.Now, req.data(), 3);
  rig.Sim.Receive(rig.Now + 0.001, req.data() + 3, req.size() - 3);
  EXPECT_EQ(rig.Sim.Outbox().size(), 1u);
  rig.Sim.Outbox().clear();
  // Diagnostics with four data words: its length is not fixed, silence ends it.
  const Bytes diag = Rtu(1, Cat({{8}, Word(0), Word(1), Word(2), Word(3), Word(4)}));
  rig.Sim.Receive(rig.Now, diag.data(), diag.size());
  EXPECT_TRUE(rig.Sim.Outbox().empty());
  EXPECT_NEAR(rig.Sim.NextDeadline(), rig.Now + 0.005, 1e-9);
  rig.Sim.Poll(rig.Now + 0.006);
  ASSERT_EQ(rig.Sim.Outbox().size(), 1u);
  EXPECT_EQ(rig.Sim.Outbox().front().Bytes, diag);
}

struct NoiseCase {
  const char* Name;
  Bytes Input;
};

class GaugeRtuNoise : public ::testing::TestWithParam<NoiseCase> {};

// After each kind of damage the gauge stays silent, then answers the next sound frame.
TEST_P(GaugeRtuNoise, DamagedInputIsIgnoredAndTheNextFrameAnswered) {
  SimRig rig;
  EXPECT_TRUE(rig.Send(GetParam().Input).empty()) << GetParam().Name;
  EXPECT_EQ(rig.Pdu(kReadAddr), (Bytes{3, 2, 0, 1})) << GetParam().Name;
}

Bytes BadCrc() {
  Bytes f = Rtu(1, kReadAddr);
  f.back() ^= 0x01;
  return f;
}
Bytes Truncated() {
  Bytes f = Rtu(1, Cat({{16}, Word(101), Word(2), {4}, Word(1), Word(2)}));
  f.erase(f.end() - 3, f.end());
  return f;
}
Bytes GarbageThenFrame() {
  return Cat({{0x55, 0xAA, 0x01}, Rtu(1, kReadAddr)});
}
Bytes OtherAddress() {
  return Rtu(2, kReadAddr);
}
Bytes Long() {
  return Bytes(700, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Table, GaugeRtuNoise,
                         ::testing::Values(NoiseCase{"bad_crc", BadCrc()},
                                           NoiseCase{"truncated", Truncated()},
                                           NoiseCase{"garbage_glued_to_a_frame", GarbageThenFrame()},
                                           NoiseCase{"other_address", OtherAddress()},
                                           NoiseCase{"seven_hundred_bytes", Long()},
                                           NoiseCase{"one_byte", {0x01}}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(GaugeRtuFraming, TwoFramesInOneChunkAreBothAnswered) {
  SimRig rig;
  const Bytes two = Cat({Rtu(1, kReadAddr), Rtu(1, Cat({{4}, Word(40), Word(1)}))});
  rig.Sim.Receive(rig.Now, two.data(), two.size());
  EXPECT_EQ(rig.Sim.Outbox().size(), 2u);
}

TEST(GaugeAsciiFraming, AsciiRequestGetsAsciiAnswerWithLrc) {
  SimRig rig(FrameMode::Ascii);
  const std::string req = ":010300000001FB\r\n";
  const Bytes a = rig.Send(Bytes(req.begin(), req.end()));
  EXPECT_EQ(std::string(a.begin(), a.end()), ":0103020001F9\r\n");
}

TEST(GaugeAsciiFraming, NoiseBadLrcAndBrokenFramesAreIgnored) {
  SimRig rig(FrameMode::Ascii);
  const std::vector<std::string> bad = {
      ":010300000001FC\r\n",  // LRC off by one
      ":0103000000\r\n",      // cut short: the last pair is no LRC of the rest
      ":01030000000G01\r\n",  // not hexadecimal
      ":010300000001F\r\n",   // odd number of characters
      "xyz\r\n",              // no colon
  };
  for (const auto& s : bad) EXPECT_TRUE(rig.Send(Bytes(s.begin(), s.end())).empty()) << s;
  // A frame restarted by ':' drops the part before it; noise before the colon is skipped.
  const std::string good = "garbage:0103:010300000001FB\r\n";
  const Bytes a = rig.Send(Bytes(good.begin(), good.end()));
  EXPECT_EQ(std::string(a.begin(), a.end()), ":0103020001F9\r\n");
  EXPECT_EQ(Bytes(a.begin(), a.end()), Ascii(1, {3, 2, 0, 1}));
}

TEST(GaugeAsciiFraming, PartialFrameIsDroppedAfterASecondOfSilence) {
  SimRig rig(FrameMode::Ascii);
  const std::string part = ":0103000000";
  rig.Sim.Receive(rig.Now, reinterpret_cast<const uint8_t*>(part.data()), part.size());
  rig.Sim.Poll(rig.Now + 1.5);
  const std::string rest = "01FB\r\n";
  rig.Sim.Receive(rig.Now + 1.6, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  EXPECT_TRUE(rig.Sim.Outbox().empty());
}

}  // namespace
}  // namespace kavrin::gaugesim::test
