// The Modbus master worker.
#include "server/modbus/modbus_master.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <list>

#include "platform/sync.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_framing.h"
#include "server/modbus/modbus_request.h"

namespace kavrin {

namespace {
// Slice of an unlimited in-place wait after which the caller checks that its transport still exists.
constexpr auto kInplaceCheck = std::chrono::milliseconds(1000);
}  // namespace

bool TInplaceSlot::Complete(const TVariant& value) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    if (Done) return false;
    Done = true;
    Result = value;
  }
  DoneChanged.notify_all();
  return true;
}

void TRequestSink::Complete(const TVariant& result, int32_t exceptionCode) {
  if (Done.exchange(true)) return;
  Fn(result, exceptionCode);
}

TModbusTask::TModbusTask() = default;

TModbusTask::~TModbusTask() {
  if (ttask != nullptr) DisposeTransportTask(ttask);
  const TVariant released = ReleaseCode == mbcNoTransport ? TVariant::Null() : TVariant();
  if (InplaceSlot) InplaceSlot->Complete(Result(released, ReleaseCode));
  if (Sink) Sink->Complete(Result(released, ReleaseCode), -1);
}

void TModbusTask::SetNextRunTime() {
  // The due test reads the tick difference as signed: a longer wait would look overdue at once and
  // repeat the request back to back, so the wait is kept below 2^31 ms (about 24.8 days).
  NextRunTime = GetTickCount32() + std::min<uint32_t>(Period, INT32_MAX);
}

void TModbusTask::Assign(const TVariant& props) {
  AssignRequest(*this, QID, props);
}

TVariant TModbusTask::Result(const TVariant& value, int32_t code) const {
  return MakeExchangeResult(CallType, QID, DevAddr, FunNum, value, code);
}

TModBusMaster::TModBusMaster() {
  FMasterType = mtMB;
  Resume();
}

TModBusMaster::~TModBusMaster() {
  StopWorker();
}

TStatsOutcome StatsOutcomeOf(int32_t code) {
  switch (code) {
    case mbcOK:
      return soOK;
    case mbcNoAnswer:
      return soNoAnswer;
    case mbcERC:
    case mbcNoTransport:
      return soNoTransport;
    case mbcWrongType:
      return soRefused;
    case mbcIFN:
    case mbcIDV:
    case mbcSDF:
    case mbcACK:
    case mbcSDB:
    case mbcNACK:
    case mbcMPE:
    case mbcIDA:
    case mbcArchDateInvalid:  // the device answered with a record it was not asked for
      return soDeviceException;
    default:  // checksum, wrong address or function, short answer, bad float, other
      return soFrameFault;
  }
}

void TModBusMaster::CountResult(const TBaseTransportTask* exchange, int32_t code) {
  const TStatsOutcome outcome = StatsOutcomeOf(code);
  FStats.CountOutcome(outcome, code);
  if (exchange != nullptr && exchange->LinkStats != nullptr) exchange->LinkStats->CountOutcome(outcome, code);
}

int32_t TModBusMaster::DeviceAddress() {
  std::lock_guard<TRecursiveLock> guard(FLock);
  return FDevAddr;
}

void TModBusMaster::SetProps(const TVariant& Props) {
  // Read everything first so that a failed conversion changes nothing.
  const int lb = Props.LowBound();
  const uint8_t addr = static_cast<uint8_t>(Props[lb + kMasterPropDevAddr].ToInt32());
  const auto mode = static_cast<TModbusMode>(Props[lb + kMasterPropMode].ToInt32());
  const auto parity = static_cast<TModbusParity>(Props[lb + kMasterPropParity].ToInt32());
  const int32_t retries = Props[lb + kMasterPropRetries].ToInt32();
  const bool adjust = Props[lb + kMasterPropAdjustToWord].ToBool();
  const bool optimal = Props[lb + kMasterPropOptimalUseFunction].ToBool();
  std::lock_guard<TRecursiveLock> guard(FLock);
  if (FClosing) return;
  FDevAddr = addr;
  FMode = mode;
  FParity = parity;
  FRetries = retries;
  FAdjustToWord = adjust;
  FOptimalUseFunction = optimal;
}

TModbusTask* TModBusMaster::MakeTask(const TVariant& props, bool inplace) {
  auto* task = new TModbusTask();
  task->AdjustToWord = FAdjustToWord;
  task->OptimalUseFunction = FOptimalUseFunction;
  task->Assign(props);
  task->TaskType = mtForm;
  if (task->CallType != mbExchange) task->DevAddr = FDevAddr;
  task->Mode = FMode;
  task->Parity = FParity;
  task->Retries = FRetries;
  task->ResetRetries();
  if (inplace) {
    task->Period = 0;
    task->Inplace = true;
  }
  if (task->Periodical()) {
    task->Priority = 2;
    task->NextRunTime = GetTickCount32();
  } else {
    task->Priority = 1;
  }
  return task;
}

void TModBusMaster::AddTask(const TVariant& TaskProps) {
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    if (FClosing) return;
    InsertTask(MakeTask(TaskProps, false));
  }
  TBaseMaster::AddTask(TaskProps);
}

void TModBusMaster::AddRequest(const TVariant& TaskProps, TRequestDone done) {
  auto sink = std::make_shared<TRequestSink>(std::move(done));
  TModbusTask* task = nullptr;
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    task = MakeTask(TaskProps, false);
    task->Period = 0;
    task->Priority = 1;
    task->Sink = sink;
    if (!FClosing) {
      InsertTask(task);
      task = nullptr;
    }
  }
  delete task;  // a closing master: the sink hears mbcNoAnswer at once (outside FLock)
  TBaseMaster::AddTask(TaskProps);
}

void TModBusMaster::RunTaskInplace(const TVariant& TaskProps, TVariant& Result, int32_t Timeout) {
  Result = TVariant();
  auto slot = std::make_shared<TInplaceSlot>();
  TModbusTask* task = nullptr;
  TVariant released;  // what the caller gets when it gives up waiting (the request stays identified)
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    task = MakeTask(TaskProps, true);
    task->InplaceSlot = slot;
    released = task->Result(TVariant(), mbcNoAnswer);
    if (FClosing) {
      delete task;  // releases the slot at once, as a freed master releases its queued callers
    } else {
      InsertTask(task);
    }
  }
  bool limited = Timeout > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? Timeout : 0);
  std::unique_lock<std::mutex> wait(slot->Lock);
  while (!slot->Done) {
    auto until = std::chrono::steady_clock::now() + kInplaceCheck;
    if (limited && deadline < until) until = deadline;
    if (slot->DoneChanged.wait_until(wait, until, [&] { return slot->Done; })) break;
    wait.unlock();
    const bool timedOut = limited && std::chrono::steady_clock::now() >= deadline;
    // A request whose transport is gone can never be answered: its frame was dropped with the link.
    const bool noTransport = !timedOut && GetTransport() == nullptr;
    if (timedOut || noTransport) {
      std::lock_guard<TRecursiveLock> guard(FLock);
      wait.lock();
      if (slot->Done) break;
      // Not done yet, so the request is not freed yet and its address names no other request.
      bool withdrawn = noTransport;
      if (!withdrawn) withdrawn = WithdrawInplace(task);
      if (!withdrawn) {
        // Its frame has gone out (or is on its way): the device acts on it, so the caller waits for the
        // real outcome instead of being told "no answer" about a write that then happens.
        limited = false;
        continue;
      }
      for (auto* list : {&FTaskList, &FWaitList})
        for (TBaseMasterTask* t : *list)
          if (t == task) t->Canceled = true;  // dropped later without a result
      slot->Done = true;
      slot->Result = released;
      if (noTransport) {
        slot->Result[4] = TVariant::Null();
        slot->Result[5] = TVariant(static_cast<uint8_t>(mbcNoTransport));
      }
      break;
    }
    wait.lock();
  }
  Result = slot->Result;
}

bool TModBusMaster::WithdrawInplace(TModbusTask* task) {
  // Called under FLock with the request not finished. Still queued here: it was never sent.
  if (std::find(FTaskList.begin(), FTaskList.end(), task) != FTaskList.end()) return true;
  if (std::find(FWaitList.begin(), FWaitList.end(), task) == FWaitList.end()) return false;
  std::shared_ptr<TBaseTransport> transport = GetTransport();
  if (transport == nullptr) return true;  // no link left to send it
  return transport->WithdrawTask(GetID(), task->QID);
}

void TModBusMaster::ParseAnswer(TBaseTransportTask* task) {
  std::lock_guard<TRecursiveLock> guard(FLock);
  if (FClosing) return;  // the transport task stays in the factory's garbage registry
  auto* parse = new TModbusTask();
  parse->TaskType = mtParse;
  parse->ttask = task;
  parse->QID = task->QID;
  parse->Priority = 0;
  InsertTask(parse);
}

void TModBusMaster::DisposeTask(TBaseMasterTask* task) {
  delete task;
}

void TModBusMaster::ProcessTask(TBaseMasterTask* task) {
  auto* t = static_cast<TModbusTask*>(task);
  if (t->TaskType == mtParse)
    ProcessParse(t);
  else
    ProcessForm(t);
}

void TModBusMaster::RemoveFromTaskList(TBaseMasterTask* task) {
  std::lock_guard<TRecursiveLock> guard(FLock);
  FTaskList.remove(task);
}

void TModBusMaster::RemoveFromWaitList(TBaseMasterTask* task) {
  std::lock_guard<TRecursiveLock> guard(FLock);
  FWaitList.remove(task);
}

void TModBusMaster::Deliver(TModbusTask* task, const TVariant& result) {
  if (task->Sink) {
    task->Sink->Complete(result, task->ExceptionCode);
  } else if (task->Inplace) {
    if (task->InplaceSlot) task->InplaceSlot->Complete(result);
  } else {
    InvokeExchange(result);
  }
}

TModbusTask* TModBusMaster::FirstDueTask(uint32_t& wait) {
  // The queue is in priority order and only periodic requests can be not yet due, so the first due
  // request in list order is the one with the best priority. A request that is not due holds back
  // nobody: each is sent at its own time.
  std::lock_guard<TRecursiveLock> guard(FLock);
  const uint32_t now = GetTickCount32();
  int32_t earliest = INT32_MAX;
  for (TBaseMasterTask* t : FTaskList) {
    auto* task = static_cast<TModbusTask*>(t);
    if (task->Canceled) continue;  // dropped once it reaches the head
    if (task->TaskType == mtParse || !task->Periodical()) return task;
    const int32_t left = MsUntilDue(task->NextRunTime, now);
    if (left <= 0) return task;
    earliest = std::min(earliest, left);
  }
  wait = static_cast<uint32_t>(earliest);
  return nullptr;
}

void TModBusMaster::ProcessForm(TModbusTask* task) {
  if (task->Periodical() && !task->WrongType && MsUntilDue(task->NextRunTime, GetTickCount32()) > 0) {
    uint32_t wait = 0;
    TModbusTask* due = FirstDueTask(wait);
    if (due == nullptr) {
      FNewTaskEvent.Wait(wait);
      return;
    }
    if (due->TaskType == mtParse) {
      ProcessParse(due);
      return;
    }
    task = due;
  }
  if (task->WrongType) {
    RemoveFromTaskList(task);
    CountResult(nullptr, mbcWrongType);
    Deliver(task, task->Result(TVariant(), mbcWrongType));
    delete task;
    return;
  }
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    FTaskList.remove(task);
    FWaitList.push_back(task);
  }
  ++task->TimesRunned;
  std::shared_ptr<TBaseTransport> transport = GetTransport();
  if (transport == nullptr || transport->Closing()) {
    FailWaitingForNoTransport();
    return;
  }
  TBaseTransportTask* tt = nullptr;
  transport->Lock();
  try {
    tt = transport->CreateTask();
  } catch (...) {
    transport->Unlock();
    throw;
  }
  transport->Unlock();
  try {
    tt->Bufsize = BuildRequest(*task, tt->Buf);
  } catch (const std::exception& e) {
    // The request can never be sent as it stands: refuse it like any unusable request, so that neither
    // the client nor an in-place caller waits for it forever.
    DisposeTransportTask(tt);
    LogDebug(fmt::format("Мастер {}: Exeption ({}) caught in Execute", GetID(), e.what()));
    RemoveFromWaitList(task);
    CountResult(nullptr, mbcWrongType);
    Deliver(task, task->Result(TVariant(), mbcWrongType));
    delete task;
    return;
  }
  tt->MasterID = GetID();
  tt->QID = task->QID;
  tt->Props = LineFormatOf(*task, ParityLineFormats());
  if (transport->GetTransportType() == ttModem) tt->Props &= ~static_cast<uint32_t>(0x60);
  tt->WaitForAnswer = task->DevAddr != 0;
  tt->AnswerComplete = task->Mode == mmASCII ? AsciiAnswerComplete : RtuAnswerComplete;
  transport->AddTask(tt);
}

void TModBusMaster::FailWaitingForNoTransport() {
  LogDebug("TModBusMaster.Execute; tri = nil; canceling all tasks");
  std::list<TBaseMasterTask*> sent;
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    // Taken before the cancel-all, so that a request its client freed earlier can still be told apart.
    sent.splice(sent.end(), FWaitList);
    CancelAllTasks();
    // Queued in-place requests are dropped too; their callers learn why.
    for (TBaseMasterTask* t : FTaskList) static_cast<TModbusTask*>(t)->ReleaseCode = mbcNoTransport;
  }
  for (TBaseMasterTask* t : sent) {
    auto* task = static_cast<TModbusTask*>(t);
    // A freed request reports nothing (an in-place caller is released as for any cancel).
    if (task->Canceled) FStats.CountOutcome(soCancelled, 0);
    if (!task->Canceled) CountResult(nullptr, mbcNoTransport);
    if (!task->Canceled) Deliver(task, task->Result(TVariant::Null(), mbcNoTransport));
    delete task;
  }
}

int32_t TModBusMaster::CheckAnswer(const TBaseTransportTask& transportTask, const TModbusTask& task,
                                   TVariant& value) {
  if (transportTask.Unsent) {
    value = TVariant::Null();
    return mbcNoTransport;  // its link closed before the frame went out
  }
  if (transportTask.Canceled) {
    value = TVariant();
    return mbcNoAnswer;  // handed back unsent: its buffer still holds the request
  }
  return kavrin::CheckAnswer(transportTask.Buf, transportTask.Bufsize, transportTask.WaitForAnswer, task,
                             FTempBuf, value);
}

int32_t TModBusMaster::AnswerExceptionCode(const TBaseTransportTask& transportTask, const TModbusTask& task,
                                           int32_t code) const {
  // Only an answer that passed its checksum and framing carries a code worth passing on.
  if (code == mbcOK || code == mbcNoAnswer || code == mbcCheckSumError || code == mbcNotEnoughData ||
      code == mbcNoTransport || !transportTask.WaitForAnswer || transportTask.Canceled)
    return -1;
  const uint8_t* bytes = transportTask.Buf;
  int n = transportTask.Bufsize - 2;  // RTU: without the CRC
  if (task.Mode == mmASCII) {
    bytes = FTempBuf;  // CheckAnswer decoded the pairs there
    n = (transportTask.Bufsize - 5) / 2;
  }
  if (n < 3 || bytes[0] != task.DevAddr || bytes[1] != (task.FunNum | kMbFcExceptionFlag)) return -1;
  return bytes[2];
}

void TModBusMaster::ProcessParse(TModbusTask* parse) {
  RemoveFromTaskList(parse);
  // The request stays in FWaitList while its answer is judged, so that a cancel arriving meanwhile
  // still finds it; it leaves the list only under FLock together with its re-insertion.
  TModbusTask* request = nullptr;
  bool canceled = false;
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    for (TBaseMasterTask* t : FWaitList) {
      if (t->QID == parse->QID) {
        request = static_cast<TModbusTask*>(t);
        break;
      }
    }
    canceled = request != nullptr && request->Canceled;
    if (canceled) FWaitList.remove(request);
  }
  if (canceled) FStats.CountOutcome(soCancelled, 0);
  if (canceled && parse->ttask->LinkStats != nullptr) parse->ttask->LinkStats->CountOutcome(soCancelled, 0);
  if (request == nullptr || canceled) {
    delete request;
    delete parse;
    return;
  }
  request->DecRetries();
  TVariant value;
  const int32_t code = CheckAnswer(*parse->ttask, *request, value);
  request->ExceptionCode = AnswerExceptionCode(*parse->ttask, *request, code);
  // A frame its closing link handed back unsent finishes the request with the missing transport, once:
  // repeating it would only meet the cancel-all of the missing link and leave the client without result.
  const bool noTransport = code == mbcNoTransport;
  const bool repeat = code != mbcOK && !noTransport && request->RetriesLeft();
  {
    const TBaseTransportTask& exchange = *parse->ttask;
    FStats.CountBytes(static_cast<uint64_t>(exchange.SentBytes),
                      exchange.Canceled ? 0 : static_cast<uint64_t>(std::max(exchange.Bufsize, 0)));
    if (exchange.ExchangeUs >= 0) FStats.CountLatency(exchange.ExchangeUs);
    if (repeat) FStats.CountRetry();
    if (repeat && exchange.LinkStats != nullptr) exchange.LinkStats->CountRetry();
    if (!repeat) CountResult(&exchange, code);
  }
  delete parse;
  if (!repeat) {
    if (!noTransport) FTasksProcesses.fetch_add(1);
    Deliver(request, request->Result(value, code));
  }
  bool finished = false;
  {
    std::lock_guard<TRecursiveLock> guard(FLock);
    FWaitList.remove(request);
    if (request->Canceled || noTransport) {
      finished = true;
    } else if (repeat) {
      InsertTask(request);
    } else if (request->Periodical()) {
      request->SetNextRunTime();
      request->ResetRetries();
      InsertTask(request);
    } else {
      finished = true;
    }
  }
  if (finished) delete request;
}

void RegisterModbusMaster() {
  TServerFactory::RegisterMasterClass(mtMB, [] { return new TModBusMaster(); });
}

}  // namespace kavrin
