#include "server/log/log_keeper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <shared_mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace kavrin {

namespace {

constexpr const char* kSection = "LogKeeper";
constexpr const char* kErrorLine = "LogKeeper: неожиданная ошибка";

// Short month name of the locale the environment names for LC_TIME (the C locale when none).
std::string ShortMonthName(int month) {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  tm t{};
  t.tm_mon = month - 1;
  t.tm_mday = 1;
  t.tm_year = 100;
  char buf[64];
  const size_t n = loc ? strftime_l(buf, sizeof buf, "%b", &t, loc) : 0;
  if (n == 0) {
    static const char* kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return kNames[(month - 1) % 12];
  }
  return std::string(buf, n);
}

// Spare text records kept; beyond this, written ones are freed. I/O records are kept up to the queue
// limit: they then circulate between the queue and the spares, and a busy link allocates none.
constexpr size_t kSpareTextRecords = 4096;

// A record object from the spares, or a new one when there is none; lock guards spares.
template <typename TTask>
std::unique_ptr<TTask> SpareOrNew(std::mutex& lock, std::vector<std::unique_ptr<TTask>>& spares) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!spares.empty()) {
      auto task = std::move(spares.back());
      spares.pop_back();
      return task;
    }
  }
  return std::make_unique<TTask>();
}

// Moves recycled record objects to the spares until they number limit; the caller holds the spares'
// lock and frees the rest.
template <typename TTask>
void KeepSpares(std::vector<std::unique_ptr<TTask>>& recycled, std::vector<std::unique_ptr<TTask>>& spares,
                size_t limit) {
  const size_t n = std::min(recycled.size(), limit - std::min(limit, spares.size()));
  spares.insert(spares.end(), std::make_move_iterator(recycled.begin()),
                std::make_move_iterator(recycled.begin() + static_cast<std::ptrdiff_t>(n)));
}

// While records come closer together than this, the keeper, having written a batch, lets the records of
// the next moment gather for this long instead of being woken for each one: a busy server's links then
// cost the keeper one wake-up per this time rather than one per record, and a line reaches the file at
// most this much later. Short, so that readers of the file see a line at once for all they can tell.
constexpr auto kGatherTime = std::chrono::milliseconds(4);
// Gathering is for a light, steady stream: a batch this large, or a queue that grows to it meanwhile,
// means a heavy one, which the keeper drains without pause as records come.
constexpr size_t kGatherRecords = 256;

// "XY " and a padding byte for every byte value.
const std::array<std::array<char, 4>, 256>& HexTriples() {
  static const auto table = [] {
    static const char kHex[] = "0123456789ABCDEF";
    std::array<std::array<char, 4>, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 0x0F], ' ', ' '};
    return t;
  }();
  return table;
}

// Time stamp of the keeper's own report lines in its line list: they are made again when they could
// not be written, so they never count as lost lines.
constexpr double kOwnLine = -1;

constexpr uint64_t kMB = 1024 * 1024;

// A write of the day file failed after `Written` whole lines of the text had gone out.
struct TLogWriteError : std::runtime_error {
  TLogWriteError(size_t written, const std::string& what) : std::runtime_error(what), Written(written) {}
  size_t Written;
};

std::unique_ptr<TSimpleLogTask> MakeLine(const std::string& text) {
  auto task = std::make_unique<TSimpleLogTask>();
  task->DateStamp = NowDateTime();
  task->Text = text;
  return task;
}

}  // namespace

TLogKeeper::TLogKeeper() {
  Init(TLogKeeperOptions{});
}

TLogKeeper::TLogKeeper(const TLogKeeperOptions& options) {
  Init(options);
}

void TLogKeeper::Init(const TLogKeeperOptions& options) {
  FLogDir = options.logDir.empty() ? GetLogDir() : options.logDir;
  FIniFileName = options.iniFileName.empty() ? GetIniFileName(true) : options.iniFileName;
  FWriteClock = options.writeClock;
  FQueueLimit = options.queueLimit > 0 ? options.queueLimit : kDefaultQueueLimit;
  // The queue's storage is made once: it never grows under the producers' lock.
  FQueueReserve = std::min<size_t>(FQueueLimit, size_t{1} << 20);
  FTaskList.reserve(FQueueReserve);
  FSpareData.reserve(FQueueReserve);
  FRecycledData.reserve(FQueueReserve);
  {
    TIniFile ini(FIniFileName);
    FNoDebugMessages = ini.ReadBool(kSection, "NoDebugMessages", true);
    FKeepLog = ini.ReadBool(kSection, "KeepLog", true);
    const int keepDays = ini.ReadInteger(kSection, "KeepDays", kDefaultKeepDays);
    FKeepDays = keepDays >= 0 ? keepDays : kDefaultKeepDays;
    const int maxTotal = ini.ReadInteger(kSection, "MaxTotalMB", kDefaultMaxTotalMB);
    FMaxTotalMB = maxTotal >= 0 ? maxTotal : kDefaultMaxTotalMB;
  }
  FWriteCall = options.writeCall;
  SetPriority(TThreadPriority::Normal);
  Start();
}

TLogKeeper::~TLogKeeper() {
  Terminate();  // also wakes the keeper
  WaitFor();    // the thread drains the queue first
  TIniFile ini(FIniFileName);
  if (!ini.Loaded()) {
    // Writing back a file we could not read would replace every other setting with just these two.
    std::fprintf(stderr, "LogKeeper: settings file %s could not be read; left unchanged\n",
                 FIniFileName.c_str());
    return;
  }
  ini.WriteBool(kSection, "NoDebugMessages", FNoDebugMessages);
  ini.WriteBool(kSection, "KeepLog", FKeepLog);
  if (!ini.UpdateFile())
    std::fprintf(stderr, "LogKeeper: settings file %s could not be written: %s\n", FIniFileName.c_str(),
                 std::strerror(errno));
}

void TLogKeeper::TerminatedSet() {
  {
    std::lock_guard<std::mutex> g(FListLock);
    FStop = true;
  }
  FWake.notify_all();
}

void TLogKeeper::Append(std::unique_ptr<TBaseLogTask> task) {
  // A record the keeper would only throw away does not wake it: time-critical producers (transports)
  // would otherwise pay a thread wake-up per exchange with the log switched off.
  if (!Wants(task->Debug)) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(FListLock);
    if (FTaskList.size() < FQueueLimit) {
      FTaskList.push_back(std::move(task));
    } else {
      ++FDropped;  // reported by the keeper in the log
      ++FDroppedTotal;
    }
    // The keeper takes the whole queue when it wakes: one wake-up per batch, not per record.
    wake = std::exchange(FKeeperWaiting, false);
    // A gathering keeper is woken early when the stream turns heavy.
    if (!wake && FKeeperGathering && FTaskList.size() >= kGatherRecords) {
      FKeeperGathering = false;
      wake = true;
    }
  }
  if (wake) FWake.notify_one();
  // A dropped record is freed here, outside the lock.
}

std::unique_ptr<TTransportDataLogTask> TLogKeeper::NewTransportDataTask() {
  return SpareOrNew(FSpareLock, FSpareData);
}

std::unique_ptr<TSimpleLogTask> TLogKeeper::NewSimpleTask() {
  return SpareOrNew(FSpareLock, FSpareText);
}

uint64_t TLogKeeper::DroppedCount() {
  std::lock_guard<std::mutex> g(FListLock);
  return FDroppedTotal;
}

void TLogKeeper::Recycle(std::vector<std::unique_ptr<TBaseLogTask>>& batch) {
  // Sorted out before the lock is taken, so producers asking for a record wait only for the moves.
  FRecycledData.clear();
  FRecycledText.clear();
  for (auto& task : batch) {
    if (!task) continue;
    // Only records of exactly the two common kinds come back; their fields are all overwritten by the
    // producer, and a text keeps its storage.
    if (typeid(*task) == typeid(TTransportDataLogTask)) {
      auto* io = static_cast<TTransportDataLogTask*>(task.release());
      io->Debug = false;
      io->Bufsize = 0;
      FRecycledData.emplace_back(io);
    } else if (typeid(*task) == typeid(TSimpleLogTask)) {
      auto* line = static_cast<TSimpleLogTask*>(task.release());
      line->Debug = false;
      FRecycledText.emplace_back(line);
    }
  }
  {
    std::lock_guard<std::mutex> g(FSpareLock);
    KeepSpares(FRecycledData, FSpareData, FQueueLimit);
    KeepSpares(FRecycledText, FSpareText, kSpareTextRecords);
  }
  // What the spares had no room for is freed here, outside the lock.
  FRecycledData.clear();
  FRecycledText.clear();
}

void TLogKeeper::AddTask(std::unique_ptr<TBaseLogTask> task) {
  if (task) Append(std::move(task));
}

void TLogKeeper::AddTask(const std::string& text) {
  if (!Wants(false)) return;
  auto task = NewSimpleTask();
  task->DateStamp = NowDateTime();
  task->Text = text;
  Append(std::move(task));
}

void TLogKeeper::AddDebugTask(const std::string& text) {
  if (!Wants(true)) return;
  auto task = NewSimpleTask();
  task->DateStamp = NowDateTime();
  task->Debug = true;
  task->Text = text;
  Append(std::move(task));
}

void TLogKeeper::BufToStr(const uint8_t* buf, int32_t count, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  out.clear();
  if (!buf || count <= 0) return;
  out.resize(static_cast<size_t>(count) * 3);
  char* p = out.data();
  for (int32_t i = 0; i < count; ++i) {
    *p++ = kHex[buf[i] >> 4];
    *p++ = kHex[buf[i] & 0x0F];
    *p++ = ' ';
  }
}

std::string TLogKeeper::BufToStr(const uint8_t* buf, int32_t count) {
  std::string s;
  BufToStr(buf, count, s);
  return s;
}

std::string TLogKeeper::FileNameFor(double dayCount) const {
  const TCivilTime t = DecodeDateTime(dayCount);
  return fmt::format("{}/{:02}{}{:04}.log", FLogDir, t.day, ShortMonthName(t.month), t.year);
}

std::string TLogKeeper::FormatRecord(const TBaseLogTask& task) {
  std::string line;
  AppendRecord(task, line);
  return line;
}

void TLogKeeper::AppendRecord(const TBaseLogTask& task, std::string& line) {
  AppendStamp(task.DateStamp, line);
  AppendBody(task, line);
}

void TLogKeeper::AppendStamp(double stamp, std::string& line) {
  const TCivilTime t = DecodeDateTime(stamp);
  fmt::format_to(std::back_inserter(line), "{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}\t", t.day, t.month,
                 t.year, t.hour, t.minute, t.second, t.millisecond);
}

void TLogKeeper::AppendBody(const TBaseLogTask& task, std::string& line) {
  // Formatted in place: no string of its own per record.
  if (task.Debug) line += "Debug: ";
  switch (task.FTaskType) {
    case ltSimple:
      line += static_cast<const TSimpleLogTask&>(task).Text;
      break;
    case ltTransportData: {
      const auto& io = static_cast<const TTransportDataLogTask&>(task);
      fmt::format_to(std::back_inserter(line), "[{}]\t{}\t{}\t", io.TransportID,
                     io.Direction == 0 ? "In" : "Out", io.Result ? "OK" : "Err");
      // The hex dump straight into the line: one 4-byte store per byte ("XY " and a byte the next store
      // overwrites), into one spare byte at the end.
      const int32_t count = std::clamp(io.Bufsize, 0, kLogBufSize);
      const size_t at = line.size();
      line.resize(at + static_cast<size_t>(count) * 3 + 1);
      char* p = line.data() + at;
      const auto& hex = HexTriples();
      for (int32_t i = 0; i < count; ++i, p += 3) std::memcpy(p, hex[io.Buf[i]].data(), 4);
      line.pop_back();
      break;
    }
    case ltTransportState:
      line += fmt::format("[{}]", static_cast<const TTransportLogTask&>(task).TransportID);
      break;
  }
  line += "\r\n";
}

double TLogKeeper::WriteTime() const {
  return FWriteClock ? FWriteClock() : NowDateTime();
}

bool TLogKeeper::DayOfFileName(const std::string& fileName, int& day) {
  // ddMonyyyy.log: two digits, a month name, four digits.
  constexpr size_t kExt = 4, kDigits = 2 + 4;
  if (fileName.size() <= kDigits + kExt || fileName.compare(fileName.size() - kExt, kExt, ".log") != 0)
    return false;
  const std::string stem = fileName.substr(0, fileName.size() - kExt);
  auto digits = [&stem](size_t from, size_t count, int& value) {
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (stem[i] < '0' || stem[i] > '9') return false;
      value = value * 10 + (stem[i] - '0');
    }
    return true;
  };
  int d = 0, y = 0;
  if (!digits(0, 2, d) || !digits(stem.size() - 4, 4, y)) return false;
  const std::string monthText = stem.substr(2, stem.size() - kDigits);
  static const char* kCNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    if (monthText != ShortMonthName(m) && monthText != kCNames[m - 1]) continue;
    double value = 0;
    if (!TryEncodeDateTime({y, m, d, 0, 0, 0, 0}, value)) return false;
    day = static_cast<int>(value);
    return true;
  }
  return false;
}

void TLogKeeper::RemoveOldDayFiles(int today) {
  FPrunedDay = today;
  if (FKeepDays <= 0 || !FKeepLog) return;
  std::error_code ec;
  std::vector<std::filesystem::path> old;
  for (std::filesystem::directory_iterator it(FLogDir, ec), end; !ec && it != end; it.increment(ec)) {
    int day = 0;
    if (it->is_regular_file(ec) && DayOfFileName(it->path().filename().string(), day) &&
        day < today - FKeepDays)
      old.push_back(it->path());
  }
  for (const auto& path : old) {
    std::error_code rm;
    if (std::filesystem::remove(path, rm)) {
      Append(MakeLine(fmt::format("LogKeeper: удалён старый файл журнала {}", path.filename().string())));
    } else if (rm && FUnremovable.insert(path.string()).second) {
      Append(MakeLine(fmt::format("LogKeeper: не удалось удалить старый файл журнала {}: {}", path.string(),
                                  rm.message())));
    }
  }
}

void TLogKeeper::RemoveDayFilesOverTotal(int today) {
  struct TDayFile {
    int day;
    std::filesystem::path path;
    uint64_t size;
  };
  std::vector<TDayFile> files;
  uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FLogDir, ec), end; !ec && it != end; it.increment(ec)) {
    int day = 0;
    std::error_code st;
    if (!it->is_regular_file(st) || !DayOfFileName(it->path().filename().string(), day)) continue;
    const uint64_t size = it->file_size(st);
    if (st) continue;
    files.push_back({day, it->path(), size});
    total += size;
  }
  const uint64_t bound = static_cast<uint64_t>(FMaxTotalMB) * kMB;
  std::sort(files.begin(), files.end(), [](const TDayFile& a, const TDayFile& b) { return a.day < b.day; });
  for (const auto& f : files) {
    if (total <= bound) break;
    if (f.day >= today) break;  // the file being written stays, however large
    std::error_code rm;
    if (std::filesystem::remove(f.path, rm)) {
      total -= f.size;
      Append(MakeLine(fmt::format("LogKeeper: удалён старый файл журнала {}: файлы журнала больше {} МБ",
                                  f.path.filename().string(), FMaxTotalMB)));
    } else if (rm && FUnremovable.insert(f.path.string()).second) {
      Append(MakeLine(fmt::format("LogKeeper: не удалось удалить старый файл журнала {}: {}", f.path.string(),
                                  rm.message())));
    }
  }
  FTotalBytes = total;
  // Counted again once the files may have grown over the bound; while today's file alone is over it,
  // after every further sixteenth of the bound.
  FNextTotalCheck = std::max(bound, total + std::max<uint64_t>(bound / 16, 1));
}

int TLogKeeper::OpenDayFile(const std::string& name) {
  int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The folder is looked at only when the file cannot be opened: made at the first line, and again
    // when someone removed it meanwhile.
    std::error_code ec;
    std::filesystem::create_directories(FLogDir, ec);
    if (ec) throw std::system_error(ec, "create " + FLogDir);
    fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + name);
  return fd;
}

size_t TLogKeeper::WriteLines(int fd, const std::string& name) {
  const off_t start = lseek(fd, 0, SEEK_END);
  size_t done = 0;
  int err = 0;
  while (done < FText.size()) {
    const ssize_t n = FWriteCall ? FWriteCall(fd, FText.data() + done, FText.size() - done)
                                 : write(fd, FText.data() + done, FText.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    err = n < 0 ? errno : ENOSPC;
    break;
  }
  FTotalBytes += done;
  size_t whole = 0;
  while (whole < FLineEnds.size() && FLineEnds[whole] <= done) ++whole;
  // A line cut short goes: the file ends with its last whole line (or the line break that ends a line
  // cut earlier). Where truncating is impossible, the next write starts with a line break instead, so
  // no line is glued to the cut one.
  const size_t keep = whole > 0 ? FLineEnds[whole - 1] : std::min(done, FPrefix);
  bool cutLeft = false;
  if (done > keep) {
    if (start >= 0 && ftruncate(fd, start + static_cast<off_t>(keep)) == 0)
      FTotalBytes -= done - keep;
    else
      cutLeft = true;
  }
  if (FPrefix > 0 && keep >= FPrefix) FCutLine = false;
  if (cutLeft) FCutLine = true;
  if (err == 0) return whole;
  throw TLogWriteError(whole, std::system_error(err, std::generic_category(), "write " + name).what());
}

void TLogKeeper::CountLost(size_t firstLost, uint64_t more, double moreStamp) {
  for (size_t i = firstLost; i < FLineStamps.size(); ++i) {
    if (FLineStamps[i] == kOwnLine) continue;
    if (FLostLines++ == 0) FLostSince = FLineStamps[i];
  }
  if (more > 0 && FLostLines == 0) FLostSince = moreStamp;
  FLostLines += more;
}

void TLogKeeper::WriteBatch(const std::vector<std::unique_ptr<TBaseLogTask>>& batch, uint64_t dropped) {
  dropped += FUnreportedDrops;
  FUnreportedDrops = 0;
  if (!FKeepLog) return;
  const double now = WriteTime();
  const int today = static_cast<int>(now);
  // The first batch (the start banner) and the first of each new day clear out old day files.
  if (today != FPrunedDay) {
    RemoveOldDayFiles(today);
    if (FMaxTotalMB > 0) RemoveDayFilesOverTotal(today);
  } else if (FMaxTotalMB > 0 && FTotalBytes > FNextTotalCheck) {
    RemoveDayFilesOverTotal(today);
  }
  // Lines go out in pieces of about this size: a long batch needs no text of its own size.
  constexpr size_t kPiece = 256 * 1024;
  std::string name;
  int fd = -1;
  size_t next = 0;  // the batch's first record not yet formatted
  bool reportPending = FLostLines > 0;
  auto clearLines = [this] {
    FText.clear();
    FPrefix = 0;
    FLineEnds.clear();
    FLineStamps.clear();
  };
  auto endLine = [this](double stamp) {
    FLineEnds.push_back(FText.size());
    FLineStamps.push_back(stamp);
  };
  auto flush = [&] {
    if (FText.empty()) return;
    if (fd < 0) {
      name = FileNameFor(now);
      fd = OpenDayFile(name);
    }
    const size_t written = WriteLines(fd, name);
    if (reportPending && written > 0) {
      // The report of lost lines is the first line: written, the count starts again.
      reportPending = false;
      FLostLines = 0;
      FReportedDetail = false;
    }
    clearLines();
  };
  clearLines();
  try {
    if (FCutLine) {
      FText += "\r\n";
      FPrefix = 2;
    }
    if (reportPending) {
      TSimpleLogTask report;
      report.DateStamp = NowDateTime();
      report.Text = fmt::format("{}: не записано строк журнала: {} с ", kErrorLine, FLostLines);
      AppendStamp(FLostSince, report.Text);
      report.Text.pop_back();  // the stamp's tab
      report.Text += fmt::format(" ({})", FLostCause);
      AppendRecord(report, FText);
      endLine(kOwnLine);
    }
    for (; next < batch.size(); ++next) {
      const auto& task = batch[next];
      if (task->Debug && FNoDebugMessages) continue;
      // Records of one millisecond share their time stamp: it is formatted once.
      if (task->DateStamp != FStampOf || FStampText.empty()) {
        FStampOf = task->DateStamp;
        FStampText.clear();
        AppendStamp(FStampOf, FStampText);
      }
      FText += FStampText;
      AppendBody(*task, FText);
      endLine(task->DateStamp);
      if (FText.size() >= kPiece) flush();
    }
    if (dropped > 0) {
      TSimpleLogTask report;
      report.DateStamp = NowDateTime();
      report.Text = fmt::format("LogKeeper: очередь журнала переполнена, пропущено записей: {}", dropped);
      AppendRecord(report, FText);
      endLine(kOwnLine);
    }
    flush();
    if (fd >= 0) {
      const int closing = std::exchange(fd, -1);
      if (close(closing) != 0) throw std::system_error(errno, std::generic_category(), "close " + name);
    }
  } catch (const std::exception& e) {
    if (fd >= 0) close(fd);
    const auto* cut = dynamic_cast<const TLogWriteError*>(&e);
    if (cut && reportPending && cut->Written > 0) {
      reportPending = false;
      FLostLines = 0;
    }
    // Lines not written, and the batch's records after them, are counted and reported by the first
    // line that can be written.
    uint64_t more = 0;
    double moreStamp = 0;
    for (size_t i = next + (next < batch.size() ? 1 : 0); i < batch.size(); ++i) {
      if (batch[i]->Debug && FNoDebugMessages) continue;
      if (more++ == 0) moreStamp = batch[i]->DateStamp;
    }
    const size_t firstLost = cut ? cut->Written : 0;
    if (FLostLines == 0) FLostCause = e.what();
    CountLost(firstLost, more, moreStamp);
    clearLines();
    // The drops are reported with the next batch that can be written.
    FUnreportedDrops = dropped;
    if (!FReportedDetail) {
      // The log itself may be what fails; the cause goes to stderr once for each spell of failures.
      std::fprintf(stderr, "LogKeeper: %s\n", e.what());
      FReportedDetail = true;
    }
  }
}

void TLogKeeper::Execute() {
  std::vector<std::unique_ptr<TBaseLogTask>> batch;
  batch.reserve(FQueueReserve);
  // Records have been coming closer together than kGatherTime: after a batch, gather the next one.
  bool gather = false;
  for (;;) {
    uint64_t dropped = 0;
    {
      std::unique_lock<std::mutex> g(FListLock);
      if (FTaskList.empty() && FDropped == 0) {
        FBusy = false;
        FIdle.notify_all();
        // Every record added before Terminate is written first: the stop is looked at only when empty.
        if (FStop) break;
        const auto sleptFrom = std::chrono::steady_clock::now();
        while (FTaskList.empty() && FDropped == 0 && !FStop) {
          FKeeperWaiting = true;
          FWake.wait(g);
        }
        FKeeperWaiting = false;
        // A record after a short sleep: the records come thick, gather them from now on. After a long
        // one each record is written as it comes, as a lone line should be.
        gather = std::chrono::steady_clock::now() - sleptFrom < kGatherTime;
        continue;
      }
      // Take the whole queue; the producers get the emptied storage of the last batch.
      batch.swap(FTaskList);
      dropped = std::exchange(FDropped, 0);
      FBusy = true;
    }
    WriteBatch(batch, dropped);
    const bool light = batch.size() < kGatherRecords;
    Recycle(batch);
    batch.clear();  // frees what was not kept as spare
    if (gather && light) {
      std::unique_lock<std::mutex> g(FListLock);
      // Records that came while it wrote are taken at once: the keeper is awake anyway.
      if (!FStop && FTaskList.empty() && FDropped == 0) {
        // The day file is closed meanwhile, as whenever the keeper does not write.
        FKeeperGathering = true;
        FWake.wait_for(g, kGatherTime, [this] { return FStop || !FKeeperGathering; });
        FKeeperGathering = false;
      }
    }
  }
}

bool TLogKeeper::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(FListLock);
  auto idle = [this] { return FTaskList.empty() && !FBusy; };
  if (timeoutMs == kInfinite) {
    FIdle.wait(g, idle);
    return true;
  }
  return FIdle.wait_for(g, std::chrono::milliseconds(timeoutMs), idle);
}

// ----- the process-wide keeper
// --------------------------------------------------------------------------------

namespace {

// Producers hold the read side only while appending. Writers are preferred, so a shut-down is not held
// off by threads that log without pause.
class TKeeperSlotLock {
 public:
  TKeeperSlotLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~TKeeperSlotLock() { pthread_rwlock_destroy(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

TKeeperSlotLock& KeeperLock() {
  static TKeeperSlotLock lock;
  return lock;
}

TLogKeeper* gKeeper = nullptr;  // guarded by KeeperLock()

void PlatformToLog(const std::string& text) {
  LogMessage(text);
}

}  // namespace

void CreateLogKeeper() {
  CreateLogKeeper(TLogKeeperOptions{});
}

void CreateLogKeeper(const TLogKeeperOptions& options) {
  auto keeper = std::make_unique<TLogKeeper>(options);
  TLogKeeper* old = nullptr;
  {
    std::unique_lock<TKeeperSlotLock> g(KeeperLock());
    old = gKeeper;
    gKeeper = keeper.release();
  }
  delete old;
  SetPlatformLogHook(&PlatformToLog);
}

void FreeLogKeeper() {
  SetPlatformLogHook(nullptr);
  TLogKeeper* old = nullptr;
  {
    std::unique_lock<TKeeperSlotLock> g(KeeperLock());
    old = gKeeper;
    gKeeper = nullptr;
  }
  delete old;
}

TLogKeeper* LogKeeper() {
  std::shared_lock<TKeeperSlotLock> g(KeeperLock());
  return gKeeper;
}

void LogMessage(const std::string& text) {
  std::shared_lock<TKeeperSlotLock> g(KeeperLock());
  if (gKeeper) gKeeper->AddTask(text);
}

void LogDebug(const std::string& text) {
  std::shared_lock<TKeeperSlotLock> g(KeeperLock());
  if (gKeeper) gKeeper->AddDebugTask(text);
}

void LogTransportData(int32_t transportId, int32_t direction, bool result, const uint8_t* buf, int32_t size) {
  std::shared_lock<TKeeperSlotLock> g(KeeperLock());
  if (!gKeeper || !gKeeper->Wants(false)) return;
  auto task = gKeeper->NewTransportDataTask();
  task->DateStamp = NowDateTime();
  task->TransportID = transportId;
  task->Direction = direction;
  task->Result = result;
  if (result && buf && size > 0) {
    task->Bufsize = std::min(size, kLogBufSize);
    std::memcpy(task->Buf, buf, static_cast<size_t>(task->Bufsize));
  }
  gKeeper->AddTask(std::move(task));
}

}  // namespace kavrin
