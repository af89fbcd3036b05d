// BitBus channels: one worker thread per serial port, speed and link type, serving the requests of every
// BBComMaster object that uses that line, in queue order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/serial/serial_port.h"
#include "platform/sync.h"
#include "platform/variant.h"
#include "server/bitbus/byte_buffer.h"

namespace kavrin {

// Result codes of the BitBus events (BBResult).
enum TBBResultCode : int32_t { bbcOK = 0, bbcNO = 1, bbcERL = 2, bbcERD = 3, bbcERC = 4 };
// Link types (BBLinkType) and pauses between sent bytes (BBBetweens).
enum TBBLinkType : int32_t { bbcRS232 = 0, bbcRS422 = 1, bbcRS485 = 2 };
enum TBBBetweens : int32_t { bbcSmallBetween = 0, bbcBigBetween = 1 };

enum TChanTaskType : int32_t {
  ctReadInt = 0,
  ctReadFloat = 1,
  ctReadStr = 2,
  ctReadMem = 3,
  ctWriteInt = 4,
  ctWriteFloat = 5,
  ctWriteStr = 6,
  ctWriteMem = 7,
  ctRun = 8,
  ctExchange = 9,
  ctInit = 10,
};

// Conversions between milliseconds and day counts (one second is 1/86400 day).
double MSecToDays(double ms);
int64_t DaysToMSec(double days);

// Milliseconds of the monotonic clock: the time base of periodic requests, so a change of the wall
// clock neither fires a burst of runs nor holds them back.
int64_t ChanNowMs();

// The first point of a request's period grid after ANow: missed periods are skipped.
// ANextTime, ANow in ms of the same clock; APeriod > 0.
int64_t NextPeriodTime(int64_t ANextTime, int64_t ANow, int64_t APeriod);

// Precise short wait on the monotonic clock (the RS-485 turnaround).
class TWaiter {
 public:
  void Wait(uint32_t ms) const;
};

// Who a request belongs to: the part of a BBComMaster object that the channel and the factory reach. It
// outlives the object, which detaches itself first thing on destruction, so late events go nowhere.
class TBBClient {
 public:
  using TFire = void (*)(void* owner, int32_t dispid, std::vector<TVariant>& args);
  TBBClient(void* owner, TFire fire) : FOwner(owner), FFireFn(fire) {}

  // Fires an event to the object under FEvLock; nothing once detached.
  void Fire(int32_t dispid, std::vector<TVariant> args);
  void Detach();

  // The object's lock and the state that the factory changes (FLock guards them).
  std::recursive_mutex FLock;
  bool FBusy = false;
  bool FAlive = true;
  std::shared_ptr<class TBBComMasterChan> FChan;

 private:
  std::mutex FEvLock;
  void* FOwner;  // guarded by FEvLock
  TFire FFireFn;
};

struct TChanTask {
  std::shared_ptr<TBBClient> Int;
  TChanTaskType TT = ctReadInt;
  int32_t QID = 0;
  int32_t BBAddr = 0;
  int32_t ParMemAddr = 0;
  int32_t Retries = 1;
  int32_t CurrRetry = 1;
  int32_t Period = 0;
  int64_t NextTime = 0;  // ChanNowMs() time of the next run
  int32_t Before = 500;
  int32_t Between = 70;
  int32_t Betweens = bbcBigBetween;
  bool Obsolete = false;
  int32_t MemLength = 0;
  TVariant Value;
};

using TChanTaskList = std::list<std::unique_ptr<TChanTask>>;

// Single requests go after the single ones already queued and before the first periodic one; a periodic
// request goes before the first periodic one due later than itself.
void InsertChanTask(TChanTaskList& AList, std::unique_ptr<TChanTask> ATask);

// Builds the bytes a request puts on the line (with the RS-232 leading zeros or the RS-422/485 bus
// address) into AIOBuf; returns the count. Raises EBBFrameError for a request that has no frame.
int BuildChanRequest(const TChanTask& ATask, int32_t ALinkType, std::span<uint8_t> AIOBuf);

// The standard rate a speed runs the port at: the speed itself when it is one of the port's rates, 9600
// otherwise. And the character time of a rate in whole milliseconds, rounded up.
uint32_t ChanPortRate(int32_t ASpeed);
int32_t ChanDelayOf(uint32_t ARate);

// The receiving half of a channel, apart from the port, so that it can be fed any byte stream.
class TBBReceiver {
 public:
  static constexpr int kIOBufSize = 1024;
  virtual ~TBBReceiver() = default;

  // RS-232 answer: a leading 0x00, then data bytes into FIOBuf until the line falls silent.
  bool ReceiveRS232(uint32_t AFirstWait, uint32_t AGap);
  // RS-422/485 answer: bytes up to the bus address are skipped, then N, 0x00, N-3 data bytes and the
  // checksum into FIOBuf from offset 0.
  bool ReceiveAddressed(uint8_t AAddr, uint32_t AFirstWait, uint32_t AGap);

  std::array<uint8_t, kIOBufSize> FIOBuf{};
  int FIOLength = 0;
  int FCloseCtr = 0;  // consecutive first-byte time-outs

 protected:
  // One received byte, waiting up to ms for it; false on time-out (or when the channel is stopping).
  virtual bool NextByte(uint32_t ms, uint8_t& b) = 0;
  // Waits up to ms for any further byte and forgets it; false on time-out.
  virtual bool SkipByte(uint32_t ms) = 0;
  // Forgets everything received so far.
  virtual void ClearInput() = 0;
  // Extra wait for bytes already waiting in the port when they were noticed (FInHardBufLen x FDelay).
  virtual uint32_t HardBufWait() = 0;
  // The twelfth and every further consecutive first-byte time-out reopens the port.
  virtual void ReopenPort() = 0;

 private:
  void FirstByteTimeout();
  void Drain(uint32_t AFirstWait, uint32_t AGap, bool AWait);
};

class TBBComMasterChan : public TWorkerThread, public TBBReceiver {
 public:
  // Opens the port (SerialError when it cannot) and starts the thread. ACSpeed is kept as asked for, so
  // that a later request for the same speed shares this channel even when the port runs at 9600.
  TBBComMasterChan(const std::string& ACPort, int32_t ACSpeed, int32_t ALinkType);
  ~TBBComMasterChan() override;

  // Ends the thread, disposes of the queued requests without events and closes the port. Idempotent.
  void Shutdown();

  const std::string& CPort() const { return FCPort; }
  int32_t CSpeed() const { return FCSpeed; }
  int32_t LinkType() const { return FLinkType; }
  uint32_t PortRate() const { return FRate; }
  int32_t Delay() const { return FDelay; }

  // Queues a request (CurrRetry, Obsolete and NextTime are set here); dropped once shut down.
  void AddTask(std::unique_ptr<TChanTask> ATask);
  void FreeTask(const TBBClient* AInt, int32_t AQID);
  void FreeAllTasks(const TBBClient* AInt);

  int FRefCounter = 1;  // users; changed only on the factory thread

 protected:
  void Execute() override;
  void TerminatedSet() override;
  bool NextByte(uint32_t ms, uint8_t& b) override;
  bool SkipByte(uint32_t ms) override;
  void ClearInput() override;
  uint32_t HardBufWait() override;
  void ReopenPort() override;

 private:
  void OpenPort();
  void DoRxChar();
  bool WaitRx(uint32_t ms);
  bool SendFrame(int32_t ABetweens);
  bool SendRS485(int32_t ABetweens);
  bool Send(int32_t ABetweens);
  bool Receive(const TChanTask& t, uint32_t AFirstWait, uint8_t AAddr);
  bool InitExchange(TChanTask& t);
  // Reports the outcome of the task that just ran (still in FTasks), then Requeue.
  void Finish(TChanTask& t, bool ASent, bool AReceived);
  // Takes the task that just ran out of FTasks and puts it back for its retry (retry) or its next
  // period, unless its client freed it or the channel is stopping.
  void Requeue(TChanTask& t, bool retry);
  void FireResult(TChanTask& t, int32_t AResult, TVariant AValue);
  void LogIO(int32_t ADirection, bool AResult, const uint8_t* ABuf, int ASize);

  const std::string FCPort;
  const int32_t FCSpeed;
  const int32_t FLinkType;
  const uint32_t FRate;
  const int32_t FDelay;

  std::mutex FTasksLock;
  TChanTaskList FTasks;   // guarded by FTasksLock
  bool FStopped = false;  // guarded by FTasksLock

  SerialPort FComPort;
  bitbus::TByteBuffer FBuffer;
  TEvent FTaskEvent{false};
  TEvent FRxChar{false};
  TEvent FTxEmpty{false};
  TEvent FStop{true};
  std::mutex FInHardBufLock;
  int FInHardBufLen = 0;  // guarded by FInHardBufLock
  TWaiter FWaiter;
  std::atomic<int32_t> FID{-1};

  // Bytes taken from the ring but not yet consumed (channel thread only): one ring lock per burst.
  std::array<uint8_t, bitbus::TByteBuffer::kCapacity> FStage{};
  int FStagePos = 0;
  int FStageLen = 0;
};

}  // namespace kavrin
