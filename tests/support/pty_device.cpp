/*
 * Runs a script on its own thread against the master side of a pseudo-terminal pair, with an
 * atomic stop flag that the pair's reads watch. Run stops and joins any earlier script before
 * starting the next.
 */
#include "tests/support/pty_device.h"

#include <chrono>

namespace kavrin::test {

void TPtyDevice::Run(Script script) {
  Stop();
  FStop = false;
  // The script is moved into the thread's lambda, so it lives as long as the thread does.
  FThread = std::thread([this, script = std::move(script)] { script(*this); });
}

void TPtyDevice::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

void TPtyDevice::Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TPtyDevice::Script TPtyDevice::Echo() {
  return [](TPtyDevice& d) {
    while (!d.Stopping()) {
      const std::string s = d.ReadUntilQuiet(20);
      if (!s.empty()) d.Write(s);
    }
  };
}

TPtyDevice::Script TPtyDevice::Answer(size_t requestLen, int delayMs, std::string answer) {
  return [=](TPtyDevice& d) {
    // With fewer bytes than requestLen within Read's default 5 s, or once stopped, the script ends
    // without answering.
    if (d.Read(requestLen).size() != requestLen) return;
    Sleep(delayMs);
    d.Write(answer);
  };
}

}  // namespace kavrin::test
