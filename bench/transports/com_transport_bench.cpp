// Overhead of the RS-232 transport on pseudo-terminals with an instant echo device on each: the time of
// one exchange through the worker loop (AddTask to the master's ParseAnswer) minus the waits the
// transport is configured to make (the 2 ms pause before each request and the byte gap that ends the
// answer). Runs 1, 4 and 16 transports at once, each with one request in flight. The echo devices and
// the threads that queue the requests run time-critical too (where the system allows it), so that their
// wake-ups count as little as possible.
//
// First it measures what the machine itself costs of such an exchange, with no transport in it: the
// same echo device answered by a plain program (one write, then poll and read until the answer is in),
// how late a timed sleep wakes, and how long a hand-over between two threads takes. The transport's
// overhead cannot come below about one such round trip, two late wake-ups (the pause and the gap) and
// two hand-overs (the task to the worker, the answer to its master): the "floor" line.
//
// Usage: bench_com_transports [exchanges per transport for 1 transport (default 2000)]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/transports/com_transport.h"

using namespace kavrin;
using Clock = std::chrono::steady_clock;

namespace {

// Echoes every byte at once.
class EchoDevice {
 public:
  EchoDevice() {
    char name[256];
    if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    FPath = name;
    FThread = std::thread([this] {
      // The device stands for hardware of its own: its reaction time is not the transport's.
      SetThreadPriorityById(CurrentThreadId(), TThreadPriority::TimeCritical);
      char buf[1024];
      while (!FStop) {
        pollfd p{FMaster, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::read(FMaster, buf, sizeof buf);
        if (r > 0 && ::write(FMaster, buf, static_cast<size_t>(r)) < 0) break;
      }
    });
  }
  ~EchoDevice() {
    FStop = true;
    FThread.join();
    ::close(FMaster);
    ::close(FSlave);
  }
  const std::string& Path() const { return FPath; }

 private:
  int FMaster = -1, FSlave = -1;
  std::string FPath;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Signals the driver thread when its transport hands a task back.
class BenchMaster : public TBaseMaster {
 public:
  BenchMaster() { Resume(); }
  ~BenchMaster() override { StopWorker(); }
  void ProcessTask(TBaseMasterTask*) override {}
  void DisposeTask(TBaseMasterTask* task) override { delete task; }
  void SetProps(const TVariant&) override {}
  void RunTaskInplace(const TVariant&, TVariant&, int32_t) override {}
  void ParseAnswer(TBaseTransportTask* task) override {
    const int32_t size = task->Bufsize;
    ServerFactory()->DestroyGarbage(task);
    std::lock_guard<std::mutex> g(M);
    LastSize = size;
    Done = true;
    C.notify_one();
  }
  int32_t WaitDone() {
    std::unique_lock<std::mutex> g(M);
    C.wait(g, [&] { return Done; });
    Done = false;
    return LastSize;
  }

 private:
  std::mutex M;
  std::condition_variable C;
  bool Done = false;
  int32_t LastSize = 0;
};

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The machine's own share of an exchange (see the head of the file), on time-critical threads as the
// transport's are.
void MeasureFloor(int samples) {
  std::vector<double> roundTrip, late, handOver;
  std::thread([&] {
    SetThreadPriorityById(CurrentThreadId(), TThreadPriority::TimeCritical);
    EchoDevice dev;
    const int fd = ::open(dev.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
      std::perror("floor: open");
      std::exit(1);
    }
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    for (int n = 0; n < samples + 10; ++n) {
      const uint64_t t0 = MonotonicNowNs();
      if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
      size_t got = 0;
      uint8_t answer[64];
      while (got < sizeof request) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t r = ::read(fd, answer, sizeof answer);
        if (r > 0) got += static_cast<size_t>(r);
      }
      if (n >= 10) roundTrip.push_back(double(MonotonicNowNs() - t0) / 1000.0);
      const uint64_t target = MonotonicNowNs() + 2000000;
      SleepUntilNs(target);
      if (n >= 10) late.push_back(double(MonotonicNowNs() - target) / 1000.0);
    }
    ::close(fd);
    // Ping-pong between two threads through the events the worker loop waits on; half a round each.
    TEvent ping(false), pong(false);
    std::thread peer([&] {
      SetThreadPriorityById(CurrentThreadId(), TThreadPriority::TimeCritical);
      for (int n = 0; n < samples + 10; ++n) {
        ping.Wait();
        pong.Set();
      }
    });
    for (int n = 0; n < samples + 10; ++n) {
      const uint64_t t0 = MonotonicNowNs();
      ping.Set();
      pong.Wait();
      if (n >= 10) handOver.push_back(double(MonotonicNowNs() - t0) / 2000.0);
      SleepUntilNs(MonotonicNowNs() + 1000000);  // idle between, as the link is between exchanges
    }
    peer.join();
  }).join();
  const double rt = Percentile(roundTrip, 0.5), lt = Percentile(late, 0.5), ho = Percentile(handOver, 0.5);
  const double rt99 = Percentile(roundTrip, 0.99);
  std::printf(
      "floor: echo round trip median %.3f ms (p99 %.3f ms), timed sleep late by %.3f ms, thread hand-over "
      "%.3f ms; overhead floor about %.3f ms\n",
      rt / 1000.0, rt99 / 1000.0, lt / 1000.0, ho / 1000.0, (rt + 2 * lt + 2 * ho) / 1000.0);
}

void RunRound(int transports, int exchanges) {
  std::vector<std::unique_ptr<EchoDevice>> devices;
  std::vector<std::unique_ptr<TRS232Transport>> links;
  std::vector<int32_t> masters;
  for (int i = 0; i < transports; ++i) {
    devices.push_back(std::make_unique<EchoDevice>());
    auto t = std::make_unique<TRS232Transport>();
    // 115200 baud, byte timeout at its floor (1 ms, times the default multiplier 5), answer delay 1 s.
    t->SetProps(TVariant::Array({TVariant(0), TVariant(devices.back()->Path()), TVariant(int(ts115200)),
                                 TVariant(0), TVariant(1000), TVariant(0), TVariant(1)}));
    if (!t->Connect(nullptr)) {
      std::fprintf(stderr, "cannot open %s\n", devices.back()->Path().c_str());
      std::exit(1);
    }
    links.push_back(std::move(t));
    masters.push_back(ServerFactory()->CreateMaster(nullptr, TVariant::Array({TVariant(0)})));
  }
  const uint32_t byteGapMs =
      static_cast<uint32_t>(links[0]->ByteTimeout() * links[0]->ByteTimeoutMultiplier());
  const double waitsUs = 2000.0 + 1000.0 * byteGapMs;
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

  std::vector<std::vector<double>> perLink(static_cast<size_t>(transports));
  std::atomic<int> failures{0};
  std::vector<std::thread> drivers;
  const double cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < transports; ++i) {
    drivers.emplace_back([&, i] {
      SetThreadPriorityById(CurrentThreadId(), TThreadPriority::TimeCritical);  // as the echo device
      auto master = std::static_pointer_cast<BenchMaster>(ServerFactory()->GetMaster(masters[i]));
      TRS232Transport& link = *links[i];
      for (int n = 0; n < exchanges + 10; ++n) {
        link.Lock();
        TBaseTransportTask* task = link.CreateTask();
        link.Unlock();
        std::copy(std::begin(request), std::end(request), task->Buf);
        task->Bufsize = sizeof request;
        task->WaitForAnswer = true;
        task->Props = 3;  // 8 data bits, no parity, one stop bit
        task->MasterID = masters[i];
        task->QID = n;
        const auto t0 = Clock::now();
        link.AddTask(task);
        const int32_t size = master->WaitDone();
        const auto t1 = Clock::now();
        if (size != static_cast<int32_t>(sizeof request)) {
          ++failures;
          if (failures < 5) std::fprintf(stderr, "answer of %d bytes\n", size);
        }
        if (n >= 10)  // the first exchanges warm up
          perLink[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() - waitsUs);
      }
    });
  }
  for (auto& d : drivers) d.join();
  // The whole process: transports, their port threads, the masters, and the echo devices and drivers.
  const double cpuUs = (ProcessCpuSeconds() - cpu0) * 1e6 / (double(transports) * (exchanges + 10));
  std::vector<double> all;
  for (auto& v : perLink) all.insert(all.end(), v.begin(), v.end());
  const double median = Percentile(all, 0.5);
  const double p99 = Percentile(all, 0.99);
  std::printf(
      "%2d transport(s): %6zu exchanges, overhead median %7.3f ms, p99 %7.3f ms (waits %.1f ms "
      "subtracted), process CPU %.1f us per exchange%s\n",
      transports, all.size(), median / 1000.0, p99 / 1000.0, waitsUs / 1000.0, cpuUs,
      failures ? (" answers not whole: " + std::to_string(failures.load())).c_str() : "");
  for (int32_t id : masters) ServerFactory()->FreeMaster(id);
  ServerFactory()->WaitIdle(10000);
  links.clear();
  devices.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const int base = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  // A private data folder: default settings (multiplier 5 would be read from a user's file otherwise).
  const std::string data =
      (std::filesystem::temp_directory_path() / ("kavrin-bench-" + std::to_string(getpid()))).string();
  ::setenv("KAVRIN_APPDATA", data.c_str(), 1);
  {
    TIniFile ini(GetIniFileName(true));
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 5);
    ini.WriteBool("LogKeeper", "KeepLog", false);
    ini.UpdateFile();
  }
  CreateLogKeeper();
  CreateServerFactory();
  TServerFactory::RegisterMasterClass(mtMB, [] { return static_cast<TBaseMaster*>(new BenchMaster()); });
  MeasureFloor(std::min(base, 1000));
  RunRound(1, base);
  RunRound(4, std::max(10, base / 2));
  RunRound(16, std::max(10, base / 8));
  FreeServerFactory();
  FreeLogKeeper();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return 0;
}
