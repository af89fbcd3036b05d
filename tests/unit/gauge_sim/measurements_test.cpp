// Measurements over Modbus: consistent with each other and with the settings; archives and mode log.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/unit/gauge_sim/sim_test_util.h"

namespace kavrin::gaugesim::test {
namespace {

struct Reading {
  float Distance, Level, Volume, Temperature;
  uint8_t Alarms;
};

Reading Read(SimRig& rig) {
  const Bytes dl = rig.ReadInput(0xC03A, 6);
  const Bytes t = rig.ReadInput(0xC038, 2);
  const Bytes st = rig.ReadInput(39, 2);
  EXPECT_EQ(dl.size(), 14u);
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(st.size(), 6u);
  if (dl.size() != 14u || t.size() != 6u || st.size() != 6u) return {};
  return {FloatAt(dl, 2), FloatAt(dl, 6), FloatAt(dl, 10), FloatAt(t, 2), st[5]};
}

TEST(GaugeMeasurements, DistanceAndLevelAddUpToTheBasisAndChangeSlowly) {
  SimRig rig;
  Reading prev = Read(rig);
  for (int s = 0; s < 600; s += 7) {
    rig.Now += 7;
    const Reading r = Read(rig);
    EXPECT_NEAR(r.Distance + r.Level, 20.0, 1e-4);
    EXPECT_GE(r.Level, 0.0f);
    EXPECT_LE(r.Level, 20.0f);
    EXPECT_LT(std::fabs(r.Level - prev.Level), 0.5) << "level jumps";
    EXPECT_GT(r.Temperature, -40.0f);
    EXPECT_LT(r.Temperature, 70.0f);
    prev = r;
  }
  // A new basis moves the distance, not the level's share of it.
  ASSERT_EQ(rig.WriteFloats(0xC0E0, {12.0f}).size(), 5u);
  const Reading r = Read(rig);
  EXPECT_NEAR(r.Distance + r.Level, 12.0, 1e-4);
}

TEST(GaugeMeasurements, SameSeedSameValuesOtherSeedOtherValues) {
  SimRig a(FrameMode::Rtu, 5), b(FrameMode::Rtu, 5), c(FrameMode::Rtu, 6);
  const Reading ra = Read(a), rb = Read(b), rc = Read(c);
  EXPECT_EQ(ra.Level, rb.Level);
  EXPECT_EQ(ra.Temperature, rb.Temperature);
  EXPECT_NE(ra.Level, rc.Level);
}

TEST(GaugeMeasurements, VolumeFollowsTheCharacteristicTable) {
  SimRig rig;
  // A straight table: H = 0, 1, .. 31 m and V = 10 x H; then the volume is ten times the level.
  std::vector<float> h, v;
  for (int k = 0; k < 32; ++k) {
    h.push_back(static_cast<float>(k));
    v.push_back(10.0f * static_cast<float>(k));
  }
  for (int step = 0; step < 4; ++step) {
    ASSERT_EQ(rig.WriteFloats(static_cast<uint16_t>(0xC0E2 + 16 * step),
                              std::vector<float>(h.begin() + 8 * step, h.begin() + 8 * step + 8))
                  .size(),
              5u);
    ASSERT_EQ(rig.WriteFloats(static_cast<uint16_t>(0xC122 + 16 * step),
                              std::vector<float>(v.begin() + 8 * step, v.begin() + 8 * step + 8))
                  .size(),
              5u);
  }
  for (int i = 0; i < 5; ++i) {
    const Reading r = Read(rig);
    EXPECT_NEAR(r.Volume, 10.0 * r.Level, 1e-3);
    rig.Now += 100;
  }
  // The table ends where the levels stop rising: beyond H3 the volume stays at V3.
  ASSERT_EQ(rig.WriteFloats(0xC0E2 + 8, {0.5f}).size(), 5u);  // H5 = 0.5 < H4
  const Reading r = Read(rig);
  ASSERT_GT(r.Level, 3.0f);
  EXPECT_NEAR(r.Volume, 30.0, 1e-3);
}

TEST(GaugeMeasurements, AlarmBitsFollowTheSetpoints) {
  SimRig rig;
  const Reading r = Read(rig);
  // Setpoints around the level: no setpoint alarm.
  ASSERT_EQ(rig.WriteFloats(0xC0D4, {r.Level - 1.0f, r.Level + 1.0f}).size(), 5u);
  EXPECT_EQ(Read(rig).Alarms & 0x18, 0);
  // Lower setpoint above the level: bit 3; upper below it: bit 4.
  ASSERT_EQ(rig.WriteFloats(0xC0D4, {r.Level + 1.0f, r.Level + 2.0f}).size(), 5u);
  EXPECT_EQ(Read(rig).Alarms & 0x18, 0x08);
  ASSERT_EQ(rig.WriteFloats(0xC0D4, {0.0f, r.Level - 1.0f}).size(), 5u);
  EXPECT_EQ(Read(rig).Alarms & 0x18, 0x10);
  EXPECT_EQ(Read(rig).Alarms & 0x02, 0) << "bit 1 is never set";
}

TEST(GaugeArchives, HourlyRecordByTimeIsThePeriodAroundTheTime) {
  SimRig rig;
  // 2026-03-10 09:30:15 (year 26): the record of 09:00.
  const Bytes a = rig.Pdu(Cat({{65}, Word(0), Word(1), {1, 15, 30, 9, 10, 3, 26}}));
  ASSERT_EQ(a.size(), 2u + 28u);
  EXPECT_EQ(a[1], 28);
  EXPECT_EQ(U32At(a, 2), SimRig::kClock - 3 * 3600);
  EXPECT_EQ(U32At(a, 6), 3600u);
  const float mn = FloatAt(a, 18), mx = FloatAt(a, 22), avg = FloatAt(a, 26);
  EXPECT_LE(mn, avg);
  EXPECT_LE(avg, mx);
  EXPECT_LT(U32At(a, 14), 64u) << "flags use bits 0..5";

  // The current hour is not over: no record, time 0.
  const Bytes now = rig.Pdu(Cat({{65}, Word(0), Word(1), {1, 0, 0, 12, 10, 3, 26}}));
  ASSERT_EQ(now.size(), 30u);
  EXPECT_EQ(U32At(now, 2), 0u);
}

TEST(GaugeArchives, SeveralRecordsDailyAndPeriodic) {
  SimRig rig;
  const Bytes d = rig.Pdu(Cat({{65}, Word(1), Word(3), {1, 0, 0, 0, 7, 3, 26}}));
  ASSERT_EQ(d.size(), 2u + 3 * 28u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(U32At(d, 2 + 28 * k), SimRig::kClock - 12 * 3600 - (3 - k) * 86400);
    EXPECT_EQ(U32At(d, 6 + 28 * k), 86400u);
  }
  // Periodic archive with register 104 = 7 (5 min).
  ASSERT_EQ(rig.Pdu(Cat({{6}, Word(104), Word(7)})).size(), 5u);
  const Bytes p = rig.Pdu(Cat({{65}, Word(2), Word(2), {1, 7, 12, 11, 10, 3, 26}}));
  ASSERT_EQ(p.size(), 2u + 2 * 28u);
  EXPECT_EQ(U32At(p, 2), SimRig::kClock - 3600 + 600);
  EXPECT_EQ(U32At(p, 30), SimRig::kClock - 3600 + 900);
  EXPECT_EQ(U32At(p, 6), 300u);
}

TEST(GaugeArchives, ClearingLeavesNoRecordsUntilPeriodsEnd) {
  SimRig rig;
  const Bytes clear = rig.Pdu(Cat({{16}, Word(103), Word(1), {2}, Word(1)}));
  ASSERT_EQ(clear.size(), 5u);
  EXPECT_EQ(rig.ReadHolding(103, 1), (Bytes{3, 2, 0, 0}));
  EXPECT_EQ(U32At(rig.Pdu(Cat({{65}, Word(0), Word(1), {1, 0, 0, 9, 10, 3, 26}})), 2), 0u);
  EXPECT_EQ(U32At(rig.Pdu(Cat({{65}, Word(0), Word(1), {0}, Word(0)})), 2), 0u);
  EXPECT_EQ(U32At(rig.Pdu(Cat({{65}, Word(3), Word(1), {0}, Word(0)})), 2), 0xFFFFFFFFu)
      << "mode log emptied";
  // An hour and a half later the 12:00 record exists (the 13:00 one is still running).
  rig.Now += 5400;
  const Bytes a = rig.Pdu(Cat({{65}, Word(0), Word(2), {0}, Word(0)}));
  ASSERT_EQ(a.size(), 2u + 56u);
  EXPECT_EQ(U32At(a, 2), SimRig::kClock);
  EXPECT_EQ(U32At(a, 30), 0u);
}

TEST(GaugeArchives, ModeLogByIndexHoldsTimeAndMode) {
  SimRig rig;
  const Bytes first = rig.Pdu(Cat({{65}, Word(3), Word(3), {0}, Word(0)}));
  ASSERT_EQ(first.size(), 2u + 18u);
  EXPECT_EQ(first[1], 18);
  EXPECT_GT(U32At(first, 2), 0u);
  EXPECT_EQ(U16At(first, 6), 0);   // work
  EXPECT_EQ(U16At(first, 12), 1);  // service
  EXPECT_EQ(U16At(first, 18), 0);
  // Beyond the log, by index or by time: an erased slot, stamped after any clock and with no valid mode,
  // so that the monitor shows "-" instead of a change to work mode in 1970.
  const Bytes erased = Cat({{65, 6}, Bytes(6, 0xFF)});
  EXPECT_EQ(rig.Pdu(Cat({{65}, Word(3), Word(1), {0}, Word(500)})), erased);
  const Bytes tail = rig.Pdu(Cat({{65}, Word(3), Word(2), {0}, Word(2)}));
  ASSERT_EQ(tail.size(), 2u + 12u);
  EXPECT_EQ(U16At(tail, 6), 0);
  EXPECT_EQ(Bytes(tail.begin() + 8, tail.end()), Bytes(6, 0xFF));
  EXPECT_EQ(rig.Pdu(Cat({{65}, Word(3), Word(1), {1, 0, 0, 0, 1, 1, 99}})), erased);
  // Switching to the direct protocol is logged as setup mode.
  ASSERT_EQ(rig.Pdu(Cat({{6}, Word(109), Word(1)})).size(), 5u);
  const auto& log = rig.Model.ModeLog();
  EXPECT_EQ(log.back().Mode, 2);
}

}  // namespace
}  // namespace kavrin::gaugesim::test
