#include "server/log/log_keeper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/datetime.h"
#include "platform/ini.h"
#include "tests/support/temp_folder.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// Day files are named with the C locale's month names in these tests, whatever the user's locale.
const bool kCLocale = [] {
  setenv("LC_ALL", "C", 1);
  return true;
}();

constexpr uint32_t kLong = 10000;

using test::ReadText;

fs::path TestDir() {
  return test::CaseFolder();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos));  // a line without CR LF: reported as is
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// All day files of a folder, concatenated.
std::string AllLogText(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".log") all += ReadText(e.path());
  return all;
}

void WriteSettings(const fs::path& ini, const char* keepLog, const char* noDebug) {
  TIniFile f(ini.string());
  if (keepLog) f.WriteString("LogKeeper", "KeepLog", keepLog);
  if (noDebug) f.WriteString("LogKeeper", "NoDebugMessages", noDebug);
  ASSERT_TRUE(f.UpdateFile());
}

TLogKeeperOptions Options(const fs::path& dir) {
  TLogKeeperOptions o;
  o.logDir = (dir / "Logs").string();
  o.iniFileName = (dir / "KavrinSrv.ini").string();
  return o;
}

const double kDay = EncodeDateTime({2026, 12, 15, 12, 0, 0, 0});

TEST(BufToStr, HexDigitsEachFollowedByASpace) {
  struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {{{1, 3, 0, 16}, "01 03 00 10 "},
               {{}, ""},
               {{0xFF, 0xAB, 0x0C}, "FF AB 0C "},
               {{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, "01 03 00 00 00 02 C4 0B "}};
  for (const auto& c : cases) {
    std::string out = "stale";
    TLogKeeper::BufToStr(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out);
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(TLogKeeper::BufToStr(nullptr, 5), "");
  const uint8_t one = 7;
  EXPECT_EQ(TLogKeeper::BufToStr(&one, -1), "");
}

TEST(LogKeeper, LineFormats) {
  TSimpleLogTask plain;
  plain.DateStamp = EncodeDateTime({2026, 12, 15, 12, 0, 2, 31});
  plain.Text = "Создание транспорта";
  EXPECT_EQ(TLogKeeper::FormatRecord(plain), "15.12.2026 12:00:02.031\tСоздание транспорта\r\n");
  plain.Debug = true;
  plain.Text = "ServerFactory ftFreeMaster enter";
  EXPECT_EQ(TLogKeeper::FormatRecord(plain),
            "15.12.2026 12:00:02.031\tDebug: ServerFactory ftFreeMaster enter\r\n");

  TTransportDataLogTask io;
  io.DateStamp = EncodeDateTime({2026, 12, 15, 12, 0, 2, 500});
  io.TransportID = 3412;
  io.Direction = 1;
  io.Result = true;
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  std::copy(std::begin(frame), std::end(frame), io.Buf);
  io.Bufsize = sizeof frame;
  EXPECT_EQ(TLogKeeper::FormatRecord(io),
            "15.12.2026 12:00:02.500\t[3412]\tOut\tOK\t01 03 00 00 00 02 C4 0B \r\n");
  io.Direction = 0;
  io.Result = false;
  io.Bufsize = 0;
  EXPECT_EQ(TLogKeeper::FormatRecord(io), "15.12.2026 12:00:02.500\t[3412]\tIn\tErr\t\r\n");
  io.Bufsize = 100000;  // a corrupt count never reads past the buffer
  EXPECT_EQ(TLogKeeper::FormatRecord(io).size(),
            std::string("15.12.2026 12:00:02.500\t[3412]\tIn\tErr\t").size() + 3 * kLogBufSize + 2);
}

TEST(LogKeeper, DayFileName) {
  const fs::path dir = TestDir();
  TLogKeeper keeper(Options(dir));
  EXPECT_EQ(keeper.FileNameFor(EncodeDateTime({2026, 12, 5, 23, 59, 0, 0})),
            (dir / "Logs" / "05Dec2026.log").string());
  EXPECT_EQ(keeper.FileNameFor(EncodeDateTime({2024, 2, 29, 0, 0, 0, 0})),
            (dir / "Logs" / "29Feb2024.log").string());
  EXPECT_EQ(keeper.LogDir(), (dir / "Logs").string());
}

// Debug lines appear only when the settings ask for them; KeepLog false writes nothing at all.
struct SettingsCase {
  const char* name;
  const char* keepLog;  // nullptr: key missing
  const char* noDebug;
  bool expectFile;
  bool expectDebug;
  const char* noDebugAfter;  // value written back at exit
};

class LogKeeperSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(LogKeeperSettings, WhatIsWritten) {
  const SettingsCase& c = GetParam();
  const fs::path dir = TestDir();
  WriteSettings(dir / "KavrinSrv.ini", c.keepLog, c.noDebug);
  {
    TLogKeeper keeper(Options(dir));
    keeper.AddTask("*************** Старт сервера ******************");
    keeper.AddDebugTask("trace");
    const uint8_t bytes[] = {1, 2};
    auto io = std::make_unique<TTransportDataLogTask>();
    io->DateStamp = NowDateTime();
    io->TransportID = 7;
    io->Result = true;
    io->Bufsize = 2;
    std::copy(std::begin(bytes), std::end(bytes), io->Buf);
    keeper.AddTask(std::move(io));
    ASSERT_TRUE(keeper.WaitIdle(kLong));
  }
  const fs::path logs = dir / "Logs";
  if (!c.expectFile) {
    EXPECT_FALSE(fs::exists(logs));  // not even the folder
  } else {
    const std::vector<std::string> lines = Lines(AllLogText(logs));
    ASSERT_EQ(lines.size(), c.expectDebug ? 3u : 2u);
    EXPECT_NE(lines[0].find("\t*************** Старт сервера ******************"), std::string::npos);
    if (c.expectDebug) {
      EXPECT_NE(lines[1].find("\tDebug: trace"), std::string::npos) << lines[1];
    }
    EXPECT_NE(lines.back().find("\t[7]\tIn\tOK\t01 02 "), std::string::npos) << lines.back();
  }
  // Both keys are in the settings file after a normal stop, with the values read at start.
  TIniFile ini((dir / "KavrinSrv.ini").string());
  EXPECT_TRUE(ini.ValueExists("LogKeeper", "KeepLog"));
  EXPECT_TRUE(ini.ValueExists("LogKeeper", "NoDebugMessages"));
  EXPECT_EQ(ini.ReadString("LogKeeper", "KeepLog", ""), c.expectFile ? "1" : "0");
  EXPECT_EQ(ini.ReadString("LogKeeper", "NoDebugMessages", ""), c.noDebugAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, LogKeeperSettings,
                         ::testing::Values(SettingsCase{"Defaults", nullptr, nullptr, true, false, "1"},
                                           SettingsCase{"DebugOn", "1", "0", true, true, "0"},
                                           SettingsCase{"DebugOff", "1", "1", true, false, "1"},
                                           SettingsCase{"LogOff", "0", "0", false, false, "0"},
                                           SettingsCase{"LogOffDefaultsDebug", "0", nullptr, false, false,
                                                        "1"}),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(LogKeeper, SettingsWrittenBackKeepOtherKeys) {
  const fs::path dir = TestDir();
  {
    TIniFile f((dir / "KavrinSrv.ini").string());
    f.WriteBool("Main", "TenBitsForAll", false);
    f.WriteString("LogKeeper", "LogDir", "/some/where");
    ASSERT_TRUE(f.UpdateFile());
  }
  { TLogKeeper keeper(Options(dir)); }
  TIniFile ini((dir / "KavrinSrv.ini").string());
  EXPECT_FALSE(ini.ReadBool("Main", "TenBitsForAll", true));
  EXPECT_EQ(ini.ReadString("LogKeeper", "LogDir", ""), "/some/where");
  EXPECT_EQ(ini.ReadString("LogKeeper", "KeepLog", ""), "1");
  EXPECT_EQ(ini.ReadString("LogKeeper", "NoDebugMessages", ""), "1");
}

// A settings file the server cannot read (but whose folder it may write) is left as it is at exit,
// never replaced by a file holding only the two log keys.
TEST(LogKeeper, UnreadableSettingsFileIsNotOverwritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder of its own under the system's temporary folder, so the other user can reach it.
  const test::TTempFolder folder("kavrin-unreadable", test::TTempFolder::InSystemTemp);
  const fs::path dir = folder.Path();
  const fs::path ini = dir / "KavrinSrv.ini";
  {
    std::ofstream f(ini);
    f << "[Main]\nTenBitsForAll=0\n";
  }
  fs::permissions(ini, fs::perms::none);
  fs::permissions(dir, fs::perms::all);  // the folder stays writable for the other user
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody" the file cannot be read, yet it could be replaced through the writable folder.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    { TLogKeeper keeper(Options(dir)); }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadText(ini), "[Main]\nTenBitsForAll=0\n");
}

TEST(LogKeeper, RecordBeforeMidnightGoesToTheFileOfTheDayItIsWritten) {
  const fs::path dir = TestDir();
  TLogKeeperOptions o = Options(dir);
  o.writeClock = [] { return EncodeDateTime({2026, 1, 1, 0, 0, 0, 2}); };
  {
    TLogKeeper keeper(o);
    auto task = std::make_unique<TSimpleLogTask>();
    task->DateStamp = EncodeDateTime({2025, 12, 31, 23, 59, 59, 990});
    task->Text = "late";
    keeper.AddTask(std::move(task));
  }
  EXPECT_FALSE(fs::exists(dir / "Logs" / "31Dec2025.log"));
  EXPECT_EQ(ReadText(dir / "Logs" / "01Jan2026.log"), "31.12.2025 23:59:59.990\tlate\r\n");
}

TEST(LogKeeper, FreeingWritesEveryQueuedRecordInOrder) {
  const fs::path dir = TestDir();
  constexpr int kCount = 3000;
  {
    TLogKeeper keeper(Options(dir));
    for (int i = 0; i < kCount; ++i) keeper.AddTask("line " + std::to_string(i));
  }  // no wait: the destructor must drain the queue
  const std::vector<std::string> lines = Lines(AllLogText(dir / "Logs"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string& l = lines[static_cast<size_t>(i)];
    EXPECT_EQ(l.substr(l.find('\t') + 1), "line " + std::to_string(i));
  }
}

TEST(LogKeeper, MissingFolderIsCreatedWithItsParents) {
  const fs::path dir = TestDir();
  TLogKeeperOptions o = Options(dir);
  o.logDir = (dir / "a" / "b" / "c" / "Logs").string();
  {
    TLogKeeper keeper(o);
    EXPECT_FALSE(fs::exists(dir / "a"));  // nothing before the first line
    keeper.AddTask("first");
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    EXPECT_TRUE(fs::is_directory(o.logDir));
    // Removed between lines (say by a user): made again for the next line.
    fs::remove_all(dir / "a");
    keeper.AddTask("second");
  }
  EXPECT_NE(AllLogText(o.logDir).find("\tsecond\r\n"), std::string::npos);
}

TEST(LogKeeper, WriteErrorIsLoggedOnceAndTheKeeperGoesOn) {
  const fs::path dir = TestDir();
  // The first day file cannot be opened (a folder stands in its place); later writes go to another day.
  fs::create_directories(dir / "Logs" / "01Mar2026.log");
  std::atomic<int> calls{0};
  TLogKeeperOptions o = Options(dir);
  o.writeClock = [&calls] {
    return calls++ == 0 ? EncodeDateTime({2026, 3, 1, 10, 0, 0, 0})
                        : EncodeDateTime({2026, 3, 2, 10, 0, 0, 0});
  };
  {
    TLogKeeper keeper(o);
    keeper.AddTask("lost");
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    keeper.AddTask("after");
  }
  const std::vector<std::string> lines = Lines(ReadText(dir / "Logs" / "02Mar2026.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tLogKeeper: неожиданная ошибка"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\tafter"), std::string::npos);
}

TEST(LogKeeper, UnwritableFolderDoesNotKeepTheKeeperBusy) {
  const fs::path dir = TestDir();
  std::ofstream(dir / "plain-file") << "x";
  TLogKeeperOptions o = Options(dir);
  o.logDir = (dir / "plain-file" / "Logs").string();  // cannot be made
  TLogKeeper keeper(o);
  for (int i = 0; i < 10; ++i) keeper.AddTask("x");
  EXPECT_TRUE(
      keeper.WaitIdle(kLong));  // each failure queues one error line, whose own failure is not re-queued
}

// A write clock that holds the keeper inside its first batch until released, so a test can fill the
// queue behind it.
struct THeldClock {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  double operator()() {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    cv.notify_all();
    cv.wait(g, [this] { return released; });
    return kDay;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(kLong), [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
  }
};

TEST(LogKeeper, FullQueueDropsAreCountedAndReportedInTheLog) {
  const fs::path dir = TestDir();
  auto clock = std::make_shared<THeldClock>();
  TLogKeeperOptions o = Options(dir);
  o.queueLimit = 4;
  o.writeClock = [clock] { return (*clock)(); };
  {
    TLogKeeper keeper(o);
    keeper.AddTask("first");
    ASSERT_TRUE(clock->WaitEntered());  // the keeper holds "first"; the queue is empty again
    for (int i = 0; i < 10; ++i) keeper.AddTask("queued " + std::to_string(i));
    EXPECT_EQ(keeper.DroppedCount(), 6u);
    clock->Release();
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    EXPECT_EQ(keeper.DroppedCount(), 6u);
  }
  const std::vector<std::string> lines = Lines(AllLogText(dir / "Logs"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("\tfirst"), std::string::npos);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(lines[1 + static_cast<size_t>(i)].find("\tqueued " + std::to_string(i)), std::string::npos);
  EXPECT_NE(lines[5].find("\tLogKeeper: очередь журнала переполнена, пропущено записей: 6"),
            std::string::npos)
      << lines[5];
}

// True when the process holds a descriptor open on a file of this folder.
bool HoldsFileIn(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(LogKeeper, BatchesKeepOrderAndTheDayFileIsClosedWhenIdle) {
  const fs::path dir = TestDir();
  TLogKeeperOptions o = Options(dir);
  o.queueLimit = 1 << 20;  // nothing is dropped here
  TLogKeeper keeper(o);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  const uint8_t frame[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&keeper, &frame, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          keeper.AddTask(fmt::format("t{} n{}", t, i));
        } else {
          auto io = keeper.NewTransportDataTask();  // a spare record: every field is set again
          io->DateStamp = NowDateTime();
          io->TransportID = t;
          io->Direction = 1;
          io->Result = true;
          io->Bufsize = 4;
          std::memcpy(io->Buf, frame, 4);
          keeper.AddTask(std::move(io));
        }
      }
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_EQ(keeper.DroppedCount(), 0u);
  EXPECT_FALSE(HoldsFileIn(dir / "Logs"));

  const std::vector<std::string> lines = Lines(AllLogText(dir / "Logs"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);  // each producer's lines come in the order it made them
  for (const std::string& l : lines) {
    const std::string body = l.substr(l.find('\t') + 1);
    if (body[0] == '[') {
      const int t = body[1] - '0';
      EXPECT_EQ(body, fmt::format("[{}]\tOut\tOK\tDE AD BE EF ", t));
      EXPECT_EQ(next[static_cast<size_t>(t)] % 2, 1) << l;
      ++next[static_cast<size_t>(t)];
    } else {
      const int t = body[1] - '0';
      EXPECT_EQ(body, fmt::format("t{} n{}", t, next[static_cast<size_t>(t)]));
      ++next[static_cast<size_t>(t)];
    }
  }
  // Idle, the day file can be moved away at any time; the next line makes a new one.
  for (const auto& e : fs::directory_iterator(dir / "Logs")) fs::rename(e.path(), dir / "moved.log");
  keeper.AddTask("after the move");
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_EQ(Lines(AllLogText(dir / "Logs")).size(), 1u);
  EXPECT_FALSE(HoldsFileIn(dir / "Logs"));
}

// A lone record is written without anyone waiting for the keeper, and the file is closed again
// afterwards.
TEST(LogKeeper, ALoneRecordReachesTheFileWithoutWaitIdle) {
  const fs::path dir = TestDir();
  TLogKeeper keeper(Options(dir));
  keeper.AddTask("lone line");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(dir / "Logs")) {
      lines = Lines(AllLogText(dir / "Logs"));
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tlone line"), std::string::npos) << lines[0];
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_FALSE(HoldsFileIn(dir / "Logs"));
}

// Records that come thick (a busy server's I/O records, about one a millisecond) are gathered into
// batches: each still reaches the file without anyone waiting for the keeper, in order, the file is
// closed once the keeper is idle, and a keeper freed while it gathers writes what it holds.
TEST(LogKeeper, RecordsComingThickAllReachTheFileInOrder) {
  const fs::path dir = TestDir();
  constexpr int kCount = 300;
  auto wait_for_lines = [&dir](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir / "Logs")) {
        lines = Lines(AllLogText(dir / "Logs"));
        if (lines.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines;
  };
  {
    TLogKeeper keeper(Options(dir));
    for (int i = 0; i < kCount; ++i) {
      keeper.AddTask("line " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(700));  // pacing only
    }
    const std::vector<std::string> lines = wait_for_lines(kCount);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      const std::string& l = lines[static_cast<size_t>(i)];
      EXPECT_EQ(l.substr(l.find('\t') + 1), "line " + std::to_string(i));
    }
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    EXPECT_FALSE(HoldsFileIn(dir / "Logs"));
    for (int i = 0; i < kCount; ++i) {
      keeper.AddTask("more " + std::to_string(i));
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  }  // no wait: the keeper may be gathering
  const std::vector<std::string> lines = Lines(AllLogText(dir / "Logs"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string& l = lines[static_cast<size_t>(kCount + i)];
    EXPECT_EQ(l.substr(l.find('\t') + 1), "more " + std::to_string(i));
  }
}

// ----- retention of day files

void WriteKeepDays(const fs::path& dir, int days) {
  TIniFile f((dir / "KavrinSrv.ini").string());
  f.WriteInteger("LogKeeper", "KeepDays", days);
  ASSERT_TRUE(f.UpdateFile());
}

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x\r\n";
}

std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogKeeperRetention, DayFileNamesAreRecognisedAndNothingElse) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {{"15Dec2026.log", true},  {"01Jan2020.log", true},
               {"31Feb2026.log", false}, {"15Dec2026.log.1", false},
               {"15Dec2026.txt", false}, {"x15Dec2026.log", false},
               {"1Dec2026.log", false},  {"15Foo2026.log", false},
               {"15Dec26.log", false},   {".log", false},
               {"notes.log", false}};
  for (const auto& c : cases) {
    int day = 0;
    EXPECT_EQ(TLogKeeper::DayOfFileName(c.name, day), c.own) << c.name;
  }
  int day = 0;
  ASSERT_TRUE(TLogKeeper::DayOfFileName("15Dec2026.log", day));
  EXPECT_EQ(day, static_cast<int>(EncodeDateTime({2026, 12, 15, 0, 0, 0, 0})));
}

// At start and at each change of day: own files older than KeepDays go, younger ones and anything
// that is not a day file of the keeper stay.
TEST(LogKeeperRetention, OldDayFilesGoAtStartAndAtTheChangeOfDay) {
  const fs::path dir = TestDir();
  const fs::path logs = dir / "Logs";
  WriteKeepDays(dir, 30);
  for (const char* n : {"14Nov2026.log", "15Nov2026.log", "16Nov2026.log", "01Jan2025.log", "notes.txt",
                        "15Dec2026.log.bak", "16Nov2026.log.gz"})
    Touch(logs / n);
  fs::create_directories(logs / "01Jan2024.log");  // a folder, not a day file
  std::atomic<double> clock{kDay};                 // 15 Dec 2026
  TLogKeeperOptions o = Options(dir);
  o.writeClock = [&clock] { return clock.load(); };
  TLogKeeper keeper(o);
  ASSERT_EQ(keeper.KeepDays(), 30);
  keeper.AddTask("start");  // the server's first line is its start banner
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_EQ(FileNames(logs),
            (std::set<std::string>{"15Nov2026.log", "16Nov2026.log", "notes.txt", "15Dec2026.log",
                                   "15Dec2026.log.bak", "16Nov2026.log.gz", "01Jan2024.log"}));
  EXPECT_NE(ReadText(logs / "15Dec2026.log").find("LogKeeper: удалён старый файл журнала 14Nov2026.log"),
            std::string::npos);

  clock = kDay + 1;  // midnight passes: 15 Nov is now 31 days old
  keeper.AddTask("next day");
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_FALSE(fs::exists(logs / "15Nov2026.log"));
  EXPECT_TRUE(fs::exists(logs / "16Nov2026.log"));
  EXPECT_TRUE(fs::exists(logs / "16Dec2026.log"));
}

TEST(LogKeeperRetention, ZeroKeepsEverythingAndTheDefaultIsAMonth) {
  const fs::path dir = TestDir();
  const fs::path logs = dir / "Logs";
  Touch(logs / "01Jan2000.log");
  TLogKeeperOptions o = Options(dir);
  o.writeClock = [] { return kDay; };
  {
    WriteKeepDays(dir, 0);
    TLogKeeper keeper(o);
    keeper.AddTask("x");
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    EXPECT_TRUE(fs::exists(logs / "01Jan2000.log"));
  }
  {
    TIniFile f((dir / "KavrinSrv.ini").string());
    f.DeleteKey("LogKeeper", "KeepDays");
    ASSERT_TRUE(f.UpdateFile());
  }
  TLogKeeper keeper(o);
  EXPECT_EQ(keeper.KeepDays(), kDefaultKeepDays);
  keeper.AddTask("x");
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_FALSE(fs::exists(logs / "01Jan2000.log"));
}

// A day file that cannot be removed (owned by another user in a sticky folder) is reported once; the
// keeper goes on writing and does not retry it on every line.
TEST(LogKeeperRetention, UnremovableFileIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const test::TTempFolder folder("kavrin-retention", test::TTempFolder::InSystemTemp);
  const fs::path dir = folder.Path();
  const fs::path logs = dir / "Logs";
  Touch(logs / "01Jan2000.log");  // owned by root
  WriteKeepDays(dir, 30);
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "KavrinSrv.ini", fs::perms::all);
  fs::permissions(logs, fs::perms::all | fs::perms::sticky_bit);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::atomic<double> clock{kDay};
    TLogKeeperOptions o = Options(dir);
    o.writeClock = [&clock] { return clock.load(); };
    {
      TLogKeeper keeper(o);
      keeper.AddTask("first");
      keeper.WaitIdle(kLong);
      clock = kDay + 1;
      keeper.AddTask("second");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(logs / "01Jan2000.log"));
  const std::string text = AllLogText(logs);
  const std::string report = "LogKeeper: не удалось удалить старый файл журнала";
  const size_t first = text.find(report);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(report, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("\tsecond\r\n"), std::string::npos);
}

// ----- a full log disk

// A disk of the tests' own in front of write(2): with room set, it takes that many more bytes (a write
// beyond them is cut short) and then fails with ENOSPC, as a full file system does.
struct TTestDisk {
  std::mutex lock;
  std::optional<size_t> room;  // guarded by lock; none: no limit
  void SetRoom(std::optional<size_t> bytes) {
    std::lock_guard<std::mutex> g(lock);
    room = bytes;
  }
  ssize_t Write(int fd, const void* data, size_t size) {
    std::lock_guard<std::mutex> g(lock);
    if (room && *room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = write(fd, data, room ? std::min(size, *room) : size);
    if (n > 0 && room) *room -= static_cast<size_t>(n);
    return n;
  }
};

std::unique_ptr<TBaseLogTask> LineAt(double stamp, const std::string& text) {
  auto t = std::make_unique<TSimpleLogTask>();
  t->DateStamp = stamp;
  t->Text = text;
  return t;
}

// While the disk is full, serving goes on and lines are lost whole: a write cut short leaves no half
// line behind. Once there is room again, the first line written says how many lines were lost and since
// when, and the lines after it are written as usual.
TEST(LogKeeperFullDisk, LostLinesAreCountedAndNoHalfLineIsLeft) {
  const double t0 = EncodeDateTime({2026, 12, 17, 14, 14, 43, 948});
  const double ms = 1.0 / 86400000.0;
  const std::string line1 = TLogKeeper::FormatRecord(*LineAt(t0, "written before"));
  struct Case {
    const char* what;
    size_t room;    // bytes the disk takes after the first line
    size_t lost;    // lines lost
    int firstLost;  // index of the first line lost
  } cases[] = {
      {"full before the line", 0, 6, 0},
      {"full in the middle of a line", 20, 6, 0},
      {"one line and a half fit", line1.size() + 20, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = TestDir() / std::to_string(c.room);
    TTestDisk disk;
    TLogKeeperOptions o = Options(dir);
    o.writeCall = [&disk](int fd, const void* data, size_t size) { return disk.Write(fd, data, size); };
    o.writeClock = [t0] { return t0; };
    TLogKeeper keeper(o);
    keeper.AddTask(LineAt(t0, "written before"));
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    disk.SetRoom(c.room);
    // Lines in several batches: while one is written, the next ones gather.
    for (int i = 0; i < 6; ++i) {
      keeper.AddTask(LineAt(t0 + (i + 1) * ms, "line " + std::to_string(i)));
      if (i % 2 == 1) {
        ASSERT_TRUE(keeper.WaitIdle(kLong));
      }
    }
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    disk.SetRoom(std::nullopt);
    keeper.AddTask(LineAt(t0 + 10 * ms, "after"));
    ASSERT_TRUE(keeper.WaitIdle(kLong));

    const std::vector<std::string> lines = Lines(ReadText(keeper.FileNameFor(t0)));
    std::vector<std::string> expected = {"written before"};
    for (int i = 0; i < c.firstLost; ++i) expected.push_back("line " + std::to_string(i));
    const std::string since =
        TLogKeeper::FormatRecord(*LineAt(t0 + (c.firstLost + 1) * ms, "")).substr(0, 23);
    expected.push_back(
        fmt::format("LogKeeper: неожиданная ошибка: не записано строк журнала: {} с {}", c.lost, since));
    expected.push_back("after");
    ASSERT_EQ(lines.size(), expected.size()) << ReadText(keeper.FileNameFor(t0));
    for (size_t i = 0; i < lines.size(); ++i) {
      // Every line is whole: one time stamp, a tab, the text.
      ASSERT_GT(lines[i].size(), 24u);
      EXPECT_EQ(lines[i][23], '\t') << lines[i];
      const std::string text = lines[i].substr(24);
      if (i + 2 == expected.size())  // the report, then the cause
        EXPECT_EQ(text.substr(0, expected[i].size() + 2), expected[i] + " (") << text;
      else
        EXPECT_EQ(text, expected[i]);  // a line glued to a cut one would not be
    }
    EXPECT_NE(lines[expected.size() - 2].find("No space left on device"), std::string::npos);
  }
}

// ----- the total size bound

void WriteMaxTotal(const fs::path& dir, int mb) {
  TIniFile f((dir / "KavrinSrv.ini").string());
  f.WriteInteger("LogKeeper", "MaxTotalMB", mb);
  ASSERT_TRUE(f.UpdateFile());
}

void FileOfSize(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// The oldest of the keeper's own day files go while they together take more than MaxTotalMB, at start
// and as the day's file grows; today's file and files of other names stay.
TEST(LogKeeperRetention, OldestDayFilesGoWhileTheFolderIsOverItsBound) {
  const fs::path dir = TestDir();
  const fs::path logs = dir / "Logs";
  constexpr size_t kKB = 1024;
  WriteMaxTotal(dir, 1);
  FileOfSize(logs / "01Dec2026.log", 600 * kKB);
  FileOfSize(logs / "05Dec2026.log", 300 * kKB);
  FileOfSize(logs / "10Dec2026.log", 300 * kKB);
  FileOfSize(logs / "notes.txt", 3000 * kKB);  // not the keeper's
  TLogKeeperOptions o = Options(dir);
  o.writeClock = [] { return kDay; };  // 15 Dec 2026
  TLogKeeper keeper(o);
  ASSERT_EQ(keeper.MaxTotalMB(), 1);
  keeper.AddTask("start");
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_EQ(FileNames(logs),
            (std::set<std::string>{"05Dec2026.log", "10Dec2026.log", "15Dec2026.log", "notes.txt"}));
  EXPECT_NE(ReadText(logs / "15Dec2026.log")
                .find("LogKeeper: удалён старый файл журнала 01Dec2026.log: файлы журнала больше 1 МБ"),
            std::string::npos);

  // The day's file grows past the bound: the oldest file goes at the next write.
  const std::string text(1000, 'y');
  for (int i = 0; i < 500; ++i) keeper.AddTask(text);
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  keeper.AddTask("more");
  ASSERT_TRUE(keeper.WaitIdle(kLong));
  EXPECT_EQ(FileNames(logs), (std::set<std::string>{"10Dec2026.log", "15Dec2026.log", "notes.txt"}));
  EXPECT_NE(ReadText(logs / "15Dec2026.log").find("удалён старый файл журнала 05Dec2026.log"),
            std::string::npos);
}

TEST(LogKeeperRetention, TotalBoundZeroKeepsEverythingAndTheDefaultIsTwoGigabytes) {
  struct Case {
    std::optional<int> setting;
    int bound;
  } cases[] = {{std::nullopt, kDefaultMaxTotalMB}, {-5, kDefaultMaxTotalMB}, {0, 0}};
  for (const auto& c : cases) {
    const fs::path dir = TestDir() / std::to_string(c.setting.value_or(99));
    const fs::path logs = dir / "Logs";
    FileOfSize(logs / "01Dec2026.log", 2 * 1024 * 1024);
    if (c.setting) WriteMaxTotal(dir, *c.setting);
    TLogKeeperOptions o = Options(dir);
    o.writeClock = [] { return kDay; };
    TLogKeeper keeper(o);
    EXPECT_EQ(keeper.MaxTotalMB(), c.bound);
    keeper.AddTask("x");
    ASSERT_TRUE(keeper.WaitIdle(kLong));
    EXPECT_TRUE(fs::exists(logs / "01Dec2026.log"));
  }
  EXPECT_EQ(kDefaultMaxTotalMB, 2048);
}

TEST(LogKeeperGlobal, FreeFunctions) {
  const fs::path dir = TestDir();
  ASSERT_EQ(LogKeeper(), nullptr);
  LogMessage("dropped");  // no keeper: silently dropped
  LogDebug("dropped");
  LogTransportData(1, 0, true, nullptr, 0);

  WriteSettings(dir / "KavrinSrv.ini", "1", "0");
  CreateLogKeeper(Options(dir));
  ASSERT_NE(LogKeeper(), nullptr);
  std::vector<uint8_t> big(700);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  LogMessage("plain");
  LogDebug("debug");
  LogTransportData(42, 1, true, big.data(), 3);
  LogTransportData(42, 0, false, big.data(), 5);  // bytes of a failed step are not copied
  LogTransportData(42, 0, true, big.data(), static_cast<int32_t>(big.size()));  // at most 600 bytes
  PlatformLog("from the platform layer");
  ASSERT_TRUE(LogKeeper()->WaitIdle(kLong));
  FreeLogKeeper();
  EXPECT_EQ(LogKeeper(), nullptr);
  LogMessage("dropped after free");

  const std::vector<std::string> lines = Lines(AllLogText(dir / "Logs"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("\tplain"), std::string::npos);
  EXPECT_NE(lines[1].find("\tDebug: debug"), std::string::npos);
  EXPECT_NE(lines[2].find("\t[42]\tOut\tOK\t00 01 02 "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].substr(lines[3].find('\t')), "\t[42]\tIn\tErr\t");
  const std::string dump = lines[4].substr(lines[4].find("OK\t") + 3);
  EXPECT_EQ(dump.size(), 3u * kLogBufSize);
  EXPECT_EQ(dump.substr(dump.size() - 3), "57 ");  // byte 599
  EXPECT_NE(lines[5].find("\tfrom the platform layer"), std::string::npos);
  EXPECT_EQ(AllLogText(dir / "Logs").find("dropped"), std::string::npos);
}

TEST(LogKeeperGlobal, ProducersRacingTheShutDown) {
  const fs::path dir = TestDir();
  CreateLogKeeper(Options(dir));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  const uint8_t frame[8] = {1, 3, 0, 0, 0, 2, 0xC4, 0x0B};
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      while (!stop.load()) {
        LogMessage("producer " + std::to_string(t));
        LogTransportData(t, 1, true, frame, 8);
        ++sent;
      }
    });
  while (sent.load() < 2000) std::this_thread::yield();
  FreeLogKeeper();  // producers keep calling while the keeper goes away
  stop = true;
  for (auto& p : producers) p.join();
  // Every line that made it into the file is whole.
  for (const std::string& l : Lines(AllLogText(dir / "Logs"))) {
    EXPECT_TRUE(l.find("\tproducer ") != std::string::npos ||
                l.find("\tOut\tOK\t01 03 00 00 00 02 C4 0B ") != std::string::npos)
        << l;
  }
}

}  // namespace
}  // namespace kavrin
