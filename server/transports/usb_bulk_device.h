// A USB device with bulk endpoints, through libusb-1.0: discovery, open and configuration, interface
// claim, and one bulk transfer at a time. Closing is safe from any thread: it cancels a transfer in
// flight and waits for it to end, so no transfer ever uses a closed handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace kavrin {

// A transfer asked of a device that is not open (never opened, closed, or closed during the transfer).
class EUsbNotConnected : public std::runtime_error {
 public:
  EUsbNotConnected() : std::runtime_error("USB устройство не подключено.") {}
};

class TUsbBulkDevice {
 public:
  // Initialises a libusb context of its own; when the library cannot start, every operation fails.
  TUsbBulkDevice();
  ~TUsbBulkDevice();
  TUsbBulkDevice(const TUsbBulkDevice&) = delete;
  TUsbBulkDevice& operator=(const TUsbBulkDevice&) = delete;

  // Every USB device of the system, "VID = 0x04A9 PID = 0x31C0" (upper-case hexadecimal, at least two
  // digits each), in the library's order. Empty when the library cannot start.
  static void getDeviceList(std::vector<std::string>& list);
  // All USB devices of the system, whatever their IDs.
  static int32_t getDeviceCount();
  // The library initialises.
  static bool isUsbLibInstalled();

  // Closes, then opens the first device with these IDs that has at least one configuration and sets
  // configuration cfg. True when the device is open and configured; closed again otherwise.
  bool open(uint16_t vid, uint16_t pid, int32_t cfg);
  // Releases interface 0 (result ignored) and selects configuration cfg; false with no device.
  bool setConfiguration(int32_t cfg);
  // Configurations of the open device; 0 with none.
  int32_t configurationsCount();
  // Claims interface iface (releasing one claimed before); false with no device or when refused.
  bool selectInterface(int32_t iface);
  // Releases the claimed interface; true when it was released.
  bool releaseInterface();
  // Addresses of the IN (bit 7 set) or OUT endpoints of interface iface of the active configuration, in
  // descriptor order; the result is their count.
  int32_t inputEndpoints(std::vector<uint8_t>& endpoints, int32_t iface);
  int32_t outputEndpoints(std::vector<uint8_t>& endpoints, int32_t iface);
  // One bulk transfer: bytes moved, or a negative libusb error code (LIBUSB_ERROR_TIMEOUT, _NO_DEVICE,
  // ...). EUsbNotConnected with no open device, or when the device is closed during the transfer.
  int32_t write(const uint8_t* bytes, int32_t count, uint8_t endpoint, uint32_t timeout);
  int32_t read(uint8_t* buffer, int32_t count, uint8_t endpoint, uint32_t timeout);
  // Releases the interface and closes the device; a transfer in flight is canceled and waited for.
  void close();

  bool connected() const;
  int32_t claimedInterface() const;
  uint16_t vid() const;
  uint16_t pid() const;

  // Text of a libusb error code, e.g. "LIBUSB_ERROR_PIPE".
  static std::string ErrorName(int32_t code);

  const uint16_t DefaultConfiguration = 1;  // kept for the record, not used

 private:
  int32_t Transfer(uint8_t endpoint, uint8_t* data, int32_t count, uint32_t timeout);
  int32_t Endpoints(std::vector<uint8_t>& endpoints, int32_t iface, bool in);
  void CloseLocked();  // FIoLock held
  // The open handle (null: none) and the claimed interface (-1: none), read together under FStateLock.
  struct TClaim {
    libusb_device_handle* Handle;
    int32_t Iface;
  };
  TClaim Claim() const;

  libusb_context* FContext = nullptr;  // fixed after construction

  // Held by every operation on the handle (transfers included), so close waits for a transfer.
  std::mutex FIoLock;
  // Guards the fields below; taken briefly, also by close while a transfer holds FIoLock.
  mutable std::mutex FStateLock;
  libusb_device_handle* m_device = nullptr;  // written with both locks held
  int32_t m_iface = -1;
  uint16_t m_VID = 0;
  uint16_t m_PID = 0;
  libusb_transfer* FActive = nullptr;  // the transfer in flight
  bool FClosing = false;               // a close is waiting: no new transfer starts
};

}  // namespace kavrin
