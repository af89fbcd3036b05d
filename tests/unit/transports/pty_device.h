// A small device of the tests' own on the far end of a pseudo-terminal pair: the transport under test
// opens the slave side by its path, the device runs a script on the master side in its own thread.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavrin::testing {

class PtyDevice {
 public:
  using Script = std::function<void(PtyDevice&)>;

  PtyDevice() {
    char name[256];
    if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    FPath = name;
  }
  ~PtyDevice() {
    Stop();
    CloseFarEnd();
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& Path() const { return FPath; }
  int SlaveFd() const { return FSlave; }

  // Runs the script in the device thread; Stopping() tells it to end.
  void Run(Script script) {
    Stop();
    FStop = false;
    FThread = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  bool Stopping() const { return FStop.load(); }

  // Reads up to n bytes, waiting at most timeoutMs for them all. Returns what arrived.
  std::string Read(size_t n, int timeoutMs = 5000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && !FStop && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[1024];
      const ssize_t r = ::read(FMaster, buf, std::min(sizeof buf, n - out.size()));
      if (r > 0) out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Whatever arrives until quietMs pass without a byte (or the device stops).
  std::string ReadUntilQuiet(int quietMs) {
    std::string out;
    while (!FStop) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      char buf[1024];
      const ssize_t r = ::read(FMaster, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(FMaster, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // The far end goes away: both descriptors of the pair close, so the port sees a hang-up.
  void CloseFarEnd() {
    if (FMaster >= 0) ::close(FMaster);
    if (FSlave >= 0) ::close(FSlave);
    FMaster = FSlave = -1;
  }

  // Scripts used by several tests.
  // Echoes every byte at once until stopped.
  static Script Echo() {
    return [](PtyDevice& d) {
      while (!d.Stopping()) {
        const std::string s = d.ReadUntilQuiet(20);
        if (!s.empty()) d.Write(s);
      }
    };
  }
  // Reads a request of requestLen bytes, waits delayMs, then writes answer; once.
  static Script Answer(size_t requestLen, int delayMs, std::string answer) {
    return [=](PtyDevice& d) {
      if (d.Read(requestLen).size() != requestLen) return;
      Sleep(delayMs);
      d.Write(answer);
    };
  }

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FPath;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace kavrin::testing
