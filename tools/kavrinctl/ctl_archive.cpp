/*
 * Reads the level gauge's archives through a caller-supplied exchange function that runs one task
 * and returns its result array. ParseArchiveArgs turns the `archive` words into a TArchiveRequest.
 * RunArchiveRead first reads the one holding register the request depends on, if any: the clock
 * for the mode log, or the archive period for the periodic archive. It then sends one task per
 * record and prints each answer as soon as it returns. Tasks are TVariant arrays from
 * ArchiveTimeTask, ModeLogTask and ReadRegisterTask; in each answer, element 4 holds the decoded
 * value, which Field reads field by field. Every exchange gets its own QID, counting up from 1.
 */
#include "tools/kavrinctl/ctl_archive.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/datetime.h"
#include "server/modbus/modbus_types.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {
namespace {

constexpr uint16_t kClockRegister = 0x8000;           // u32, seconds since 1970
constexpr uint16_t kArchivePeriodRegister = 104;      // 5..14
// ParseTime refuses times outside these bounds, which keeps year - 2000 in ArchiveTimeTask within
// 0..99.
constexpr int64_t kFirstArchiveTime = 946684800;      // 2000-01-01: the request carries year - 2000
constexpr int64_t kLastArchiveTime = 4102444800 - 1;  // 2099-12-31 23:59:59

const char* KindName(TArchiveKind k) {
  switch (k) {
    case TArchiveKind::Hourly:
      return "hourly";
    case TArchiveKind::Daily:
      return "daily";
    case TArchiveKind::Periodic:
      return "periodic";
    default:
      // Only ModeLog is left for the default branch.
      return "mode-log";
  }
}

TCivilTime Civil(int64_t seconds) {
  return DecodeDateTime(DateTimeFromUnix(seconds));
}

std::string TimeText(int64_t seconds) {
  const TCivilTime t = Civil(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::string StepText(int64_t step) {
  // For example, 3600 gives "1 h", 86400 gives "24 h" and 1800 gives "30 min".
  return step % 3600 == 0 ? fmt::format("{} h", step / 3600) : fmt::format("{} min", step / 60);
}

// "YYYY-MM-DD", or with a time "YYYY-MM-DDThh:mm[:ss]" (a space instead of the T as well).
int64_t ParseTime(const std::string& text, bool dateOnly, const char* what) {
  TCivilTime t;
  int used = 0;
  // %n records how many characters were consumed, and used == 10 demands exactly four, two and two
  // digits: "2026-3-09" stops at 9 characters and is refused.
  bool ok = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &t.year, &t.month, &t.day, &used) == 3 && used == 10;
  // Anything after the date must be one 'T' or space followed by exactly "hh:mm:ss" (8 characters)
  // or "hh:mm" (5 characters). A date-only field refuses any tail.
  if (ok && static_cast<size_t>(used) != text.size()) {
    const char sep = text[static_cast<size_t>(used)];
    const std::string rest = text.substr(static_cast<size_t>(used) + 1);
    int more = 0;
    ok = !dateOnly && (sep == 'T' || sep == ' ') &&
         ((std::sscanf(rest.c_str(), "%2d:%2d:%2d%n", &t.hour, &t.minute, &t.second, &more) == 3 &&
           more == 8 && rest.size() == 8) ||
          (std::sscanf(rest.c_str(), "%2d:%2d%n", &t.hour, &t.minute, &more) == 2 && more == 5 &&
           rest.size() == 5));
  }
  double day = 0;
  // A date that parsed but that TryEncodeDateTime refuses gets the same message as a malformed
  // one.
  if (!ok || !TryEncodeDateTime(t, day))
    throw EUsageError(fmt::format("{} must be {}, got '{}'", what,
                                  dateOnly ? "a date YYYY-MM-DD" : "YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss]",
                                  text));
  const int64_t s = DateTimeToUnix(day);
  if (s < kFirstArchiveTime || s > kLastArchiveTime)
    throw EUsageError(fmt::format(
        "{} must lie in the years 2000 to 2099 (the gauge counts two-digit years), got '{}'", what, text));
  return s;
}

TVariant ArchiveTypes() {
  // Seven fields, in the order ArchiveRecordToJson reads them: stamp, operating, failure and flags
  // as unsigned double words, then min, max and avg as singles.
  return TVariant::Array(
      {TVariant(int32_t{dtUnsignedDoubleWord}), TVariant(int32_t{dtUnsignedDoubleWord}),
       TVariant(int32_t{dtUnsignedDoubleWord}), TVariant(int32_t{dtUnsignedDoubleWord}),
       TVariant(int32_t{dtSingle}), TVariant(int32_t{dtSingle}), TVariant(int32_t{dtSingle})},
      0, varVariant);
}

TVariant ReadRegisterTask(int32_t qid, uint16_t reg, int32_t type) {
  return TVariant::Array({TVariant(int32_t{mbReadHoldRegs}), TVariant(qid), TVariant(int32_t{0}),
                          TVariant(int32_t{reg}), TVariant(type), TVariant(int32_t{1})});
}

// Field i of a record value: the decoded record is one array of its fields.
const TVariant& Field(const TVariant& v, int i) {
  if (!v.IsArray()) throw std::runtime_error("the record is not an array of fields");
  // With bounds 0..6, i = 6 passes and i = 7 throws. Offsetting from LowBound also works for
  // arrays whose lower bound is not 0.
  if (v.HighBound() - v.LowBound() < i) throw std::runtime_error("the record has too few fields");
  return v[v.LowBound() + i];
}

// One register read before the records; its value, or runtime_error saying what failed.
int64_t ReadRegister(const TArchiveExchange& exchange, int32_t qid, uint16_t reg, int32_t type,
                     const char* what) {
  const TVariant r = exchange(ReadRegisterTask(qid, reg, type));
  const int code = ResultCode(r);
  // A nonzero code stops the whole read, because the records cannot be requested or judged without
  // this value.
  if (code != 0)
    throw std::runtime_error(
        fmt::format("the gauge's {} (holding register {}) could not be read: result {}", what, reg, code));
  const TVariant& v = r[4];
  // The value may come back as an array or as a scalar; for an array the first element is taken.
  return (v.IsArray() ? v[v.LowBound()] : v).ToInt64();
}

int64_t RecordCount(const TArchiveRequest& r, int64_t step) {
  // Days are whole: the daily archive's range is two dates.
  return r.Kind == TArchiveKind::Daily ? (r.To - r.From) / 86400 : ArchiveRecordCount(r.From, r.To, step);
}

void CheckRange(const TArchiveRequest& r, int64_t step) {
  // Zero also covers TO at or before FROM, since the count is then zero or negative.
  if (RecordCount(r, step) <= 0)
    throw EUsageError(fmt::format("the range {} .. {} is shorter than one archive period ({})",
                                  TimeText(r.From), TimeText(r.To), StepText(step)));
}

std::string Head(TArchiveKind kind, int64_t at, const TVariant& result) {
  // The object is left open; each caller appends its own fields and the closing brace.
  return fmt::format("{{\"archive\":\"{}\",\"at\":\"{}\",\"result\":{}", KindName(kind), TimeText(at),
                     ResultCode(result));
}

}  // namespace

bool IsArchiveCall(const TCtlOptions& o) {
  return o.call == "archive";
}

TArchiveRequest ParseArchiveArgs(const TCtlOptions& o) {
  const auto& a = o.args;
  if (a.empty())
    throw EUsageError(
        "usage: archive hourly|periodic FROM TO, archive daily FROM TO or archive mode-log INDEX COUNT");
  if (o.periodMs != 0) throw EUsageError("archive reads once: --period and --repeat do not apply");
  TArchiveRequest r;
  const std::string& kind = a[0];
  if (kind == "mode-log") {
    if (a.size() != 3) throw EUsageError("usage: archive mode-log INDEX COUNT");
    r.Kind = TArchiveKind::ModeLog;
    r.Index = static_cast<int32_t>(ParseInt(a[1], "INDEX", 0, 65535));
    // The upper bound keeps Index + Count <= 65536, so the last slot read is at most 65535; INDEX
    // 65530 allows COUNT up to 6.
    r.Count = static_cast<int32_t>(ParseInt(a[2], "COUNT", 1, 65536 - r.Index));
    return r;
  }
  if (kind == "hourly")
    r.Kind = TArchiveKind::Hourly;
  else if (kind == "daily")
    r.Kind = TArchiveKind::Daily;
  else if (kind == "periodic")
    r.Kind = TArchiveKind::Periodic;
  else
    throw EUsageError(fmt::format("unknown archive '{}' (hourly, daily, periodic or mode-log)", kind));
  if (a.size() != 3) throw EUsageError(fmt::format("usage: archive {} FROM TO", kind));
  const bool daily = r.Kind == TArchiveKind::Daily;
  r.From = ParseTime(a[1], daily, "FROM");
  r.To = ParseTime(a[2], daily, "TO");
  // The periodic archive's period is the gauge's: its range is judged once that is read.
  if (r.Kind != TArchiveKind::Periodic) CheckRange(r, daily ? 86400 : 3600);
  return r;
}

std::string ArchiveHelpText() {
  return R"(Archives of the level gauge (function 65, one record per exchange, one line per record):
  archive hourly FROM TO          hourly records from FROM, one an hour, for the hours up to TO
  archive daily FROM TO           daily records of the days FROM, FROM + 1 ... before TO (dates)
  archive periodic FROM TO        periodic records, with the period the gauge reports (register 104)
  archive mode-log INDEX COUNT    COUNT slots of the mode-change log from INDEX (0 = the oldest)
  FROM and TO are the gauge's own clock: YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss] (daily: dates). The
  count of records is the range in periods, halves to even (30 minutes of hourly archive read none,
  90 minutes two); a range shorter than one period is refused. Each line:
    {"archive":"hourly","at":"2026-03-09T06:00:00","result":0,"time":"2026-03-09T06:00:00",
     "operating":3600,"failure":0,"flags":24,"min":3.279699,"max":16.765568,"avg":9.993541}
    {"archive":"mode-log","index":0,"result":0,"time":"2026-01-29T00:00:00","mode":0}
  "at" is the time asked for; "time" is the record's own stamp, null for a period without a record
  and for an erased mode-log slot (stamped after the gauge's clock, read first). "flags" are the
  abnormal-situation bits 0..5; "mode" is 0 work, 1 service, 2 setup. A failed exchange gives only
  "result" (its MBResult code) and the read goes on with the next record.
)";
}

int64_t ArchiveRecordCount(int64_t from, int64_t to, int64_t step) {
  // Step 0, which an unknown period code produces, gives no records instead of a division by zero.
  if (step <= 0) return 0;
  // nearbyint uses the current rounding mode, which by default rounds halves to even. For example,
  // 150 minutes of hourly archive is 2.5 and gives 2 records.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(to - from) / static_cast<double>(step)));
}

int64_t PeriodicArchiveStep(int64_t code) {
  static const int64_t kMinutes[] = {1, 2, 5, 6, 10, 15, 20, 30, 60, 120};
  // For example, code 13 gives 60 minutes, or 3600 s; codes 4 and 15 give 0.
  return code >= 5 && code <= 14 ? kMinutes[code - 5] * 60 : 0;
}

TVariant ArchiveTimeTask(int32_t qid, TArchiveKind kind, int64_t at) {
  const TCivilTime t = Civil(at);
  auto i4 = [](int v) { return TVariant(int32_t{v}); };
  // The year is sent as its offset from 2000 and the other civil fields as they are; element 2 is
  // the archive number from TArchiveKind.
  return TVariant::Array({i4(mbReadTimeArch), TVariant(qid), i4(static_cast<int>(kind)), i4(1),
                          i4(t.year - 2000), i4(t.month), i4(t.day), i4(t.hour), i4(t.minute), i4(t.second),
                          ArchiveTypes()});
}

TVariant ModeLogTask(int32_t qid, int32_t index) {
  return TVariant::Array(
      {TVariant(int32_t{mbReadIndexArch}), TVariant(qid), TVariant(int32_t{3}), TVariant(int32_t{1}),
       TVariant(index),
       TVariant::Array({TVariant(int32_t{dtUnsignedDoubleWord}), TVariant(int32_t{dtUnsignedWord})}, 0,
                       varVariant)});
}

std::string ArchiveRecordToJson(TArchiveKind kind, int64_t at, const TVariant& result) {
  std::string line = Head(kind, at, result);
  // A failed exchange gives only the head, with its result code.
  if (ResultCode(result) != 0) return line + "}";
  const TVariant& v = result[4];
  const uint32_t stamp = Field(v, 0).ToUInt32();
  // A stamp of 0 means the gauge has no record for the period asked for.
  if (stamp == 0) return line + ",\"time\":null}";
  return line + fmt::format(
                    ",\"time\":\"{}\",\"operating\":{},\"failure\":{},\"flags\":{},\"min\":{},"
                    "\"max\":{},\"avg\":{}}}",
                    TimeText(stamp), Field(v, 1).ToUInt32(), Field(v, 2).ToUInt32(), Field(v, 3).ToUInt32(),
                    VariantToJson(Field(v, 4)), VariantToJson(Field(v, 5)), VariantToJson(Field(v, 6)));
}

std::string ModeLogRecordToJson(int32_t index, int64_t clock, const TVariant& result) {
  std::string line =
      fmt::format("{{\"archive\":\"mode-log\",\"index\":{},\"result\":{}", index, ResultCode(result));
  if (ResultCode(result) != 0) return line + "}";
  const TVariant& v = result[4];
  const int64_t stamp = Field(v, 0).ToUInt32();
  // Erased memory reads as all ones: a stamp after the clock holds no mode change.
  if (stamp > clock) return line + ",\"time\":null}";
  return line + fmt::format(",\"time\":\"{}\",\"mode\":{}}}", TimeText(stamp), Field(v, 1).ToUInt32());
}

bool RunArchiveRead(const TCtlOptions& o, const TArchiveExchange& exchange,
                    const std::function<void(const std::string&)>& print) {
  const TArchiveRequest r = ParseArchiveArgs(o);
  int32_t qid = 1;
  bool allOk = true;
  // Prints the record's line; without the link every later record would only say so again.
  auto show = [&](const TVariant& result, const std::string& line) {
    print(line);
    const int code = ResultCode(result);
    allOk = allOk && code == 0;
    // The line is printed before the throw, so the failing record still appears and the read then
    // stops.
    if (code == mbcNoTransport) throw std::runtime_error("the link to the gauge was lost");
  };

  if (r.Kind == TArchiveKind::ModeLog) {
    // The clock read takes QID 1, so the slot reads start at QID 2.
    const int64_t clock = ReadRegister(exchange, qid++, kClockRegister, dtUnsignedDoubleWord, "clock");
    for (int32_t k = 0; k < r.Count; ++k) {
      const TVariant result = exchange(ModeLogTask(qid++, r.Index + k));
      show(result, ModeLogRecordToJson(r.Index + k, clock, result));
    }
    return allOk;
  }

  int64_t step = r.Kind == TArchiveKind::Daily ? 86400 : 3600;
  if (r.Kind == TArchiveKind::Periodic) {
    const int64_t code =
        ReadRegister(exchange, qid++, kArchivePeriodRegister, dtUnsignedWord, "archive period");
    step = PeriodicArchiveStep(code);
    if (step == 0)
      throw std::runtime_error(
          fmt::format("the gauge reports archive period code {} (5..14 expected)", code));
    // Only now, with the period known, can the periodic range be checked against it.
    CheckRange(r, step);
  }
  const int64_t n = RecordCount(r, step);
  for (int64_t k = 0; k < n; ++k) {
    // Times step from FROM itself: hourly from 06:00 with n = 3 asks for 06:00, 07:00 and 08:00.
    const int64_t at = r.From + k * step;
    const TVariant result = exchange(ArchiveTimeTask(qid++, r.Kind, at));
    show(result, ArchiveRecordToJson(r.Kind, at, result));
  }
  return allOk;
}

}  // namespace kavrin::ctl
