// Serial port on termios: what the serial transports, the modem transport, the BitBus channels and
// the monitor's direct worker need of a port, with received-data and transmit-empty notices delivered
// on an event thread of the port's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavrin {

// Raised by the port for failures of the operating system (open, settings, I/O on a lost device).
class SerialError : public std::runtime_error {
 public:
  SerialError(const std::string& what, int err) : std::runtime_error(what), FErrno(err) {}
  int Errno() const { return FErrno; }

 private:
  int FErrno;
};

enum class SerialParity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class SerialStopBits : uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class SerialFlowControl : uint8_t { None = 0, Hardware = 1 };

// The character format as requested by the caller. Pseudo-terminals drop PARENB, so this record (not
// the device) is the truth about what was asked for.
struct SerialFormat {
  int DataBits = 8;  // 5..8
  SerialParity Parity = SerialParity::None;
  SerialStopBits StopBits = SerialStopBits::One;
  bool operator==(const SerialFormat&) const = default;
};

// How SerialPort::WaitReadable ended.
enum class SerialWait : uint8_t {
  Readable,  // received bytes are waiting
  Stopped,   // the caller's stop descriptor turned readable
  HungUp,    // the device hung up or failed; the port's lost notice reports it
  TimedOut,  // the deadline passed
};

struct SerialPortInfo {
  std::string Path;         // device path to open, e.g. "/dev/ttyUSB0"
  std::string Name;         // kernel name, e.g. "ttyUSB0"
  std::string Driver;       // driver name from sysfs, may be empty
  std::string ById;         // "/dev/serial/by-id/..." link naming this device, may be empty
  std::string Description;  // one line for lists in windows
};

class SerialPort {
 public:
  using Notice = std::function<void()>;
  using DebugLog = std::function<void(const std::string&)>;

  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // "COMn" (n = 1..255, any letter case) names /dev/ttyS<n-1>; every other name is a device path.
  static std::string DevicePathFor(const std::string& name);

  // Settings. Name, baud rate and flow control take effect at the next Open (or at once when open);
  // the character format is applied at once to an open port.
  void SetPortName(const std::string& name);
  std::string PortName() const;
  void SetBaudRate(uint32_t baud);  // standard rates by cfsetspeed, any other through BOTHER
  uint32_t BaudRate() const;
  void SetFlowControl(SerialFlowControl fc);
  SerialFlowControl FlowControl() const;
  void SetDataBits(int bits);  // 5..8, otherwise std::invalid_argument
  void SetParity(SerialParity parity);
  void SetStopBits(SerialStopBits stopBits);
  void SetFormat(const SerialFormat& format);  // all three in one device update
  SerialFormat Format() const;
  // Longest time a write may wait for room in the output queue without progress (flow control held
  // off by CTS, stalled device) before it returns the count written so far. 0 waits without limit.
  void SetWriteStallTimeout(int ms);

  // Handlers run on the port's event thread; set them while the port is closed. A handler may call
  // every operation of the port except Open and Close.
  void SetOnRxChar(Notice handler);
  void SetOnTxEmpty(Notice handler);
  // Called once when the device reports a hang-up or error (far end gone, adapter unplugged).
  void SetOnLost(Notice handler);
  // For a received-data handler that moves bytes into a bounded buffer: once that buffer is full, the
  // handler pauses the notices and leaves the rest in the device's queue, where nothing is lost and the
  // event thread does not spin on it; the reader resumes them once it has made room. Open resumes them.
  void PauseRxNotices();
  void ResumeRxNotices();
  // Receives the debug lines of the port (modem lines not supported, ...). May be empty.
  void SetDebugLog(DebugLog log);

  // SerialError when the device cannot be opened or configured; errno EBUSY when the device is open
  // already, through any of its names, in this process or (advisory lock) in another.
  void Open();
  void Close();
  bool IsOpen() const;
  bool IsLost() const;  // the device hung up since Open

  // Writes count bytes; returns the count written (less than count only after a stall time-out).
  // SerialError when the port is closed or the device fails.
  int Write(const uint8_t* data, int count);
  // Reads one byte already received; false when none is waiting.
  bool ReadByte(uint8_t& byte);
  // Reads up to max bytes already received; returns the count (0 when none).
  int Read(uint8_t* data, int max);
  int BytesWaiting();  // FIONREAD
  void ClearOutput();  // drops bytes written but not yet sent
  void ClearInput();
  void ClearInputAndOutput();  // both in one system call
  // For a caller that reads the port itself, without a received-data handler: one ppoll until received
  // bytes wait, the device hangs up, stopFd (unless -1) turns readable, or CLOCK_MONOTONIC reaches
  // deadlineNs. Waiting bytes win over the other outcomes. The event thread takes no part in it, so
  // an answer costs its reader one wake-up.
  SerialWait WaitReadable(uint64_t deadlineNs, int stopFd = -1);
  // Blocks until every written byte has left the transmitter (RS-485 direction turnaround).
  void Drain();
  // Modem lines. A device without them is not an error: the first refusal is logged as a debug line
  // and false is returned.
  bool SetRTS(bool on);
  bool SetDTR(bool on);
  // Reads back the device's settings (tests and diagnostics).
  bool DeviceSettings(unsigned& cflag) const;
  bool DeviceBaudRate(uint32_t& baud) const;

 private:
  class IoUse;
  // Sets a handler or the debug log; refused (std::logic_error) while the port is open, since the
  // event thread reads them without the lock.
  template <class THandler>
  void SetWhileClosed(THandler& field, THandler value);
  void ApplySettingsLocked(int fd);  // FLock held
  bool SetModemLine(int line, bool on, const char* name);
  void Flush(int queues, const char* failure);  // tcflush of TCIFLUSH/TCOFLUSH/TCIOFLUSH
  void EventLoop();
  void WakeEventThread();
  void StopEventThread();
  void CloseLocked();  // FOpenCloseLock held

  std::mutex FOpenCloseLock;  // serialises Open and Close; taken before FLock
  mutable std::mutex FLock;   // settings and the descriptor's validity
  std::string FName = "COM1";
  uint32_t FBaud = 9600;
  SerialFlowControl FFlow = SerialFlowControl::None;
  SerialFormat FFormat;
  bool FFormatDirty = false;
  std::atomic<int> FWriteStallMs{5000};
  std::string FPath;      // device path of the open port
  dev_t FDevice = 0;      // device number of the open port (FOpenCloseLock)
  bool FTrackTx = false;  // a transmit-empty handler is set; fixed while open
  Notice FOnRxChar, FOnTxEmpty, FOnLost;
  DebugLog FDebugLog;

  std::atomic<int> FFd{-1};
  std::atomic<int> FUsers{0};  // I/O calls running on FFd; Close waits for them
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FLost{false};
  std::atomic<bool> FTxPending{false};
  std::atomic<bool> FRxPaused{false};
  std::atomic<bool> FModemLinesLogged{false};
  int FWakeFd = -1;  // eventfd waking the event thread
  std::thread FEventThread;
};

// The machine's serial ports: /sys/class/tty entries backed by a device (phantom 8250 ports without a
// UART left out), with their /dev/serial/by-id names. Sorted by path.
std::vector<SerialPortInfo> ListSerialPorts();
// Same, reading from other roots (tests): sysClassTty stands for /sys/class/tty, devDir for /dev.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysClassTty, const std::string& devDir);

}  // namespace kavrin
