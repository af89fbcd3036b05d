// Dial-up modem link: an RS-232 line to a Hayes-command modem. The worker initialises the modem, dials
// with a number of attempts, reports every step to the clients as link states and then carries master
// requests like a plain RS-232 line; a "NO CARRIER" seen in the received bytes gives the link up.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/transports/com_transport.h"

namespace kavrin {

// Watches the end of a byte stream for any of a list of texts, ignoring letter case.
class TByteWatcher {
 public:
  // Appends a watch text; the stream window grows to the longest text (and starts empty again).
  void AddWatch(const std::string& text);
  // Takes one received byte; returns the index of the first watch text the stream now ends with, or -1
  // (always -1 with an empty list). No allocation.
  int Process(uint8_t byte);
  size_t WatchCount() const { return FWatchList.size(); }

 private:
  std::vector<std::string> FWatchList;
  size_t FWatchLen = 0;
  std::string FByteStream;  // the last FWatchLen bytes, oldest first (NUL before any byte came)
};

// Elements of the modem transport property array after the RS-232 ones (kRs232Prop*).
enum : int {
  kModemPropInitStr = 7,
  kModemPropPulse = 8,
  kModemPropPhoneNumber = 9,
  kModemPropConnectionTimeout = 10,  // seconds
  kModemPropRedialAttempts = 11,
  kModemPropTimeBetweenAttempts = 12,  // seconds
  kModemPropRedialIfDropped = 13,
  kModemPropMaxIdleTime = 14,
  kModemPropEmulMode = 15,
};

// Recognised modem answers; sets of them are masks with bit n for code n.
enum TModemAnswer : uint8_t {
  maNone = 0,  // nothing recognised, or no answer
  maOK = 1,
  maConnect = 2,
  maNoCarrier = 3,
  maError = 4,
  maNoDialtone = 5,
  maBusy = 6,
  maNoAnswer = 7,
  maCarrier = 8
};
constexpr int kModemAnswerCount = 9;
constexpr uint16_t ModemAnswerBit(TModemAnswer a) {
  return static_cast<uint16_t>(1u << a);
}

// Text of each answer for log lines, and the link state a client is told for it.
extern const char* const ModemAnswerText[kModemAnswerCount];
extern const int32_t ModemAnswerState[kModemAnswerCount];

// Service codes of the modem's own tasks.
constexpr uint32_t msInit = kServiceConnect;  // run the connection sequence
constexpr uint32_t msNoCarrier = 8;           // the watcher saw "NO CARRIER"

// Link states the modem reports besides those of its answers.
constexpr int32_t kModemStateInit = 5;
constexpr int32_t kModemStateDialing = 6;
constexpr int32_t kModemStateNoCarrier = 8;
constexpr int32_t kModemStateSequenceEnd = 15;
constexpr int32_t kModemStateSequenceStart = 16;

// Time limits of the AT commands, ms; the end of an answer is a gap of kModemAnswerGapMs.
constexpr uint32_t kModemInitStrTimeoutMs = 2000;
constexpr uint32_t kModemEchoVerboseTimeoutMs = 4000;
constexpr uint32_t kModemSetupTimeoutMs = 1000;
constexpr uint32_t kModemHangupTimeoutMs = 2000;
constexpr uint32_t kModemAnswerGapMs = 55;

class TModemTransport : public TRS232Transport {
 public:
  TModemTransport();
  ~TModemTransport() override;

  // Refuses a modem property array SetProps would refuse, with the element and the rule it breaks.
  static void CheckProps(const TVariant& Props) { ReadModemSettings(Props); }

  bool RunTask(TBaseTransportTask* task) override;
  void SetProps(const TVariant& Props) override;
  bool Connect(TEvent* AbortEventHandle) override;
  void Disconnect() override;
  bool CompareProps(const TVariant& Props) override;
  bool LinkEstablished() override { return FEstablished.load(); }
  bool Send(TBaseTransportTask* task) override;
  bool Recieve(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap) override;

  // Classifies received bytes by the first answer text they contain (see the .cpp for the order).
  TModemAnswer BufToModemAnswer(const uint8_t* buffer, int count);

  // Settings as they stand (read under FLock).
  std::string InitStr() { return LockedCopy(FLock, FInitStr); }
  bool Pulse() { return LockedCopy(FLock, FPulse); }
  std::string PhoneNumber() { return LockedCopy(FLock, FPhoneNumber); }
  uint32_t ConnectionTimeout() { return LockedCopy(FLock, FConnectionTimeout); }  // ms
  uint32_t RedialAttempts() { return LockedCopy(FLock, FRedialAttempts); }
  uint32_t TimeBetweenAttempts() { return LockedCopy(FLock, FTimeBetweenAttempts); }  // ms

 protected:
  void CloseRequested() override;
  // Port event thread: a "NO CARRIER" in the burst queues msNoCarrier and drops what was received.
  bool WatchBurst(const uint8_t* bytes, int count) override;

 private:
  // Elements 7..15 as read and checked (the RS-232 ones are checked too).
  struct TModemSettings {
    std::string InitStr;
    bool Pulse;
    std::string Phone;
    uint32_t ConnectionTimeout;  // ms
    uint32_t Attempts;
    uint32_t Between;  // ms
    bool RedialIfDropped;
    uint32_t MaxIdle;
    bool EmulMode;
  };
  static TModemSettings ReadModemSettings(const TVariant& Props);
  // Sends one command and waits up to timeout ms for an answer whose code is in AAnswers.
  bool SendCmd(const std::string& command, uint32_t timeout, uint16_t AAnswers, TModemAnswer& AAnswer);
  bool Init();
  bool Dial();
  void Drop();
  void RunConnectSequence();
  void ReportState(int32_t state);
  // Port event thread: puts the msNoCarrier task at the head of the queue.
  void QueueNoCarrier();
  // Waits up to ms for Handle (null: a plain pause); true when it was signalled. While the connection
  // sequence runs, the link's abort request and its closing end the wait with EAbortConnection; outside
  // it (a hang-up) a stopped exchange ends the wait as if the time had run out.
  bool SequenceWait(TEvent* Handle, uint32_t ms);

  std::string FInitStr;                 // FLock
  bool FPulse = false;                  // FLock
  std::string FPhoneNumber;             // FLock
  uint32_t FConnectionTimeout = 60000;  // FLock
  uint32_t FRedialAttempts = 1;         // FLock
  uint32_t FTimeBetweenAttempts = 0;    // FLock
  bool FRedialIfDropped = false;        // FLock; kept, no behaviour
  uint32_t FMaxIdleTime = 0;            // FLock; kept, no behaviour
  bool FModemEmulMode = false;          // FLock; kept, no behaviour

  std::mutex FWatchLock;  // guards FByteWatcher: the port's event thread and the worker
  TByteWatcher FByteWatcher;
  std::atomic<bool> FEstablished{false};
  std::atomic<bool> FCarrierLost{false};
  std::atomic<bool> FInSequence{false};
  TEvent FStopSequence{true, false};  // the link is closing: a running connection sequence ends
};

// Registers kind ttModem with the server factory. The server's start-up calls it once.
void RegisterModemTransport();

}  // namespace kavrin
