// kavrin-bitbus-sim: a simulated BitBus instrument on a pseudo-terminal.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kavrin-bitbus-sim/model/bitbus_sim.h"
#include "tools/sim-support/command_line.h"
#include "tools/sim-support/control_channel.h"
#include "tools/sim-support/line_link.h"
#include "tools/sim-support/loop_wait.h"
#include "tools/sim-support/pseudo_terminal.h"

namespace kavrin::bbsim {
namespace {

using simsupport::Fail;
using simsupport::MonotonicSeconds;

// The usage text given to the argument cursor, which also sets out the line formats, faults and
// control lines implemented below.
const char* const kHelp = R"(Usage: kavrin-bitbus-sim [options]

Plays a BitBus instrument on a pseudo-terminal. The first line of standard output is the path clients
open (e.g. /dev/pts/7).

Line:
  --link L            rs232 (default): requests after two 0x00 bytes (run requests alone), answers
                      0x00 then the data; rs422 or rs485: requests and answers carry the bus address,
                      answers are framed with length and checksum
  --addr N            bus address 0..255, default 1 (RS-422/485)
  --symlink PATH      also make PATH a symbolic link to the pseudo-terminal (removed on exit; an
                      existing file that is not a symbolic link is left alone)
Instrument:
  --lang ru|en        language of refusals and run answers, default ru
  --delay MS          answer delay, default 5
  --init-delay MS     from the repeated initialisation run (0x4500, 0x5400) to the final answer
                      "Инициализация закончена", default 1000
  --param ADDR=TEXT   add or change a parameter (ADDR: command code and index, e.g. 0x10FF)
Faults (also switched at run time, below):
  --bad-checksum      every answer with a wrong checksum (RS-232: a wrong leading byte)
  --silent            answer nothing
  --garbage           stray bytes before every answer (RS-232: instead of it)
  --slow MS           delay every answer's first byte by MS more
Control:
  --control -         take control lines (below) on standard input
  --control PATH      take them from a FIFO made at PATH (removed on exit); e.g.
                      echo "silent 2" > PATH
                      Without --control standard input is not read, so the simulator runs in the
                      background (&) or without a terminal.
Output:
  --log               print every request and answer with its monotonic time on standard error
  --help, --version

Parameters: 0x10FF "1234" and 0x11FF "-5" (integers), 0x20FF "12.5" (float), 0x30FF "Уровнемер
БитБас" (string), 0x1203 "Канал 3" (string with index 3), 0x31FF "v2.1" (read-only: writes are
refused with "Недопустимо"), 0x50FF "abc" (an integer that does not decode), 0xA2FF " 9600 бод".
Unknown parameters are refused with "Не понимаю такое ..." ("Not implemented" with --lang en).
Memory: banks 0 (commands 0x08/0x09) and 1 (0x18/0x19), 64 KB each, byte at A of bank B starts as
(7*A + 0x55*B) mod 256; archives (ReadArchiv) read the same memory.
Runs: 0x0000 "Сброс Watch Dog", 0xC5/0xC6 "Калибровка канала 1...", 0x4500 and 0x5400 the two-step
initialisation ("Инициализация..." twice, then the final answer after --init-delay; on RS-485 the
final answer of 0x4500 comes from address 0).

Control lines (with --control), each answered on standard output with "ok ..." or "error ...":
  silent N | bad-checksum N | garbage N   the next N answers (-1: all, 0: off)
  slow MS | clear | count | get ADDR | param ADDR TEXT
  hangup      close the pseudo-terminal (the client sees its line lost) and open a new one; with
              --symlink the link moves to it; the reply names the new path
Ends cleanly on SIGINT, SIGTERM and, with --control -, at the end of standard input when it is not a
terminal.
)";

// Whole numbers of the command line also take the 0x prefix (addresses, parameter codes).
constexpr int kAnyBase = 0;

// Requests and answers stamped with the monotonic time, so that the gaps between them can be read.
bool gLog = false;
// Seconds with six decimals, so gaps down to microseconds can be read between lines.
void LogLine(const std::string& line) {
  if (gLog) std::fprintf(stderr, "%.6f %s\n", MonotonicSeconds(), line.c_str());
}

// Options and fault switches are collected from the command line first; the simulator,
// pseudo-terminal and control channel are built only after all options are valid.
int Run(int argc, char** argv) {
  Options o;
  Faults f;
  std::string linkPath;
  std::string controlPath;
  std::vector<std::pair<uint16_t, std::string>> params;
  simsupport::TArgCursor args(argc, argv, kHelp);
  while (args.Next()) {
    const std::string& a = args.Option();
    if (a == "--link") {
      const std::string l = args.Value();
      // rs422 and rs485 map to the same Link::RS485 framing.
      if (l == "rs232")
        o.LinkType = Link::RS232;
      else if (l == "rs422" || l == "rs485")
        o.LinkType = Link::RS485;
      else
        Fail("--link expects rs232, rs422 or rs485");
    } else if (a == "--addr") {
      // Base 0 lets the address be written as 0x10 as well as 16; values outside 0..255 are
      // refused.
      o.Address = static_cast<uint8_t>(args.LongValue(0, 255, kAnyBase));
    } else if (a == "--symlink") {
      linkPath = args.Value();
    } else if (a == "--lang") {
      const std::string l = args.Value();
      if (l != "ru" && l != "en") Fail("--lang expects ru or en");
      o.Language = l == "ru" ? Lang::Ru : Lang::En;
    } else if (a == "--delay") {
      // The simulator counts in seconds of the monotonic clock: --delay 5 becomes 0.005.
      o.ResponseDelay = static_cast<double>(args.LongValue(0, 600000, kAnyBase)) / 1000.0;
    } else if (a == "--init-delay") {
      o.InitDelay = static_cast<double>(args.LongValue(0, 600000, kAnyBase)) / 1000.0;
    } else if (a == "--param") {
      const std::string p = args.Value();
      // Only the first '=' splits, so the text may contain '=' itself.
      const size_t eq = p.find('=');
      if (eq == std::string::npos) Fail("--param expects ADDR=TEXT");
      // The address must fit 0..0xFFFF, e.g. 0x10FF.
      params.emplace_back(
          static_cast<uint16_t>(simsupport::ParseLong(a, p.substr(0, eq).c_str(), 0, 0xFFFF, kAnyBase)),
          p.substr(eq + 1));
    } else if (a == "--bad-checksum") {
      // -1 switches the fault on for every answer, as a control line with count -1 does.
      f.BadChecksum = -1;
    } else if (a == "--silent") {
      f.Silent = -1;
    } else if (a == "--garbage") {
      f.Garbage = -1;
    } else if (a == "--slow") {
      f.Slow = static_cast<double>(args.LongValue(0, 600000, kAnyBase)) / 1000.0;
    } else if (a == "--log") {
      gLog = true;
    } else if (a == "--control") {
      controlPath = args.Value();
    } else {
      args.FailUnknown();
    }
  }

  Simulator sim(o);
  // Faults are applied after construction, over the simulator's own switches.
  sim.FaultSwitches() = f;
  sim.SetLog(LogLine);
  // Parameters go through the same "param" control line as at run time, so they are checked the
  // same way. The address is formatted in decimal, which the control line's base-0 parsing reads
  // back: 0x10FF arrives as "4351".
  for (auto& [addr, text] : params) {
    const std::string r = sim.Control(fmt::format("param {} {}", addr, text));
    // Any reply not starting with "ok" ends the program before the pseudo-terminal exists.
    if (r.rfind("ok", 0) != 0) Fail("--param: " + r);
  }

  simsupport::TPseudoTerminal pty;
  pty.Open();
  simsupport::TLineLink link(linkPath);
  link.PointTo(pty.Path());
  // The path is printed and flushed before anything else, making it the first line of standard
  // output for a script that reads it.
  std::printf("%s\n", pty.Path().c_str());
  std::fflush(stdout);
  LogLine(fmt::format("instrument at address {} on {}", o.Address, pty.Path()));

  simsupport::TControlChannel control(controlPath);
  // ppoll uses this mask only for the wait itself. A signal that arrives then makes ppoll return
  // with EINTR, and the loop condition is checked again.
  const sigset_t waitMask = simsupport::CatchSignalsForPpoll();

  // tx holds answer bytes that are due but not yet written, which lets a partial write resume on
  // the next pass.
  std::vector<uint8_t> tx;
  std::vector<uint8_t> rx(4096);
  while (!simsupport::StopRequested()) {
    const double now = MonotonicSeconds();
    auto& box = sim.Outbox();
    // Answers leave in queue order: a front answer not yet due holds back later ones that are due,
    // e.g. the delayed end of an initialisation.
    while (!box.empty() && box.front().Due <= now) {
      LogLine("answer: " + [&] {
        std::string s;
        for (uint8_t b : box.front().Bytes) s += fmt::format("{:02X} ", b);
        return s;
      }());
      tx.insert(tx.end(), box.front().Bytes.begin(), box.front().Bytes.end());
      box.pop_front();
    }
    if (!tx.empty()) {
      const ssize_t w = write(pty.Master(), tx.data(), tx.size());
      // Only the bytes written are removed; the rest wait for the next pass.
      if (w > 0) tx.erase(tx.begin(), tx.begin() + w);
    }
    // The earliest of the simulator's own deadline and the next answer's due time.
    double deadline = std::min(sim.NextDeadline(), box.empty() ? Simulator::kNever : box.front().Due);
    // POLLOUT is asked for only when bytes are pending; a writable master would otherwise wake the
    // poll at once on every pass.
    pollfd fds[2] = {{pty.Master(), static_cast<short>(POLLIN | (tx.empty() ? 0 : POLLOUT)), 0},
                     {control.Fd(), POLLIN, 0}};
    // At most a second, so that the faults' timers and the control lines are looked at regularly.
    const timespec ts = simsupport::TimespecOf(std::min(1.0, deadline - MonotonicSeconds()));
    const int r = ppoll(fds, 2, &ts, &waitMask);
    if (r < 0 && errno != EINTR) Fail(fmt::format("poll: {}", std::strerror(errno)));
    if (r > 0 && (fds[0].revents & POLLIN)) {
      const ssize_t n = read(pty.Master(), rx.data(), rx.size());
      // Bytes are stamped with the time of reading, which the simulator uses for its frame
      // timeout.
      if (n > 0) sim.Receive(MonotonicSeconds(), rx.data(), static_cast<size_t>(n));
    }
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      for (const std::string& line : control.ReadLines()) {
        std::string reply;
        // The new terminal is opened and the link moved to it before the old one is replaced. The
        // move assignment then releases the old terminal, and the client loses its line.
        if (line == "hangup") {
          simsupport::TPseudoTerminal fresh;
          fresh.Open();
          link.PointTo(fresh.Path());
          pty = std::move(fresh);
          // Bytes meant for the old line are dropped rather than sent on the new one.
          tx.clear();
          reply = "ok hangup " + pty.Path();
        } else {
          reply = sim.Control(line);
        }
        LogLine("control: " + line + " -> " + reply);
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
      }
      // Standard input that ends (a script's pipe closed) ends the simulator with it.
      if (control.Ended() && !isatty(0)) break;
    }
    // Runs after reading, so a frame that has just been completed is not dropped as incomplete.
    sim.Poll(MonotonicSeconds());
  }
  return 0;
}

}  // namespace
}  // namespace kavrin::bbsim

int main(int argc, char** argv) {
  // The program name is set before Run, so any failure while parsing options can be reported under
  // it.
  kavrin::simsupport::SetProgramName("kavrin-bitbus-sim");
  return kavrin::bbsim::Run(argc, argv);
}
