// kavrin-gauge-sim as a program on a pseudo-terminal, read by masters the project does not write
// (libmodbus, mbpoll) and by a scripted master for the instrument functions and the direct protocol.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/unit/gauge_sim/sim_test_util.h"

namespace kavrin::gaugesim::test {
namespace {

using Clock = std::chrono::steady_clock;

// The simulator as a child process; its first line of output is the pseudo-terminal path.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    args.insert(args.begin(), KAVRIN_GAUGE_SIM);
    FPid = fork();
    if (FPid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FOut = out[0];
    // The first line, within generous limits.
    const auto end = Clock::now() + std::chrono::seconds(10);
    char c;
    while (Clock::now() < end) {
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (read(FOut, &c, 1) != 1) break;
      if (c == '\n') break;
      FPath += c;
    }
  }
  ~SimProcess() {
    if (FPid > 0 && !FReaped) {
      kill(FPid, SIGTERM);
      Wait(10);
    }
    if (FOut >= 0) close(FOut);
  }
  const std::string& Path() const { return FPath; }
  pid_t Pid() const { return FPid; }
  // Exit status after SIGTERM, -1 when the process did not end within the limit.
  int Stop(int seconds) {
    kill(FPid, SIGTERM);
    return Wait(seconds);
  }

 private:
  int Wait(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, &status, 0);
    FReaped = true;
    return -1;
  }

  pid_t FPid = -1;
  int FOut = -1;
  bool FReaped = false;
  std::string FPath;
};

// The client end of the pseudo-terminal, raw, for the scripted master.
class Line {
 public:
  explicit Line(const std::string& path) {
    FFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FFd < 0) return;
    termios t{};
    tcgetattr(FFd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(FFd, TCSANOW, &t);
    tcflush(FFd, TCIOFLUSH);
  }
  ~Line() {
    if (FFd >= 0) close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  void Write(const Bytes& b) { ASSERT_EQ(write(FFd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads until count bytes arrived (or, with count 0, until the first pause of 300 ms after data).
  Bytes Read(std::size_t count, int limitMs = 5000) {
    Bytes out;
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end && (count == 0 || out.size() < count)) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, count == 0 && !out.empty() ? 300 : 100) <= 0) {
        if (count == 0 && !out.empty()) break;
        continue;
      }
      uint8_t buf[4096];
      const ssize_t r = read(FFd, buf, count == 0 ? sizeof buf : std::min(sizeof buf, count - out.size()));
      if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  int FFd = -1;
};

// One RTU exchange of the scripted master; the answer's length is known to the caller.
Bytes Exchange(Line& line, uint8_t addr, const Bytes& pdu, std::size_t answerPduLen) {
  line.Write(Rtu(addr, pdu));
  const Bytes a = line.Read(answerPduLen + 3);
  if (a.size() != answerPduLen + 3 || a[0] != addr || Crc16(a.data(), a.size() - 2) != U16At(a, a.size() - 2))
    return {};
  return Bytes(a.begin() + 1, a.end() - 2);
}

struct Modbus {
  explicit Modbus(const std::string& path, int addr = 1, int baud = 9600) {
    Ctx = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
    if (!Ctx) return;
    modbus_set_slave(Ctx, addr);
    modbus_set_response_timeout(Ctx, 3, 0);
    if (modbus_connect(Ctx) != 0) {
      modbus_free(Ctx);
      Ctx = nullptr;
    }
  }
  ~Modbus() {
    if (Ctx) {
      modbus_close(Ctx);
      modbus_free(Ctx);
    }
  }
  modbus_t* Ctx = nullptr;
};

TEST(GaugeSimProgram, LibmodbusMasterReadsConsistentMeasurementsAndWritesSettings) {
  SimProcess sim({"--pty", "--addr", "1", "--speed", "9600", "--seed", "3"});
  ASSERT_EQ(sim.Path().rfind("/dev/pts/", 0), 0u) << sim.Path();
  Modbus mb(sim.Path());
  ASSERT_NE(mb.Ctx, nullptr);

  uint16_t regs[6];
  ASSERT_EQ(modbus_read_input_registers(mb.Ctx, 49210, 6, regs), 6) << modbus_strerror(errno);
  const float distance = modbus_get_float_abcd(regs), level = modbus_get_float_abcd(regs + 2);
  const float volume = modbus_get_float_abcd(regs + 4);
  EXPECT_NEAR(distance + level, 20.0, 1e-3);
  EXPECT_GT(level, 0.0f);
  EXPECT_GT(volume, 0.0f);
  ASSERT_EQ(modbus_read_input_registers(mb.Ctx, 49208, 2, regs), 2);
  const float temperature = modbus_get_float_abcd(regs);
  EXPECT_GT(temperature, -40.0f);
  EXPECT_LT(temperature, 70.0f);

  ASSERT_EQ(modbus_read_registers(mb.Ctx, 0, 3, regs), 3);
  EXPECT_EQ(regs[0], 1);
  EXPECT_EQ(regs[2], 3);  // speed index of 9600

  // Write then read back: a word, and the level basis as a float (distance follows it).
  ASSERT_EQ(modbus_write_register(mb.Ctx, 101, 11), 1);
  ASSERT_EQ(modbus_read_registers(mb.Ctx, 101, 1, regs), 1);
  EXPECT_EQ(regs[0], 11);
  // The float's registers are built by hand: this libmodbus's modbus_set_float_abcd does not invert
  // its own modbus_get_float_abcd.
  const float basisValue = 15.5f;
  uint32_t bits;
  std::memcpy(&bits, &basisValue, 4);
  uint16_t basis[2] = {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
  ASSERT_EQ(modbus_write_registers(mb.Ctx, 49376, 2, basis), 2);
  ASSERT_EQ(modbus_read_input_registers(mb.Ctx, 49210, 4, regs), 4);
  EXPECT_NEAR(modbus_get_float_abcd(regs) + modbus_get_float_abcd(regs + 2), 15.5, 1e-3);

  // A register the gauge does not have: the exception, as libmodbus reports it.
  EXPECT_EQ(modbus_read_registers(mb.Ctx, 0x0300, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
}

// mbpoll numbers references from 1 and needs -B for the gauge's high-word-first floats.
std::string RunMbpoll(const std::string& args) {
  const std::string cmd = "timeout 20 mbpoll -m rtu -b 9600 -P none -o 3 -1 " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

double MbpollValue(const std::string& out, int ref) {
  const std::string key = "[" + std::to_string(ref) + "]:";
  const auto pos = out.find(key);
  if (pos == std::string::npos) return NAN;
  return std::strtod(out.c_str() + pos + key.size(), nullptr);
}

TEST(GaugeSimProgram, MbpollReadsFloatsAndWritesAHoldingRegister) {
  SimProcess sim({"--pty", "--speed", "9600"});
  ASSERT_FALSE(sim.Path().empty());
  const std::string floats = RunMbpoll("-a 1 -t 3:float -B -r 49211 -c 2 " + sim.Path());
  const double distance = MbpollValue(floats, 49211), level = MbpollValue(floats, 49213);
  ASSERT_FALSE(std::isnan(distance)) << floats;
  ASSERT_FALSE(std::isnan(level)) << floats;
  EXPECT_NEAR(distance + level, 20.0, 1e-2);
  const std::string temp = RunMbpoll("-a 1 -t 3:float -B -r 49209 -c 1 " + sim.Path());
  EXPECT_FALSE(std::isnan(MbpollValue(temp, 49209))) << temp;

  const std::string holding = RunMbpoll("-a 1 -t 4 -r 1 -c 3 " + sim.Path());
  EXPECT_EQ(MbpollValue(holding, 1), 1) << holding;
  EXPECT_EQ(MbpollValue(holding, 3), 3) << holding;
  RunMbpoll("-a 1 -t 4 -r 100 " + sim.Path() + " 42");  // register 99: display contrast
  EXPECT_EQ(MbpollValue(RunMbpoll("-a 1 -t 4 -r 100 -c 1 " + sim.Path()), 100), 42);
}

TEST(GaugeSimProgram, InstrumentFunctionsOverTheLine) {
  SimProcess sim({"--pty", "--name", "RLG line test", "--clock", "1773144000"});
  Line line(sim.Path());
  ASSERT_TRUE(line.Ok());
  const Bytes name = Exchange(line, 1, {17}, 2 + 13);
  ASSERT_EQ(name.size(), 15u);
  EXPECT_EQ(std::string(name.begin() + 2, name.end()), "RLG line test");

  const Bytes info = Exchange(line, 1, {70}, 20);
  ASSERT_EQ(info.size(), 20u);
  EXPECT_NEAR(static_cast<double>(U32At(info, 8)), 1773144000.0, 60.0);
  EXPECT_EQ(Exchange(line, 1, {71, 1, 0, 0, 0, 1}, 20).at(3), 1);

  const Bytes diag = Cat({{8}, Word(0), Word(0x1234)});
  EXPECT_EQ(Exchange(line, 1, diag, 5), diag);  // ends by silence: no fixed length

  // Hourly archive at 2026-03-10 08:00 and the mode log's newest entry (the mode change above).
  const Bytes rec = Exchange(line, 1, Cat({{65}, Word(0), Word(1), {1, 0, 0, 8, 10, 3, 26}}), 2 + 28);
  ASSERT_EQ(rec.size(), 30u);
  EXPECT_EQ(U32At(rec, 2), 1773144000u - 4 * 3600);
  const Bytes modes = Exchange(line, 1, Cat({{65}, Word(3), Word(1), {0}, Word(3)}), 2 + 6);
  ASSERT_EQ(modes.size(), 8u);
  EXPECT_EQ(U16At(modes, 6), 1);

  // Damaged frame: silence; the next request is answered.
  Bytes bad = Rtu(1, {70});
  bad[1] ^= 0x40;
  line.Write(bad);
  EXPECT_TRUE(line.Read(0, 600).empty());
  EXPECT_EQ(Exchange(line, 1, {70}, 20).size(), 20u);
}

TEST(GaugeSimProgram, DirectProtocolAfterRegister109) {
  SimProcess sim({"--pty", "--direct-idle", "30"});
  Line line(sim.Path());
  ASSERT_TRUE(line.Ok());
  EXPECT_EQ(Exchange(line, 1, Cat({{6}, Word(109), Word(1)}), 5), Cat({{6}, Word(109), Word(1)}));

  line.Write(DirectRequest(0xD0, {}));
  const Bytes survey = line.Read(0);
  ASSERT_FALSE(survey.empty());
  EXPECT_EQ(ReadUntilEnd(survey), survey.size());

  line.Write(DirectRequest(0xD3, {0x00, 0x0B, 0xFF, 0xF5}));  // threshold -1 dB
  EXPECT_EQ(line.Read(0).back(), 0x16);
  line.Write(DirectRequest(0xD2, {0x00, 0x0B}));
  const ParamRead thr = ReadParamAnswer(line.Read(0), 1);
  ASSERT_TRUE(thr.Value.has_value());
  EXPECT_EQ(*thr.Value, 0xFFF5);

  line.Write(DirectRequest(0xDD, {}));
  const Bytes dump = line.Read(4104);
  ASSERT_EQ(dump.size(), 4104u);
  const DataRead d = ReadDataAnswer(dump, -1);
  EXPECT_EQ(d.Code, 0xDD);
  EXPECT_GT(d.DetectCount, 0);
  EXPECT_TRUE(line.Read(0, 400).empty()) << "nothing after the dump";

  line.Write(DirectRequest(0xDA, {0x01, 0x20}));
  const Bytes targets = line.Read(0);
  const DataRead t = ReadDataAnswer(targets, -1);
  EXPECT_EQ(t.Code, 0xDA);
  EXPECT_EQ(t.Consumed, targets.size());
  EXPECT_FALSE(t.Targets.empty());
}

TEST(GaugeSimProgram, StartsInTheDirectProtocolWithDirect) {
  SimProcess sim({"--pty", "--direct"});
  Line line(sim.Path());
  ASSERT_TRUE(line.Ok());
  line.Write(DirectRequest(0xD0, {}));
  const Bytes survey = line.Read(0);
  ASSERT_FALSE(survey.empty());
  EXPECT_EQ(survey[0], 0x68);
  EXPECT_EQ(ReadUntilEnd(survey), survey.size());
  line.Write(DirectRequest(0xD4, {0x01, 0x09}));  // upper range, 30.0 m by default
  const ParamRead upper = ReadParamAnswer(line.Read(0), 4);
  ASSERT_TRUE(upper.Value.has_value());
  EXPECT_EQ(*upper.Value, 300);
  // A Modbus request is no direct frame: no answer.
  line.Write(Rtu(1, Cat({{3}, Word(0), Word(1)})));
  EXPECT_TRUE(line.Read(0, 600).empty());
}

TEST(GaugeSimProgram, AsciiModeAndCleanEndOnSigterm) {
  SimProcess sim({"--pty", "--mode", "ascii", "--addr", "5"});
  Line line(sim.Path());
  ASSERT_TRUE(line.Ok());
  const Bytes req = Ascii(5, Cat({{3}, Word(0), Word(1)}));
  line.Write(req);
  EXPECT_EQ(line.Read(0), Ascii(5, {3, 2, 0, 5}));
  EXPECT_EQ(sim.Stop(10), 0);
}

// The threads of a process, other than its main one, that do not block the signal.
std::vector<std::string> OtherThreadsTaking(pid_t pid, int signal) {
  std::vector<std::string> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return {"cannot list " + tasks};
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::to_string(pid) == e->d_name) continue;
    FILE* f = std::fopen((tasks + "/" + e->d_name + "/status").c_str(), "r");
    if (!f) continue;  // the thread has ended
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "SigBlk:", 7) == 0 &&
          !((std::strtoull(line + 7, nullptr, 16) >> (signal - 1)) & 1))
        found.push_back(e->d_name);
    std::fclose(f);
  }
  closedir(dir);
  return found;
}

// --port: a serial device through the project's port class; socat makes the null-modem pair.
TEST(GaugeSimProgram, SerialDeviceWithParityAndSpeedSwitch) {
  const kavrin::test::TTempFolder folder("gauge-sim-port");
  const std::string a = (folder / "a").string(), b = (folder / "b").string();
  const pid_t socat = fork();
  if (socat == 0) {
    const std::string l1 = "pty,raw,echo=0,link=" + a, l2 = "pty,raw,echo=0,link=" + b;
    execlp("socat", "socat", l1.c_str(), l2.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0)) usleep(20000);
  {
    SimProcess sim({"--port", a, "--speed", "19200", "--parity", "even", "--addr", "9"});
    EXPECT_EQ(sim.Path(), a);
    // Only the loop's thread may take SIGTERM: one taken by the port's event thread while the loop was
    // busy left the loop asleep with its stop flag set, and the program did not end.
    EXPECT_EQ(OtherThreadsTaking(sim.Pid(), SIGTERM), std::vector<std::string>{});
    Modbus mb(b, 9);
    ASSERT_NE(mb.Ctx, nullptr);
    uint16_t regs[4];
    ASSERT_EQ(modbus_read_input_registers(mb.Ctx, 49210, 4, regs), 4) << modbus_strerror(errno);
    EXPECT_NEAR(modbus_get_float_abcd(regs) + modbus_get_float_abcd(regs + 2), 20.0, 1e-3);
    ASSERT_EQ(modbus_read_registers(mb.Ctx, 0, 3, regs), 3);
    EXPECT_EQ(regs[0], 9);
    EXPECT_EQ(regs[2], 4);  // 19200
    // The new speed applies after the answer; the master follows it.
    ASSERT_EQ(modbus_write_register(mb.Ctx, 2, 5), 1);
    Modbus fast(b, 9, 38400);
    ASSERT_NE(fast.Ctx, nullptr);
    ASSERT_EQ(modbus_read_registers(fast.Ctx, 2, 1, regs), 1);
    EXPECT_EQ(regs[0], 5);
    EXPECT_EQ(sim.Stop(10), 0);
  }
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
}

TEST(GaugeSimProgram, LinkNamesThePseudoTerminalWhileTheProgramRuns) {
  const kavrin::test::TTempFolder folder("gauge-sim-link");
  const std::string link = (folder / "gauge").string();
  {
    SimProcess sim({"--pty", "--link", link});
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.Path(), target);
    Line line(link);
    ASSERT_TRUE(line.Ok());
    EXPECT_EQ(Exchange(line, 1, Cat({{3}, Word(0), Word(1)}), 4), (Bytes{3, 2, 0, 1}));
    EXPECT_EQ(sim.Stop(10), 0);
  }
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link is removed on exit";
  // A file that is not a link is never replaced.
  FILE* f = std::fopen(link.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  SimProcess refused({"--pty", "--link", link});
  EXPECT_TRUE(refused.Path().empty());
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(GaugeSimProgram, HelpDocumentsTheOptionsAndTheMeasurementRegisters) {
  std::string out;
  FILE* p = popen((std::string(KAVRIN_GAUGE_SIM) + " --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0);
  for (const char* s : {"--pty", "--port", "--addr", "--mode", "--parity", "--speed", "--seed", "--log",
                        "--direct-idle", "--direct", "49210", "49208", "49214", "109"})
    EXPECT_NE(out.find(s), std::string::npos) << s;
  // Bad options are refused with a message, not a crash.
  p = popen((std::string(KAVRIN_GAUGE_SIM) + " --pty --addr 300 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  out.clear();
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);
  EXPECT_NE(out.find("--addr"), std::string::npos);
}

}  // namespace
}  // namespace kavrin::gaugesim::test
