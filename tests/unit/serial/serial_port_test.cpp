#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/sync.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_folder.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using test::TPtyPair;

// Counts notices from the event thread and lets the test wait for them.
struct NoticeCounter {
  std::mutex M;
  std::condition_variable C;
  int Count = 0;
  void Hit() {
    std::lock_guard<std::mutex> g(M);
    ++Count;
    C.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(M);
    return C.wait_for(g, 5s, [&] { return Count >= n; });
  }
};

TEST(SerialPortNames, ComNamesMapToTtyS) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"com3", "/dev/ttyS2"},
      {"COM255", "/dev/ttyS254"},
      {"COM0", "COM0"},
      {"COM256", "COM256"},
      {"COM01", "COM01"},
      {"COM", "COM"},
      {"COM1x", "COM1x"},
      {"/dev/pts/3", "/dev/pts/3"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialPort::DevicePathFor(c.In), c.Out) << c.In;
}

TEST(SerialPortOpen, FailuresAreClearErrors) {
  SerialPort port;
  port.SetPortName("/dev/kavrin-no-such-port");
  try {
    port.Open();
    FAIL() << "opened a missing device";
  } catch (const SerialError& e) {
    EXPECT_EQ(e.Errno(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/dev/kavrin-no-such-port"), std::string::npos);
  }
  port.SetPortName("/dev/null");
  EXPECT_THROW(port.Open(), SerialError);
  EXPECT_FALSE(port.IsOpen());
  uint8_t b = 1;
  EXPECT_THROW(port.Write(&b, 1), SerialError);
  EXPECT_THROW(port.BytesWaiting(), SerialError);
  EXPECT_THROW(port.SetDataBits(9), std::invalid_argument);
  EXPECT_THROW(port.SetDataBits(4), std::invalid_argument);
}

// One device is one port, whatever name reaches it and whoever runs the test (root ignores TIOCEXCL):
// a second opener gets "busy" until the first closes, and other processes see an advisory lock.
TEST(SerialPortOpen, SecondOpenOfOneDeviceIsBusy) {
  TPtyPair pty;
  const test::TTempFolder folder("serial-link");
  const std::string link = (folder / "port").string();
  std::filesystem::create_symlink(pty.Path(), link);
  SerialPort first, second;
  first.SetPortName(pty.Path());
  first.SetBaudRate(9600);
  first.Open();
  for (const std::string& name : {pty.Path(), link}) {
    second.SetPortName(name);
    second.SetBaudRate(19200);
    try {
      second.Open();
      ADD_FAILURE() << "opened " << name << " twice";
    } catch (const SerialError& e) {
      EXPECT_EQ(e.Errno(), EBUSY) << name;
      EXPECT_NE(std::string(e.what()).find(std::strerror(EBUSY)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.IsOpen());
  }
  const int other = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  first.Close();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // released with the port
  ::close(other);
  second.Open();  // free again
  EXPECT_TRUE(second.IsOpen());
  second.Close();
}

TEST(SerialPortIo, BlockWriteAndNoticedSingleByteReads) {
  TPtyPair pty;
  SerialPort port;
  NoticeCounter rx;
  port.SetOnRxChar([&] { rx.Hit(); });
  port.SetPortName(pty.Path());
  port.SetBaudRate(115200);
  port.Open();
  ASSERT_TRUE(port.IsOpen());

  const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD, 0x0A, 0x0D};
  EXPECT_EQ(port.Write(req, sizeof req), (int)sizeof req);
  // Raw mode: the bytes arrive untouched (no CR/LF translation, no echo back to the port).
  EXPECT_EQ(pty.Read(sizeof req), std::string(reinterpret_cast<const char*>(req), sizeof req));

  ASSERT_TRUE(pty.Write(std::string("\x11\x22\x33", 3)));
  ASSERT_TRUE(rx.WaitFor(1));
  // The notice comes when data is there; everything has arrived once the count says so.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (port.BytesWaiting() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(port.BytesWaiting(), 3);
  std::string got;
  uint8_t b;
  while (port.ReadByte(b)) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, "\x11\x22\x33");
  EXPECT_FALSE(port.ReadByte(b));
  EXPECT_EQ(port.BytesWaiting(), 0);
  EXPECT_EQ(port.Write(req, 0), 0);
  EXPECT_NO_THROW(port.ClearOutput());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_THROW(port.Write(req, 1), SerialError);
}

// A handler that fills a bounded buffer pauses the notices and leaves the rest in the device: it is not
// called again for those bytes (no spinning event thread) until the reader resumes, and nothing is lost.
TEST(SerialPortIo, PausedNoticesLeaveBytesWaitingUntilResumed) {
  TPtyPair pty;
  SerialPort port;
  NoticeCounter rx;
  port.SetOnRxChar([&] {
    port.PauseRxNotices();  // the reader's buffer is full: read nothing
    rx.Hit();
  });
  port.SetPortName(pty.Path());
  port.Open();
  ASSERT_TRUE(pty.Write(std::string(100, 'x')));
  ASSERT_TRUE(rx.WaitFor(1));
  // Given time enough for many notices, none follows while the bytes wait.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> g(rx.M);
    EXPECT_EQ(rx.Count, 1);
  }
  port.ResumeRxNotices();
  ASSERT_TRUE(rx.WaitFor(2));
  uint8_t buf[200];
  int got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got < 100 && std::chrono::steady_clock::now() < deadline) {
    const int n = port.Read(buf, sizeof buf);
    if (n == 0) std::this_thread::sleep_for(1ms);
    got += n;
  }
  EXPECT_EQ(got, 100);
  port.Close();
}

// A caller that reads its port itself waits on the port: waiting bytes, its stop descriptor, a hang-up
// or the deadline end the wait, bytes before the rest. Without a received-data handler the event thread
// leaves every byte to it, and still reports the hang-up.
TEST(SerialPortIo, WaitReadableEndsOnBytesStopHangUpOrDeadline) {
  TPtyPair pty;
  SerialPort port;
  NoticeCounter lost;
  port.SetOnLost([&] { lost.Hit(); });
  port.SetPortName(pty.Path());
  port.Open();
  TEvent stop(true);
  const uint64_t later = MonotonicNowNs() + 600'000'000'000ull;
  EXPECT_EQ(port.WaitReadable(MonotonicNowNs(), stop.Fd()), SerialWait::TimedOut);
  EXPECT_EQ(port.WaitReadable(MonotonicNowNs() + 20'000'000ull), SerialWait::TimedOut);  // no stop descriptor

  ASSERT_TRUE(pty.Write("ABC"));
  std::string got;
  while (got.size() < 3) {
    ASSERT_EQ(port.WaitReadable(later, stop.Fd()), SerialWait::Readable);
    stop.Set();  // waiting bytes still come first
    uint8_t buf[8];
    got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(port.Read(buf, sizeof buf)));
  }
  EXPECT_EQ(got, "ABC");
  EXPECT_EQ(port.WaitReadable(later, stop.Fd()), SerialWait::Stopped);
  stop.Reset();

  pty.Close();
  EXPECT_EQ(port.WaitReadable(later, stop.Fd()), SerialWait::HungUp);
  ASSERT_TRUE(lost.WaitFor(1));
  port.Close();
  EXPECT_THROW(port.WaitReadable(later), SerialError);  // closed
}

TEST(SerialPortIo, TransmitEmptyNoticeAfterWrite) {
  TPtyPair pty;
  SerialPort port;
  NoticeCounter tx;
  port.SetOnTxEmpty([&] { tx.Hit(); });
  port.SetPortName(pty.Path());
  port.Open();
  const uint8_t b[] = {0x55, 0xAA};
  ASSERT_EQ(port.Write(b, 2), 2);
  EXPECT_TRUE(tx.WaitFor(1));
  EXPECT_THROW(port.SetOnTxEmpty(nullptr), std::logic_error);
}

struct FormatCase {
  int DataBits;
  SerialParity Parity;
  SerialStopBits Stop;
  tcflag_t Size;
  bool Cstopb;
  bool Cmspar;
  bool Parodd;
};

class SerialPortFormat : public ::testing::TestWithParam<FormatCase> {};

// Some kernels keep CSIZE on a pseudo-terminal, newer ones force CS8; probe once.
bool PtyKeepsCharSize() {
  static const bool keeps = [] {
    TPtyPair pty;
    termios tio;
    tcgetattr(pty.Slave(), &tio);
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7;
    tcsetattr(pty.Slave(), TCSANOW, &tio);
    tcgetattr(pty.Slave(), &tio);
    return (tio.c_cflag & CSIZE) == CS7;
  }();
  return keeps;
}

// Pseudo-terminals clear PARENB, so parity is checked through the port's record and the flags the
// kernel keeps (PARODD, CMSPAR); size and stop bits are read back from the device.
TEST_P(SerialPortFormat, AppliedToOpenPortAndRecorded) {
  const FormatCase c = GetParam();
  TPtyPair pty;
  SerialPort port;
  port.SetPortName(pty.Path());
  port.Open();
  port.SetDataBits(c.DataBits);
  port.SetParity(c.Parity);
  port.SetStopBits(c.Stop);
  const SerialFormat f = port.Format();
  EXPECT_EQ(f.DataBits, c.DataBits);
  EXPECT_EQ(f.Parity, c.Parity);
  EXPECT_EQ(f.StopBits, c.Stop);
  termios tio;
  ASSERT_EQ(tcgetattr(pty.Slave(), &tio), 0);
  if (PtyKeepsCharSize())
    EXPECT_EQ(tio.c_cflag & CSIZE, c.Size);
  else
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);  // the port must not have failed on it either
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.Cstopb);
  EXPECT_EQ((tio.c_cflag & CMSPAR) != 0, c.Cmspar);
  EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.Parodd);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SerialPortFormat,
    ::testing::Values(FormatCase{8, SerialParity::None, SerialStopBits::One, CS8, false, false, false},
                      FormatCase{8, SerialParity::None, SerialStopBits::Two, CS8, true, false, false},
                      FormatCase{7, SerialParity::Even, SerialStopBits::One, CS7, false, false, false},
                      FormatCase{7, SerialParity::Odd, SerialStopBits::One, CS7, false, false, true},
                      FormatCase{6, SerialParity::Mark, SerialStopBits::OneAndHalf, CS6, true, true, true},
                      FormatCase{5, SerialParity::Space, SerialStopBits::Two, CS5, true, true, false}));

TEST(SerialPortSettings, BaudRatesAndFlowControlReachTheDevice) {
  TPtyPair pty;
  SerialPort port;
  port.SetPortName(pty.Path());
  port.SetBaudRate(19200);
  port.SetFlowControl(SerialFlowControl::Hardware);
  port.Open();
  termios tio;
  ASSERT_EQ(tcgetattr(pty.Slave(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), (speed_t)B19200);
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);
  port.SetFlowControl(SerialFlowControl::None);
  port.SetBaudRate(250000);  // no Bnnn constant: set through BOTHER
  uint32_t baud = 0;
  ASSERT_TRUE(port.DeviceBaudRate(baud));
  EXPECT_EQ(baud, 250000u);
  ASSERT_EQ(tcgetattr(pty.Slave(), &tio), 0);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_THROW(port.SetBaudRate(0), std::invalid_argument);
}

TEST(SerialPortModemLines, MissingLinesLoggedOnceAndIgnored) {
  TPtyPair pty;
  SerialPort port;
  std::vector<std::string> lines;
  port.SetDebugLog([&](const std::string& s) { lines.push_back(s); });
  port.SetPortName(pty.Path());
  port.Open();
  EXPECT_FALSE(port.SetRTS(true));
  EXPECT_FALSE(port.SetRTS(false));
  EXPECT_FALSE(port.SetDTR(true));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RTS"), std::string::npos);
  // The port keeps working.
  const uint8_t b = 0x42;
  EXPECT_EQ(port.Write(&b, 1), 1);
  EXPECT_EQ(pty.Read(1), "\x42");
}

TEST(SerialPortLost, FarEndClosedFailsIoWithoutCrash) {
  TPtyPair pty;
  SerialPort port;
  NoticeCounter lost, rx;
  port.SetOnLost([&] { lost.Hit(); });
  port.SetOnRxChar([&] {
    uint8_t b;
    try {
      while (port.ReadByte(b)) {
      }
    } catch (const SerialError&) {
    }
    rx.Hit();
  });
  port.SetPortName(pty.Path());
  port.Open();
  pty.Close();
  ASSERT_TRUE(lost.WaitFor(1));
  EXPECT_TRUE(port.IsLost());
  const uint8_t b[] = {1, 2, 3};
  EXPECT_THROW(port.Write(b, 3), SerialError);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

// A handler that reads the port's settings while another thread closes the port must not hold the
// close up (nor be held up by it).
TEST(SerialPortLost, CloseWhileHandlerReadsSettings) {
  TPtyPair pty;
  SerialPort port;
  std::atomic<bool> entered{false}, closing{false};
  std::string seen;
  port.SetOnLost([&] {
    entered = true;
    while (!closing) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // Close is under way by now
    seen = port.PortName() + "/" + std::to_string(port.Format().DataBits);
  });
  port.SetPortName(pty.Path());
  port.Open();
  pty.Close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  auto done = std::async(std::launch::async, [&] {
    closing = true;
    port.Close();
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "Close deadlocked with the handler";
  EXPECT_EQ(seen, pty.Path() + "/8");
}

TEST(SerialPortList, SysfsEntriesWithDevicesAndByIdNames) {
  namespace fs = std::filesystem;
  const test::TTempFolder folder("serial-list");
  const fs::path& root = folder.Path();
  const fs::path sys = root / "sys";
  const fs::path dev = root / "dev";
  const auto makeTty = [&](const std::string& name, const std::string& driver, const char* type) {
    fs::create_directories(sys / name / "device");
    fs::create_directories(root / "drivers" / driver);
    fs::create_symlink(root / "drivers" / driver, sys / name / "device" / "driver");
    if (type) std::ofstream(sys / name / "type") << type << "\n";
  };
  makeTty("ttyS0", "serial8250", "4");
  makeTty("ttyS1", "serial8250", "0");  // phantom legacy port
  makeTty("ttyUSB0", "ftdi_sio", nullptr);
  fs::create_directories(sys / "tty1");  // virtual terminal: no device
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_Adapter-if00-port0");

  const auto ports = ListSerialPorts(sys.string(), dev.string());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Path, (dev / "ttyS0").string());
  EXPECT_EQ(ports[0].Driver, "serial8250");
  EXPECT_TRUE(ports[0].ById.empty());
  EXPECT_EQ(ports[1].Path, (dev / "ttyUSB0").string());
  EXPECT_EQ(ports[1].ById, (dev / "serial" / "by-id" / "usb-FTDI_Adapter-if00-port0").string());
  EXPECT_NE(ports[1].Description.find("usb-FTDI_Adapter"), std::string::npos);
  EXPECT_TRUE(ListSerialPorts((root / "none").string(), dev.string()).empty());
}

}  // namespace
}  // namespace kavrin
