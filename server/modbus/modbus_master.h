// The Modbus master worker: turns task property arrays into Modbus requests, schedules one-shot and
// periodic requests, sends each as one frame through its transport, repeats failed exchanges and reports
// every finished request as an exchange result array.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/base_transport.h"
#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {

// Where the result of one synchronous (in-place) request goes: each in-place call has its own, so
// concurrent callers on one master never take each other's results.
struct TInplaceSlot {
  std::mutex Lock;
  std::condition_variable DoneChanged;
  bool Done = false;  // guarded by Lock
  TVariant Result;    // guarded by Lock
  // Stores the result once; later calls do nothing. True when this call stored it.
  bool Complete(const TVariant& value);
};

// Where the outcome of a request queued with TModBusMaster::AddRequest goes: called once, on the master's
// thread (or on the thread that frees the request unfinished), with the exchange result array and, for a
// device's exception answer, the exception code as the device sent it (-1 otherwise).
using TRequestDone = std::function<void(const TVariant& result, int32_t exceptionCode)>;
struct TRequestSink {
  explicit TRequestSink(TRequestDone fn) : Fn(std::move(fn)) {}
  // Calls Fn the first time only.
  void Complete(const TVariant& result, int32_t exceptionCode);
  std::atomic<bool> Done{false};
  TRequestDone Fn;
};

class TModbusTask : public TBaseMasterTask, public TModbusTaskData {
 public:
  TModbusTask();
  // Hands ttask to the factory's garbage registry; an in-place request that never got its result
  // releases its caller with ReleaseCode.
  ~TModbusTask() override;

  bool IsRequest() const override { return TaskType == mtForm; }
  bool Periodical() const { return Period != 0; }
  void ResetRetries() { FRetriesLeft = Retries; }
  void DecRetries() { --FRetriesLeft; }
  bool RetriesLeft() const { return FRetriesLeft > 0; }
  void SetNextRunTime();
  // Reads a task property array (sets WrongType on any failure).
  void Assign(const TVariant& props);
  // The exchange result array of this request.
  TVariant Result(const TVariant& value, int32_t code) const;

  int32_t FRetriesLeft = 0;
  TMasterTaskType TaskType = mtForm;
  TBaseTransportTask* ttask = nullptr;  // mtParse: the transport task of the exchange

  std::shared_ptr<TInplaceSlot> InplaceSlot;  // in-place requests only
  std::shared_ptr<TRequestSink> Sink;         // AddRequest's requests only
  int32_t ReleaseCode = mbcNoAnswer;  // result of an in-place or AddRequest request dropped unfinished
  int32_t ExceptionCode = -1;         // the device's exception code of the last answer, -1: none
};

class TModBusMaster : public TBaseMaster {
 public:
  TModBusMaster();
  ~TModBusMaster() override;

  void ProcessTask(TBaseMasterTask* task) override;
  void DisposeTask(TBaseMasterTask* task) override;
  void ParseAnswer(TBaseTransportTask* task) override;
  // Master property array [kind, address, mode, parity, retries, AdjustToWord, OptimalUseFunction].
  void SetProps(const TVariant& Props) override;
  void AddTask(const TVariant& TaskProps) override;
  // Blocks until the request is finished. Timeout > 0 limits the wait (ms): a request whose frame has not
  // gone out by then is withdrawn and the result carries mbcNoAnswer; once the frame is out the caller
  // waits for the real outcome. Timeout <= 0 (clients pass -1) waits for the result; a caller is
  // released anyway when its request can never finish (canceled, transport gone, frame refused).
  void RunTaskInplace(const TVariant& TaskProps, TVariant& Result, int32_t Timeout) override;

  int32_t DeviceAddress() override;

  // A one-shot request of a client inside the server (the Modbus TCP frontend): queued and sent like
  // AddTask's one-shot requests (same queue, same priority, the master's retries); its outcome goes to
  // done exactly once, also when the request is dropped unfinished (master freed: mbcNoAnswer; link gone:
  // mbcNoTransport). The period of TaskProps is ignored.
  void AddRequest(const TVariant& TaskProps, TRequestDone done);

  // Checks and decodes the answer carried by a transport task for a request.
  int32_t CheckAnswer(const TBaseTransportTask& transportTask, const TModbusTask& task, TVariant& value);

 private:
  TModbusTask* MakeTask(const TVariant& props, bool inplace);
  void ProcessForm(TModbusTask* task);
  // The first request of the queue that is due now, or null with wait set to the milliseconds until the
  // earliest one comes due.
  TModbusTask* FirstDueTask(uint32_t& wait);
  // Under FLock: takes back an in-place request whose frame has not gone out. False once it has.
  bool WithdrawInplace(TModbusTask* task);
  void ProcessParse(TModbusTask* parse);
  // The exception code of a device's exception answer to task (code is CheckAnswer's result), -1 for
  // any other outcome. Worker thread only (reads FTempBuf).
  int32_t AnswerExceptionCode(const TBaseTransportTask& transportTask, const TModbusTask& task,
                              int32_t code) const;
  void Deliver(TModbusTask* task, const TVariant& result);
  void FailWaitingForNoTransport();
  // A finished request on the master's statistics and, when its frame went over a link, on the link's.
  void CountResult(const TBaseTransportTask* exchange, int32_t code);
  void RemoveFromTaskList(TBaseMasterTask* task);
  void RemoveFromWaitList(TBaseMasterTask* task);

  // Settings of the master property array (FLock).
  uint8_t FDevAddr = 1;
  TModbusMode FMode = mmRTU;
  TModbusParity FParity = mpNone;
  int32_t FRetries = 1;
  bool FAdjustToWord = false;
  bool FOptimalUseFunction = false;

  uint8_t FTempBuf[kModbusBufSize];  // worker thread only
};

// Milliseconds until a periodic request is due (0 or below: due now). The signed tick difference keeps
// the 49.7-day wrap of the millisecond counter from holding a request back.
inline int32_t MsUntilDue(uint32_t nextRunTime, uint32_t now) {
  return TickDiff(nextRunTime, now);
}

// How the statistics group a Modbus result code.
TStatsOutcome StatsOutcomeOf(int32_t code);

// Registers master kind mtMB with the server factory. The server's start-up calls it once.
void RegisterModbusMaster();

}  // namespace kavrin
