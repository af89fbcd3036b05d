// kavrin-gauge-sim: a simulated radar level gauge on a pseudo-terminal or a serial device.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial_port.h"
#include "tools/kavrin-gauge-sim/model/gauge_sim.h"
#include "tools/kavrin-gauge-sim/tftp_line.h"
#include "tools/sim-support/command_line.h"
#include "tools/sim-support/line_link.h"
#include "tools/sim-support/log_line.h"
#include "tools/sim-support/loop_wait.h"
#include "tools/sim-support/pseudo_terminal.h"

namespace kavrin::gaugesim {
namespace {

using simsupport::Fail;
using simsupport::LogLine;
using simsupport::MonotonicSeconds;
using simsupport::StopRequested;

// Printed by the argument cursor that ParseArgs builds around it; the speed list, the register
// numbers and the function list here are what a user sees, so they must be edited together with
// the code they describe.
const char* const kHelp = R"(Usage: kavrin-gauge-sim (--pty | --port PATH | --tftp HOST:PORT) [options]

Plays a radar level gauge on a serial line: a Modbus RTU/ASCII slave with the gauge's register map,
archives and instrument functions, and, after a write of 1 to holding register 109, the radar unit's
own direct byte protocol.

Line:
  --pty               create a pseudo-terminal pair; the first line of standard output is the path
                      clients open (e.g. /dev/pts/7)
  --port PATH         use an existing serial device instead ("COMn" stands for /dev/ttyS<n-1>)
  --tftp HOST:PORT    be a device on UDP instead: answer TFTP reads of files named "=" and the hex
                      bytes of a Modbus RTU request with the answer as data block 1, from a port of
                      its own; PORT 0 picks a free one. The first line of standard output is the
                      address bound, e.g. 127.0.0.1:40001
  --tftp-fault F      misbehave on every read: error (error packet), block2, short (3-byte reply),
                      silence
  --link PATH         with --pty: also make PATH a symbolic link to the pseudo-terminal (removed on
                      exit; an existing file that is not a symbolic link is left alone)
  --speed N           line speed, default 9600 (1200 2400 4800 9600 19200 38400 57600 115200 600);
                      kept in holding register 2 as its index
  --parity P          none | even | odd, default none (a pseudo-terminal carries no parity bit)
  --mode M            rtu | ascii, default rtu (ascii uses 7 data bits on a serial device)
  --gap MS            RTU end of frame by silence, default 5 ms on a pseudo-terminal and 3.5
                      character times on a serial device

Gauge:
  --addr N            Modbus address 1..247, default 1 (holding register 0; a write there takes
                      effect after its answer)
  --seed N            seed of the simulated measurements and noise, default 1
  --clock SECONDS     start the gauge clock at SECONDS since 1970-01-01 00:00 (default: the local
                      wall time)
  --name TEXT         device name answered to function 17
  --direct            start in the radar unit's direct protocol (setup mode) instead of Modbus,
                      as a gauge already switched over by register 109
  --direct-idle SEC   in direct mode, go back to Modbus after SEC seconds without a direct frame;
                      default 0: stay in direct mode until the program ends
  --direct-speed N    line speed of the direct protocol on a serial device, default 115200

Output:
  --log               print every frame received and sent, and every frame ignored and why, on
                      standard error
  --help              this text
  --version           the program version

Modbus functions: 1, 2, 3, 4, 5, 6, 7, 8 (sub-functions 0 and 1), 15, 16, 17 (device name),
65 (archives by time and by index), 70 (device information), 71 (device mode). Byte-sized settings
occupy one register each, value in the low byte. 32-bit values and floats take two registers, high
word first. Main measurements (input registers, read with function 4):
  49208 (0xC038)  temperature, float, degC
  49210 (0xC03A)  distance, float, m      49212 (0xC03C)  level, float, m (distance + level = basis)
  49214 (0xC03E)  volume, float, m3 (from the characteristic table)
  39 temperature status, 40 alarm bits, 16396 (0x400C) signal power
Settings (holding registers): 0 address, 1 response delay ms, 2 speed index, 90 mode, 103 clear
archives (write 1), 104 archive period (5..14), 109 direct protocol (write 1), 32768 (0x8000) clock
(u32, running), 32778 (0x800A) serial number (u32), 49364/49366 (0xC0D4/0xC0D6) lower and upper
setpoint, 49376 (0xC0E0) level basis, 49378.. (0xC0E2..) level points H1..H32, 49442.. (0xC122..)
volume points V1..V32. Archives (function 65): 0 hourly, 1 daily, 2 periodic (period of register
104), 3 mode log (time, mode); a time with no record answers a record with time 0.
Ends cleanly on SIGINT and SIGTERM. See docs/gauge-sim.md.
)";

// Holds the parsed command line. GapMs and Clock stay at -1 when their options are absent: Run
// treats a GapMs that is not above 0 as "pick the default gap", and passes a Clock of -1 unchanged
// into ModelConfig::ClockStart.
struct CliOptions {
  bool Pty = false;
  std::string Port, Link;
  int Speed = 9600;
  char Parity = 'N';
  FrameMode Mode = FrameMode::Rtu;
  double GapMs = -1;
  int Address = 1;
  uint32_t Seed = 1;
  int64_t Clock = -1;
  std::string Name;
  bool Direct = false;
  double DirectIdle = 0;
  int DirectSpeed = 115200;
  bool Log = false;
  std::string Tftp;
  TftpFault Fault = TftpFault::None;
};

// Walks the options in order and exits through Fail on any bad value or unknown option. It then
// checks combinations only after every option is read, so their order on the command line does not
// matter.
CliOptions ParseArgs(int argc, char** argv) {
  CliOptions o;
  simsupport::TArgCursor args(argc, argv, kHelp);
  while (args.Next()) {
    const std::string& a = args.Option();
    if (a == "--pty") {
      o.Pty = true;
    } else if (a == "--port") {
      o.Port = args.Value();
    } else if (a == "--tftp") {
      o.Tftp = args.Value();
    } else if (a == "--tftp-fault") {
      if (!ParseTftpFault(args.Value(), o.Fault))
        Fail("--tftp-fault expects error, block2, short or silence");
    } else if (a == "--link") {
      o.Link = args.Value();
    } else if (a == "--speed") {
      // LongValue only bounds the number. SpeedIndexOfBaud then refuses any baud outside the speed
      // table, so 14400 passes the range check but still fails here.
      o.Speed = static_cast<int>(args.LongValue(1, 4000000));
      if (SpeedIndexOfBaud(o.Speed) < 0) Fail(fmt::format("unsupported --speed {}", o.Speed));
    } else if (a == "--parity") {
      const std::string p = args.Value();
      // Takes the full word or its one-letter form in either case, so "even", "E" and "e" all give
      // 'E'.
      if (p == "none" || p == "N" || p == "n")
        o.Parity = 'N';
      else if (p == "even" || p == "E" || p == "e")
        o.Parity = 'E';
      else if (p == "odd" || p == "O" || p == "o")
        o.Parity = 'O';
      else
        Fail("--parity expects none, even or odd");
    } else if (a == "--mode") {
      const std::string m = args.Value();
      if (m == "rtu")
        o.Mode = FrameMode::Rtu;
      else if (m == "ascii")
        o.Mode = FrameMode::Ascii;
      else
        Fail("--mode expects rtu or ascii");
    } else if (a == "--gap") {
      o.GapMs = args.DoubleValue(0.1, 10000);
    } else if (a == "--addr") {
      o.Address = static_cast<int>(args.LongValue(1, 247));
    } else if (a == "--seed") {
      // The upper bound 0xFFFFFFFF is the largest uint32_t, so the cast never cuts the seed.
      o.Seed = static_cast<uint32_t>(args.LongValue(0, 0xFFFFFFFFL));
    } else if (a == "--clock") {
      // Kept as int64_t rather than uint32_t so that the "not given" value of -1 can never be
      // mistaken for a real clock start.
      o.Clock = args.LongValue(0, 0xFFFFFFFFL);
    } else if (a == "--name") {
      o.Name = args.Value();
      // A longer name is refused outright rather than cut to 250 bytes.
      if (o.Name.size() > 250) Fail("--name is longer than 250 bytes");
    } else if (a == "--direct") {
      o.Direct = true;
    } else if (a == "--direct-idle") {
      o.DirectIdle = args.DoubleValue(0, 86400);
    } else if (a == "--direct-speed") {
      o.DirectSpeed = static_cast<int>(args.LongValue(1, 4000000));
      if (SpeedIndexOfBaud(o.DirectSpeed) < 0)
        Fail(fmt::format("unsupported --direct-speed {}", o.DirectSpeed));
    } else if (a == "--log") {
      o.Log = true;
    } else {
      args.FailUnknown();
    }
  }
  // Adds the three choices as integers, so it needs exactly one: "--pty --port X" sums to 2 and no
  // line option sums to 0, and both fail.
  if (int(o.Pty) + int(!o.Port.empty()) + int(!o.Tftp.empty()) != 1)
    Fail("give exactly one of --pty, --port PATH and --tftp HOST:PORT (see --help)");
  // These dependent options are checked only after the loop, once it is known which line was
  // chosen.
  if (o.Fault != TftpFault::None && o.Tftp.empty()) Fail("--tftp-fault needs --tftp");
  if (!o.Link.empty() && !o.Pty) Fail("--link needs --pty");
  return o;
}

// The line the gauge sits on: its own pseudo-terminal, or a serial device through the project's port.
class LineIo {
 public:
  // Run holds the line only through this interface, so a pseudo-terminal and a serial device share
  // one poll loop.
  virtual ~LineIo() = default;
  virtual const std::string& Path() const = 0;
  // Descriptor to wait on for received bytes (and, when PollOut, for room to write).
  virtual int WaitFd() const = 0;
  // True only when WaitFd is the line itself, so POLLOUT on it tells when a stalled write can
  // resume. SerialLine keeps false because its descriptor is an eventfd.
  virtual bool PollOut() const { return false; }
  // Bytes received: count, 0 when none, -1 on a failure (err says which).
  virtual long ReadSome(uint8_t* buf, std::size_t max, std::string& err) = 0;
  // Bytes written: count, 0 when the line takes nothing now, -1 on a failure.
  virtual long WriteSome(const uint8_t* buf, std::size_t n, std::string& err) = 0;
  // Switches the speed once everything written has left; direct: the direct protocol's line format
  // (8 data bits, no parity, 1 stop bit) instead of the Modbus one.
  virtual void ChangeSpeed(int baud, bool direct) = 0;
  // Only SerialLine overrides this. Its wait descriptor never reports a hangup, so Run asks here
  // after every wake.
  virtual bool Lost() const { return false; }
};

class PtyLine : public LineIo {
 public:
  explicit PtyLine(int baud) {
    // The order must match the speed index of the help text (1200 to 115200, then 600). The
    // std::max falls back to index 0 for an unknown baud, which ParseArgs has already refused.
    const speed_t speeds[] = {B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200, B600};
    FPty.Open(speeds[std::max(0, SpeedIndexOfBaud(baud))]);
  }
  const std::string& Path() const override { return FPty.Path(); }
  int WaitFd() const override { return FPty.Master(); }
  bool PollOut() const override { return true; }
  // EAGAIN and EINTR become 0 so that Run's read loop just stops. Any other errno is a failure,
  // with its text in err.
  long ReadSome(uint8_t* buf, std::size_t max, std::string& err) override {
    const ssize_t r = read(FPty.Master(), buf, max);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EINTR) return 0;
    err = std::strerror(errno);
    return -1;
  }
  // A partial write returns its count, and Run advances txPos by it. A return of 0 makes Run wait
  // for POLLOUT.
  long WriteSome(const uint8_t* buf, std::size_t n, std::string& err) override {
    const ssize_t w = write(FPty.Master(), buf, n);
    if (w >= 0) return w;
    if (errno == EAGAIN || errno == EINTR) return 0;
    err = std::strerror(errno);
    return -1;
  }
  void ChangeSpeed(int, bool) override {}  // a pseudo-terminal has no line speed or format to keep

 private:
  simsupport::TPseudoTerminal FPty;
};

class SerialLine : public LineIo {
 public:
  explicit SerialLine(const CliOptions& o) {
    // Non-blocking, so the drain in ReadSome returns at once when no notice is pending.
    FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) Fail(fmt::format("eventfd: {}", std::strerror(errno)));
    FPath = SerialPort::DevicePathFor(o.Port);
    FPort.SetPortName(o.Port);
    FPort.SetBaudRate(static_cast<uint32_t>(o.Speed));
    SerialFormat f;
    // ASCII framing uses 7 data bits; RTU uses 8.
    f.DataBits = o.Mode == FrameMode::Ascii ? 7 : 8;
    f.Parity = o.Parity == 'E'   ? SerialParity::Even
               : o.Parity == 'O' ? SerialParity::Odd
                                 : SerialParity::None;
    FPort.SetFormat(f);
    // Kept so that ChangeSpeed can go back from the direct line format to exactly the Modbus
    // format chosen on the command line.
    FModbusFormat = f;
    FPort.SetWriteStallTimeout(2000);
    // The port's event thread only wakes the loop; everything else happens on the loop's thread.
    const int wake = FWake;
    // Each call adds 1 to the eventfd counter, which makes WaitFd readable. Received bytes and a
    // lost port both wake the loop this way, and Run tells them apart through Lost.
    const auto notice = [wake] {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = write(wake, &one, sizeof one);
    };
    FPort.SetOnRxChar(notice);
    FPort.SetOnLost(notice);
    try {
      FPort.Open();
    } catch (const std::exception& e) {
      Fail(fmt::format("cannot open {}: {}", FPath, e.what()));
    }
  }
  // Closes the port before the eventfd that its callbacks write to.
  ~SerialLine() override {
    FPort.Close();
    close(FWake);
  }
  const std::string& Path() const override { return FPath; }
  int WaitFd() const override { return FWake; }
  // Resets the eventfd counter before reading the port. A byte that arrives after the port read
  // raises the counter again, so the next ppoll still wakes for it. Each read is capped at 65536
  // bytes to fit the int count.
  long ReadSome(uint8_t* buf, std::size_t max, std::string& err) override {
    uint64_t count;
    [[maybe_unused]] const ssize_t r = read(FWake, &count, sizeof count);
    try {
      return FPort.Read(buf, static_cast<int>(std::min<std::size_t>(max, 1 << 16)));
    } catch (const std::exception& e) {
      err = e.what();
      return -1;
    }
  }
  // Unlike PtyLine, a short write counts as a failure here, so Run stops with exit code 1 instead
  // of retrying the rest.
  long WriteSome(const uint8_t* buf, std::size_t n, std::string& err) override {
    try {
      const int w = FPort.Write(buf, static_cast<int>(n));
      if (w < static_cast<int>(n)) {
        err = "the device takes no more bytes";
        return -1;
      }
      return w;
    } catch (const std::exception& e) {
      err = e.what();
      return -1;
    }
  }
  // Drains first, so bytes already written leave at the old speed and format. A default
  // SerialFormat is used for the direct protocol. A failure is only logged and the loop goes on at
  // the old settings.
  void ChangeSpeed(int baud, bool direct) override {
    try {
      FPort.Drain();
      FPort.SetFormat(direct ? SerialFormat{} : FModbusFormat);
      FPort.SetBaudRate(static_cast<uint32_t>(baud));
    } catch (const std::exception& e) {
      LogLine(fmt::format("cannot set {} baud: {}", baud, e.what()));
    }
  }
  bool Lost() const override { return FPort.IsLost(); }

 private:
  SerialPort FPort;
  SerialFormat FModbusFormat;
  int FWake = -1;
  std::string FPath;
};

// Builds the chosen line, the gauge model and the simulator, and prints the path. It then either
// hands over to the UDP server or runs its own loop: move due answers to tx, write them, apply any
// pending speed change, wait until the next deadline, feed received bytes, then poll the
// simulator. It returns 0 on a signal stop and 1 on any line or poll failure.
int Run(const CliOptions& o) {
  // Before the serial port's event thread exists: a thread that does not block the stop signals would
  // take a SIGTERM arriving while the loop is busy, and the loop would then sleep in ppoll with its
  // stop flag set and nothing left to wake it.
  const sigset_t waitMask = simsupport::CatchSignalsForPpoll();
  std::unique_ptr<LineIo> line;
  std::unique_ptr<TftpLine> udp;
  if (!o.Tftp.empty())
    udp = std::make_unique<TftpLine>(o.Tftp, o.Fault, o.Log ? TftpLine::LogFn(LogLine) : nullptr);
  else if (o.Pty)
    line = std::make_unique<PtyLine>(o.Speed);
  else
    line = std::make_unique<SerialLine>(o);
  // This is the first line of standard output and the target of the --link symbolic link.
  const std::string path = udp ? udp->Address() : line->Path();
  simsupport::TLineLink link(o.Link);
  link.PointTo(path);

  ModelConfig mc;
  mc.Seed = o.Seed;
  mc.Address = static_cast<uint8_t>(o.Address);
  // Never -1 here, because ParseArgs has already refused speeds outside the table.
  mc.SpeedIndex = SpeedIndexOfBaud(o.Speed);
  mc.ClockStart = o.Clock;
  if (!o.Name.empty()) mc.DeviceName = o.Name;
  GaugeModel model(mc, MonotonicSeconds());
  SimOptions so;
  so.Mode = o.Mode;
  // The gap is in seconds. For example, --gap 2 gives 0.002. With no --gap, a pseudo-terminal gets
  // 0.005 and a serial device gets RtuGapSeconds of its speed.
  so.Gap = o.GapMs > 0 ? o.GapMs / 1000.0 : o.Pty ? 0.005 : RtuGapSeconds(o.Speed);
  so.DirectIdle = o.DirectIdle;
  so.DirectBaud = o.DirectSpeed;
  GaugeSimulator sim(model, so);
  if (o.Log) sim.SetLog(LogLine);
  if (o.Direct) {
    sim.StartDirect(MonotonicSeconds());
    line->ChangeSpeed(o.DirectSpeed, true);
  }

  // Flushed at once, so a parent process reading through a pipe gets the path before any client
  // has to connect.
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  if (o.Log)
    LogLine(fmt::format("gauge at address {} on {}, {} {} baud, seed {}", o.Address, path,
                        o.Mode == FrameMode::Rtu ? "RTU" : "ASCII", o.Speed, o.Seed));

  // Serve's result is the exit code. The loop below runs only for a pseudo-terminal or a serial
  // device.
  if (udp) return udp->Serve(sim, simsupport::StopFlag(), waitMask);

  // The transmit state carries over between turns: txPos marks how much of tx has been written,
  // and a non-zero baudAfterTx holds a speed change, with directAfterTx its format, until tx is
  // fully written.
  std::vector<uint8_t> tx;  // bytes handed to the line but not written yet
  std::size_t txPos = 0;
  int baudAfterTx = 0;
  bool directAfterTx = false;
  int rc = 0;
  std::string err;
  std::vector<uint8_t> rx(4096);
  while (!StopRequested()) {
    const double now = MonotonicSeconds();
    // Move due answers to the transmit buffer; a speed change waits until its answer is out.
    auto& box = sim.Outbox();
    // Stops taking answers once one carries a speed change. If an answer with BaudAfter 115200 is
    // followed by another due answer, the second waits until the first has left and the speed has
    // changed.
    while (!box.empty() && box.front().Due <= now && baudAfterTx == 0) {
      Outgoing out = std::move(box.front());
      box.pop_front();
      // The buffer is reused only once it is fully written, so unwritten bytes are never dropped.
      if (txPos == tx.size()) tx.clear(), txPos = 0;
      tx.insert(tx.end(), out.Bytes.begin(), out.Bytes.end());
      baudAfterTx = out.BaudAfter;
      directAfterTx = out.DirectLine;
    }
    // Writes until the line takes nothing more (0), or until a failure, which requests a stop and
    // exits with 1.
    while (txPos < tx.size()) {
      const long w = line->WriteSome(tx.data() + txPos, tx.size() - txPos, err);
      if (w > 0) {
        txPos += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0) {
        LogLine(fmt::format("write to {} failed: {}", path, err));
        rc = 1;
        simsupport::RequestStop();
      }
      break;
    }
    if (StopRequested()) break;
    // The continue goes back to the top so that answers held back by the speed change are moved
    // now, not after the next wait.
    if (txPos == tx.size() && baudAfterTx != 0) {
      line->ChangeSpeed(baudAfterTx, directAfterTx);
      baudAfterTx = 0;
      continue;  // more answers may be due
    }

    // Takes the earlier of the simulator's own deadline and the first answer's due time. It
    // ignores the outbox while a speed change holds it, since those answers cannot move yet.
    double deadline = sim.NextDeadline();
    if (!box.empty() && baudAfterTx == 0) deadline = std::min(deadline, box.front().Due);
    timespec ts = simsupport::TimespecOf(deadline - now);
    // With no deadline, the timeout pointer is null and ppoll waits only for bytes, room to write,
    // or a signal.
    timespec* tsp = deadline != GaugeSimulator::kNever ? &ts : nullptr;
    // POLLOUT is asked for only while bytes are pending on a pseudo-terminal. Otherwise a writable
    // line would wake ppoll again at once, over and over.
    const bool wantOut = line->PollOut() && txPos < tx.size();
    pollfd pfd{line->WaitFd(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0};
    // The stop signals are unblocked only during this wait. EINTR loops back, so StopRequested is
    // checked before the next wait.
    const int n = ppoll(&pfd, 1, tsp, &waitMask);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogLine(fmt::format("poll failed: {}", std::strerror(errno)));
      rc = 1;
      break;
    }
    if (pfd.revents & POLLIN) {
      long r;
      // Each chunk is stamped with the time it was read, so the simulator measures frame gaps
      // against real arrival times.
      while ((r = line->ReadSome(rx.data(), rx.size(), err)) > 0)
        sim.Receive(MonotonicSeconds(), rx.data(), static_cast<std::size_t>(r));
      if (r < 0) {
        LogLine(fmt::format("read from {} failed: {}", path, err));
        rc = 1;
        break;
      }
    } else if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      LogLine(fmt::format("{} hung up or failed", path));
      rc = 1;
      break;
    }
    // A lost serial port shows up only here, because its eventfd never signals a hangup.
    if (line->Lost()) {
      LogLine(fmt::format("{} hung up or failed", path));
      rc = 1;
      break;
    }
    // Runs after every wake, including timeouts, so frames end by silence and queued work falls
    // due even when no bytes arrive.
    sim.Poll(MonotonicSeconds());
  }
  if (o.Log) LogLine("stopping");
  return rc;
}

}  // namespace
}  // namespace kavrin::gaugesim

// The program name is set before parsing, so that errors from parsing already carry it.
int main(int argc, char** argv) {
  kavrin::simsupport::SetProgramName("kavrin-gauge-sim");
  const auto options = kavrin::gaugesim::ParseArgs(argc, argv);
  return kavrin::gaugesim::Run(options);
}
