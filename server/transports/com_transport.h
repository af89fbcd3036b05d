// Serial line transports: the common serial machinery, the point-to-point RS-232 line (optionally
// through an Ethernet-to-serial converter) and the half-duplex RS-485 bus with RTS turnaround.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_port.h"
#include "platform/sync.h"
#include "server/core/base_transport.h"
#include "server/core/line_format.h"
#include "server/transports/byte_buffer.h"

namespace kavrin {

enum TTransportSpeed : uint8_t {
  ts1200 = 0,
  ts2400 = 1,
  ts4800 = 2,
  ts9600 = 3,
  ts19200 = 4,
  ts38400 = 5,
  ts57600 = 6,
  ts115200 = 7,
  tsOther = 8
};
constexpr int kTransportSpeedCount = 9;

// Per-speed tables. SpeedBaudCode is the port code of the original serial component (br1200 = 4 ...
// br115200 = 13; tsOther has none, -1). SpeedCharTime is the character time in ms (minimum byte gap,
// RS-485 last-byte time). SpeedBaudValue is the number shown in texts (-1 for tsOther). SpeedBaudRate
// is what the port runs at: tsOther runs at 600 baud, as the client components offer it.
extern const int32_t SpeedBaudCode[kTransportSpeedCount];
extern const int32_t SpeedCharTime[kTransportSpeedCount];
extern const int32_t SpeedBaudValue[kTransportSpeedCount];
extern const uint32_t SpeedBaudRate[kTransportSpeedCount];

enum TComFC : uint8_t { cfcNone = 0, cfcHardware = 1 };

// Elements of the RS-232 transport property array; a modem's array starts with the same seven.
enum : int {
  kRs232PropKind = 0,
  kRs232PropPort = 1,
  kRs232PropSpeed = 2,
  kRs232PropFlowControl = 3,
  kRs232PropAnswerDelay = 4,
  kRs232PropByteTimeout = 5,
  kRs232PropRetries = 6,
};

// Elements of the RS-485 transport property array.
enum : int {
  kRs485PropKind = 0,
  kRs485PropPort = 1,
  kRs485PropSpeed = 2,
  kRs485PropAnswerDelay = 3,
  kRs485PropByteTimeout = 4,
  kRs485PropRetries = 5,
  kRs485PropLastByteTime = 6,  // accepted, not read: the speed decides it
};

// Where a serial kind's property array carries the settings every serial link has; Flow is -1 for a
// kind without flow control (RS-485).
struct TSerialLayout {
  int Kind, Port, Speed, Flow, AnswerDelay, ByteTimeout, Retries;
};
inline constexpr TSerialLayout kRs232Layout{
    kRs232PropKind,        kRs232PropPort,        kRs232PropSpeed,  kRs232PropFlowControl,
    kRs232PropAnswerDelay, kRs232PropByteTimeout, kRs232PropRetries};
inline constexpr TSerialLayout kRs485Layout{
    kRs485PropKind,        kRs485PropPort,        kRs485PropSpeed,  -1,
    kRs485PropAnswerDelay, kRs485PropByteTimeout, kRs485PropRetries};

// Longest port name a transport property array may carry (a device path).
constexpr size_t kMaxPortNameLength = 4096;

// Default of [Com] ByteTimeoutMultiplier.
constexpr uint8_t kDefaultByteTimeoutMultiplier = 5;

// A precise wait of ms milliseconds on the monotonic clock, for pauses below the tick resolution.
void BusyWait(uint32_t ms);

// The pause before a request in milliseconds when fast framing is off.
constexpr uint32_t kRequestPauseMs = 2;

// The silence between two Modbus frames: 3.5 characters of the LineFormat at baud bits per second
// (start bit, data bits, parity bit, stop bits; one and a half stop bits count as two), in ns.
uint64_t FrameSilenceNs(uint32_t baud, uint32_t lineFormat);

class TComTransportTask : public TBaseTransportTask {
 public:
  int32_t AnswerDelay = 0;   // ms to wait for the first answer byte
  int32_t ByteTimeout = 0;   // ms of silence that end the answer
  int32_t LastByteTime = 0;  // RS-485 last-byte time at queueing
};

class TComTransport : public TBaseTransport {
 public:
  ~TComTransport() override;

  void GetDescription(std::string& text) override;
  bool Connect(TEvent* AbortEventHandle) override;
  void Disconnect() override;
  TBaseTransportTask* CreateTask() override;
  // Any serial kind (RS-232, RS-485, modem) on the same port name.
  bool SameDevice(const TVariant& Props) override;

  // Port event thread, on a link that receives there (ReceiveOnPortThread): received bytes into FBuffer,
  // each burst shown to WatchBurst, then FRxChar. No transmit-empty notice is taken: nothing waits on
  // it, and it would cost a wake-up and an output-queue query per write.
  void DoRxChar();

  // Link settings as they stand (read under FLock).
  std::string Port() { return LockedCopy(FLock, FPort); }
  TTransportSpeed Speed() { return LockedCopy(FLock, FSpeed); }
  TComFC FlowControl() { return LockedCopy(FLock, FFlowControl); }
  int32_t AnswerDelay() { return LockedCopy(FLock, FAnswerDelay); }
  int32_t ByteTimeout() { return LockedCopy(FLock, FByteTimeout); }  // before the multiplier
  int32_t Retries() { return LockedCopy(FLock, FRetries); }
  uint8_t ByteTimeoutMultiplier() const { return FByteTimeoutMultiplier; }
  // [Com] FastFraming as read at creation (always false on a modem link).
  bool FastFraming() const { return FFastFraming; }
  // The pause before sending a request of this LineFormat, in ns: 2 ms, or with fast framing the frame
  // silence at the line's speed.
  uint64_t RequestPauseNs(uint32_t lineFormat) const;
  // The answer collected by the last RunTask, for the thread that ran it (tests, diagnostics).
  std::string LastAnswer() const {
    return std::string(reinterpret_cast<const char*>(FTempBuf), static_cast<size_t>(FTempBufSize));
  }
  // The port itself (tests read back the character format applied).
  SerialPort& ComPort() { return *FComPort; }

 protected:
  // Reads [Com] ByteTimeoutMultiplier. The worker thread is started by the most derived constructor.
  TComTransport();

  // Sets data bits, parity and stop bits of a LineFormat code on the port; std::invalid_argument for
  // parity or stop-bit codes that name nothing.
  void ApplyLineFormat(uint32_t props);
  // The settings every serial kind carries, as a property array gives them.
  struct TSerialSettings {
    std::string Port;
    TTransportSpeed Speed;
    TComFC Flow;
    int32_t AnswerDelay;
    int32_t ByteTimeout;
    int32_t Retries;
  };
  // Reads and checks them, so that a bad array is refused before anything changes; std::invalid_argument
  // (or the variant's conversion error) names the bad element.
  static TSerialSettings ReadSerialSettings(const TVariant& Props, const TSerialLayout& at);
  // Sets them; the byte timeout is never below the speed's character time. FLock held.
  void ApplySerialSettings(const TSerialSettings& settings);
  // True when Props names this line: the same kind, port and speed, and flow control where the kind has
  // it. Raises the variant's error for an array that cannot describe a serial line. FLock held.
  bool SameSerialLine(const TVariant& Props, const TSerialLayout& at) const;
  // Byte timeout times the multiplier, held to 32 bits; FLock held.
  int32_t ByteGapLocked() const;
  // Frees the port after the worker has stopped (destructors).
  void FreePort();
  // For a kind that must see received bytes between exchanges too (a modem watching for its carrier):
  // the port's event thread reads them into FBuffer and signals FRxChar, and answers are collected from
  // there. Called by the constructor, while the port is closed. Without it the worker reads the port
  // itself during an exchange, and bytes that come between exchanges wait in the port until the next
  // send drops them.
  void ReceiveOnPortThread();
  // A kind that watches the bytes arriving between exchanges (a modem, for its carrier) sees each burst
  // once it is in FBuffer; false stops the reading, the rest stays in the port.
  virtual bool WatchBurst(const uint8_t* /*bytes*/, int /*count*/) { return true; }

  std::unique_ptr<SerialPort> FComPort;
  int32_t FAnswerDelay = 1000;                                     // FLock
  int32_t FRetries = 1;                                            // FLock; not used for repetition
  int32_t FByteTimeout = 3;                                        // FLock
  TTransportSpeed FSpeed = ts19200;                                // FLock
  std::string FPort = "COM1";                                      // FLock
  TComFC FFlowControl = cfcNone;                                   // FLock
  uint8_t FByteTimeoutMultiplier = kDefaultByteTimeoutMultiplier;  // fixed after creation
  // [Com] FastFraming at creation, fixed before the worker starts: answers a master recognises as whole
  // end on their last byte, and the pause before a request is the frame silence instead of 2 ms.
  bool FFastFraming = false;
  std::atomic<uint32_t> FLineBaud{19200};  // the speed the port was opened at (Connect)
  bool FRxOnPortThread = false;            // fixed by the constructor
  TByteBuffer FBuffer;                     // ReceiveOnPortThread only
  TEvent FRxChar{false, false};            // ReceiveOnPortThread only
  int32_t FDelay = 3;                      // FLock; character time of the speed at the last Connect
};

class TRS232Transport : public TComTransport {
 public:
  TRS232Transport();
  ~TRS232Transport() override;

  // Refuses an RS-232 property array SetProps would refuse, with the element and the rule it breaks.
  static void CheckProps(const TVariant& Props) { ReadSerialSettings(Props, kRs232Layout); }

  bool RunTask(TBaseTransportTask* task) override;
  void AddTask(TBaseTransportTask* task) override;
  void SetProps(const TVariant& Props) override;
  bool Connect(TEvent* AbortEventHandle) override;
  bool CompareProps(const TVariant& Props) override;

  virtual bool Send(TBaseTransportTask* task);
  // Collects the answer into FTempBuf: false when no byte came within AFirstByteWait ms; otherwise true
  // once AByteGap ms pass without a byte, or at 600 bytes.
  virtual bool Recieve(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap);

  bool EthernetRs() const { return FEthernetRs; }

 protected:
  struct NoStart {};
  // For derived kinds: everything but starting the worker, which their own constructor does last.
  explicit TRS232Transport(NoStart);
  // The worker reads the port itself: the answer goes straight into FTempBuf.
  bool RecieveFromPort(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap);
  // ReceiveOnPortThread: the answer is taken from FBuffer.
  bool RecieveFromBuffer(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap);
  // Waits up to ms for received bytes in FBuffer; true when they came (or a notice is pending). False at
  // once when the exchange is stopped (the link closes).
  bool WaitRx(uint32_t ms);
  // The pause before a request: 2 ms, or with fast framing the rest of the frame silence counted from
  // the end of the previous exchange.
  void PauseBeforeRequest(uint32_t lineFormat);
  // Fast framing: true when the master recognises FTempBuf as its whole answer.
  bool AnswerEnded(const TBaseTransportTask* task) const;
  // Copies the link parameters into the task (with lastByteTime, read under FLock, when given) and
  // queues it: AddTask of both kinds.
  void QueueComTask(TBaseTransportTask* task, bool countAdded, const int32_t* lastByteTime);

  bool FEthernetRs = false;        // [Main] EthernetRs at creation; fixed afterwards
  uint64_t FLineQuietSinceNs = 0;  // worker thread only: end of the last exchange on the line, 0 none yet
};

class TRS485Transport : public TRS232Transport {
 public:
  TRS485Transport();
  ~TRS485Transport() override;

  static void CheckProps(const TVariant& Props) { ReadSerialSettings(Props, kRs485Layout); }

  void AddTask(TBaseTransportTask* task) override;
  void SetProps(const TVariant& Props) override;
  bool Connect(TEvent* AbortEventHandle) override;
  bool CompareProps(const TVariant& Props) override;
  bool Send(TBaseTransportTask* task) override;

  int32_t LastByteTime();

 protected:
  int32_t FLastByteTime = 3;  // FLock; how long RTS stays on after the request was written
};

// Registers kinds ttRS232 and ttRS485 with the server factory. The server's start-up calls it once.
void RegisterComTransports();

}  // namespace kavrin
