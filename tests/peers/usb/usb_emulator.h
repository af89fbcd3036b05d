// Emulated USB devices for real libusb-1.0 code: a umockdev testbed with device records (one
// configuration, one interface with bulk endpoints) whose /dev/bus/usb nodes are answered here, at the
// level of the usbdevfs requests libusb makes. Processes started from the test see the same devices.
// The test program must run under umockdev-wrapper (UsbTestbed::InMockEnvironment()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace kavrin::usbtest {

using Bytes = std::vector<uint8_t>;

struct DeviceSpec {
  uint16_t Vid = 0x1209;
  uint16_t Pid = 0x0001;
  bool BulkIn = true;     // endpoint 0x81
  bool BulkOut = true;    // endpoint 0x01
  bool StallOut = false;  // bulk writes end with a stall
  // The answer to one bulk write, given to the next bulk read: nullopt = none (reads wait until libusb
  // gives up), an empty vector = a zero-length packet.
  std::function<std::optional<Bytes>(const Bytes& request)> Answer;
};

class EmulatedDevice;

class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();

  static bool InMockEnvironment();

  // Plugs a device in (bus 1, next device number) and returns it.
  std::shared_ptr<EmulatedDevice> Plug(const DeviceSpec& spec);
  // Unplugs it: pending transfers end as on a real unplug, requests fail with ENODEV, the node goes.
  void Unplug(const std::shared_ptr<EmulatedDevice>& device);

 private:
  UMockdevTestbed* FTestbed = nullptr;
  int FNextDevnum = 2;
  std::vector<std::shared_ptr<EmulatedDevice>> FDevices;
};

class EmulatedDevice {
 public:
  ~EmulatedDevice();
  const std::string& SysPath() const { return FSysPath; }
  // Requests written to the device so far.
  std::vector<Bytes> Requests();
  // Waits (10 s at most) until a bulk read is pending on the device.
  bool WaitReadPending();
  // Bulk reads submitted so far.
  int ReadsSubmitted();
  // Interfaces claimed now.
  int ClaimedCount();

  struct Impl;

 private:
  friend class UsbTestbed;
  EmulatedDevice() = default;
  std::string FSysPath;
  std::unique_ptr<Impl> FImpl;
};

// The answer of a gauge simulator (the model library) to one Modbus RTU frame, as a device would give it.
std::function<std::optional<Bytes>(const Bytes&)> GaugeAnswer(uint8_t address = 1);

}  // namespace kavrin::usbtest
