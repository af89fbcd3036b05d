// The log keeper: one process-wide worker thread that owns the day log files. Producers only append a
// record to its queue; the keeper formats the records and appends them as lines to the day file.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace kavrin {

enum TLogKeeperTaskType : uint8_t { ltSimple = 0, ltTransportData = 1, ltTransportState = 2 };

constexpr int32_t kLogBufSize = 600;

class TBaseLogTask {
 public:
  explicit TBaseLogTask(TLogKeeperTaskType type) : FTaskType(type) {}
  virtual ~TBaseLogTask() = default;

  TLogKeeperTaskType FTaskType;
  double DateStamp = 0;  // when the record was made
  bool Debug = false;
};

class TSimpleLogTask : public TBaseLogTask {
 public:
  TSimpleLogTask() : TBaseLogTask(ltSimple) {}
  std::string Text;
};

class TTransportLogTask : public TBaseLogTask {
 public:
  explicit TTransportLogTask(TLogKeeperTaskType type) : TBaseLogTask(type) {}
  int32_t TransportID = 0;
};

class TTransportDataLogTask : public TTransportLogTask {
 public:
  TTransportDataLogTask() : TTransportLogTask(ltTransportData) {}
  uint8_t Buf[kLogBufSize];
  int32_t Bufsize = 0;    // valid bytes in Buf
  int32_t Direction = 0;  // 0 in, 1 out
  bool Result = false;    // the exchange step succeeded
};

struct TLogKeeperOptions {
  std::string logDir;       // empty: GetLogDir()
  std::string iniFileName;  // empty: GetIniFileName(true)
  // Time of writing, which names the day file; empty: NowDateTime. Lets tests cross midnight.
  std::function<double()> writeClock;
  // Records the queue holds at most; a record beyond it is dropped and counted, and the keeper logs how
  // many it dropped. Written I/O records are kept for reuse up to the same number, so the records alive
  // never exceed twice the limit. 0: kDefaultQueueLimit.
  size_t queueLimit = 0;
  // The write call the keeper uses for its day files; empty: write(2). Lets tests fail writes as a full
  // disk does (a short count, then an error).
  std::function<ssize_t(int fd, const void* data, size_t size)> writeCall;
};

// About 10 MB of I/O records: many seconds of the busiest server's traffic.
constexpr size_t kDefaultQueueLimit = 16384;

// Default of [LogKeeper] KeepDays: day files older than this many days are deleted (0 keeps all).
constexpr int kDefaultKeepDays = 31;
// Default of [LogKeeper] MaxTotalMB: the oldest day files are deleted while the day files together take
// more than this many megabytes (0: no bound).
constexpr int kDefaultMaxTotalMB = 2048;

class TLogKeeper : public TWorkerThread {
 public:
  TLogKeeper();  // the server's folders
  explicit TLogKeeper(const TLogKeeperOptions& options);
  ~TLogKeeper() override;  // drains the queue, then writes both settings back

  // Takes ownership. A null record is ignored.
  void AddTask(std::unique_ptr<TBaseLogTask> task);
  void AddTask(const std::string& text);
  void AddDebugTask(const std::string& text);
  // A record to fill and hand to AddTask: a spare one written earlier when there is one, so a busy
  // producer does not allocate per record.
  std::unique_ptr<TTransportDataLogTask> NewTransportDataTask();
  std::unique_ptr<TSimpleLogTask> NewSimpleTask();
  // Records dropped so far because the queue was full.
  uint64_t DroppedCount();

  // Each byte as two upper-case hex digits and a space ("01 03 00 10 "); no bytes give "".
  static void BufToStr(const uint8_t* buf, int32_t count, std::string& out);
  static std::string BufToStr(const uint8_t* buf, int32_t count);

  const std::string& LogDir() const { return FLogDir; }
  bool NoDebugMessages() const { return FNoDebugMessages; }
  bool KeepLog() const { return FKeepLog; }
  int KeepDays() const { return FKeepDays; }
  int MaxTotalMB() const { return FMaxTotalMB; }
  // Whether a record of this kind would be written at all. Both settings are fixed at creation, so
  // producers may ask without a lock and skip making records that would only be thrown away.
  bool Wants(bool debug) const { return FKeepLog && !(debug && FNoDebugMessages); }

  // Day file for a moment: LogDir + "/" + "ddMonyyyy" + ".log".
  std::string FileNameFor(double dayCount) const;
  // The line written for a record, with its CR LF.
  static std::string FormatRecord(const TBaseLogTask& task);
  // The same line appended to `out`.
  static void AppendRecord(const TBaseLogTask& task, std::string& out);
  // Its two parts: the time stamp with the tab that follows it, and the rest of the line.
  static void AppendStamp(double dateStamp, std::string& out);
  static void AppendBody(const TBaseLogTask& task, std::string& out);
  // The day (whole day count) a file of the keeper's own name pattern stands for; false for any other
  // name. Month names of the current locale and of the C locale are both recognised.
  static bool DayOfFileName(const std::string& fileName, int& day);

  // Blocks until the queue is empty and no record is being written; false on timeout.
  bool WaitIdle(uint32_t timeoutMs = kInfinite);

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void Init(const TLogKeeperOptions& options);
  // Writes a batch with one open and close of the day file.
  void WriteBatch(const std::vector<std::unique_ptr<TBaseLogTask>>& batch, uint64_t dropped);
  // Opens the day file for appending, making the folder when it is missing.
  int OpenDayFile(const std::string& name);
  void Recycle(std::vector<std::unique_ptr<TBaseLogTask>>& batch);
  void Append(std::unique_ptr<TBaseLogTask> task);
  // Deletes the keeper's own day files older than FKeepDays days before `today`.
  void RemoveOldDayFiles(int today);
  // Deletes the oldest of the keeper's own day files, never the one of `today`, while they together
  // take more than FMaxTotalMB; recounts their size.
  void RemoveDayFilesOverTotal(int today);
  // Writes FText to fd, whole lines or nothing: a write cut short is truncated back to the last whole
  // line. Returns the number of lines of FLineEnds written; throws after a failed write.
  size_t WriteLines(int fd, const std::string& name);
  // Notes lines that could not be written, from FLineEnds[firstLost] on, and `more` records not yet
  // formatted whose first time stamp is moreStamp.
  void CountLost(size_t firstLost, uint64_t more, double moreStamp);
  double WriteTime() const;

  std::mutex FListLock;  // guards FTaskList, FBusy, FDropped, FKeeperWaiting, FKeeperGathering and FStop
  std::vector<std::unique_ptr<TBaseLogTask>> FTaskList;
  bool FBusy = false;
  uint64_t FDropped = 0;        // dropped since the keeper last took the queue
  uint64_t FDroppedTotal = 0;   // dropped since creation
  bool FKeeperWaiting = false;  // the keeper sleeps on FWake; only then does a producer notify
  // The keeper waits a moment for more records before it sleeps; a producer notifies it only when the
  // queue grows long meanwhile.
  bool FKeeperGathering = false;
  bool FStop = false;
  std::condition_variable FIdle;
  std::condition_variable FWake;
  size_t FQueueLimit = kDefaultQueueLimit;  // fixed after creation
  size_t FQueueReserve = 0;                 // fixed after creation
  std::mutex FSpareLock;                    // guards the two spare lists
  std::vector<std::unique_ptr<TTransportDataLogTask>> FSpareData;
  std::vector<std::unique_ptr<TSimpleLogTask>> FSpareText;
  std::string FLogDir;
  std::string FIniFileName;
  std::function<double()> FWriteClock;
  bool FNoDebugMessages = true;                                 // fixed after creation
  bool FKeepLog = true;                                         // fixed after creation
  int FKeepDays = kDefaultKeepDays;                             // fixed after creation
  int FMaxTotalMB = kDefaultMaxTotalMB;                         // fixed after creation
  std::function<ssize_t(int, const void*, size_t)> FWriteCall;  // fixed after creation
  // Keeper thread only: the day whose old files were last removed, and files already reported as
  // impossible to remove (each is reported once).
  int FPrunedDay = INT32_MIN;
  std::set<std::string> FUnremovable;
  uint64_t FUnreportedDrops = 0;  // keeper thread only: drops whose report line could not be written
  std::string FText;              // keeper thread only: the batch's lines, storage reused
  double FStampOf = 0;            // keeper thread only: the time stamp FStampText shows
  std::string FStampText;         // keeper thread only
  // Keeper thread only: written records on their way back to the spares.
  std::vector<std::unique_ptr<TTransportDataLogTask>> FRecycledData;
  std::vector<std::unique_ptr<TSimpleLogTask>> FRecycledText;
  bool FReportedDetail = false;  // keeper thread only: a write failure's cause went to stderr
  // Keeper thread only: lines that could not be written (a full disk, a folder that cannot be made),
  // the time stamp of the first of them and the cause; reported by the first line written afterwards.
  uint64_t FLostLines = 0;
  double FLostSince = 0;
  std::string FLostCause;
  // Keeper thread only: a cut line could not be truncated away, so the next write starts a new line.
  bool FCutLine = false;
  size_t FPrefix = 0;  // keeper thread only: the line break at the start of FText that ends a cut line
  // Keeper thread only: where each line of FText ends, and its record's time stamp (kOwnLine for the
  // keeper's own report lines, which are made again rather than counted as lost).
  std::vector<size_t> FLineEnds;
  std::vector<double> FLineStamps;
  // Keeper thread only: the day files' total size as last counted plus what was written since, and
  // the total at which they are counted again.
  uint64_t FTotalBytes = 0;
  uint64_t FNextTotalCheck = 0;
};

// The process-wide keeper. Create/Free are called by the server's start-up and shut-down.
void CreateLogKeeper();
void CreateLogKeeper(const TLogKeeperOptions& options);
void FreeLogKeeper();
TLogKeeper* LogKeeper();  // null when none exists

// Plain and debug lines; silently dropped when no keeper exists.
void LogMessage(const std::string& text);
void LogDebug(const std::string& text);
// I/O record of a transport; the bytes (at most kLogBufSize) are copied only when result is true.
void LogTransportData(int32_t transportId, int32_t direction, bool result, const uint8_t* buf, int32_t size);

}  // namespace kavrin
