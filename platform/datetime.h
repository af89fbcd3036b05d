// Date-time values as day counts since 1899-12-30 (the automation date type).
#pragma once

#include <cstdint>
#include <string>

namespace kavrin {

struct TCivilTime {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Negative day counts follow the runtime's rule: the integer part is the day, the fraction is the time
// of day by magnitude (-1.25 is 1899-12-29 06:00).
// Fields outside their range carry over (day 32 of January is 1 February), as in calendar arithmetic.
double EncodeDateTime(const TCivilTime& t);
// False when a field is out of range (month 13, 30 February, hour 24, year outside 1..9999).
bool TryEncodeDateTime(const TCivilTime& t, double& dayCount);
// Day counts beyond years -9999..19999 (and NaN) decode as 1899-12-30 00:00.
TCivilTime DecodeDateTime(double dayCount);
double NowDateTime();  // local time

// Device times are seconds since 1970-01-01, taken as they are (no zone shift).
double DateTimeFromUnix(int64_t seconds);
int64_t DateTimeToUnix(double dayCount);  // 0 for day counts out of the range above

std::string FormatLogStamp(double dayCount);  // "dd.mm.yyyy hh:nn:ss.zzz"
int TwoDigitYear(int year);                   // 2024 -> 24

}  // namespace kavrin
