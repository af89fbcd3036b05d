#include "server/core/base_transport.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

TBaseTransportTask::TBaseTransportTask() {
  std::memset(Buf, 0, sizeof(Buf));
}

TBaseTransportTask::~TBaseTransportTask() = default;

void DisposeTransportTask(TBaseTransportTask* task) {
  if (task == nullptr) return;
  if (TServerFactory* factory = ServerFactory()) {
    factory->DestroyGarbage(task);
  } else {
    delete task;
  }
}

namespace {

// The thread ID is published by the new thread itself; wait for it (it is there within microseconds).
int32_t WaitThreadId(const TWorkerThread& thread) {
  for (int i = 0; i < 50000; ++i) {
    pid_t tid = thread.ThreadId();
    if (tid > 0) return static_cast<int32_t>(tid);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return kNoID;
}

}  // namespace

TBaseTransport::TBaseTransport() {
  std::memset(FTempBuf, 0, sizeof(FTempBuf));
}

TBaseTransport::~TBaseTransport() {
  StopWorker();
}

void TBaseTransport::Resume() {
  Start();
  FID.store(WaitThreadId(*this));
  SetPriority(TThreadPriority::TimeCritical);
  LogMessage(fmt::format("Создание транспорта {} [{}]", TransportTypeName(FTransportType), GetID()));
}

void TBaseTransport::StopWorker() {
  {
    std::lock_guard<std::mutex> stop(FStopLock);
    if (FStopped) return;
    FStopped = true;
  }
  LogMessage("Удаление транспорта " + TransportTypeName(FTransportType) + " [" + std::to_string(GetID()) +
             "]");
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    FClosing = true;
  }
  Terminate();  // TerminatedSet wakes the loop
  if (static_cast<int32_t>(gettid()) != GetID()) {
    WaitFor();
  } else {
    LogDebug(fmt::format("[{}] TBaseTransport.StopWorker called on its own thread", GetID()));
  }
  DrainQueue();
}

void TBaseTransport::TerminatedSet() {
  // An exchange in progress ends at once: the worker is waited for right after this.
  FStopExchange.Set();
  CloseRequested();
  // The loop looks at Terminated after its reset of the signal: either it sees the flag or this set.
  FNewTaskEvent.Set();
}

void TBaseTransport::AbortConnect() {
  if (TEvent* armed = FAbortEventHandle.load()) armed->Set();
}

bool TBaseTransport::Closing() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  return FClosing;
}

size_t TBaseTransport::QueuedCount() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  return FTaskList.size();
}

void TBaseTransport::AddTask(TBaseTransportTask* /*task*/) {
  FTasksAdded.fetch_add(1);
}

bool TBaseTransport::QueueTask(TBaseTransportTask* task) {
  if (task == nullptr) return false;
  bool queued = false;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    if (!FClosing) {
      FTaskList.push_back(task);
      queued = true;
    }
  }
  if (!queued) {
    DisposeTransportTask(task);
    return false;
  }
  // Set once FLock is free: a worker woken under it would at once sleep again on the lock.
  FNewTaskEvent.Set();
  return true;
}

void TBaseTransport::AddAnyRef() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  ++FAnyRef;
}

void TBaseTransport::RemofeAnyRef() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  --FAnyRef;
}

bool TBaseTransport::AnyRefsLeft() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  return FAnyRef > 0;
}

void TBaseTransport::CancelTask(int32_t MasterID, int32_t QID) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  for (TBaseTransportTask* task : FTaskList) {
    if (task->MasterID == MasterID && task->QID == QID) task->Canceled = true;
  }
}

bool TBaseTransport::WithdrawTask(int32_t MasterID, int32_t QID) {
  // The loop takes a task off the queue under FLock before it looks at Canceled, so a task found here
  // is never sent.
  std::lock_guard<TRecursiveLock> lock(FLock);
  bool found = false;
  for (TBaseTransportTask* task : FTaskList) {
    if (task->MasterID == MasterID && task->QID == QID && !task->Canceled) {
      task->Canceled = true;
      found = true;
    }
  }
  return found;
}

void TBaseTransport::CancelAllTasks(int32_t MasterID) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  for (TBaseTransportTask* task : FTaskList) {
    if (task->MasterID == MasterID) task->Canceled = true;
  }
}

void TBaseTransport::CloseLink() {
  // Closing first: the worker starts no further exchange (and so cannot keep taking the exchange lock),
  // then the exchange lock waits for the one that may be running.
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    FClosing = true;
  }
  FNewTaskEvent.Set();  // the loop drains what is queued
  FStopExchange.Set();
  CloseRequested();
  std::lock_guard<std::mutex> exchange(FExchangeLock);
  Disconnect();
  // A link that never opened has no entry and gets none: only opened links are counted.
  if (TLinkStatsEntry* entry = FStatsEntry.load(std::memory_order_acquire)) entry->Up.store(false);
}

void TBaseTransport::LogTaskData(TBaseTransportTask* task, int32_t Direction, bool Result) {
  if (task == nullptr || task->TaskType == ttService) return;
  int32_t size = std::clamp(task->Bufsize, 0, kTransportBufSize);
  LogTransportData(GetID(), Direction, Result, task->Buf, Result ? size : 0);
}

void TBaseTransport::LogError(const std::string& Text) {
  LogMessage("Ошибка в транспорте " + std::to_string(GetID()) + ": " + Text);
  std::lock_guard<std::mutex> g(FLastErrorLock);
  FLastError = Text;
}

std::string TBaseTransport::LastError() {
  return LockedCopy(FLastErrorLock, FLastError);
}

std::string TBaseTransport::PropsToStr(const TVariant& Props) {
  // Client text goes into log lines: each element is cut to a length a real setting never reaches.
  constexpr size_t kMaxElementText = 256;
  auto one = [](const TVariant& v) -> std::string {
    if (v.IsArray()) return "(" + PropsToStr(v) + ")";
    try {
      std::string text = v.ToString();
      if (text.size() > kMaxElementText) {
        size_t cut = kMaxElementText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text = fmt::format("{}... ({} байт)", text.substr(0, cut), text.size());
      }
      return text;
    } catch (const std::exception&) {
      return "<" + TVariant::TypeName(v.Type()) + ">";
    }
  };
  if (!Props.IsArray()) return one(Props);
  // Element 8 of a TFTP link's array is the proxy password: it never reaches a log line.
  bool tftp = false;
  try {
    tftp = Props.DimCount() == 1 && Props.Count() > 0 && Props[Props.LowBound()].ToInt32() == ttTFTP;
  } catch (const std::exception&) {
  }
  std::string text;
  constexpr size_t kMaxElements = 64;
  size_t index = 0;
  for (const TVariant& item : Props.Items()) {
    if (index == kMaxElements) {
      text += fmt::format(", ... ({} элементов)", Props.Items().size());
      break;
    }
    if (index > 0) text += ", ";
    text += tftp && index == static_cast<size_t>(kTftpPasswordElement) ? std::string("***") : one(item);
    ++index;
  }
  return text;
}

bool TBaseTransport::WaitForEvent(TEvent* Handle, uint32_t TimeoutMs, bool CheckAbort) {
  if (!CheckAbort) {
    if (Handle == nullptr) return true;
    return !Handle->Wait(TimeoutMs);
  }
  TEvent* abort = FAbortEventHandle.load();
  if (Handle != nullptr) {
    if (abort == nullptr) return !Handle->Wait(TimeoutMs);
    int which = WaitForAny(*Handle, *abort, TimeoutMs);
    if (which == 0) return false;
    if (which == 1) {
      abort->Reset();
      throw EAbortConnection();
    }
    return true;
  }
  if (abort == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(TimeoutMs == kInfinite ? 0 : TimeoutMs));
    return true;
  }
  if (abort->Wait(TimeoutMs)) {
    abort->Reset();
    throw EAbortConnection();
  }
  return true;
}

void TBaseTransport::Execute() {
  // Named so that top -H, perf and the scale benchmark tell the workers apart.
  pthread_setname_np(pthread_self(), "KavrinLink");
  while (!Terminated()) {
    try {
      ExecutePass();
    } catch (const EAbortConnection&) {
      // an aborted connection sequence unwinds quietly
    } catch (const std::exception& e) {
      LogDebug(fmt::format("Транспорт {}: Exception ({}) caught in Execute", GetID(), e.what()));
    } catch (...) {
      LogDebug(fmt::format("Транспорт {}: Exception ({}) caught in Execute", GetID(), "unknown"));
    }
  }
}

void TBaseTransport::ExecutePass() {
  TBaseTransportTask* task = nullptr;
  bool closing = false;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    closing = FClosing;
    FNewTaskEvent.Reset();
    if (!closing && !FTaskList.empty()) {
      task = FTaskList.front();
      FTaskList.pop_front();
    }
  }
  if (task == nullptr) {
    if (closing) DrainQueue();
    if (!Terminated()) FNewTaskEvent.Wait();
    return;
  }

  if (task->Canceled) {
    HandBack(task);  // nothing is sent
    return;
  }

  bool ok = false;
  bool closed = false;
  {
    std::lock_guard<std::mutex> exchange(FExchangeLock);
    // The link may have been closed while this task waited for the exchange lock.
    closed = Closing();
    if (!closed) {
      --task->RetriesLeft;
      {
        std::lock_guard<std::mutex> g(FLastErrorLock);
        FLastError.clear();  // the last error tells of the latest exchange only
      }
      LogTaskData(task, kDirectionOut, true);
      const auto started = FWrittenAt = std::chrono::steady_clock::now();
      try {
        ok = RunTask(task);
      } catch (const EAbortConnection&) {
        ok = false;
      } catch (const std::exception& e) {
        // The exchange failed; the task still goes back to its master below so its request is finished.
        LogDebug(fmt::format("Транспорт {}: Exception ({}) caught in Execute", GetID(), e.what()));
        ok = false;
      }
      CountExchange(task, ok, started);
    }
  }
  if (closed) {
    ReturnUnsent(task);
    return;
  }

  if (task->TaskType == ttService) {
    DisposeTransportTask(task);
    return;
  }

  if (ok || task->RetriesLeft <= 0) {
    if (ok && task->WaitForAnswer) {
      int32_t size = std::clamp(FTempBufSize, 0, kTransportBufSize);
      std::memcpy(task->Buf, FTempBuf, static_cast<size_t>(size));
      task->Bufsize = size;
    } else {
      task->Bufsize = 0;
    }
    if (task->WaitForAnswer) LogTaskData(task, kDirectionIn, ok);
    FTasksProcesses.fetch_add(1);
    HandBack(task);
  } else {
    LogTaskData(task, kDirectionIn, false);
    QueueTask(task);  // a closing transport disposes of it
  }
}

void TBaseTransport::CountExchange(TBaseTransportTask* task, bool ok,
                                   std::chrono::steady_clock::time_point started) {
  if (task->TaskType == ttService) return;
  task->SentBytes = task->Bufsize;
  const uint64_t in = ok && task->WaitForAnswer ? static_cast<uint64_t>(std::max(FTempBufSize, 0)) : 0;
  Stats().CountBytes(static_cast<uint64_t>(std::max(task->Bufsize, 0)), in);
  if (!task->WaitForAnswer) return;
  // A request written before RunTask started its clock (a write that set none) times from the start.
  const auto from = std::max(started, FWrittenAt);
  task->ExchangeUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count();
  Stats().CountLatency(task->ExchangeUs);
}

TLinkStatsEntry& TBaseTransport::StatsEntry() {
  TLinkStatsEntry* entry = FStatsEntry.load(std::memory_order_acquire);
  if (entry == nullptr) {
    std::string description;
    GetDescription(description);
    entry = AcquireLinkStats(TransportKindLabel(FTransportType), description);
    FStatsEntry.store(entry, std::memory_order_release);
  }
  return *entry;
}

void TBaseTransport::HandBack(TBaseTransportTask* task) {
  if (task->TaskType == ttService) {
    DisposeTransportTask(task);
    return;
  }
  task->LinkStats = &Stats();
  std::shared_ptr<TBaseMaster> master;
  if (TServerFactory* factory = ServerFactory()) master = factory->GetMaster(task->MasterID);
  if (master) {
    master->Lock();
    bool delivered = false;
    try {
      if (!master->Closing()) {
        master->ParseAnswer(task);
        delivered = true;
      }
    } catch (...) {
      master->Unlock();
      throw;
    }
    master->Unlock();
    if (delivered) return;
  }
  // Its master is gone: the task reaches nobody and is freed here.
  LogDebug(fmt::format("Транспорт {}: мастер {} не найден, задача {} удалена", GetID(), task->MasterID,
                       task->QID));
  DisposeTransportTask(task);
}

void TBaseTransport::ReturnUnsent(TBaseTransportTask* task) {
  // Never sent: the master learns it as a canceled frame and finishes its request, rather than waiting
  // for an answer that cannot come. A task whose master is gone is freed by HandBack.
  task->Canceled = true;
  task->Unsent = true;
  HandBack(task);
}

void TBaseTransport::DrainQueue() {
  std::deque<TBaseTransportTask*> tasks;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    tasks.swap(FTaskList);
  }
  for (TBaseTransportTask* task : tasks) {
    try {
      ReturnUnsent(task);
    } catch (const std::exception& e) {
      LogDebug(fmt::format("Транспорт {}: Exception ({}) caught in Execute", GetID(), e.what()));
    }
  }
}

}  // namespace kavrin
