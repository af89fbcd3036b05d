// Reading the level gauge's whole daily archive through the exchange server, as LevelMonitor does it:
// KavrinSrv and kavrin-gauge-sim run as programs, an RS-485 link with the monitor's settings, one
// record per exchange (function 65), the next request sent when the previous result is in.
//
// For each speed it prints exchanges per second and the time per record beside the line's limit: the
// wire time of request and answer at that speed plus the waits the server is configured to make on
// every exchange (the pause before a request, the RS-485 hold after it, the silence that ends an
// answer). The simulated gauge sits on a pseudo-terminal, which moves bytes without wire time, so the
// measured time lies near the server's waits; on a real line the wire time comes on top.
//
//   bench_archive_read [reads per speed (5)] [byte timeout ms (10, the monitor's)]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/client.h"
#include "server/transports/com_transport.h"
#include "tools/kavrinctl/ctl_archive.h"
#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::automation;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSimClock = 1773144000;  // 2026-03-10 12:00: the archive holds the 40 days before
constexpr int kRecords = 40;
constexpr int kRequestBytes = 15;  // address, function, archive, count, selector, six time bytes, CRC
constexpr int kAnswerBytes = 33;   // address, function, byte count, a 28-byte record, CRC
constexpr int kPauseMs = 2;        // the transport's pause before each request
constexpr int kGaugeDelayMs = 2;   // the simulator's answer delay (holding register 1)

// A child program; the first line of its output is read by FirstLine.
struct TChild {
  pid_t pid = -1;
  int out = -1;
  TChild(const std::string& program, std::vector<std::string> args) {
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = p[0];
  }
  ~TChild() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::string FirstLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

// Results of the master, handed from the client library's event thread.
struct TResults {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<TVariant> items;
  int32_t linkState = -1, linkId = -1;
};

struct TFigures {
  double perSecond = 0, medianMs = 0, p99Ms = 0;
  int failed = 0;
};

TFigures ReadDaily(const std::shared_ptr<TClientConnection>& conn, const std::string& port, int speedIndex,
                   int byteTimeoutMs, int reads) {
  auto results = std::make_shared<TResults>();
  TAnyTransportClient transport(conn);
  transport.OnStateChanged([results](int32_t, int32_t state, int32_t id) {
    std::lock_guard<std::mutex> g(results->lock);
    results->linkState = state;
    results->linkId = id;
    results->changed.notify_all();
  });
  // The monitor's RS-485 link: answer delay 2 s, its byte timeout, 3 attempts.
  transport.SetProps(TVariant::Array({TVariant(int32_t{1}), TVariant(port), TVariant(int32_t{speedIndex}),
                                      TVariant(int32_t{2000}), TVariant(int32_t{byteTimeoutMs}),
                                      TVariant(int32_t{3}), TVariant(int32_t{5})}));
  transport.SetConnected(true);
  int32_t linkId = -1;
  {
    std::unique_lock<std::mutex> g(results->lock);
    results->changed.wait_for(g, std::chrono::seconds(30), [&] { return results->linkState >= 0; });
    if (results->linkState != 1) throw std::runtime_error("the link to " + port + " did not open");
    linkId = results->linkId;
  }
  TAnyMasterClient master(conn);
  master.OnExchange([results](const TVariant& v) {
    std::lock_guard<std::mutex> g(results->lock);
    results->items.push_back(v);
    results->changed.notify_all();
  });
  master.SetProps(
      TVariant::Array({TVariant(int32_t{0}), TVariant(int32_t{1}), TVariant(int32_t{0}), TVariant(int32_t{0}),
                       TVariant(int32_t{3}), TVariant(true), TVariant(false)}));
  master.SetTransportID(linkId);

  const int64_t firstDay = (kSimClock / 86400 - kRecords) * 86400;
  std::vector<double> ms;
  TFigures f;
  int32_t qid = 0;
  const auto start = Clock::now();
  for (int r = 0; r < reads; ++r) {
    for (int k = 0; k < kRecords; ++k) {
      const auto t0 = Clock::now();
      master.AddTask(ctl::ArchiveTimeTask(++qid, ctl::TArchiveKind::Daily, firstDay + int64_t{k} * 86400));
      TVariant result;
      {
        std::unique_lock<std::mutex> g(results->lock);
        if (!results->changed.wait_for(g, std::chrono::seconds(30), [&] { return !results->items.empty(); }))
          throw std::runtime_error("no result within 30 s");
        result = std::move(results->items.front());
        results->items.pop_front();
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      const TVariant& record = result[4];
      if (ctl::ResultCode(result) != 0 || !record.IsArray() || record[record.LowBound()].ToUInt32() == 0)
        ++f.failed;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  f.perSecond = static_cast<double>(ms.size()) / seconds;
  f.medianMs = ms[ms.size() / 2];
  f.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  master.Release();
  transport.SetConnected(false);
  transport.Release();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int byteTimeoutMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;

  char tmpl[] = "/tmp/kavrin-bench-archive-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // A private data folder and endpoint: the user's settings, logs and server are not touched; the
  // server runs with its default settings.
  ::setenv("KAVRIN_APPDATA", dir.c_str(), 1);
  const std::string endpoint = "unix:" + dir + "/kavrinsrv.sock";
  ::setenv("KAVRIN_ENDPOINT", endpoint.c_str(), 1);

  int rc = 0;
  {
    TChild sim(KAVRIN_GAUGE_SIM, {"--pty", "--seed", "1", "--clock", std::to_string(kSimClock)});
    const std::string port = sim.FirstLine();
    TChild server(KAVRIN_SERVER, {});
    std::shared_ptr<TClientConnection> conn;
    for (int i = 0; i < 100 && !conn; ++i) {
      try {
        conn = TClientConnection::ConnectRunning(endpoint);
      } catch (const EAutomationError&) {
        usleep(100000);
      }
    }
    if (port.rfind("/dev/", 0) != 0 || !conn) {
      std::fprintf(stderr, "bench_archive_read: the simulator or the server did not start\n");
      rc = 1;
    } else {
      std::printf(
          "daily archive, %d records, read %d times per speed; RS-485, byte timeout %d ms x %u, "
          "gauge answer delay %d ms\n",
          kRecords, reads, byteTimeoutMs, unsigned{kDefaultByteTimeoutMultiplier}, kGaugeDelayMs);
      for (const int speed : {ts9600, ts115200}) {
        try {
          const TFigures f = ReadDaily(conn, port, speed, byteTimeoutMs, reads);
          const double wireMs = (kRequestBytes + kAnswerBytes) * 10 * 1000.0 / SpeedBaudRate[speed];
          const int charTime = SpeedCharTime[speed];
          const double waitsMs =
              kPauseMs + charTime + std::max(byteTimeoutMs, charTime) * kDefaultByteTimeoutMultiplier;
          // A pseudo-terminal spends no wire time: what the median has beyond the waits and the gauge's own
          // delay is the time of the server, the client library and the simulator.
          std::printf(
              "%6u baud: %7.2f exchanges/s   per record median %7.2f ms  p99 %7.2f ms   line limit %7.2f ms "
              "(wire %.2f + server waits %.2f)   overhead %.2f ms   failed %d\n",
              SpeedBaudRate[speed], f.perSecond, f.medianMs, f.p99Ms, wireMs + waitsMs, wireMs, waitsMs,
              f.medianMs - waitsMs - kGaugeDelayMs, f.failed);
          if (f.failed) rc = 1;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bench_archive_read: %u baud: %s\n", SpeedBaudRate[speed], e.what());
          rc = 1;
        }
      }
      conn->Close();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
