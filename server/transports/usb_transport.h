// The USB bulk link: each request is one bulk write to the device's OUT endpoint, its answer one bulk
// read of at most 512 bytes from the IN endpoint. A change in the number of USB devices closes the
// device; exchanges then fail until the link is connected again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "server/core/base_transport.h"
#include "server/transports/message_transport.h"
#include "server/transports/usb_bulk_device.h"
#include "server/transports/usb_detector.h"

namespace kavrin {

// The IDs a USB link uses until its property array names the instrument's own (pid.codes' test pair).
constexpr uint16_t kDefaultUsbVid = 0x1209;
constexpr uint16_t kDefaultUsbPid = 0x0001;
// The most one exchange reads.
constexpr int32_t kUsbReadSize = 512;

// Elements of the USB transport property array.
enum : int {
  kUsbPropKind = 0,
  kUsbPropVid = 1,
  kUsbPropPid = 2,
  kUsbPropReadTimeout = 3,
  kUsbPropWriteTimeout = 4,
  kUsbPropConfig = 5,
  kUsbPropIface = 6,
};

class TUSBTransportTask : public TBaseTransportTask {};

class TUSBTransport : public TMessageTransport<TUSBTransportTask> {
 public:
  TUSBTransport();
  ~TUSBTransport() override;

  // Refuses a USB property array SetProps would refuse, with the element and the rule it breaks.
  static void CheckProps(const TVariant& Props) { ReadUsbSettings(Props); }

  bool RunTask(TBaseTransportTask* task) override;
  void GetDescription(std::string& text) override;
  void SetProps(const TVariant& Props) override;
  bool Connect(TEvent* AbortEventHandle) override;
  void Disconnect() override;
  bool CompareProps(const TVariant& Props) override;
  // The same vendor and product IDs, whatever the configuration and interface.
  bool SameDevice(const TVariant& Props) override;

 protected:
  // The link closes: the transfer in flight is canceled (a read with no time limit would wait for ever).
  void CloseRequested() override;

 public:
  // Settings as they stand.
  uint16_t Vid() { return Setting(FVid); }
  uint16_t Pid() { return Setting(FPid); }
  int32_t Config() { return Setting(FConfig); }
  int32_t Iface() { return Setting(FIface); }
  int32_t ReadTimeout() { return Setting(FReadTimeout); }
  int32_t WriteTimeout() { return Setting(FWriteTimeout); }

  // The device is open.
  bool DeviceOpen() const { return FUsbBulkDevice->connected(); }
  TZedIrurizeDetector& Detector() { return *FZedIrurizeDetector; }

 private:
  struct TUsbSettings {
    uint16_t Vid, Pid;
    int32_t ReadTimeout, WriteTimeout, Config, Iface;
  };
  static TUsbSettings ReadUsbSettings(const TVariant& Props);

  // Created before the detector and freed after it: the detector's notice closes the device.
  std::unique_ptr<TUsbBulkDevice> FUsbBulkDevice;
  std::unique_ptr<TZedIrurizeDetector> FZedIrurizeDetector;
  uint16_t FVid = kDefaultUsbVid;  // FLock
  uint16_t FPid = kDefaultUsbPid;  // FLock
  int32_t FIface = 0;              // FLock
  int32_t FConfig = 1;             // FLock
  uint8_t input_endpoint = 0;      // FLock
  uint8_t output_endpoint = 0;     // FLock
  std::atomic<int32_t> FCountByte{0};
  uint8_t FReadBuffer[1024];    // worker thread only
  int32_t FReadTimeout = 500;   // FLock
  int32_t FWriteTimeout = 500;  // FLock
};

// Registers kind ttUSB with the server factory. The server's start-up calls it once.
void RegisterUsbTransport();

}  // namespace kavrin
