// kavrinctl's archive read: its arguments, the requests it makes one record at a time, and the lines it
// prints, against a scripted exchange.
#include <gtest/gtest.h>

#include <map>

#include "tools/kavrinctl/ctl_archive.h"
#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::ctl;

namespace {

// The link options every archive call is appended to. Parse requires the whole line to be
// accepted.
const std::vector<std::string> kLink = {"modbus", "--transport", "rs485", "--port", "/dev/pts/7"};

TCtlOptions Parse(std::vector<std::string> call) {
  std::vector<std::string> argv = kLink;
  argv.insert(argv.end(), call.begin(), call.end());
  TCtlOptions o;
  EXPECT_TRUE(ParseCommandLine(argv, o));
  return o;
}

// Returns the usage error's message, or "(accepted)", so a case expecting a message fails visibly
// when the line parses.
std::string UsageError(std::vector<std::string> call) {
  std::vector<std::string> argv = kLink;
  argv.insert(argv.end(), call.begin(), call.end());
  TCtlOptions o;
  try {
    ParseCommandLine(argv, o);
  } catch (const EUsageError& e) {
    return e.what();
  }
  return "(accepted)";
}

// A master result in the order call, qid, address, function, value, result code. The address is
// fixed at 1 and the function at 65.
TVariant Result(int32_t call, int32_t qid, int32_t code, TVariant value = {}) {
  return TVariant::Array({TVariant(static_cast<uint8_t>(call)), TVariant(qid), TVariant(uint8_t{1}),
                          TVariant(uint8_t{65}), std::move(value), TVariant(code)});
}

// The seven record fields, in the order the printed lines name them: time, operating, failure,
// flags, min, max, avg.
TVariant Record(uint32_t time, uint32_t work, uint32_t fail, uint32_t flags, float lo, float hi, float avg) {
  return TVariant::Array({TVariant(time), TVariant(work), TVariant(fail), TVariant(flags), TVariant(lo),
                          TVariant(hi), TVariant(avg)});
}

// A gauge behind the master: answers by the task's call type, records the tasks it was given.
struct TScriptedGauge {
  // Every task in the order received. Its index is the request number that failures is keyed by.
  std::vector<TVariant> tasks;
  uint32_t periodCode = 10;
  uint32_t clock = 1773144000;      // 2026-03-10 12:00:00
  std::map<int, int32_t> failures;  // request number -> MBResult
  // The lambda captures this, so the gauge must outlive the read. A failure listed for a request
  // number answers with that code and no value. Call 2 returns the clock for register 0x8000 and
  // the period code otherwise. Call 9 returns an all-ones slot for index 1 and a stamped mode
  // otherwise. Any other call is an archive record, which is all zeros when the year in element 4
  // (plus 2000) is below 2026.
  std::function<TVariant(const TVariant&)> fn() {
    return [this](const TVariant& task) {
      tasks.push_back(task);
      const int n = static_cast<int>(tasks.size()) - 1;
      const int32_t call = task[0].ToInt32(), qid = task[1].ToInt32();
      if (failures.count(n)) return Result(call, qid, failures[n]);
      if (call == 2) {  // a holding register: the period or the clock
        const bool clockReg = task[3].ToInt32() == 0x8000;
        return Result(call, qid, 0,
                      TVariant::Array({clockReg ? TVariant(clock) : TVariant(uint16_t(periodCode))}));
      }
      if (call == 9) {  // mode log: slot 1 erased
        const int index = task[4].ToInt32();
        if (index == 1)
          return Result(call, qid, 0, TVariant::Array({TVariant(0xFFFFFFFFu), TVariant(uint16_t{0xFFFF})}));
        return Result(call, qid, 0, TVariant::Array({TVariant(clock - 3600u), TVariant(uint16_t{2})}));
      }
      // Time archives: the record stamped as asked, none before 2026.
      const int year = 2000 + task[4].ToInt32();
      if (year < 2026) return Result(call, qid, 0, Record(0, 0, 0, 0, 0, 0, 0));
      return Result(call, qid, 0, Record(1773036000u, 3600, 102, 0x21, 3.147f, 16.87f, 9.5f));
    };
  }
};

// Runs the archive read on the parsed line, with the scripted exchange and a sink that collects
// each printed line. It returns the read's own result.
bool Read(const std::vector<std::string>& call, TScriptedGauge& gauge, std::vector<std::string>& lines) {
  return RunArchiveRead(Parse(call), gauge.fn(), [&](const std::string& l) { lines.push_back(l); });
}

}  // namespace

TEST(KavrinctlArchive, RecordCountsOfARange) {
  const int64_t ten = 1709287200;  // 2024-03-01 10:00
  // Pairs of range length in minutes from 10:00 and the record count expected for an hourly step.
  // A range ending before it starts gives −1.
  const std::pair<int, int64_t> hourly[] = {{180, 3}, {20, 0},  {30, 0},  {40, 1},
                                            {90, 2},  {150, 2}, {-60, -1}};
  for (const auto& [minutes, n] : hourly)
    EXPECT_EQ(ArchiveRecordCount(ten, ten + minutes * 60, 3600), n) << minutes;
  // A 600 s step over one hour gives six records.
  EXPECT_EQ(ArchiveRecordCount(ten, ten + 3600, 600), 6);
  // Period codes map to steps in seconds. Code 5 gives 60 and code 14 gives 7200; codes 4 and 15
  // give 0.
  EXPECT_EQ(PeriodicArchiveStep(5), 60);
  EXPECT_EQ(PeriodicArchiveStep(10), 900);
  EXPECT_EQ(PeriodicArchiveStep(14), 7200);
  EXPECT_EQ(PeriodicArchiveStep(4), 0);
  EXPECT_EQ(PeriodicArchiveStep(15), 0);
}

TEST(KavrinctlArchive, ArgumentsAreCheckedBeforeTheServerIsAsked) {
  // Each message need only occur in the error. The cases cover an impossible date, hour 25,
  // trailing characters, a daily TO that carries a time, years outside 2000–2099, a range shorter
  // than one period, and a mode-log COUNT bounded by INDEX: index 65535 allows 1, index 0 allows
  // 65536.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"archive"}, "usage: archive hourly|periodic FROM TO"},
      {{"archive", "weekly", "2024-03-01", "2024-03-02"}, "unknown archive 'weekly'"},
      {{"archive", "hourly", "2024-03-01T10:00"}, "usage: archive hourly FROM TO"},
      {{"archive", "hourly", "2024-02-30", "2024-03-02"}, "FROM must be YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss]"},
      {{"archive", "hourly", "2024-03-01T25:00", "2024-03-02"}, "FROM must be"},
      {{"archive", "hourly", "2024-03-01T10:00x", "2024-03-02"}, "FROM must be"},
      {{"archive", "daily", "2024-03-01", "2024-03-03T10:00"}, "TO must be a date YYYY-MM-DD"},
      {{"archive", "hourly", "1999-12-31", "2000-01-02"}, "FROM must lie in the years 2000 to 2099"},
      {{"archive", "hourly", "2024-03-01T10:00", "2024-03-01T10:30"},
       "shorter than one archive period (1 h)"},
      {{"archive", "daily", "2024-03-01", "2024-03-01"}, "shorter than one archive period (24 h)"},
      {{"archive", "mode-log", "0"}, "usage: archive mode-log INDEX COUNT"},
      {{"archive", "mode-log", "65535", "2"}, "COUNT must be between 1 and 1"},
      {{"archive", "mode-log", "0", "0"}, "COUNT must be between 1 and 65536"},
      {{"--period", "1000", "archive", "mode-log", "0", "1"}, "--period and --repeat do not apply"},
  };
  for (const auto& [call, message] : cases) {
    const std::string got = UsageError(call);
    EXPECT_NE(got.find(message), std::string::npos) << got;
  }
  // A space between date and time is accepted like 'T', and seconds are kept. From 10:00:30 is
  // 1709287230, and To 13:00 is 1709287200 + 3 × 3600 = 1709298000.
  const TArchiveRequest r =
      ParseArchiveArgs(Parse({"archive", "hourly", "2024-03-01 10:00:30", "2024-03-01T13:00"}));
  EXPECT_EQ(r.From, 1709287230);
  EXPECT_EQ(r.To, 1709298000);
}

TEST(KavrinctlArchive, HourlyReadAsksOneRecordAnHourAndPrintsEach) {
  TScriptedGauge gauge;
  // The second request fails, yet the read still asks for the 12:00 record and only returns false
  // at the end.
  gauge.failures[1] = 1;  // the 11:00 record does not come
  std::vector<std::string> lines;
  EXPECT_FALSE(Read({"archive", "hourly", "2026-03-09T10:00", "2026-03-09T13:00"}, gauge, lines));
  ASSERT_EQ(gauge.tasks.size(), 3u);
  // Year - 2000, then month, day, hour, minute, second, and the record's seven field types.
  const TVariant types = TVariant::Array(
      {TVariant(int32_t{19}), TVariant(int32_t{19}), TVariant(int32_t{19}), TVariant(int32_t{19}),
       TVariant(int32_t{4}), TVariant(int32_t{4}), TVariant(int32_t{4})},
      0, varVariant);
  // The third request asks hourly archive 0 for 2026-03-09 12:00:00, with the year counted from
  // 2000 as the gauge's year field expects.
  std::vector<TVariant> want = {TVariant(int32_t{8}),
                                TVariant(int32_t{3}),
                                TVariant(int32_t{0}),
                                TVariant(int32_t{1}),
                                TVariant(int32_t{26}),
                                TVariant(int32_t{3}),
                                TVariant(int32_t{9}),
                                TVariant(int32_t{12}),
                                TVariant(int32_t{0}),
                                TVariant(int32_t{0}),
                                types};
  EXPECT_EQ(gauge.tasks[2], TVariant::Array(want));
  ASSERT_EQ(lines.size(), 3u);
  // "at" is the asked time, while "time" is the record's own stamp: 1773036000 is 30 h before the
  // rig clock, so it prints as 06:00 on the 9th.
  EXPECT_EQ(lines[0],
            R"({"archive":"hourly","at":"2026-03-09T10:00:00","result":0,"time":"2026-03-09T06:00:00",)"
            R"("operating":3600,"failure":102,"flags":33,"min":3.147,"max":16.87,"avg":9.5})");
  // A failed request prints only archive, at and result.
  EXPECT_EQ(lines[1], R"({"archive":"hourly","at":"2026-03-09T11:00:00","result":1})");
}

TEST(KavrinctlArchive, DailyRecordsBeforeTheArchiveHaveNoTime) {
  TScriptedGauge gauge;
  std::vector<std::string> lines;
  // The 2025 record is scripted as all zeros and prints time null. The 1 January request still
  // reads archive 1 with day 1.
  EXPECT_TRUE(Read({"archive", "daily", "2025-12-31", "2026-01-02"}, gauge, lines));
  ASSERT_EQ(gauge.tasks.size(), 2u);
  EXPECT_EQ(gauge.tasks[1][2].ToInt32(), 1);  // archive 1
  EXPECT_EQ(gauge.tasks[1][6].ToInt32(), 1);  // 1 January, 00:00:00
  EXPECT_EQ(lines[0], R"({"archive":"daily","at":"2025-12-31T00:00:00","result":0,"time":null})");
  EXPECT_NE(lines[1].find(R"("time":"2026-)"), std::string::npos);
}

TEST(KavrinctlArchive, PeriodicReadTakesTheGaugesPeriod) {
  TScriptedGauge gauge;
  gauge.periodCode = 12;  // 30 minutes
  std::vector<std::string> lines;
  // Period code 12 gives 30 min steps, so 08:00–10:00 yields four record requests after the period
  // read (register 104), for five tasks. The last asks archive 2 for 09:30.
  EXPECT_TRUE(Read({"archive", "periodic", "2026-03-09T08:00", "2026-03-09T10:00"}, gauge, lines));
  ASSERT_EQ(gauge.tasks.size(), 5u);
  EXPECT_EQ(gauge.tasks[0][3].ToInt32(), 104);  // the period first
  EXPECT_EQ(gauge.tasks[4][2].ToInt32(), 2);
  EXPECT_EQ(gauge.tasks[4][7].ToInt32(), 9);  // 09:30
  EXPECT_EQ(gauge.tasks[4][8].ToInt32(), 30);
  EXPECT_EQ(lines.size(), 4u);

  // A range shorter than the gauge's period, or a period the gauge should not have.
  TScriptedGauge twoHours;
  twoHours.periodCode = 14;
  // A 59 min range fits no two-hour period. This is only known after the period read, and it still
  // ends as a usage error.
  EXPECT_THROW(Read({"archive", "periodic", "2026-03-09T08:00", "2026-03-09T08:59"}, twoHours, lines),
               EUsageError);
  TScriptedGauge odd;
  odd.periodCode = 3;
  // A period code without a step, or a failed period read, throws runtime_error. A failed period
  // read also stops before any record is asked.
  EXPECT_THROW(Read({"archive", "periodic", "2026-03-09T08:00", "2026-03-09T10:00"}, odd, lines),
               std::runtime_error);
  TScriptedGauge silent;
  silent.failures[0] = 1;
  EXPECT_THROW(Read({"archive", "periodic", "2026-03-09T08:00", "2026-03-09T10:00"}, silent, lines),
               std::runtime_error);
  EXPECT_EQ(silent.tasks.size(), 1u);
}

TEST(KavrinctlArchive, ModeLogReadsTheClockThenEachSlot) {
  TScriptedGauge gauge;
  std::vector<std::string> lines;
  // The clock is read first (register 0x8000), then one call 9 per slot, 0 to 2, for four tasks.
  // Slot 0 is stamped an hour before the clock with mode 2. The erased slot 1 prints time null and
  // no mode.
  EXPECT_TRUE(Read({"archive", "mode-log", "0", "3"}, gauge, lines));
  ASSERT_EQ(gauge.tasks.size(), 4u);
  EXPECT_EQ(gauge.tasks[0][3].ToInt32(), 0x8000);
  const TVariant types = TVariant::Array({TVariant(int32_t{19}), TVariant(int32_t{18})}, 0, varVariant);
  EXPECT_EQ(gauge.tasks[2], TVariant::Array({TVariant(int32_t{9}), TVariant(int32_t{3}), TVariant(int32_t{3}),
                                             TVariant(int32_t{1}), TVariant(int32_t{1}), types}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"archive":"mode-log","index":0,"result":0,"time":"2026-03-10T11:00:00","mode":2})");
  EXPECT_EQ(lines[1], R"({"archive":"mode-log","index":1,"result":0,"time":null})");
}

TEST(KavrinctlArchive, ALostLinkEndsTheRead) {
  TScriptedGauge gauge;
  // Result 18 on the third request ends the read with runtime_error after its line is printed, so
  // the remaining hours of the 24-hour range are never asked.
  gauge.failures[2] = 18;  // mbcNoTransport
  std::vector<std::string> lines;
  EXPECT_THROW(Read({"archive", "hourly", "2026-03-09T00:00", "2026-03-10T00:00"}, gauge, lines),
               std::runtime_error);
  EXPECT_EQ(gauge.tasks.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"archive":"hourly","at":"2026-03-09T02:00:00","result":18})");
}
