#include "platform/datetime.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <ctime>

namespace kavrin {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as a day count

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// About years -9999..19999: far beyond any device time, small enough for exact integer arithmetic.
constexpr double kMaxDays = 7000000;

bool InRange(double dayCount) {
  return std::fabs(dayCount) < kMaxDays;
}

// Splits a day count into whole days (signed) and milliseconds of the day, rounding to the millisecond.
void Split(double dayCount, int64_t& days, int64_t& ms) {
  double whole = std::trunc(dayCount);
  int64_t frac = std::llround(std::fabs(dayCount - whole) * kMsPerDay);
  days = static_cast<int64_t>(whole);
  if (frac >= kMsPerDay) {  // rounding reached the next day
    frac -= kMsPerDay;
    days += dayCount < 0 ? -1 : 1;
  }
  ms = frac;
}

}  // namespace

double EncodeDateTime(const TCivilTime& t) {
  const int64_t days = DaysFromCivil(t.year, t.month, t.day) + kUnixEpochDays;
  const double frac = (((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond) /
                      static_cast<double>(kMsPerDay);
  // Before 1899-12-30 the time is added by magnitude to the (negative) day.
  return days < 0 ? static_cast<double>(days) - frac : static_cast<double>(days) + frac;
}

bool TryEncodeDateTime(const TCivilTime& t, double& dayCount) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.hour < 0 || t.hour > 23 ||
      t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 ||
      t.millisecond > 999)
    return false;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.day > kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0)) return false;
  dayCount = EncodeDateTime(t);
  return true;
}

TCivilTime DecodeDateTime(double dayCount) {
  TCivilTime t;
  if (!InRange(dayCount)) return t;
  int64_t days = 0, ms = 0;
  Split(dayCount, days, ms);
  CivilFromDays(days - kUnixEpochDays, t.year, t.month, t.day);
  t.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.second = static_cast<int>(ms % 60);
  ms /= 60;
  t.minute = static_cast<int>(ms % 60);
  t.hour = static_cast<int>(ms / 60);
  return t;
}

namespace {

// The local-time offset is looked up once a minute: zone changes fall on whole minutes, and producers
// on time-critical threads must not queue on the time-zone lock for every log record.
std::atomic<int64_t> gOffsetCache{-1};  // (minute << 20) | (offset seconds + 2^19)

int64_t LocalOffsetSeconds(time_t secs) {
  const int64_t minute = static_cast<int64_t>(secs) / 60;
  const int64_t cached = gOffsetCache.load(std::memory_order_relaxed);
  if (cached >= 0 && (cached >> 20) == minute) return (cached & 0xFFFFF) - (1 << 19);
  tm local{};
  localtime_r(&secs, &local);
  const int64_t offset = local.tm_gmtoff;
  if (minute >= 0 && offset > -(1 << 19) && offset < (1 << 19))
    gOffsetCache.store((minute << 20) | (offset + (1 << 19)), std::memory_order_relaxed);
  return offset;
}

}  // namespace

double NowDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t localSecs = static_cast<int64_t>(ts.tv_sec) + LocalOffsetSeconds(ts.tv_sec);
  return DateTimeFromUnix(localSecs) + (ts.tv_nsec / 1000000) / static_cast<double>(kMsPerDay);
}

double DateTimeFromUnix(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int y, m, d;
  CivilFromDays(days, y, m, d);
  TCivilTime t{
      y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), 0};
  return EncodeDateTime(t);
}

int64_t DateTimeToUnix(double dayCount) {
  if (!InRange(dayCount)) return 0;
  int64_t days = 0, ms = 0;
  Split(dayCount, days, ms);
  // Rounded to the nearest second, the way a device clock is set.
  return (days - kUnixEpochDays) * 86400 + (ms + 500) / 1000;
}

std::string FormatLogStamp(double dayCount) {
  const TCivilTime t = DecodeDateTime(dayCount);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", t.day, t.month, t.year, t.hour, t.minute,
                     t.second, t.millisecond);
}

int TwoDigitYear(int year) {
  int r = year % 100;
  return r < 0 ? r + 100 : r;
}

}  // namespace kavrin
