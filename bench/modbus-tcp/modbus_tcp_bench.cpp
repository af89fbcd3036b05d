// The scale load (LINKS links x CLIENTS client programs x 1 read of 10 holding registers per second on
// every link) sent as Modbus TCP to KavrinSrv's frontend and, interleaved in the same sitting, to the
// minimal gateway ideal_gw (one thread, one epoll set; ../shared/bench-peers). Both drive the same
// pseudo-terminal pairs with the same libmodbus RTU slaves at 115200 baud. Per round and design:
//   - answers counted by the clients (right, wrong, failed) and requests served by the slaves,
//   - the gateway process's CPU (utime + stime) per exchange over the window,
//   - request-to-answer latency seen by the clients, median and p99. A pseudo-terminal carries the bytes
//     at once whatever its baud rate, so the whole latency is overhead beyond the wire time (a real line
//     at 115200 baud would add the nominal wire time printed in the heading, the same for both designs).
//
//   bench_modbus_tcp [links (64)] [clients (8)] [window seconds (30)] [rounds (3)] [--designs LIST]
//     LIST: comma-separated of kavrin (server defaults), kavrin-fast ([Com] FastFraming=1), ideal
//     (default kavrin,kavrin-fast,ideal)
//   KAVRIN_BENCH_PEERS=<folder with ideal_gw.c>    default: ../shared/bench-peers beside the checkout
//
// Each client is this program again, started with "--client".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale/server_bed.h"

// Environment() copies this process's own environment from this list into every program it starts,
// so the slaves' paths and other settings reach the children.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Every client read asks for this many holding registers from address 0, and main loads each slave
// with the same count of values from RegisterValue.
constexpr int kRegisters = 10;
// Used both for the nominal wire time and as the speed handed to every pseudo-terminal slave.
constexpr int kBaud = 115200;
// A read of 10 registers: request 8 bytes, answer 5 + 20 bytes; 11 bits a character (8N1 + margin as the
// minimal gateway counts it).
constexpr double kWireMs = (8 + 25) * 11 * 1000.0 / kBaud;

// Ends the whole process with status 1 and never returns, so StartGateway can end on a call to it
// without a return statement.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "bench_modbus_tcp: %s\n", text.c_str());
  std::exit(1);
}

// The value a slave holds at register i, which the clients compare against: i = 0 gives 0x1000, i
// = 9 gives 0x1000 + 63 = 0x103F.
uint16_t RegisterValue(int i) {
  return static_cast<uint16_t>(0x1000 + i * 7);
}

// ---------------------------------------------------------------------------------------------------
// Client program: one thread per link, a read every second from a random offset.

int RunClient(int argc, char** argv) {
  // --client ideal|kavrin PORT LINKS PERIOD_MS DURATION_S WARMUP_S OUTFILE
  if (argc < 9) Fail("client: bad arguments");
  // For ideal each link has its own port (port + i) and slave address 1; for kavrin all links
  // share one port and the unit id i + 1 picks the link, matching the Unit<i+1> lines in the
  // server's ini.
  const bool ideal = std::string(argv[2]) == "ideal";
  const int port = std::atoi(argv[3]);
  const int links = std::atoi(argv[4]);
  const int periodMs = std::atoi(argv[5]);
  const double duration = std::atof(argv[6]);
  const double warmup = std::atof(argv[7]);
  const std::string outFile = argv[8];
  // Shared by all link threads, hence atomic; latencies instead is merged once per thread under
  // lock.
  std::atomic<long> ok{0}, wrong{0}, failed{0};
  std::mutex lock;
  std::vector<float> latencies;  // ms, guarded by lock
  // Starting one second later gives every thread time to connect; warmup and duration are both
  // measured from this instant.
  const auto t0 = Clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < links; ++i) {
    threads.emplace_back([&, i] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", ideal ? port + i : port);
      modbus_set_slave(ctx, ideal ? 1 : i + 1);
      modbus_set_response_timeout(ctx, 3, 0);
      // Up to 50 attempts 100 ms apart, about 5 s, while the gateway may still be opening its
      // sockets.
      for (int k = 0; k < 50 && modbus_connect(ctx) < 0; ++k) usleep(100000);
      // Seeded by link and process id, so the same link in different client programs gets
      // different phases.
      std::mt19937 rng(static_cast<unsigned>(i * 7919 + getpid()));
      // The first read falls at a random point within one period (0 to 999999 us for 1000 ms),
      // spreading the load of all links over the second.
      auto next = t0 + std::chrono::microseconds(rng() % (periodMs * 1000));
      std::vector<float> mine;
      uint16_t regs[kRegisters];
      // Reads follow a fixed schedule (next += period), so a slow answer does not shift later
      // reads; if an answer takes longer than a period, sleep_until returns at once and the thread
      // catches up.
      while (true) {
        std::this_thread::sleep_until(next);
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (t >= duration) break;
        const auto start = Clock::now();
        const int rc = modbus_read_registers(ctx, 0, kRegisters, regs);
        const float ms = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
        // Only reads started after the warmup count; a latency is kept for every complete answer,
        // right or wrong, but not for failures.
        if (t >= warmup) {
          if (rc == kRegisters) {
            bool right = true;
            for (int r = 0; r < kRegisters; ++r) right = right && regs[r] == RegisterValue(r);
            (right ? ok : wrong)++;
            mine.push_back(ms);
          } else {
            failed++;
          }
        }
        // Only a broken connection is reopened; a timeout keeps the connection and the next read
        // goes out on schedule.
        if (rc < 0 && (errno == ECONNRESET || errno == EPIPE || errno == EBADF)) {
          modbus_close(ctx);
          modbus_connect(ctx);
        }
        next += std::chrono::milliseconds(periodMs);
      }
      modbus_close(ctx);
      modbus_free(ctx);
      std::lock_guard<std::mutex> g(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The file format RunRound parses: a first line "ok N wrong N failed N", then one latency in ms
  // per line.
  std::ofstream out(outFile);
  out << "ok " << ok << " wrong " << wrong << " failed " << failed << "\n";
  for (float ms : latencies) out << ms << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Processes

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out) {
  // The child's stdout is truncated into out and its stderr appended to the same file, so both
  // streams land in one log; the child gets exactly env as its environment.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc).
  if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Copies the parent's environment, leaving out every key that extra sets and the display
// variables, then appends extra, so each overridden key appears once.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    const std::string key = s.substr(0, s.find('='));
    if (!extra.count(key) && key != "DISPLAY" && key != "WAYLAND_DISPLAY") env.push_back(s);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// A negative value from ProcessCpuSeconds is taken as an unreadable stat file and ends the run.
double CpuSeconds(pid_t pid) {
  const double s = kavrin::bench::ProcessCpuSeconds(pid);
  if (s < 0) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  return s;
}

// Binds each of count consecutive loopback ports and releases it at once; the first port that
// cannot be bound makes the answer false.
bool PortsFree(int base, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base + i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) return false;
  }
  return true;
}

// True once something accepts connections on the loopback port; StartGateway polls it to learn
// that ideal_gw is listening.
bool Connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The figures of one design in one round: answers counted by the clients, requests served by the
// slaves, gateway CPU and latency percentiles over the window.
struct TRound {
  std::string Design;
  long Ok = 0, Wrong = 0, Failed = 0;
  uint64_t Served = 0;
  double WindowS = 0;
  double CpuS = 0;
  double P50 = 0, P99 = 0;
  // For example 1.2 s of CPU over 1800 served requests gives 0.667 ms; with nothing served it
  // yields 0 instead of dividing by zero.
  double CpuPerExchangeMs() const { return Served ? CpuS * 1000.0 / double(Served) : 0; }
};

// Settings shared by all rounds; Slaves points at main's vector, which has to outlive every round.
struct TSitting {
  std::string Self;
  fs::path Work;
  fs::path IdealGw;
  int Links = 64, Clients = 8, Window = 30;
  std::vector<std::unique_ptr<kavrin::bench::TPtySlave>>* Slaves = nullptr;
};

// Starts the design's gateway; its pid and the port (base port for ideal).
pid_t StartGateway(const TSitting& s, const std::string& design, int round, int& port) {
  // Each design and round gets its own folder, for example "kavrin-fast-2", which RunRound later
  // reads the client files from.
  const fs::path dir = s.Work / (design + "-" + std::to_string(round));
  fs::create_directories(dir);
  if (design == "ideal") {
    // One slave path per line in slave order, so ideal_gw's port base + i leads to slave i.
    std::ofstream devs(dir / "devices");
    for (auto& sl : *s.Slaves) devs << sl->Path() << "\n";
    devs.close();
    std::mt19937 rng(static_cast<unsigned>(getpid() + round));
    // A random base in 20000..49999, redrawn until all Links ports from it are free.
    do port = 20000 + static_cast<int>(rng() % 30000);
    while (!PortsFree(port, s.Links));
    const pid_t pid = Spawn({s.IdealGw.string(), std::to_string(port), (dir / "devices").string()},
                            Environment({}), (dir / "gateway.out").string());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The last port, base + Links - 1, accepting is taken as a sign that every port is listening;
    // polled every 20 ms for up to 20 s.
    while (!Connects(port + s.Links - 1))
      if (Clock::now() > deadline)
        Fail("ideal_gw does not listen");
      else
        usleep(20000);
    return pid;
  }
  const fs::path data = dir / "data";
  // With KAVRIN_APPDATA set to data, the server's ini and Logs are looked for under this folder.
  const fs::path srvDir = data / "Kavrin" / "KavrinSrv21";
  fs::create_directories(srvDir);
  {
    std::ofstream ini(srvDir / "KavrinSrv.ini");
    // The two KavrinSrv designs differ only in this line.
    if (design == "kavrin-fast") ini << "[Com]\nFastFraming=1\n";
    // Port 0 lets the system choose the port, which is then read back from the log; room for one
    // connection per client thread plus 16, for example 64 * 8 + 16 = 528.
    ini << "[ModbusTcp]\nEnabled=1\nAddress=127.0.0.1:0\nMaxConnections=" << s.Links * s.Clients + 16 << "\n";
    // Unit i + 1 is slave i, the unit id the kavrin clients send for link i.
    for (int i = 0; i < s.Links; ++i)
      ini << "Unit" << i + 1 << "=--transport rs485 --port " << (*s.Slaves)[i]->Path()
          << " --speed 115200 --addr 1 --answer-delay 1000 --retries 1\n";
  }
  // KAVRIN_BENCH_SERVER, when set, replaces the built-in server program path.
  const char* server = std::getenv("KAVRIN_BENCH_SERVER");
  const pid_t pid = Spawn({server ? server : KAVRIN_SERVER_PROGRAM},
                          Environment({{"KAVRIN_APPDATA", data.string()},
                                       {"KAVRIN_ENDPOINT", "unix:" + (dir / "srv.sock").string()}}),
                          (dir / "gateway.out").string());
  // The log line the server writes once its frontend listens; the one group captures the port it
  // bound.
  const std::regex bound("Modbus TCP: приём соединений на 127\\.0\\.0\\.1:(\\d+)");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Every 50 ms all log files are scanned for the line, for up to 30 s; the first match wins.
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(srvDir / "Logs", ec)) {
      std::smatch m;
      const std::string text = ReadFile(e.path());
      if (std::regex_search(text, m, bound)) {
        port = std::stoi(m[1]);
        return pid;
      }
    }
    usleep(50000);
  }
  Fail("KavrinSrv's frontend did not start; see " + (dir / "gateway.out").string());
}

TRound RunRound(const TSitting& s, const std::string& design, int round) {
  int port = 0;
  const pid_t gateway = StartGateway(s, design, round, port);
  // Reads in the first 8 s are neither counted by the clients nor inside the measured window.
  const double warmup = 8;  // the server opens its links at the first requests
  // For the default 30 s window the clients run 38 s.
  const double duration = warmup + s.Window;
  const fs::path dir = s.Work / (design + "-" + std::to_string(round));
  std::vector<pid_t> clients;
  for (int c = 0; c < s.Clients; ++c)
    clients.push_back(
        Spawn({s.Self, "--client", design == "ideal" ? "ideal" : "kavrin", std::to_string(port),
               std::to_string(s.Links), "1000", std::to_string(duration), std::to_string(warmup),
               (dir / ("client" + std::to_string(c) + ".txt")).string()},
              Environment({}), (dir / ("client" + std::to_string(c) + ".out")).string()));
  auto served = [&] {
    uint64_t n = 0;
    for (auto& sl : *s.Slaves) n += sl->Served();
    return n;
  };
  // Clients count from one second after their start, so the window opens about when they leave
  // their warmup.
  const auto start = Clock::now() + std::chrono::milliseconds(1000 + static_cast<int>(warmup * 1000));
  std::this_thread::sleep_until(start);
  const double cpu0 = CpuSeconds(gateway);
  const uint64_t served0 = served();
  const auto t0 = Clock::now();
  // Closes the window half a second early (29.5 s for 30 s) so it ends before the clients stop;
  // WindowS holds the real elapsed time.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(s.Window * 1000 - 500));
  TRound r;
  r.Design = design;
  r.CpuS = CpuSeconds(gateway) - cpu0;
  r.Served = served() - served0;
  r.WindowS = std::chrono::duration<double>(Clock::now() - t0).count();
  // The clients are waited for before the gateway is stopped, so their last reads and result files
  // are complete.
  for (pid_t c : clients) waitpid(c, nullptr, 0);
  kill(gateway, SIGTERM);
  waitpid(gateway, nullptr, 0);
  std::vector<float> lat;
  for (int c = 0; c < s.Clients; ++c) {
    std::ifstream in(dir / ("client" + std::to_string(c) + ".txt"));
    std::string word;
    long ok = 0, wrong = 0, failed = 0;
    // A file without the counts line written at the client's end fails the whole run.
    if (!(in >> word >> ok >> word >> wrong >> word >> failed))
      Fail("client " + std::to_string(c) + " wrote no counts");
    r.Ok += ok;
    r.Wrong += wrong;
    r.Failed += failed;
    float ms;
    while (in >> ms) lat.push_back(ms);
  }
  std::sort(lat.begin(), lat.end());
  // Percentiles stay 0 when no client received any answer.
  if (!lat.empty()) {
    r.P50 = lat[lat.size() / 2];
    r.P99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return r;
}

// Tries KAVRIN_BENCH_PEERS, then two folders relative to the source tree; the first holding
// ideal_gw.c is compiled with gcc into the work folder; none found gives an empty path, which main
// takes as leaving the design out.
fs::path BuildIdealGw(const fs::path& work) {
  std::vector<fs::path> candidates;
  if (const char* e = std::getenv("KAVRIN_BENCH_PEERS")) candidates.emplace_back(e);
  candidates.push_back(fs::path(KAVRIN_SOURCE_DIR) / ".." / "shared" / "bench-peers");
  candidates.push_back(fs::path(KAVRIN_SOURCE_DIR) / ".." / ".." / "shared" / "bench-peers");
  for (const fs::path& dir : candidates) {
    if (!fs::exists(dir / "ideal_gw.c")) continue;
    const fs::path exe = work / "ideal_gw";
    const std::string cmd = "gcc -O2 -o '" + exe.string() + "' '" + (dir / "ideal_gw.c").string() + "'";
    if (std::system(cmd.c_str()) != 0) Fail("could not build " + (dir / "ideal_gw.c").string());
    return exe;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The client programs are this same executable started with "--client".
  if (argc > 1 && std::string(argv[1]) == "--client") return RunClient(argc, argv);
  // A write to a closed socket or pipe then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  TSitting s;
  // The absolute path of this executable, used by RunRound to start the clients.
  s.Self = fs::canonical("/proc/self/exe").string();
  int rounds = 3;
  std::vector<std::string> designs = {"kavrin", "kavrin-fast", "ideal"};
  std::vector<int> numbers;
  // Numbers are positional in the order links, clients, window, rounds, with --designs allowed
  // anywhere; for example "32 4" sets 32 links and 4 clients and keeps the other defaults.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--designs" && i + 1 < argc) {
      designs.clear();
      std::stringstream list(argv[++i]);
      std::string d;
      while (std::getline(list, d, ',')) designs.push_back(d);
    } else {
      numbers.push_back(std::atoi(a.c_str()));
    }
  }
  if (numbers.size() > 0) s.Links = numbers[0];
  if (numbers.size() > 1) s.Clients = numbers[1];
  if (numbers.size() > 2) s.Window = numbers[2];
  if (numbers.size() > 3) rounds = numbers[3];
  char tmpl[] = "/tmp/bench-mbtcp.XXXXXX";
  if (!mkdtemp(tmpl)) Fail("mkdtemp failed");
  s.Work = tmpl;
  // ideal_gw is only looked for and compiled when the ideal design is asked for.
  if (std::find(designs.begin(), designs.end(), "ideal") != designs.end()) {
    s.IdealGw = BuildIdealGw(s.Work);
    if (s.IdealGw.empty()) {
      std::printf("ideal_gw.c not found (set KAVRIN_BENCH_PEERS): the minimal gateway is left out\n");
      designs.erase(std::remove(designs.begin(), designs.end(), "ideal"), designs.end());
    }
  }
  std::vector<uint16_t> registers;
  for (int k = 0; k < kRegisters; ++k) registers.push_back(RegisterValue(k));
  std::vector<std::unique_ptr<kavrin::bench::TPtySlave>> slaves;
  for (int i = 0; i < s.Links; ++i)
    slaves.push_back(std::make_unique<kavrin::bench::TPtySlave>(1, B115200, kBaud, 100, 0, registers));
  s.Slaves = &slaves;
  std::printf(
      "%d links x %d clients x 1 read/s, %d s windows, %d rounds; nominal wire time of one exchange at "
      "115200 baud %.2f ms\n",
      s.Links, s.Clients, s.Window, rounds, kWireMs);
  std::printf("%-12s %5s %9s %6s %6s %9s %11s %9s %9s\n", "design", "round", "ok", "wrong", "failed",
              "exch/s", "CPU/exch", "p50 ms", "p99 ms");
  std::map<std::string, std::vector<TRound>> all;
  // Rounds are the outer loop and designs the inner one, so the designs alternate in time and
  // drifts of the machine spread over all of them.
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& d : designs) {
      const TRound r = RunRound(s, d, round);
      all[d].push_back(r);
      // exch/s is the slaves' served count divided by the measured window.
      std::printf("%-12s %5d %9ld %6ld %6ld %9.1f %8.3f ms %9.2f %9.2f\n", d.c_str(), round, r.Ok, r.Wrong,
                  r.Failed, double(r.Served) / r.WindowS, r.CpuPerExchangeMs(), r.P50, r.P99);
      // Flushed after each round so progress shows while a sitting runs.
      std::fflush(stdout);
    }
  }
  std::printf("\nmin / median / max over the rounds\n");
  for (const std::string& d : designs) {
    // The middle of the sorted values serves as median; with 3 rounds it is the second.
    auto stat = [&](auto get) {
      std::vector<double> v;
      for (const TRound& r : all[d]) v.push_back(get(r));
      std::sort(v.begin(), v.end());
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
      return std::string(buf);
    };
    std::printf("%-12s CPU/exchange ms %s   latency p50 ms %s   p99 ms %s\n", d.c_str(),
                stat([](const TRound& r) { return r.CpuPerExchangeMs(); }).c_str(),
                stat([](const TRound& r) { return double(r.P50); }).c_str(),
                stat([](const TRound& r) { return double(r.P99); }).c_str());
  }
  // The slaves are destroyed before their work folder is removed.
  slaves.clear();
  fs::remove_all(s.Work);
  return 0;
}
