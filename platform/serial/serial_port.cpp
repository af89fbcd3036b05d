/*
 * Drives a serial device through termios. A port name is mapped to a device path, and the device
 * is opened non-blocking and held by one opener. It is configured from the stored rate, format and
 * flow control, and watched by an event thread that polls the device and an eventfd and calls the
 * receive, transmit-empty and lost handlers. I/O calls may run on any thread and register through
 * IoUse, so closing stops the event thread and then waits for running calls before the descriptor
 * goes. FLock guards the settings; FOpenCloseLock serializes Open and Close.
 */
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/serial/serial_termios2.h"

namespace kavrin {

namespace {

struct StdRate {
  uint32_t Baud;
  speed_t Code;
};

// Rates that have a termios speed constant; any other rate goes to the device as a custom rate.
constexpr StdRate kStdRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool StdRateCode(uint32_t baud, speed_t& code) {
  for (const auto& r : kStdRates) {
    if (r.Baud == baud) {
      code = r.Code;
      return true;
    }
  }
  return false;
}

// Example: what "Cannot open", path "/dev/ttyS0" and ENOENT give "Cannot open /dev/ttyS0: "
// followed by the system's text for ENOENT.
std::string ErrText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Devices open in this process, by device number: two names of one device ("COM1" and "/dev/ttyS0", a
// /dev/serial/by-id link) are one port. TIOCEXCL does not hold back root, so this and the advisory lock
// are what keep a second opener from stealing the first one's answer bytes.
std::mutex& OpenDevicesLock() {
  static std::mutex lock;
  return lock;
}
std::set<dev_t>& OpenDevices() {
  static std::set<dev_t> devices;
  return devices;
}

}  // namespace

// Counts an I/O call on the descriptor so that Close never closes it under a running call.
class SerialPort::IoUse {
 public:
  // The count is raised before FClosing is read, so a call that still sees the port open is
  // already counted when CloseLocked starts waiting. A closing port gives -1.
  explicit IoUse(SerialPort& port) : FPort(port) {
    FPort.FUsers.fetch_add(1, std::memory_order_acq_rel);
    FFd = FPort.FClosing.load(std::memory_order_acquire) ? -1 : FPort.FFd.load(std::memory_order_acquire);
  }
  ~IoUse() { FPort.FUsers.fetch_sub(1, std::memory_order_acq_rel); }
  int Fd() const { return FFd; }
  // Gives the descriptor, or throws EBADF when the port was closed or closing at construction.
  int Require() const {
    if (FFd < 0) throw SerialError("Serial port is not open", EBADF);
    return FFd;
  }

 private:
  SerialPort& FPort;
  int FFd;
};

SerialPort::SerialPort() = default;

// Close can throw, and a destructor must not, so any error is dropped here.
SerialPort::~SerialPort() {
  try {
    Close();
  } catch (...) {
  }
}

// Only "COM" plus one to three digits with no leading zero, 1 to 255, is mapped; for example
// "com12" becomes "/dev/ttyS11". Every other name, "COM0" and "COM256" included, is used as a path
// unchanged.
std::string SerialPort::DevicePathFor(const std::string& name) {
  if (name.size() > 3 && name.size() <= 6 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
    int n = 0;
    bool digits = true;
    for (size_t i = 3; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
        digits = false;
        break;
      }
      n = n * 10 + (name[i] - '0');
    }
    if (digits && name[3] != '0' && n >= 1 && n <= 255) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return name;
}

void SerialPort::SetPortName(const std::string& name) {
  std::lock_guard<std::mutex> g(FLock);
  FName = name;
}

std::string SerialPort::PortName() const {
  std::lock_guard<std::mutex> g(FLock);
  return FName;
}

// Zero is refused before anything is stored. On an open port the rate is applied at once; if
// applying throws, the new rate stays stored anyway.
void SerialPort::SetBaudRate(uint32_t baud) {
  if (baud == 0) throw std::invalid_argument("Serial baud rate must be above 0");
  std::lock_guard<std::mutex> g(FLock);
  FBaud = baud;
  if (FFd.load() >= 0) ApplySettingsLocked(FFd.load());
}

uint32_t SerialPort::BaudRate() const {
  std::lock_guard<std::mutex> g(FLock);
  return FBaud;
}

void SerialPort::SetFlowControl(SerialFlowControl fc) {
  std::lock_guard<std::mutex> g(FLock);
  FFlow = fc;
  if (FFd.load() >= 0) ApplySettingsLocked(FFd.load());
}

SerialFlowControl SerialPort::FlowControl() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFlow;
}

void SerialPort::SetDataBits(int bits) {
  // Reads the whole format, changes one field and writes it back through SetFormat, so validation
  // and the no-change shortcut apply here too.
  SerialFormat f = Format();
  f.DataBits = bits;
  SetFormat(f);
}

void SerialPort::SetParity(SerialParity parity) {
  SerialFormat f = Format();
  f.Parity = parity;
  SetFormat(f);
}

void SerialPort::SetStopBits(SerialStopBits stopBits) {
  SerialFormat f = Format();
  f.StopBits = stopBits;
  SetFormat(f);
}

void SerialPort::SetFormat(const SerialFormat& format) {
  // Checked before locking; ApplySettingsLocked relies on DataBits being 5 to 8 to index its
  // character-size table.
  if (format.DataBits < 5 || format.DataBits > 8)
    throw std::invalid_argument("Serial data bits must be 5 to 8, not " + std::to_string(format.DataBits));
  if (static_cast<unsigned>(format.Parity) > static_cast<unsigned>(SerialParity::Space))
    throw std::invalid_argument("Unknown serial parity " + std::to_string(static_cast<int>(format.Parity)));
  if (static_cast<unsigned>(format.StopBits) > static_cast<unsigned>(SerialStopBits::Two))
    throw std::invalid_argument("Unknown serial stop bits " +
                                std::to_string(static_cast<int>(format.StopBits)));
  std::lock_guard<std::mutex> g(FLock);
  // Unchanged formats cost no system call: transports set the format before every request.
  if (format == FFormat && !FFormatDirty) return;
  FFormat = format;
  // On a closed port the format is only stored; Open applies it.
  if (FFd.load() < 0) return;
  FFormatDirty = true;  // stays set when the device refuses, so the next call tries again
  ApplySettingsLocked(FFd.load());
  FFormatDirty = false;
}

SerialFormat SerialPort::Format() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFormat;
}

void SerialPort::SetWriteStallTimeout(int ms) {
  // A negative value counts as 0, which Write treats as waiting without limit.
  FWriteStallMs.store(ms < 0 ? 0 : ms);
}

template <class THandler>
void SerialPort::SetWhileClosed(THandler& field, THandler value) {
  std::lock_guard<std::mutex> g(FLock);
  // The event thread copies the handlers when it starts, so changes are allowed only while no
  // thread is running.
  if (FFd.load() >= 0) throw std::logic_error("Serial port handlers are set while the port is closed");
  field = std::move(value);
}

void SerialPort::SetOnRxChar(Notice handler) {
  SetWhileClosed(FOnRxChar, std::move(handler));
}

void SerialPort::SetOnTxEmpty(Notice handler) {
  SetWhileClosed(FOnTxEmpty, std::move(handler));
}

void SerialPort::SetOnLost(Notice handler) {
  SetWhileClosed(FOnLost, std::move(handler));
}

void SerialPort::SetDebugLog(DebugLog log) {
  SetWhileClosed(FDebugLog, std::move(log));
}

void SerialPort::ApplySettingsLocked(int fd) {
  const std::string path = DevicePathFor(FName);
  termios tio;
  if (tcgetattr(fd, &tio) != 0) throw SerialError(ErrText("Cannot read settings of", path, errno), errno);
  // Raw mode with software flow control, parity checking and parity marking cleared; the character
  // size, parity, stop bits and RTS/CTS bits are then rebuilt from the stored settings.
  cfmakeraw(&tio);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= kSizes[FFormat.DataBits - 5];
  switch (FFormat.Parity) {
    case SerialParity::None:
      break;
    case SerialParity::Odd:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case SerialParity::Even:
      tio.c_cflag |= PARENB;
      break;
    case SerialParity::Mark:
      tio.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case SerialParity::Space:
      tio.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // One and a half stop bits exist only for 5-bit characters on real UARTs; termios offers 1 or 2.
  if (FFormat.StopBits != SerialStopBits::One) tio.c_cflag |= CSTOPB;
  if (FFlow == SerialFlowControl::Hardware) tio.c_cflag |= CRTSCTS;
  // VMIN and VTIME of 0 make a read return at once with whatever is queued, which matches the
  // non-blocking descriptor.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t code;
  const bool standard = StdRateCode(FBaud, code);
  // A rate without a constant sets B38400 as a placeholder and passes the real rate as CustomBaud;
  // for example 250000 gives CustomBaud 250000.
  if (cfsetspeed(&tio, standard ? code : B38400) != 0)
    throw SerialError(ErrText("Cannot set the speed of", path, errno), errno);
  serial_detail::DeviceSettings ds;
  ds.IFlag = tio.c_iflag;
  ds.OFlag = tio.c_oflag;
  ds.CFlag = tio.c_cflag;
  ds.LFlag = tio.c_lflag;
  static_assert(sizeof(ds.Cc) <= sizeof(tio.c_cc));
  std::memcpy(ds.Cc, tio.c_cc, sizeof ds.Cc);
  ds.CustomBaud = standard ? 0 : FBaud;
  // A nonzero result is an errno value, used for both the message and the exception.
  const int err = serial_detail::SetDeviceSettings(fd, ds);
  if (err != 0) {
    const std::string what =
        standard ? "Cannot apply settings to" : "Cannot set speed " + std::to_string(FBaud) + " on";
    throw SerialError(ErrText(what, path, err), err);
  }
}

void SerialPort::Open() {
  std::lock_guard<std::mutex> oc(FOpenCloseLock);
  // Opening an open port first closes it, releasing its device registration and event thread.
  CloseLocked();
  std::lock_guard<std::mutex> g(FLock);
  const std::string path = DevicePathFor(FName);
  // Kept so that I/O error texts name the device actually opened.
  FPath = path;  // read by I/O calls only while the descriptor is valid
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialError(ErrText("Cannot open", path, errno), errno);
  if (!isatty(fd)) {
    ::close(fd);
    throw SerialError("Not a serial device: " + path, ENOTTY);
  }
  // Like a Windows COM port, one opener at a time: TIOCEXCL for other users' processes, the device
  // number for this process, an advisory lock for other processes (root included).
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw SerialError(ErrText("Cannot open", path, err), err);
  }
  {
    std::lock_guard<std::mutex> devices(OpenDevicesLock());
    // Refused as busy when this process already holds the device under any name, or when another
    // process holds the advisory lock. The device number is registered while OpenDevicesLock is
    // still held, so two threads cannot both pass.
    if (OpenDevices().count(st.st_rdev) != 0 || (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
      ::close(fd);
      throw SerialError(ErrText("Cannot open", path, EBUSY), EBUSY);
    }
    OpenDevices().insert(st.st_rdev);
  }
  // Undoes the registration on each later failure path, together with closing the descriptor.
  auto forget = [&] {
    std::lock_guard<std::mutex> devices(OpenDevicesLock());
    OpenDevices().erase(st.st_rdev);
  };
  ioctl(fd, TIOCEXCL);
  try {
    ApplySettingsLocked(fd);
  } catch (...) {
    ::close(fd);
    forget();
    throw;
  }
  // Drops bytes left in the device queues from before this open.
  tcflush(fd, TCIOFLUSH);
  // The event thread polls this eventfd beside the device, so writes to it end a wait at once.
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) {
    const int err = errno;
    ::close(fd);
    forget();
    throw SerialError(ErrText("Cannot create the event of", path, err), err);
  }
  FDevice = st.st_rdev;
  FLost.store(false);
  FTxPending.store(false);
  FRxPaused.store(false);
  // Transmit tracking is decided once per open, from whether a transmit-empty handler is set.
  FTrackTx = static_cast<bool>(FOnTxEmpty);
  // The descriptor is stored before the thread starts, because EventLoop reads it once on entry.
  FFd.store(fd);
  FClosing.store(false);
  FEventThread = std::thread(&SerialPort::EventLoop, this);
}

void SerialPort::Close() {
  std::lock_guard<std::mutex> oc(FOpenCloseLock);
  CloseLocked();
}

void SerialPort::CloseLocked() {
  const int fd = FFd.load();
  if (fd < 0) return;
  FClosing.store(true);
  // Without FLock: handlers on the event thread may still read settings while it winds down.
  StopEventThread();
  while (FUsers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(FLock);
    FFd.store(-1);
  }
  // Lifts the exclusive mode set by Open before the descriptor is closed.
  ioctl(fd, TIOCNXCL);
  ::close(fd);  // drops the advisory lock
  {
    std::lock_guard<std::mutex> devices(OpenDevicesLock());
    OpenDevices().erase(FDevice);
  }
  FClosing.store(false);
}

bool SerialPort::IsOpen() const {
  return FFd.load() >= 0;
}

bool SerialPort::IsLost() const {
  return FLost.load();
}

void SerialPort::WakeEventThread() {
  const uint64_t one = 1;
  // Adds one to the eventfd counter, which makes it readable and ends the event thread's poll.
  if (FWakeFd >= 0) [[maybe_unused]]
    auto r = ::write(FWakeFd, &one, sizeof one);
}

void SerialPort::PauseRxNotices() {
  FRxPaused.store(true);
}

void SerialPort::ResumeRxNotices() {
  // The exchange wakes the loop only when notices really were paused, so it rebuilds its poll set
  // with POLLIN again.
  if (FRxPaused.exchange(false)) WakeEventThread();
}

void SerialPort::StopEventThread() {
  if (FEventThread.joinable()) {
    WakeEventThread();
    // A thread cannot join itself, so a close from inside a handler detaches the thread instead.
    if (FEventThread.get_id() == std::this_thread::get_id())
      FEventThread.detach();  // closed from a handler: the loop sees FClosing and ends by itself
    else
      FEventThread.join();
  }
  if (FWakeFd >= 0) {
    ::close(FWakeFd);
    FWakeFd = -1;
  }
}

void SerialPort::EventLoop() {
  // Handlers are set only while the port is closed, so these copies stay valid for the whole loop.
  const Notice onRx = FOnRxChar;
  const Notice onTx = FOnTxEmpty;
  const Notice onLost = FOnLost;
  const DebugLog log = FDebugLog;
  const int fd = FFd.load();
  const int wake = FWakeFd;
  while (!FClosing.load(std::memory_order_acquire)) {
    pollfd fds[2];
    fds[0] = {wake, POLLIN, 0};
    nfds_t n = 1;
    // Once the device is lost it is left out of the poll, so a hang-up reported without end cannot
    // spin the loop.
    if (!FLost.load(std::memory_order_relaxed)) {
      const bool watchRx = onRx && !FRxPaused.load();
      // With receive paused or no receive handler the event mask is 0, yet hang-up and error
      // conditions are still reported.
      fds[1] = {fd, static_cast<short>(watchRx ? POLLIN : 0), 0};
      n = 2;
    }
    const bool txWatch = onTx && FTxPending.load(std::memory_order_acquire);
    // While written bytes may still be queued, the loop wakes every millisecond to check the
    // output queue; otherwise it sleeps until the eventfd or the device wakes it.
    const int r = ::poll(fds, n, txWatch ? 1 : -1);
    if (r < 0 && errno != EINTR) {
      if (log) log(std::string("Serial port event wait failed: ") + std::strerror(errno));
      break;
    }
    if (FClosing.load(std::memory_order_acquire)) break;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      // Reading the eventfd resets its counter, so several wake-ups are consumed as one.
      [[maybe_unused]] auto rr = ::read(wake, &v, sizeof v);
    }
    if (n == 2 && r > 0) {
      if ((fds[1].revents & POLLIN) && onRx) onRx();
      if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Far end gone: stop watching the device so the loop does not spin; I/O calls now fail.
        FLost.store(true);
        if (log) log("Serial port " + FPath + ": device hung up");
        if (onLost) onLost();
      }
    }
    // Bytes still in the output queue set the flag again for another check one millisecond later;
    // an empty queue calls the handler once.
    if (onTx && FTxPending.exchange(false, std::memory_order_acq_rel)) {
      int queued = 0;
      if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        FTxPending.store(true, std::memory_order_release);
      else
        onTx();
    }
  }
}

int SerialPort::Write(const uint8_t* data, int count) {
  IoUse use(*this);
  const int fd = use.Require();
  if (count <= 0) return 0;
  int done = 0;
  // Writes until all bytes are out. When the device buffer is full, it waits for room for at most
  // the stall time. Example: 100 bytes requested, 60 accepted, then no room for the whole stall
  // time: the call returns 60.
  while (done < count) {
    const ssize_t w = ::write(fd, data + done, static_cast<size_t>(count - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      const int err = errno;
      throw SerialError(ErrText("Write failed on", FPath, err), err);
    }
    const int stall = FWriteStallMs.load(std::memory_order_relaxed);
    pollfd p{fd, POLLOUT, 0};
    // A stall time of 0 waits without limit.
    const int r = ::poll(&p, 1, stall == 0 ? -1 : stall);
    if (r == 0) break;  // no room for the whole stall time: report what was written
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      throw SerialError(ErrText("Write wait failed on", FPath, err), err);
    }
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
      throw SerialError("Device hung up: " + FPath, EIO);
  }
  // Only the first write after the queue emptied wakes the loop; later writes find the flag
  // already set.
  if (done > 0 && FTrackTx && !FTxPending.exchange(true, std::memory_order_acq_rel)) WakeEventThread();
  return done;
}

bool SerialPort::ReadByte(uint8_t& byte) {
  return Read(&byte, 1) == 1;
}

int SerialPort::Read(uint8_t* data, int max) {
  IoUse use(*this);
  const int fd = use.Require();
  if (max <= 0) return 0;
  for (;;) {
    const ssize_t r = ::read(fd, data, static_cast<size_t>(max));
    // The descriptor is non-blocking, so an empty input queue gives EAGAIN and the call returns 0
    // instead of waiting.
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    const int err = errno;
    throw SerialError(ErrText("Read failed on", FPath, err), err);
  }
}

int SerialPort::BytesWaiting() {
  IoUse use(*this);
  const int fd = use.Require();
  int n = 0;
  // Counts the bytes in the input queue without taking them.
  if (ioctl(fd, FIONREAD, &n) != 0) {
    const int err = errno;
    throw SerialError(ErrText("Cannot count input of", FPath, err), err);
  }
  return n;
}

void SerialPort::ClearOutput() {
  Flush(TCOFLUSH, "Cannot clear output of");
}

void SerialPort::ClearInput() {
  Flush(TCIFLUSH, "Cannot clear input of");
}

void SerialPort::ClearInputAndOutput() {
  Flush(TCIOFLUSH, "Cannot clear the queues of");
}

void SerialPort::Flush(int queues, const char* failure) {
  IoUse use(*this);
  const int fd = use.Require();
  // queues is TCIFLUSH, TCOFLUSH or TCIOFLUSH, as passed by the three Clear methods.
  if (tcflush(fd, queues) != 0) {
    const int err = errno;
    throw SerialError(ErrText(failure, FPath, err), err);
  }
}

// deadlineNs is an absolute CLOCK_MONOTONIC time in nanoseconds; a negative stopFd is not watched.
SerialWait SerialPort::WaitReadable(uint64_t deadlineNs, int stopFd) {
  IoUse use(*this);
  const int fd = use.Require();
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const nfds_t n = stopFd >= 0 ? 2 : 1;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The time left is computed again on every pass, so an interrupted wait still ends at the same
    // deadline.
    const uint64_t nowNs = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    // Past the deadline the poll still looks once, so bytes that came with it are not missed.
    const uint64_t leftNs = deadlineNs > nowNs ? deadlineNs - nowNs : 0;
    const timespec left{static_cast<time_t>(leftNs / 1000000000ull),
                        static_cast<long>(leftNs % 1000000000ull)};
    const int r = ::ppoll(fds, n, &left, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw SerialError(ErrText("Wait for input failed on", FPath, err), err);
    }
    if (r == 0) return SerialWait::TimedOut;
    const short ev = fds[0].revents;
    // A hang-up is checked before readability, and readability before the stop descriptor, so
    // queued input wins over a stop that arrives at the same time.
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
      // A hung-up device stays readable for good: only bytes still queued count as input.
      int queued = 0;
      if ((ev & POLLIN) && ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return SerialWait::Readable;
      return SerialWait::HungUp;
    }
    if (ev & POLLIN) return SerialWait::Readable;
    if (n == 2 && fds[1].revents != 0) return SerialWait::Stopped;
  }
}

void SerialPort::Drain() {
  IoUse use(*this);
  const int fd = use.Require();
  // Blocks until the output queue has been sent, and retries when a signal interrupts it.
  while (tcdrain(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    throw SerialError(ErrText("Cannot drain output of", FPath, err), err);
  }
}

bool SerialPort::SetModemLine(int line, bool on, const char* name) {
  IoUse use(*this);
  const int fd = use.Require();
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  const int err = errno;
  // On a lost device a failed modem-line change is an error; otherwise it is treated as a missing
  // line.
  if (FLost.load()) throw SerialError("Device hung up: " + FPath, EIO);
  // Pseudo-terminals and many USB adapters have no modem lines; exchanges go on without them.
  if (!FModemLinesLogged.exchange(true)) {
    // FDebugLog changes only while the port is closed.
    if (FDebugLog)
      FDebugLog(std::string("Serial port ") + FPath + ": " + name + " line not available (" +
                std::strerror(err) + "), modem lines ignored");
  }
  return false;
}

bool SerialPort::SetRTS(bool on) {
  return SetModemLine(TIOCM_RTS, on, "RTS");
}

bool SerialPort::SetDTR(bool on) {
  return SetModemLine(TIOCM_DTR, on, "DTR");
}

bool SerialPort::DeviceBaudRate(uint32_t& baud) const {
  const int fd = FFd.load();
  // Reads the rate back from the device, which can differ from the requested one; false on a
  // closed port or a failed read.
  return fd >= 0 && serial_detail::GetBaud(fd, baud) == 0;
}

bool SerialPort::DeviceSettings(unsigned& cflag) const {
  const int fd = FFd.load();
  termios tio;
  // Gives the device's control flags as they are set now; false on a closed port or a failed read.
  if (fd < 0 || tcgetattr(fd, &tio) != 0) return false;
  cflag = tio.c_cflag;
  return true;
}

}  // namespace kavrin
