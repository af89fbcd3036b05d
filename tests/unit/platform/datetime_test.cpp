/*
 * Checks the day-count date format against fixed tables: EncodeDateTime and DecodeDateTime must
 * turn a civil time into a double and back, where the integer part counts days from 30.12.1899 and
 * the fraction is the time of day. Further tests pin millisecond round trips, rounding that
 * carries into the next day, the log stamp text, conversion to and from Unix seconds and local
 * time, and the range checks of TryEncodeDateTime. They also require that non-finite or huge day
 * counts fall back to the base date instead of failing.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace kavrin {
namespace {

// One table row: a civil time and the day count it must encode to, and decode from, exactly.
struct DayCase {
  TCivilTime civil;
  double dayCount;
};

class DayCount : public ::testing::TestWithParam<DayCase> {};

// Runs both directions on each row and compares every field, so a decoder that only gets the date
// right still fails on the hour or millisecond.
TEST_P(DayCount, EncodesAndDecodes) {
  const DayCase& c = GetParam();
  EXPECT_DOUBLE_EQ(EncodeDateTime(c.civil), c.dayCount);
  const TCivilTime t = DecodeDateTime(c.dayCount);
  EXPECT_EQ(t.year, c.civil.year);
  EXPECT_EQ(t.month, c.civil.month);
  EXPECT_EQ(t.day, c.civil.day);
  EXPECT_EQ(t.hour, c.civil.hour);
  EXPECT_EQ(t.minute, c.civil.minute);
  EXPECT_EQ(t.second, c.civil.second);
  EXPECT_EQ(t.millisecond, c.civil.millisecond);
}

// Rows cover the base and its neighbours, negative counts, 2000 and 2024 as leap years, 2100 as
// another non-leap century, 1600 as a leap one, the Unix epoch and 9999-12-31. Worked example for
// the negative rule: -29.75 has integer part -29, which is 1.12.1899, and a magnitude fraction of
// 0.75, which is 18:00.
INSTANTIATE_TEST_SUITE_P(
    Table, DayCount,
    ::testing::Values(DayCase{{1899, 12, 30, 0, 0, 0, 0}, 0}, DayCase{{1899, 12, 30, 6, 0, 0, 0}, 0.25},
                      DayCase{{1899, 12, 31, 0, 0, 0, 0}, 1}, DayCase{{1899, 12, 29, 0, 0, 0, 0}, -1},
                      // Before the base: the day is the integer part, the time by magnitude.
                      DayCase{{1899, 12, 29, 6, 0, 0, 0}, -1.25}, DayCase{{1899, 12, 1, 18, 0, 0, 0}, -29.75},
                      DayCase{{1900, 1, 1, 0, 0, 0, 0}, 2}, DayCase{{1900, 2, 28, 0, 0, 0, 0}, 60},
                      DayCase{{1900, 3, 1, 0, 0, 0, 0}, 61},  // 1900 is not a leap year
                      DayCase{{1970, 1, 1, 0, 0, 0, 0}, 25569}, DayCase{{1970, 1, 1, 12, 0, 0, 0}, 25569.5},
                      DayCase{{2000, 2, 29, 0, 0, 0, 0}, 36585}, DayCase{{2000, 3, 1, 0, 0, 0, 0}, 36586},
                      DayCase{{2024, 2, 29, 12, 0, 0, 0}, 45351.5}, DayCase{{2100, 3, 1, 0, 0, 0, 0}, 73110},
                      DayCase{{1600, 2, 29, 0, 0, 0, 0}, -109512},
                      DayCase{{9999, 12, 31, 0, 0, 0, 0}, 2958465}));

// Uses the last second of a day, so losing a millisecond in the double would show up as a wrong
// second or day.
TEST(DateTime, MillisecondsSurviveTheRoundTrip) {
  for (int ms : {0, 1, 31, 500, 999}) {
    const TCivilTime in{2026, 12, 15, 23, 59, 59, ms};
    const TCivilTime out = DecodeDateTime(EncodeDateTime(in));
    EXPECT_EQ(out.millisecond, ms);
    EXPECT_EQ(out.second, 59);
    EXPECT_EQ(out.day, 15);
  }
}

// 1 - 1e-10 is less than half a millisecond below 1, so rounding to whole milliseconds must carry
// into 31.12.1899 00:00:00.000 rather than leave 30.12 at 23:59:59 with 1000 ms. The stamp check
// applies the same carry below the base.
TEST(DateTime, RoundingCarriesIntoTheNextDay) {
  const TCivilTime t = DecodeDateTime(1 - 1e-10);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.millisecond, 0);
  EXPECT_EQ(FormatLogStamp(-1 - 1e-10), "29.12.1899 00:00:00.000");
}

TEST(DateTime, LogStamp) {
  EXPECT_EQ(FormatLogStamp(EncodeDateTime({2026, 12, 15, 12, 0, 2, 31})), "15.12.2026 12:00:02.031");
  EXPECT_EQ(FormatLogStamp(EncodeDateTime({2024, 2, 29, 23, 59, 59, 999})), "29.02.2024 23:59:59.999");
  EXPECT_EQ(FormatLogStamp(0), "30.12.1899 00:00:00.000");
  EXPECT_EQ(FormatLogStamp(-1.25), "29.12.1899 06:00:00.000");
}

// 25569 days is 1970-01-01, so 43200 seconds add half a day and -86400 seconds give one day less.
// The last row puts the day-count base at -2209161600 Unix seconds.
TEST(DateTime, UnixSeconds) {
  struct {
    int64_t seconds;
    double dayCount;
  } cases[] = {{0, 25569},          {43200, 25569.5}, {-86400, 25568}, {951782400, 36585},  // 2000-02-29
               {1709164800, 45351},                                                         // 2024-02-29
               {-2209161600, 0}};                                                           // 1899-12-30
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(DateTimeFromUnix(c.seconds), c.dayCount) << c.seconds;
    EXPECT_EQ(DateTimeToUnix(c.dayCount), c.seconds) << c.dayCount;
  }
  // One second before the epoch is the last second of 1969.
  const TCivilTime t = DecodeDateTime(DateTimeFromUnix(-1));
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.second, 59);
  for (int64_t s : {int64_t{1}, int64_t{1700000003}, int64_t{4102444799}})
    EXPECT_EQ(DateTimeToUnix(DateTimeFromUnix(s)), s);
}

// NowDateTime must be local time, so the reference adds tm_gmtoff to the UTC seconds from time().
// Five seconds of slack cover the gap between the two reads.
TEST(DateTime, NowIsLocalTime) {
  const time_t before = time(nullptr);
  const double now = NowDateTime();
  tm local{};
  localtime_r(&before, &local);
  const int64_t localSeconds = static_cast<int64_t>(before) + local.tm_gmtoff;
  EXPECT_LE(std::llabs(DateTimeToUnix(now) - localSeconds), 5);
}

// d is preset to a value no valid date encodes to, and it is compared only when the call succeeds,
// where it must equal EncodeDateTime. Year 0 is rejected and 9999 accepted.
TEST(DateTime, TryEncodeRejectsFieldsOutOfRange) {
  struct {
    TCivilTime t;
    bool ok;
  } cases[] = {{{2024, 2, 29, 0, 0, 0, 0}, true},  {{2023, 2, 29, 0, 0, 0, 0}, false},
               {{1900, 2, 29, 0, 0, 0, 0}, false}, {{2000, 2, 29, 0, 0, 0, 0}, true},
               {{2023, 13, 1, 0, 0, 0, 0}, false}, {{2023, 4, 31, 0, 0, 0, 0}, false},
               {{2023, 1, 1, 24, 0, 0, 0}, false}, {{2023, 1, 1, 23, 59, 59, 999}, true},
               {{2023, 1, 1, 0, 60, 0, 0}, false}, {{2023, 1, 1, 0, 0, 0, 1000}, false},
               {{0, 1, 1, 0, 0, 0, 0}, false},     {{9999, 12, 31, 0, 0, 0, 0}, true}};
  for (const auto& c : cases) {
    double d = -12345;
    EXPECT_EQ(TryEncodeDateTime(c.t, d), c.ok) << c.t.year << "-" << c.t.month << "-" << c.t.day;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(d, EncodeDateTime(c.t));
    }
  }
}

// Each input, including 1e8 days, must decode to the base year and give Unix 0 and the base stamp,
// rather than overflowing or crashing.
TEST(DateTime, AbsurdDayCountsAreHarmless) {
  for (double d : {1e300, -1e300, std::nan(""), std::numeric_limits<double>::infinity(), 1e8}) {
    const TCivilTime t = DecodeDateTime(d);
    EXPECT_EQ(t.year, 1899);
    EXPECT_EQ(DateTimeToUnix(d), 0);
    EXPECT_EQ(FormatLogStamp(d), "30.12.1899 00:00:00.000");
  }
}

// The result is the year modulo 100, so 2105 gives 5 and 2000 gives 0.
TEST(DateTime, TwoDigitYear) {
  EXPECT_EQ(TwoDigitYear(2024), 24);
  EXPECT_EQ(TwoDigitYear(2000), 0);
  EXPECT_EQ(TwoDigitYear(1999), 99);
  EXPECT_EQ(TwoDigitYear(2105), 5);
}

}  // namespace
}  // namespace kavrin
