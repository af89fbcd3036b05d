// Watches the system's USB devices and reports when their number changes: through libusb's hot-plug
// callbacks where the platform has them, else by counting the devices once a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct libusb_context;

namespace kavrin {

class TZedIrurizeDetector {
 public:
  // OnChange runs on the detector's own thread each time the number of USB devices differs from the
  // last count. It may block (a transport closes its device there).
  explicit TZedIrurizeDetector(std::function<void()> OnChange);
  // Stops the thread: once it returns, OnChange is not called any more.
  ~TZedIrurizeDetector();
  TZedIrurizeDetector(const TZedIrurizeDetector&) = delete;
  TZedIrurizeDetector& operator=(const TZedIrurizeDetector&) = delete;

  // The USB library initialises and at least one USB device is present.
  bool IsAvailable();
  // The number of USB devices last counted and acted on (OnChange has returned for it).
  int32_t LastDeviceCount() const { return FLastDeviceCount.load(); }
  // True when changes come from hot-plug callbacks, false when the devices are counted once a second.
  bool UsesHotplug() const { return FHotplug; }

 private:
  void Execute();
  int32_t Count();
  void Recount();

  std::function<void()> FOnChange;
  libusb_context* FContext = nullptr;  // fixed after construction; null when the library cannot start
  bool FHotplug = false;               // fixed after construction
  int FCallbackHandle = 0;
  std::atomic<int32_t> FLastDeviceCount{0};
  std::atomic<bool> FChanged{false};  // set by the hot-plug callback, taken by the thread
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  bool FStop = false;  // FStopLock
  std::thread FThread;
};

}  // namespace kavrin
