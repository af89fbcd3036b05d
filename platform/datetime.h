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
double EncodeDateTime(const TCivilTime& t);
TCivilTime DecodeDateTime(double dayCount);
double NowDateTime();  // local time

// Device times are seconds since 1970-01-01, taken as they are (no zone shift).
double DateTimeFromUnix(int64_t seconds);
int64_t DateTimeToUnix(double dayCount);

std::string FormatLogStamp(double dayCount);  // "dd.mm.yyyy hh:nn:ss.zzz"
int TwoDigitYear(int year);                   // 2024 -> 24

}  // namespace kavrin
