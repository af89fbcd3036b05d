// A small device of the tests' own on the far end of a pseudo-terminal pair: the program under test
// opens the slave side by its path, the device runs a script on the master side in its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/pty_pair.h"

namespace kavrin::test {

class TPtyDevice {
 public:
  using Script = std::function<void(TPtyDevice&)>;

  TPtyDevice() = default;
  ~TPtyDevice() {
    Stop();
    CloseFarEnd();
  }
  TPtyDevice(const TPtyDevice&) = delete;
  TPtyDevice& operator=(const TPtyDevice&) = delete;

  const std::string& Path() const { return FPair.Path(); }
  int SlaveFd() const { return FPair.Slave(); }

  // Runs the script in the device thread; Stopping() tells it to end.
  void Run(Script script);
  void Stop();
  bool Stopping() const { return FStop.load(); }

  // Reads up to n bytes, waiting at most timeoutMs for them all. Returns what arrived.
  std::string Read(size_t n, int timeoutMs = 5000) { return FPair.Read(n, timeoutMs, &FStop); }
  // Whatever arrives until quietMs pass without a byte (or the device stops).
  std::string ReadUntilQuiet(int quietMs) { return FPair.ReadUntilQuiet(quietMs, &FStop); }
  void Write(const std::string& bytes) { FPair.Write(bytes); }
  static void Sleep(int ms);

  // The far end goes away: both descriptors of the pair close, so the port sees a hang-up.
  void CloseFarEnd() { FPair.Close(); }

  // Scripts used by several tests.
  // Echoes every byte at once until stopped.
  static Script Echo();
  // Reads a request of requestLen bytes, waits delayMs, then writes answer; once.
  static Script Answer(size_t requestLen, int delayMs, std::string answer);

 private:
  TPtyPair FPair;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace kavrin::test
