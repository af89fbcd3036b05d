// kavrinctl's archive read: the level gauge's hourly, daily and periodic archives by time and its
// mode-change log by index, one record per exchange (Modbus function 65), one output line per record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/variant.h"

namespace kavrin::ctl {

struct TCtlOptions;

// The gauge's archive numbers (element 2 of the task property array).
enum class TArchiveKind { Hourly = 0, Daily = 1, Periodic = 2, ModeLog = 3 };

// What `archive KIND ...` asks for. Times are the gauge's own clock: seconds since 1970-01-01 00:00,
// no time zone.
struct TArchiveRequest {
  TArchiveKind Kind = TArchiveKind::Hourly;
  int64_t From = 0;
  int64_t To = 0;
  int32_t Index = 0;  // mode log: first slot
  int32_t Count = 0;  // mode log: slots to read
};

// True when the command line's call is the archive read.
bool IsArchiveCall(const TCtlOptions& o);
// The call's arguments; EUsageError for bad ones. A time range shorter than one archive period is
// judged later, once the periodic archive's period is known (RunArchiveRead).
TArchiveRequest ParseArchiveArgs(const TCtlOptions& o);
// The help text of the call.
std::string ArchiveHelpText();

// Records in a time range with one record every step seconds: the range in periods, halves to even
// (as the monitor counts them: 30 minutes of an hourly archive give none, 90 minutes two).
int64_t ArchiveRecordCount(int64_t from, int64_t to, int64_t step);
// The periodic archive's period in seconds for the gauge's code (register 104: 5 = 1 min .. 14 = 2 h);
// 0 for any other code.
int64_t PeriodicArchiveStep(int64_t code);

// The task property arrays of one record by time (archives 0..2) and by index (the mode log).
TVariant ArchiveTimeTask(int32_t qid, TArchiveKind kind, int64_t at);
TVariant ModeLogTask(int32_t qid, int32_t index);

// One output line: the record answered for the request at `at` (time archives) or slot `index`
// (mode log) in the exchange result array `result`. `clock` (the gauge's clock, device seconds) marks
// mode-log slots stamped after it as erased.
std::string ArchiveRecordToJson(TArchiveKind kind, int64_t at, const TVariant& result);
std::string ModeLogRecordToJson(int32_t index, int64_t clock, const TVariant& result);

// Runs one request and returns its exchange result array (a blocking AddInplaceTask).
using TArchiveExchange = std::function<TVariant(const TVariant& task)>;

// Reads what the request asks for through `exchange`, giving each output line to `print` as soon as
// its record is in. True when every exchange succeeded. EUsageError for a range shorter than one
// period; std::runtime_error when the gauge's period or clock, needed first, cannot be read, or when
// the link goes away.
bool RunArchiveRead(const TCtlOptions& o, const TArchiveExchange& exchange,
                    const std::function<void(const std::string&)>& print);

}  // namespace kavrin::ctl
