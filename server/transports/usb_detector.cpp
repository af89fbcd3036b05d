#include "server/transports/usb_detector.h"

#include <libusb.h>
#include <sys/time.h>

#include "server/transports/usb_bulk_device.h"

namespace kavrin {

namespace {

int LIBUSB_CALL HotplugEvent(libusb_context*, libusb_device*, libusb_hotplug_event, void* user_data) {
  // Only a mark: the count is taken on the detector's thread once libusb has finished the event.
  static_cast<std::atomic<bool>*>(user_data)->store(true);
  return 0;  // stay registered
}

}  // namespace

TZedIrurizeDetector::TZedIrurizeDetector(std::function<void()> OnChange) : FOnChange(std::move(OnChange)) {
  if (libusb_init(&FContext) != 0) FContext = nullptr;
  if (FContext && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    FHotplug = libusb_hotplug_register_callback(
                   FContext,
                   static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                     LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                   static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                   LIBUSB_HOTPLUG_MATCH_ANY, HotplugEvent, &FChanged, &FCallbackHandle) == LIBUSB_SUCCESS;
  }
  FLastDeviceCount.store(Count());
  FThread = std::thread([this] { Execute(); });
}

TZedIrurizeDetector::~TZedIrurizeDetector() {
  {
    std::lock_guard<std::mutex> g(FStopLock);
    FStop = true;
  }
  FStopSignal.notify_all();
  if (FContext) libusb_interrupt_event_handler(FContext);
  if (FThread.joinable()) FThread.join();
  if (FContext) {
    if (FHotplug) libusb_hotplug_deregister_callback(FContext, FCallbackHandle);
    libusb_exit(FContext);
  }
}

bool TZedIrurizeDetector::IsAvailable() {
  return FContext != nullptr && Count() > 0;
}

int32_t TZedIrurizeDetector::Count() {
  if (!FContext) return TUsbBulkDevice::getDeviceCount();
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(FContext, &devices);
  if (n < 0) return 0;
  libusb_free_device_list(devices, 1);
  return static_cast<int32_t>(n);
}

void TZedIrurizeDetector::Recount() {
  const int32_t count = Count();
  if (count == FLastDeviceCount.load()) return;
  if (FOnChange) FOnChange();
  // Stored once the notice has been acted on, so a reader of the count knows the device is closed.
  FLastDeviceCount.store(count);
}

void TZedIrurizeDetector::Execute() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(FStopLock);
      if (FStop) return;
      if (!FHotplug) {
        // No hot-plug notices: the devices are counted once a second.
        if (FStopSignal.wait_for(g, std::chrono::seconds(1), [this] { return FStop; })) return;
      }
    }
    if (FHotplug) {
      timeval tv{1, 0};
      libusb_handle_events_timeout_completed(FContext, &tv, nullptr);
      if (FChanged.exchange(false)) Recount();
    } else {
      Recount();
    }
  }
}

}  // namespace kavrin
