// kavrin-bitbus-sim: a simulated BitBus instrument on a pseudo-terminal.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/kavrin-bitbus-sim/model/bitbus_sim.h"

namespace kavrin::bbsim {
namespace {

volatile sig_atomic_t gStop = 0;
void OnStopSignal(int) {
  gStop = 1;
}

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

Standard input takes control lines, each answered on standard output with "ok ..." or "error ...":
  silent N | bad-checksum N | garbage N   the next N answers (-1: all, 0: off)
  slow MS | clear | count | get ADDR | param ADDR TEXT
  hangup      close the pseudo-terminal (the client sees its line lost) and open a new one; with
              --symlink the link moves to it; the reply names the new path
Ends cleanly on SIGINT, SIGTERM and at the end of standard input when it is not a terminal.
)";

[[noreturn]] void Fail(const std::string& msg) {
  std::fprintf(stderr, "kavrin-bitbus-sim: %s\n", msg.c_str());
  std::exit(2);
}

long ParseLong(const std::string& opt, const char* text, long min, long max) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
    Fail(fmt::format("{} expects a whole number from {} to {}, got \"{}\"", opt, min, max, text));
  return v;
}

double Mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool gLog = false;
void LogLine(const std::string& line) {
  if (gLog) std::fprintf(stderr, "%.6f %s\n", Mono(), line.c_str());
}

struct Pty {
  int Master = -1, Slave = -1;
  std::string Path;
  void Open() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0)
      Fail(fmt::format("cannot create a pseudo-terminal: {}", std::strerror(errno)));
    char name[128];
    if (ptsname_r(Master, name, sizeof name) != 0) Fail(fmt::format("ptsname: {}", std::strerror(errno)));
    Path = name;
    // Holding the client side open keeps the master from seeing a hang-up while no client is connected.
    Slave = open(Path.c_str(), O_RDWR | O_NOCTTY);
    if (Slave < 0) Fail(fmt::format("cannot open {}: {}", Path, std::strerror(errno)));
    termios t{};
    if (tcgetattr(Slave, &t) != 0) Fail(fmt::format("{}: tcgetattr: {}", Path, std::strerror(errno)));
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(Slave, TCSANOW, &t) != 0)
      Fail(fmt::format("{}: tcsetattr: {}", Path, std::strerror(errno)));
  }
  void Close() {
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
    Slave = Master = -1;
  }
};

void MakeLink(const std::string& link, const std::string& path) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    Fail(link + " exists and is not a symbolic link; left alone");
  // Replaced in one step, so a client never finds the link missing.
  const std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(path.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
    Fail(fmt::format("cannot make link {}: {}", link, std::strerror(errno)));
}

int Run(int argc, char** argv) {
  Options o;
  Faults f;
  std::string link;
  std::vector<std::pair<uint16_t, std::string>> params;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kavrin-bitbus-sim %s\n", KAVRIN_VERSION);
      return 0;
    } else if (a == "--link") {
      const std::string l = value();
      if (l == "rs232")
        o.LinkType = Link::RS232;
      else if (l == "rs422" || l == "rs485")
        o.LinkType = Link::RS485;
      else
        Fail("--link expects rs232, rs422 or rs485");
    } else if (a == "--addr") {
      o.Address = static_cast<uint8_t>(ParseLong(a, value(), 0, 255));
    } else if (a == "--symlink") {
      link = value();
    } else if (a == "--lang") {
      const std::string l = value();
      if (l != "ru" && l != "en") Fail("--lang expects ru or en");
      o.Language = l == "ru" ? Lang::Ru : Lang::En;
    } else if (a == "--delay") {
      o.ResponseDelay = static_cast<double>(ParseLong(a, value(), 0, 600000)) / 1000.0;
    } else if (a == "--init-delay") {
      o.InitDelay = static_cast<double>(ParseLong(a, value(), 0, 600000)) / 1000.0;
    } else if (a == "--param") {
      const std::string p = value();
      const size_t eq = p.find('=');
      if (eq == std::string::npos) Fail("--param expects ADDR=TEXT");
      params.emplace_back(static_cast<uint16_t>(ParseLong(a, p.substr(0, eq).c_str(), 0, 0xFFFF)),
                          p.substr(eq + 1));
    } else if (a == "--bad-checksum") {
      f.BadChecksum = -1;
    } else if (a == "--silent") {
      f.Silent = -1;
    } else if (a == "--garbage") {
      f.Garbage = -1;
    } else if (a == "--slow") {
      f.Slow = static_cast<double>(ParseLong(a, value(), 0, 600000)) / 1000.0;
    } else if (a == "--log") {
      gLog = true;
    } else {
      Fail(fmt::format("unknown option \"{}\" (see --help)", a));
    }
  }

  Simulator sim(o);
  sim.FaultSwitches() = f;
  sim.SetLog(LogLine);
  for (auto& [addr, text] : params) {
    const std::string r = sim.Control(fmt::format("param {} {}", addr, text));
    if (r.rfind("ok", 0) != 0) Fail("--param: " + r);
  }

  Pty pty;
  pty.Open();
  if (!link.empty()) MakeLink(link, pty.Path);
  std::printf("%s\n", pty.Path.c_str());
  std::fflush(stdout);
  LogLine(fmt::format("instrument at address {} on {}", o.Address, pty.Path));

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block, waitMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);

  bool stdinOpen = true;
  std::string ctl;
  std::vector<uint8_t> tx;
  std::vector<uint8_t> rx(4096);
  while (!gStop) {
    const double now = Mono();
    auto& box = sim.Outbox();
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
      const ssize_t w = write(pty.Master, tx.data(), tx.size());
      if (w > 0) tx.erase(tx.begin(), tx.begin() + w);
    }
    double deadline = std::min(sim.NextDeadline(), box.empty() ? Simulator::kNever : box.front().Due);
    pollfd fds[2] = {{pty.Master, static_cast<short>(POLLIN | (tx.empty() ? 0 : POLLOUT)), 0},
                     {stdinOpen ? 0 : -1, POLLIN, 0}};
    timespec ts{1, 0};
    if (deadline != Simulator::kNever) {
      const double left = std::max(0.0, deadline - Mono());
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
      if (ts.tv_sec > 1) ts = {1, 0};
    }
    const int r = ppoll(fds, 2, &ts, &waitMask);
    if (r < 0 && errno != EINTR) Fail(fmt::format("poll: {}", std::strerror(errno)));
    if (r > 0 && (fds[0].revents & POLLIN)) {
      const ssize_t n = read(pty.Master, rx.data(), rx.size());
      if (n > 0) sim.Receive(Mono(), rx.data(), static_cast<size_t>(n));
    }
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buf[512];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;
        if (!isatty(0)) break;
      } else {
        ctl.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = ctl.find('\n')) != std::string::npos) {
          const std::string line = ctl.substr(0, nl);
          ctl.erase(0, nl + 1);
          std::string reply;
          if (line == "hangup") {
            Pty fresh;
            fresh.Open();
            if (!link.empty()) MakeLink(link, fresh.Path);
            pty.Close();
            pty = fresh;
            tx.clear();
            reply = "ok hangup " + pty.Path;
          } else {
            reply = sim.Control(line);
          }
          LogLine("control: " + line + " -> " + reply);
          std::printf("%s\n", reply.c_str());
          std::fflush(stdout);
        }
      }
    }
    sim.Poll(Mono());
  }
  pty.Close();
  if (!link.empty()) unlink(link.c_str());
  return 0;
}

}  // namespace
}  // namespace kavrin::bbsim

int main(int argc, char** argv) {
  return kavrin::bbsim::Run(argc, argv);
}
