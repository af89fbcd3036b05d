// The whole server under many links and clients: the real KavrinSrv program, N serial links
// (pseudo-terminal pairs, each with a libmodbus RTU slave of its own on the far end) and M client
// programs, each of which polls 10 holding registers on every link once a second through its own
// AnyTransport/AnyMaster pair (N * M exchanges per second). Measured from outside, over a window:
//   - results received per (client, link) pair against the seconds of the window,
//   - the server's CPU time per exchange (utime + stime of /proc/<pid>/stat over the slaves' count of
//     requests served), its context switches per exchange (all its threads),
//   - its CPU while idle (every session open, every link connected, no requests),
//   - its RSS and thread count.
//   - where the context switches happen: per exchange, by thread name (the workers name their threads),
//   - with --syscalls, the system calls and context switches per exchange counted by perf stat over the
//     window, again by thread name (perf must be installed and allowed to watch the server).
// Default settings apply (the log keeper writes every I/O record), in a private KAVRIN_APPDATA.
//
//   - with --scrape, the server serves its statistics on a Prometheus endpoint and the bench scrapes it
//     once a second through the window, as a Prometheus server would (the results must not change).
//
//   bench_scale [links (64)] [clients (8)] [window seconds (60)] [--syscalls] [--scrape]
//   KAVRIN_BENCH_SERVER=<path> bench_scale ...   measures another build's KavrinSrv
//
// Each client is this program again, started with "--client": it reads commands on stdin ("go" queues
// the periodic reads, "count" starts counting results, "stop" prints the counts and ends) and answers on
// stdout.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale/server_bed.h"
#include "platform/automation/client.h"
#include "platform/variant.h"

extern char** environ;

using namespace kavrin;
using namespace kavrin::automation;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFirstRegister = 100;
constexpr int kRegisters = 10;

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "bench_scale: %s\n", text.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------------
// Client program

TVariant I(int32_t v) {
  return TVariant(v);
}

int RunClient(const std::string& endpoint, int index, const std::vector<std::string>& ports) {
  const int links = static_cast<int>(ports.size());
  auto conn = TClientConnection::ConnectRunning(endpoint);
  std::mutex lock;
  std::vector<int> ok(links, 0);  // guarded by lock
  int failed = 0;                 // guarded by lock
  bool counting = false;          // guarded by lock

  std::vector<std::unique_ptr<TAnyTransportClient>> transports;
  std::vector<std::unique_ptr<TAnyMasterClient>> masters;
  std::vector<std::atomic<int32_t>> linkIds(links);
  for (auto& id : linkIds) id = -2;
  for (int i = 0; i < links; ++i) {
    auto tr = std::make_unique<TAnyTransportClient>(conn);
    tr->OnStateChanged([&linkIds, i](int32_t, int32_t state, int32_t id) {
      if (state == 1)
        linkIds[i] = id;
      else if (state == 0)
        linkIds[i] = -1;
    });
    // RS-232, 19200 baud, no flow control, answer delay 500 ms, byte timeout at its floor, 1 retry.
    tr->SetProps(TVariant::Array({I(0), TVariant(ports[i]), I(4), I(0), I(500), I(0), I(1)}));
    tr->SetConnected(true);
    transports.push_back(std::move(tr));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < links; ++i) {
    while (linkIds[i] == -2 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (linkIds[i] < 0) Fail("client " + std::to_string(index) + ": no link on " + ports[i]);
  }
  for (int i = 0; i < links; ++i) {
    auto ma = std::make_unique<TAnyMasterClient>(conn);
    ma->OnExchange([&, i](const TVariant& r) {
      const bool good = r.IsArray() && r[5].ToInt32() == 0 && r[4].IsArray();
      std::lock_guard<std::mutex> g(lock);
      if (!counting) return;
      if (good)
        ++ok[i];
      else
        ++failed;
    });
    // Modbus RTU to the link's slave (address 1 + link index % 247), no parity, 1 attempt.
    ma->SetProps(TVariant::Array({I(0), I(1 + i % 247), I(0), I(0), I(1), TVariant(true), TVariant(true)}));
    ma->SetTransportID(linkIds[i]);
    masters.push_back(std::move(ma));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "go") {
      for (int i = 0; i < links; ++i)
        // Read 10 unsigned words from register 100 every 1000 ms; QID = link index.
        masters[i]->AddTask(TVariant::Array({I(2), I(i), I(1000), I(kFirstRegister), I(18), I(kRegisters)}));
    } else if (line == "count") {
      std::lock_guard<std::mutex> g(lock);
      std::fill(ok.begin(), ok.end(), 0);
      failed = 0;
      counting = true;
    } else if (line == "stop") {
      std::ostringstream out;
      {
        std::lock_guard<std::mutex> g(lock);
        counting = false;
        out << "counts";
        for (int c : ok) out << ' ' << c;
        out << " failed " << failed << " gaps " << conn->EventGaps();
      }
      std::printf("%s\n", out.str().c_str());
      std::fflush(stdout);
      break;
    }
  }
  for (auto& m : masters) m->Release();
  for (auto& t : transports) {
    t->SetConnected(false);
    t->Release();
  }
  conn->Close();
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Devices: libmodbus RTU slaves on the far ends of pseudo-terminal pairs

// ---------------------------------------------------------------------------------------------------
// Processes

struct TChild {
  pid_t Pid = -1;
  FILE* In = nullptr;   // its stdin
  FILE* Out = nullptr;  // its stdout
};

TChild Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) Fail("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  TChild c;
  const int rc = posix_spawn(&c.Pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  if (pipes) {
    ::close(toChild[0]);
    ::close(fromChild[1]);
    c.In = fdopen(toChild[1], "w");
    c.Out = fdopen(fromChild[0], "r");
  }
  return c;
}

// One line from a child, waiting at most timeoutS seconds.
std::string ReadLine(TChild& c, int timeoutS) {
  pollfd p{fileno(c.Out), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
  std::string line;
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) Fail("a client did not answer in time");
    if (poll(&p, 1, left) <= 0) continue;
    char ch;
    const ssize_t r = ::read(p.fd, &ch, 1);
    if (r <= 0) Fail("a client ended early");
    if (ch == '\n') return line;
    line += ch;
  }
}

void Send(TChild& c, const char* command) {
  std::fprintf(c.In, "%s\n", command);
  std::fflush(c.In);
}

struct TProcStat {
  double CpuS = 0;                                 // utime + stime
  uint64_t Switches = 0;                           // voluntary + involuntary, all threads
  std::map<std::string, uint64_t> SwitchesByName;  // the same by thread name (threads that ended are missing)
  double RssMB = 0;
  int Threads = 0;
};

TProcStat ReadProc(pid_t pid) {
  TProcStat s;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    s.CpuS = bench::ProcessCpuSeconds(pid);
    if (s.CpuS < 0) Fail("cannot read " + base + "/stat");
  }
  {
    std::ifstream f(base + "/status");
    std::string key;
    while (f >> key) {
      if (key == "VmRSS:") {
        double kb;
        f >> kb;
        s.RssMB = kb / 1024.0;
      } else if (key == "Threads:") {
        f >> s.Threads;
      }
      f.ignore(1 << 20, '\n');
    }
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name;
      std::getline(std::ifstream(base + "/task/" + e->d_name + "/comm"), name);
      std::ifstream f(base + "/task/" + e->d_name + "/status");
      std::string key;
      while (f >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
          uint64_t n;
          f >> n;
          s.Switches += n;
          s.SwitchesByName[name] += n;
        }
        f.ignore(1 << 20, '\n');
      }
    }
    closedir(d);
  }
  return s;
}

// "name a.bc, name d.ef, ..." of per-name counts divided by exchanges, largest first, from 0.01 up.
std::string PerExchangeByName(const std::map<std::string, double>& counts, uint64_t exchanges) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, n] : counts)
    if (n / double(exchanges) >= 0.01) rows.emplace_back(n / double(exchanges), name);
  std::sort(rows.rbegin(), rows.rend());
  std::string text;
  for (const auto& [n, name] : rows) {
    char item[128];
    std::snprintf(item, sizeof item, "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(), n);
    text += item;
  }
  return text.empty() ? "-" : text;
}

// perf stat counting the server's system calls and context switches per thread over the window.
struct TPerfCounts {
  std::map<std::string, double> Syscalls, Switches;  // by thread name
  double SyscallTotal = 0, SwitchTotal = 0;
};

TChild StartPerf(pid_t server, int window, const std::string& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return Spawn({"/usr/bin/env", "perf", "stat", "--per-thread", "-x,", "-o", out, "-e",
                "raw_syscalls:sys_enter,context-switches", "-p", std::to_string(server), "--", "sleep",
                std::to_string(window)},
               env, false);
}

TPerfCounts ReadPerf(TChild& perf, const std::string& out) {
  int status = 0;
  waitpid(perf.Pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("perf stat failed (is perf installed and allowed?)");
  TPerfCounts c;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    // "<name>-<tid>,<count>,<unit>,<event>,..."
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (fields.size() < 4 || fields[1].empty() || !std::isdigit(static_cast<unsigned char>(fields[1][0])))
      continue;
    const std::string name = fields[0].substr(0, fields[0].rfind('-'));
    const double n = std::stod(fields[1]);
    if (fields[3].find("sys_enter") != std::string::npos) {
      c.Syscalls[name] += n;
      c.SyscallTotal += n;
    } else if (fields[3].find("context-switches") != std::string::npos) {
      c.Switches[name] += n;
      c.SwitchTotal += n;
    }
  }
  return c;
}

// A free TCP port of the loopback for the server's metrics endpoint.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Fail("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

// One GET /metrics; the bytes of the answer's body, or -1 when the scrape failed.
long Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos ||
      answer.find("kavrin_link_requests_total") == std::string::npos)
    return -1;
  return static_cast<long>(answer.size() - body - 4);
}

std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Fail("cannot find this program");
  return std::string(buf, static_cast<size_t>(n));
}

int RunBench(int links, int clients, int window, bool syscalls, bool scrape) {
  char tmpl[] = "/tmp/kavrin-bench-scale-XXXXXX";
  if (!mkdtemp(tmpl)) Fail("mkdtemp failed");
  const std::string dir = tmpl;
  const std::string endpoint = "unix:" + dir + "/run/kavrinsrv.sock";
  mkdir((dir + "/run").c_str(), 0700);

  std::vector<uint16_t> registers;
  for (int k = 0; k < kRegisters; ++k) registers.push_back(static_cast<uint16_t>(k + 1));
  std::vector<std::unique_ptr<bench::TPtySlave>> slaves;
  std::vector<std::string> clientArgs = {SelfExe(), "--client", endpoint, "0"};
  for (int i = 0; i < links; ++i) {
    slaves.push_back(
        std::make_unique<bench::TPtySlave>(1 + i % 247, B19200, 19200, 1000, kFirstRegister, registers));
    clientArgs.push_back(slaves.back()->Path());
  }

  // The server: default settings in a private data folder, headless.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("KAVRIN_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("KAVRIN_APPDATA=" + dir);
  env.push_back("KAVRIN_ENDPOINT=" + endpoint);
  int metricsPort = 0;
  if (scrape) {
    metricsPort = FreeLoopbackPort();
    std::filesystem::create_directories(dir + "/Kavrin/KavrinSrv21");
    std::ofstream(dir + "/Kavrin/KavrinSrv21/KavrinSrv.ini")
        << "[Metrics]\nAddress=127.0.0.1:" << metricsPort << "\n";
  }
  // KAVRIN_BENCH_SERVER names another build's server, to compare two builds in one sitting.
  const char* program = std::getenv("KAVRIN_BENCH_SERVER");
  TChild server = Spawn({program && *program ? program : KAVRIN_SERVER_PROGRAM}, env, false);
  {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      try {
        TClientConnection::ConnectRunning(endpoint)->Close();
        break;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) Fail("the server did not open its endpoint");
        int status;
        if (waitpid(server.Pid, &status, WNOHANG) == server.Pid) Fail("the server ended at start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  std::vector<TChild> children;
  for (int c = 0; c < clients; ++c) {
    clientArgs[3] = std::to_string(c);
    children.push_back(Spawn(clientArgs, env, true));
  }
  for (auto& c : children)
    if (ReadLine(c, 120) != "ready") Fail("a client could not set up its links");

  // Idle: every session open, every link connected, no request.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const TProcStat idle0 = ReadProc(server.Pid);
  const auto idleT0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const TProcStat idle1 = ReadProc(server.Pid);
  const double idleS = std::chrono::duration<double>(Clock::now() - idleT0).count();

  for (auto& c : children) Send(c, "go");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every periodic request under way
  for (auto& c : children) Send(c, "count");
  auto served = [&] {
    uint64_t n = 0;
    for (auto& s : slaves) n += s->Served();
    return n;
  };
  const uint64_t served0 = served();
  const TProcStat s0 = ReadProc(server.Pid);
  const auto t0 = Clock::now();
  TChild perf;
  if (syscalls) perf = StartPerf(server.Pid, window, dir + "/perf.txt");
  int scrapes = 0, scrapesFailed = 0;
  long scrapeBytes = 0;
  if (scrape) {
    const auto end = t0 + std::chrono::seconds(window);
    for (auto next = Clock::now(); next < end; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      const long n = Scrape(metricsPort);
      ++scrapes;
      if (n < 0) ++scrapesFailed;
      if (n > 0) scrapeBytes = n;
    }
    std::this_thread::sleep_until(end);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(window));
  }
  const TProcStat s1 = ReadProc(server.Pid);
  TPerfCounts counted;
  if (syscalls) counted = ReadPerf(perf, dir + "/perf.txt");
  const uint64_t served1 = served();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : children) Send(c, "stop");

  std::vector<int> perPair;
  uint64_t failed = 0, gaps = 0;
  for (auto& c : children) {
    std::istringstream in(ReadLine(c, 60));
    std::string word;
    in >> word;
    for (int i = 0; i < links; ++i) {
      int n = 0;
      in >> n;
      perPair.push_back(n);
    }
    uint64_t f = 0, g = 0;
    in >> word >> f >> word >> g;
    failed += f;
    gaps += g;
  }
  for (auto& c : children) {
    int status;
    waitpid(c.Pid, &status, 0);
    fclose(c.In);
    fclose(c.Out);
  }
  kill(server.Pid, SIGTERM);
  {
    int status;
    waitpid(server.Pid, &status, 0);
  }
  slaves.clear();
  std::filesystem::remove_all(dir);

  std::sort(perPair.begin(), perPair.end());
  const uint64_t exchanges = served1 - served0;
  const double cpu = s1.CpuS - s0.CpuS;
  std::printf("scale: %d links x %d clients, window %.1f s\n", links, clients, seconds);
  std::printf(
      "results per pair: min %d, median %d, max %d of %d (%zu pairs); failed results %llu, "
      "event gaps %llu\n",
      perPair.front(), perPair[perPair.size() / 2], perPair.back(), window, perPair.size(),
      static_cast<unsigned long long>(failed), static_cast<unsigned long long>(gaps));
  std::printf("exchanges: %llu (%.1f/s)\n", static_cast<unsigned long long>(exchanges), exchanges / seconds);
  if (exchanges == 0) Fail("no exchange in the window");
  std::printf("server CPU: %.3f ms per exchange, %.1f %% of a core; %.1f context switches per exchange\n",
              cpu * 1000.0 / double(exchanges), 100.0 * cpu / seconds,
              double(s1.Switches - s0.Switches) / double(exchanges));
  std::map<std::string, double> switches;
  for (const auto& [name, n] : s1.SwitchesByName) {
    const auto before = s0.SwitchesByName.find(name);
    switches[name] = double(n - (before == s0.SwitchesByName.end() ? 0 : std::min(n, before->second)));
  }
  std::printf("context switches per exchange by thread: %s\n",
              PerExchangeByName(switches, exchanges).c_str());
  if (syscalls) {
    std::printf("perf: %.1f system calls, %.1f context switches per exchange\n",
                counted.SyscallTotal / double(exchanges), counted.SwitchTotal / double(exchanges));
    std::printf("perf system calls per exchange by thread: %s\n",
                PerExchangeByName(counted.Syscalls, exchanges).c_str());
    std::printf("perf context switches per exchange by thread: %s\n",
                PerExchangeByName(counted.Switches, exchanges).c_str());
  }
  if (scrape) std::printf("scrapes: %d, failed %d, %ld bytes each\n", scrapes, scrapesFailed, scrapeBytes);
  std::printf("server idle CPU: %.2f %% of a core\n", 100.0 * (idle1.CpuS - idle0.CpuS) / idleS);
  std::printf("server RSS: %.1f MB, threads: %d\n", s1.RssMB, s1.Threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
    if (argc < 5) Fail("usage: bench_scale --client <endpoint> <index> <port>...");
    try {
      return RunClient(argv[2], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    } catch (const std::exception& e) {
      Fail(std::string("client: ") + e.what());
    }
  }
  const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int window = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
  bool syscalls = false, scrape = false;
  for (int i = 4; i < argc; ++i) {
    syscalls = syscalls || std::strcmp(argv[i], "--syscalls") == 0;
    scrape = scrape || std::strcmp(argv[i], "--scrape") == 0;
  }
  return RunBench(links, clients, window, syscalls, scrape);
}
