// kavrin-modem-sim: a simulated Hayes-command modem on a pseudo-terminal. After a dial that connects it
// relays bytes between the line and another serial device (the gauge simulator's pseudo-terminal).
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/sim-support/command_line.h"
#include "tools/sim-support/control_channel.h"
#include "tools/sim-support/log_line.h"
#include "tools/sim-support/loop_wait.h"
#include "tools/sim-support/pseudo_terminal.h"

namespace {

namespace simsupport = kavrin::simsupport;
using simsupport::Fail;
using simsupport::MonotonicSeconds;

// The signal handlers set these flags and the main loop clears them, acting on them between waits.
volatile sig_atomic_t gDrop = 0;
volatile sig_atomic_t gRing = 0;
void OnDrop(int) {
  gDrop = 1;
}
void OnRing(int) {
  gRing = 1;
}

const char* const kHelp = R"(Usage: kavrin-modem-sim [options]

Plays a Hayes-command modem on a pseudo-terminal: the first line of standard output is the path the
modem's user (the exchange server) opens, e.g. /dev/pts/7.

Options:
  --relay PATH          after CONNECT, relay bytes between the line and this serial device (e.g. the
                        gauge simulator's pseudo-terminal); without it data goes nowhere
  --number NUM=OUTCOME[,OUTCOME...]
                        what dialling NUM gives; several outcomes are used one per dial, the last one
                        repeating (e.g. 555=busy,busy,connect). May be given several times.
  --default OUTCOME     outcome for numbers not listed (default connect)
  --dial-delay MS       time from the dial command to its result (default 300)
  --guard-time MS       the "+++" escape needs MS of silence before and after it, as on a real modem
                        (default 0: "+++" escapes wherever it appears in the data)
  --init-error          answer ERROR to every command (a modem that refuses its setup)
  --control PATH        make a FIFO at PATH (removed on exit; "-": standard input instead) that takes
                        one command per line:
                          drop        the carrier is lost: "NO CARRIER", back to command mode
                          ring        sends "RING"
                          send TEXT   sends TEXT to the line as if it came from the far end
  --log                 print commands, answers and state changes on standard error
  --help                this text

Outcomes: connect (CONNECT), carrier (CARRIER alone), busy, nodialtone, noanswer, nocarrier, error,
silent (no answer at all), ok ("OK" and nothing more), okconnect ("OK" at once, CONNECT later).

Commands: AT alone, E0/E1 echo, V0/V1 numeric or verbose results, Q, L, M, X, Z, &F, &C, &D, &K, &W,
S registers (Sn=v, Sn?), I, H/H0 hang up, O back to data mode, DT/DP/D dial. Other commands answer
ERROR. Each answer goes out in one write. SIGUSR1 drops the carrier, SIGUSR2 rings; SIGTERM and
SIGINT end the program cleanly.
)";

// Silent and OkConnect also change how StartDial behaves; the other outcomes differ only in the
// result FinishDial sends.
enum class Outcome { Connect, Carrier, Busy, NoDialtone, NoAnswer, NoCarrier, Error, Silent, Ok, OkConnect };

// Matches the exact lower-case name; on false, o is left as it was.
bool ParseOutcome(const std::string& s, Outcome& o) {
  static const std::map<std::string, Outcome> names = {
      {"connect", Outcome::Connect},       {"carrier", Outcome::Carrier},   {"busy", Outcome::Busy},
      {"nodialtone", Outcome::NoDialtone}, {"noanswer", Outcome::NoAnswer}, {"nocarrier", Outcome::NoCarrier},
      {"error", Outcome::Error},           {"silent", Outcome::Silent},     {"ok", Outcome::Ok},
      {"okconnect", Outcome::OkConnect}};
  auto it = names.find(s);
  if (it == names.end()) return false;
  o = it->second;
  return true;
}

struct Options {
  std::string Relay, Control;
  // Outcomes per dialled number, which StartDial uses in order.
  std::map<std::string, std::vector<Outcome>> Numbers;
  Outcome Default = Outcome::Connect;
  long DialDelayMs = 300;
  long GuardMs = 0;
  bool InitError = false;
  bool Log = false;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  simsupport::TArgCursor args(argc, argv, kHelp, simsupport::TVersionOption::NotOffered);
  while (args.Next()) {
    const std::string& a = args.Option();
    if (a == "--relay") {
      o.Relay = args.Value();
    } else if (a == "--number") {
      // Splits NUM=OUTCOME,...: "555=busy,busy,connect" gives key "555" with Busy, Busy, Connect;
      // an empty piece, such as after a trailing comma, is an unknown outcome.
      const std::string v = args.Value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) Fail("--number expects NUM=OUTCOME[,OUTCOME...]");
      std::vector<Outcome> list;
      size_t pos = eq + 1;
      for (;;) {
        const size_t comma = v.find(',', pos);
        const std::string name = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        Outcome out;
        if (!ParseOutcome(name, out)) Fail(fmt::format("unknown outcome \"{}\" (see --help)", name));
        list.push_back(out);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      // A later --number for the same NUM replaces the earlier list.
      o.Numbers[v.substr(0, eq)] = list;
    } else if (a == "--default") {
      const std::string v = args.Value();
      if (!ParseOutcome(v, o.Default)) Fail(fmt::format("unknown outcome \"{}\" (see --help)", v));
    } else if (a == "--dial-delay") {
      o.DialDelayMs = args.LongValue(0, 600000);
    } else if (a == "--guard-time") {
      o.GuardMs = args.LongValue(0, 10000);
    } else if (a == "--init-error") {
      o.InitError = true;
    } else if (a == "--control") {
      o.Control = args.Value();
    } else if (a == "--log") {
      o.Log = true;
    } else {
      args.FailUnknown();
    }
  }
  return o;
}

// Makes a string printable for the log: CR and LF become \r and \n, and other control or non-ASCII
// bytes become \xHH.
std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7F)
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Writes everything, waiting for room; false when the descriptor failed.
bool WriteAll(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // A zero-byte write, EAGAIN or EINTR falls through to waiting for room.
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    // poll waits up to 1000 ms; if it returns -1, the loop simply tries the write again.
    if (::poll(&p, 1, 1000) == 0) return false;  // nobody reads: give the rest up
  }
  return true;
}

// A Hayes modem state machine. Command reads AT lines; Dialing waits for FDialDue; Online relays
// line bytes and watches for "+++"; OnlineCommand reads AT lines while the call stays up, and O
// returns to Online.
class Modem {
 public:
  enum class State { Command, Dialing, Online, OnlineCommand };

  explicit Modem(const Options& o) : FOpt(o) {
    FPty.Open();
    if (!o.Relay.empty()) {
      FRelay = open(o.Relay.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (FRelay < 0) Fail(fmt::format("cannot open {}: {}", o.Relay, std::strerror(errno)));
      simsupport::MakeRaw(FRelay, o.Relay);
    }
  }
  ~Modem() {
    if (FRelay >= 0) close(FRelay);
  }

  const std::string& Path() const { return FPty.Path(); }
  int LineFd() const { return FPty.Master(); }
  int RelayFd() const { return FRelay; }

  // The earliest moment something is due (a dial result, the end of an escape guard), or a negative value.
  double NextDeadline() const {
    // Takes the earlier of the dial deadline (only while dialing) and the end of the escape guard;
    // -1 tells the caller to wait without a timeout.
    double d = -1;
    if (FState == State::Dialing && FDialDue > 0) d = FDialDue;
    if (FEscapeDue > 0 && (d < 0 || FEscapeDue < d)) d = FEscapeDue;
    return d;
  }

  void Tick(double now) {
    // A deadline value of 0 means none is pending, which is why only positive values are compared.
    if (FState == State::Dialing && FDialDue > 0 && now >= FDialDue) FinishDial();
    // The closing guard passed with no byte after the third '+', so the escape takes effect.
    if (FEscapeDue > 0 && now >= FEscapeDue) {
      FEscapeDue = 0;
      FPlus = 0;
      EnterOnlineCommand();
    }
  }

  void FromLine(const char* data, size_t n, double now) {
    switch (FState) {
      case State::Online:
        FromLineOnline(data, n, now);
        return;
      case State::Dialing:
        // Any character ends a dial in progress, as on a real modem.
        Log("dial ended by a character from the line");
        FState = State::Command;
        FDialDue = 0;
        // A silent dial ends with no result code at all.
        if (FDialOutcome != Outcome::Silent) Result("NO CARRIER", 3);
        return;
      default:
        break;
    }
    // Echo is gathered per chunk and written before a command's answer, so the user sees the typed
    // line first.
    std::string echo;
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (FEcho) echo += c;
      if (c == '\r') {
        if (!echo.empty()) WriteLine(echo), echo.clear();
        std::string line;
        line.swap(FLine);
        Command(line);
        // A dial or O changes state mid-chunk; a recursive call hands the remaining bytes to the
        // new state instead of reading them as more command text.
        if (FState == State::Online || FState == State::Dialing) {
          // The rest of the chunk belongs to the new state.
          if (i + 1 < n) FromLine(data + i + 1, n - i - 1, now);
          return;
        }
      } else if (c != '\n') {
        // LF is dropped, and the line is capped at 256 characters; further characters are ignored
        // until the CR.
        if (FLine.size() < 256) FLine += c;
      }
    }
    if (!echo.empty()) WriteLine(echo);
  }

  void FromRelay(const char* data, size_t n) {
    if (FState == State::Online) WriteLine(std::string(data, n));  // offline the far end is not there
  }

  void DropCarrier() {
    // NO CARRIER is sent only for a live connection; in Command state the drop is only logged.
    if (FState == State::Online || FState == State::OnlineCommand) {
      Log("carrier lost");
      FState = State::Command;
      FPlus = 0;
      FEscapeDue = 0;
      Result("NO CARRIER", 3);
    } else {
      Log("drop asked for without a connection: ignored");
    }
  }
  void Ring() { Result("RING", 2); }
  void SendRaw(const std::string& text) {
    Log("sending \"" + Shown(text) + "\"");
    WriteLine(text);
  }

  void Log(const std::string& line) const {
    if (FOpt.Log) simsupport::LogLine(line);
  }

 private:
  void WriteLine(const std::string& bytes) {
    if (!WriteAll(FPty.Master(), bytes.data(), bytes.size())) {
      // A user who stopped reading loses what he did not read; a real modem would drop it too.
      Log("line write failed: " + std::string(std::strerror(errno)));
    }
  }

  // One result code in one write.
  void Result(const std::string& text, int code) {
    // Verbose form is "\r\nOK\r\n"; numeric form is "0\r", the code followed by CR only.
    const std::string out = FVerbose ? "\r\n" + text + "\r\n" : std::to_string(code) + "\r";
    Log("answer " + Shown(out));
    WriteLine(out);
  }

  void FromLineOnline(const char* data, size_t n, double now) {
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (FEscapeDue > 0) {  // a byte inside the closing guard time: no escape after all
        FEscapeDue = 0;
        FPlus = 0;
      }
      // The first '+' counts only after GuardMs of silence since the last byte, and the second and
      // third count without that check: with a 1000 ms guard, "x" then "+++" 1.2 s later reaches
      // 3, but "x+++" in one go does not.
      if (c == '+' && (FPlus > 0 || FOpt.GuardMs == 0 || now - FLastData >= FOpt.GuardMs / 1000.0)) {
        ++FPlus;
      } else {
        FPlus = 0;
      }
      FLastData = now;
      // Every byte goes to the relay, including the '+' bytes of an escape.
      if (FRelay >= 0 && !WriteAll(FRelay, &c, 1)) Log("relay write failed");
      if (FPlus == 3) {
        // Without a guard the escape happens at once; with one, FEscapeDue is set and Tick
        // completes the escape unless a byte arrives first.
        if (FOpt.GuardMs == 0) {
          FPlus = 0;
          EnterOnlineCommand();
          // What follows the escape in the same chunk is a command.
          if (i + 1 < n) FromLine(data + i + 1, n - i - 1, now);
          return;
        }
        FEscapeDue = now + FOpt.GuardMs / 1000.0;
      }
    }
  }

  void EnterOnlineCommand() {
    Log("escape: command mode, still connected");
    FState = State::OnlineCommand;
    // Drops any partial command text left over from before the connection.
    FLine.clear();
    Result("OK", 0);
  }

  void Command(const std::string& raw) {
    // A real modem waits for "AT": what comes before it (a stray "+++") is dropped.
    std::string up;
    for (char c : raw) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = up.find("AT");
    if (at == std::string::npos) {
      if (!raw.empty()) Log("ignored \"" + Shown(raw) + "\"");
      return;
    }
    // Case is folded only for parsing; original keeps the typed case for the log and for the
    // dialled number.
    const std::string body = up.substr(at + 2);
    const std::string original = raw.substr(at + 2);
    Log("command AT" + Shown(original));
    // With --init-error, every line containing AT gets ERROR before any of its commands is
    // applied.
    if (FOpt.InitError) {
      Result("ERROR", 4);
      return;
    }
    size_t i = 0;
    // Reads the decimal digits at i and moves past them; no digits gives 0, so "ATE" turns echo
    // off just as "ATE0" does.
    auto number = [&]() {
      int v = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
        v = v * 10 + (body[i++] - '0');
      return v;
    };
    // Commands apply left to right; an error returns at once with earlier commands already
    // applied, and only a line parsed to its end gets OK.
    while (i < body.size()) {
      const char c = body[i++];
      switch (c) {
        case ' ':
          break;
        case 'E':
          FEcho = number() != 0;
          break;
        case 'V':
          FVerbose = number() != 0;
          break;
        case 'Q':
        case 'L':
        case 'M':
        case 'X':
        case 'Z':
          number();
          break;
        case '&':
          // &F, &C, &D, &K and &W are accepted with an optional number and otherwise have no
          // effect.
          if (i >= body.size() || std::string("FCDKW").find(body[i]) == std::string::npos) {
            Result("ERROR", 4);
            return;
          }
          ++i;
          number();
          break;
        case 'S': {
          // Register values live only in FRegs: "S7=60" stores 60 under 7, and "S7?" then writes
          // "\r\n060\r\n"; reading an unset register gives 0 and creates it.
          const int reg = number();
          if (i < body.size() && body[i] == '=') {
            ++i;
            FRegs[reg] = number();
          } else if (i < body.size() && body[i] == '?') {
            ++i;
            WriteLine(fmt::format("\r\n{:03d}\r\n", FRegs[reg]));
          } else {
            Result("ERROR", 4);
            return;
          }
          break;
        }
        case 'I':
          number();
          WriteLine("\r\nKavrin modem simulator\r\n");
          break;
        case 'H':
          number();
          if (FState == State::OnlineCommand) Log("hung up");
          // H leaves any state for Command, but only hanging up a connection is logged.
          FState = State::Command;
          break;
        case 'O':
          number();
          // O works only after an escape from a live connection.
          if (FState != State::OnlineCommand) {
            Result("NO CARRIER", 3);
            return;
          }
          FState = State::Online;
          // Resets the guard clock, so a "+++" right after CONNECT needs the full guard time.
          FLastData = MonotonicSeconds();
          Result("CONNECT", 1);
          return;
        case 'D':
          // The rest of the line, in its original case, is the dial string; nothing after D is
          // parsed as commands.
          StartDial(original.substr(i));
          return;
        default:
          Result("ERROR", 4);
          return;
      }
    }
    Result("OK", 0);
  }

  void StartDial(std::string number) {
    if (FState == State::OnlineCommand) {
      Result("ERROR", 4);  // hang up first
      return;
    }
    // One leading T or P is removed, so "T555" and "555" look up the same entry; other characters,
    // spaces included, stay part of the key.
    if (!number.empty() && (std::toupper(static_cast<unsigned char>(number[0])) == 'T' ||
                            std::toupper(static_cast<unsigned char>(number[0])) == 'P'))
      number.erase(0, 1);
    auto it = FOpt.Numbers.find(number);
    if (it == FOpt.Numbers.end()) {
      FDialOutcome = FOpt.Default;
    } else {
      // Counts dials per number: with busy,busy,connect the first two dials give Busy and every
      // later one Connect, the last outcome repeating.
      size_t& n = FDials[number];
      FDialOutcome = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
    Log(fmt::format("dialling \"{}\"", Shown(number)));
    FState = State::Dialing;
    FDialDue = MonotonicSeconds() + FOpt.DialDelayMs / 1000.0;
    if (FDialOutcome == Outcome::Silent) FDialDue = 0;  // waits until a character ends it
    // OkConnect answers OK at once, and CONNECT follows at the dial deadline.
    if (FDialOutcome == Outcome::OkConnect) Result("OK", 0);
  }

  void FinishDial() {
    // State returns to Command first; GoOnline then moves it to Online for the connecting
    // outcomes.
    FDialDue = 0;
    FState = State::Command;
    switch (FDialOutcome) {
      case Outcome::Connect:
      case Outcome::OkConnect:
        GoOnline("CONNECT", 1);
        break;
      case Outcome::Carrier:
        GoOnline("CARRIER", 40);
        break;
      case Outcome::Busy:
        Result("BUSY", 7);
        break;
      case Outcome::NoDialtone:
        Result("NO DIALTONE", 6);
        break;
      case Outcome::NoAnswer:
        Result("NO ANSWER", 8);
        break;
      case Outcome::NoCarrier:
        Result("NO CARRIER", 3);
        break;
      case Outcome::Error:
        Result("ERROR", 4);
        break;
      case Outcome::Ok:
        Result("OK", 0);
        break;
      case Outcome::Silent:
        break;
    }
  }

  void GoOnline(const char* text, int code) {
    FState = State::Online;
    FPlus = 0;
    FEscapeDue = 0;
    FLastData = MonotonicSeconds();
    if (FRelay >= 0) {  // what the far end said while nobody was connected is not heard
      char junk[512];
      // FRelay was opened non-blocking, so this loop ends once nothing is left to read, or on end
      // of file or error.
      while (::read(FRelay, junk, sizeof junk) > 0) {
      }
    }
    Log("connected");
    Result(text, code);
  }

  // Held by reference, so the Options passed in must outlive the Modem, as Run's parameter does.
  const Options& FOpt;
  simsupport::TPseudoTerminal FPty;
  int FRelay = -1;
  State FState = State::Command;
  // Echo and verbose results start on, as after ATE1V1.
  bool FEcho = true, FVerbose = true;
  std::string FLine;
  std::map<int, int> FRegs;
  // How many times each listed number has been dialled, used to pick its next outcome.
  std::map<std::string, size_t> FDials;
  Outcome FDialOutcome = Outcome::Connect;
  // 0 means no deadline; NextDeadline and Tick test for > 0.
  double FDialDue = 0;
  double FLastData = 0;
  double FEscapeDue = 0;
  // Count of consecutive '+' bytes in data mode, from 0 to 3.
  int FPlus = 0;
};

// Empty control lines are skipped, and any other unknown line is reported.
void ControlCommand(Modem& modem, const std::string& line) {
  if (line == "drop") {
    modem.DropCarrier();
  } else if (line == "ring") {
    modem.Ring();
  } else if (line.rfind("send ", 0) == 0) {
    // Text after "send " goes to the line unchanged, whatever the modem's state.
    modem.SendRaw(line.substr(5));
  } else if (!line.empty()) {
    simsupport::PrintError(
        fmt::format("unknown control command \"{}\" (drop, ring, send TEXT)", Shown(line)));
  }
}

int Run(const Options& o) {
  Modem modem(o);
  simsupport::TControlChannel control(o.Control);

  // The returned mask lets these signals, and the stop signals, arrive only inside ppoll.
  const sigset_t waitMask = simsupport::CatchSignalsForPpoll({{SIGUSR1, OnDrop}, {SIGUSR2, OnRing}});

  // The path is printed first and flushed, so a parent reading the first line of output learns it
  // at once.
  std::printf("%s\n", modem.Path().c_str());
  std::fflush(stdout);
  modem.Log("modem on " + modem.Path() + (o.Relay.empty() ? "" : ", relay to " + o.Relay));

  int rc = 0;
  char buf[4096];
  // Pending signals are handled before each wait, and Tick runs before NextDeadline, so an expired
  // deadline is acted on rather than waited for again.
  while (!simsupport::StopRequested()) {
    if (gDrop) {
      gDrop = 0;
      modem.DropCarrier();
    }
    if (gRing) {
      gRing = 0;
      modem.Ring();
    }
    const double now = MonotonicSeconds();
    modem.Tick(now);
    const double due = modem.NextDeadline();
    timespec ts = simsupport::TimespecOf(due - now);
    // A negative deadline means waiting with no timeout, and ts is then unused.
    timespec* tsp = due >= 0 ? &ts : nullptr;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {modem.LineFd(), POLLIN, 0};
    const int relayAt = modem.RelayFd() >= 0 ? static_cast<int>(n) : -1;
    if (relayAt >= 0) fds[n++] = {modem.RelayFd(), POLLIN, 0};
    const int controlAt = control.Fd() >= 0 ? static_cast<int>(n) : -1;
    if (controlAt >= 0) fds[n++] = {control.Fd(), POLLIN, 0};
    const int r = ppoll(fds, n, tsp, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      simsupport::PrintError(fmt::format("poll failed: {}", std::strerror(errno)));
      rc = 1;
      break;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t got;
      // Reads until read returns 0 or -1, and each chunk gets a fresh timestamp for the guard-time
      // checks.
      while ((got = ::read(modem.LineFd(), buf, sizeof buf)) > 0)
        modem.FromLine(buf, static_cast<size_t>(got), MonotonicSeconds());
    }
    if (relayAt >= 0 && (fds[relayAt].revents & POLLIN)) {
      ssize_t got;
      while ((got = ::read(modem.RelayFd(), buf, sizeof buf)) > 0)
        modem.FromRelay(buf, static_cast<size_t>(got));
    }
    // A hangup is reported only on a pass without POLLIN, so data that arrived with it is relayed
    // first.
    if (relayAt >= 0 && (fds[relayAt].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(fds[relayAt].revents & POLLIN)) {
      simsupport::PrintError(o.Relay + " hung up");
      rc = 1;
      break;
    }
    if (controlAt >= 0 && (fds[controlAt].revents & POLLIN))
      for (const std::string& line : control.ReadLines()) ControlCommand(modem, line);
  }
  modem.Log("stopping");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  simsupport::SetProgramName("kavrin-modem-sim");
  // Options are parsed before Run opens the pseudo-terminal or the relay.
  const Options o = ParseArgs(argc, argv);
  return Run(o);
}
