/*
 * Finds, opens, configures and moves bulk data on one USB device through libusb; the static
 * helpers enumerate through a short-lived context of their own, while each instance keeps a
 * private context. Two mutexes split the work. FIoLock serialises every operation on the handle, a
 * whole transfer included, and FStateLock briefly guards the handle, the claimed interface, the
 * IDs and the transfer in flight. When both are taken, FIoLock always comes first. Transfer
 * submits an asynchronous bulk transfer and pumps the instance's event loop until the callback
 * marks it done, so close can cancel it from another thread and then wait on FIoLock for it to
 * finish.
 */
#include "server/transports/usb_bulk_device.h"

#include <fmt/format.h>
#include <libusb.h>

namespace kavrin {

namespace {

// A context of its own for one enumeration; null when the library cannot start.
struct TScopedContext {
  libusb_context* ctx = nullptr;
  TScopedContext() {
    if (libusb_init(&ctx) != 0) ctx = nullptr;
  }
  ~TScopedContext() {
    if (ctx) libusb_exit(ctx);
  }
};

// Sets the int that user_data points to, which is the completion flag
// libusb_handle_events_completed watches; that int lives on Transfer's stack, and Transfer does
// not return before the flag is set.
void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

}  // namespace

TUsbBulkDevice::TUsbBulkDevice() {
  if (libusb_init(&FContext) != 0) FContext = nullptr;
}

// The handle belongs to FContext, so it is closed before the context is released.
TUsbBulkDevice::~TUsbBulkDevice() {
  close();
  if (FContext) libusb_exit(FContext);
}

std::string TUsbBulkDevice::ErrorName(int32_t code) {
  return libusb_error_name(code);
}

// Devices whose descriptor cannot be read are skipped. {:02X} only pads, so 0x4 prints as "0x04"
// and 0x1209 as "0x1209". When the list call fails, n is negative, the loop does not run and
// nothing is freed.
void TUsbBulkDevice::getDeviceList(std::vector<std::string>& list) {
  TScopedContext c;
  if (!c.ctx) return;
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(c.ctx, &devices);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
    list.push_back(fmt::format("VID = 0x{:02X} PID = 0x{:02X}", d.idVendor, d.idProduct));
  }
  if (n >= 0) libusb_free_device_list(devices, 1);
}

// Counts through getDeviceList, so a device whose descriptor cannot be read is not counted.
int32_t TUsbBulkDevice::getDeviceCount() {
  std::vector<std::string> list;
  getDeviceList(list);
  return static_cast<int32_t>(list.size());
}

bool TUsbBulkDevice::isUsbLibInstalled() {
  TScopedContext c;
  return c.ctx != nullptr;
}

bool TUsbBulkDevice::connected() const {
  std::lock_guard<std::mutex> s(FStateLock);
  return m_device != nullptr;
}

int32_t TUsbBulkDevice::claimedInterface() const {
  std::lock_guard<std::mutex> s(FStateLock);
  return m_iface;
}

uint16_t TUsbBulkDevice::vid() const {
  std::lock_guard<std::mutex> s(FStateLock);
  return m_VID;
}

uint16_t TUsbBulkDevice::pid() const {
  std::lock_guard<std::mutex> s(FStateLock);
  return m_PID;
}

bool TUsbBulkDevice::open(uint16_t vid, uint16_t pid, int32_t cfg) {
  {
    std::lock_guard<std::mutex> io(FIoLock);
    CloseLocked();
    if (!FContext) return false;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(FContext, &devices);
    libusb_device_handle* handle = nullptr;
    // Stops at the first matching device that opens; a match that fails to open is passed over for
    // the next one.
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
      if (d.idVendor != vid || d.idProduct != pid || d.bNumConfigurations < 1) continue;
      if (libusb_open(devices[i], &handle) != 0) handle = nullptr;
    }
    if (n >= 0) libusb_free_device_list(devices, 1);
    if (handle == nullptr) return false;
    // A kernel driver bound to the interface would make the claim fail; libusb gives it back on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    // FStateLock is taken inside FIoLock, the lock order every method keeps.
    std::lock_guard<std::mutex> s(FStateLock);
    m_device = handle;
    m_VID = vid;
    m_PID = pid;
    m_iface = -1;
  }
  // FIoLock was released when the block above ended, because setConfiguration takes it again and
  // std::mutex is not recursive; when configuration fails, close undoes the open.
  if (setConfiguration(cfg)) return true;
  close();
  return false;
}

bool TUsbBulkDevice::setConfiguration(int32_t cfg) {
  std::lock_guard<std::mutex> io(FIoLock);
  libusb_device_handle* h;
  {
    std::lock_guard<std::mutex> s(FStateLock);
    h = m_device;
    if (h == nullptr) return false;
    if (m_iface >= 0) m_iface = -1;
  }
  libusb_release_interface(h, 0);  // result ignored: it may well not be claimed
  // Setting the configuration already in effect would reset the device's state for nothing.
  int current = -1;
  // When reading the current configuration fails, it falls through and sets cfg anyway; with cfg 1
  // already active, the result is true and nothing is sent.
  if (libusb_get_configuration(h, &current) == 0 && current == cfg) return true;
  return libusb_set_configuration(h, cfg) >= 0;
}

int32_t TUsbBulkDevice::configurationsCount() {
  std::lock_guard<std::mutex> io(FIoLock);
  std::lock_guard<std::mutex> s(FStateLock);
  if (m_device == nullptr) return 0;
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(libusb_get_device(m_device), &d) != 0) return 0;
  return d.bNumConfigurations;
}

// Callers hold FIoLock and m_device is only written with both locks held, so the handle returned
// here stays valid while they use it.
TUsbBulkDevice::TClaim TUsbBulkDevice::Claim() const {
  std::lock_guard<std::mutex> s(FStateLock);
  return {m_device, m_iface};
}

bool TUsbBulkDevice::selectInterface(int32_t iface) {
  std::lock_guard<std::mutex> io(FIoLock);
  const auto [h, claimed] = Claim();
  if (h == nullptr) return false;
  // The old claim is released even when iface is the same number; if the new claim then fails, no
  // interface is left claimed.
  if (claimed >= 0) {
    libusb_release_interface(h, claimed);
    std::lock_guard<std::mutex> s(FStateLock);
    m_iface = -1;
  }
  if (libusb_claim_interface(h, iface) < 0) return false;
  std::lock_guard<std::mutex> s(FStateLock);
  m_iface = iface;
  return true;
}

bool TUsbBulkDevice::releaseInterface() {
  std::lock_guard<std::mutex> io(FIoLock);
  const auto [h, claimed] = Claim();
  if (h == nullptr || claimed < 0) return false;
  if (libusb_release_interface(h, claimed) < 0) return false;
  std::lock_guard<std::mutex> s(FStateLock);
  m_iface = -1;
  return true;
}

int32_t TUsbBulkDevice::inputEndpoints(std::vector<uint8_t>& endpoints, int32_t iface) {
  return Endpoints(endpoints, iface, true);
}

int32_t TUsbBulkDevice::outputEndpoints(std::vector<uint8_t>& endpoints, int32_t iface) {
  return Endpoints(endpoints, iface, false);
}

// The vector is cleared before any check, so it comes back empty with no device or no active
// configuration. Bit 7 gives the direction: 0x81 is IN and 0x02 is OUT.
int32_t TUsbBulkDevice::Endpoints(std::vector<uint8_t>& endpoints, int32_t iface, bool in) {
  endpoints.clear();
  std::lock_guard<std::mutex> io(FIoLock);
  libusb_device_handle* h;
  {
    std::lock_guard<std::mutex> s(FStateLock);
    h = m_device;
  }
  if (h == nullptr) return 0;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(h), &config) != 0 || config == nullptr) return 0;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    // The default alternate setting: the one in effect once the interface is claimed.
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceNumber != iface || alt.bAlternateSetting != 0) continue;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const uint8_t address = alt.endpoint[e].bEndpointAddress;
        if (((address & LIBUSB_ENDPOINT_IN) != 0) == in) endpoints.push_back(address);
      }
    }
  }
  libusb_free_config_descriptor(config);
  return static_cast<int32_t>(endpoints.size());
}

int32_t TUsbBulkDevice::write(const uint8_t* bytes, int32_t count, uint8_t endpoint, uint32_t timeout) {
  // A negative count yields an empty copy and a zero-length transfer.
  std::vector<uint8_t> copy(bytes, bytes + std::max(count, 0));  // libusb wants a writable buffer
  return Transfer(endpoint, copy.data(), static_cast<int32_t>(copy.size()), timeout);
}

int32_t TUsbBulkDevice::read(uint8_t* buffer, int32_t count, uint8_t endpoint, uint32_t timeout) {
  return Transfer(endpoint, buffer, std::max(count, 0), timeout);
}

int32_t TUsbBulkDevice::Transfer(uint8_t endpoint, uint8_t* data, int32_t count, uint32_t timeout) {
  std::lock_guard<std::mutex> io(FIoLock);
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) return LIBUSB_ERROR_NO_MEM;
  int completed = 0;
  {
    std::lock_guard<std::mutex> s(FStateLock);
    // close sets FClosing under this same lock, so either close finds FActive and cancels it, or
    // this check stops the submission.
    if (m_device == nullptr || FClosing) {
      libusb_free_transfer(t);
      throw EUsbNotConnected();
    }
    libusb_fill_bulk_transfer(t, m_device, endpoint, data, count, TransferDone, &completed, timeout);
    const int r = libusb_submit_transfer(t);
    if (r < 0) {
      libusb_free_transfer(t);
      return r;
    }
    FActive = t;
  }
  // Only this instance's context is pumped, so only its own transfers complete here; a canceled
  // transfer still runs the callback, which ends the loop.
  while (!completed) {
    const int r = libusb_handle_events_completed(FContext, &completed);
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
      // The transfer must end before its memory goes: cancel it and keep handling events until it has.
      libusb_cancel_transfer(t);
    }
  }
  bool closedMeanwhile;
  {
    std::lock_guard<std::mutex> s(FStateLock);
    FActive = nullptr;
    // Tells a cancellation by close, which throws, from one caused by an event-handling error,
    // which returns LIBUSB_ERROR_INTERRUPTED.
    closedMeanwhile = FClosing;
  }
  const libusb_transfer_status status = t->status;
  const int32_t actual = t->actual_length;
  libusb_free_transfer(t);
  // Transfer statuses become negative libusb error codes, the convention write and read return.
  // Any bytes moved before a timeout or stall are not reported.
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return actual;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
      if (closedMeanwhile) throw EUsbNotConnected();
      return LIBUSB_ERROR_INTERRUPTED;
    default:
      return LIBUSB_ERROR_IO;
  }
}

// Without an open device, close returns at once. Otherwise it marks the close and cancels the
// transfer under FStateLock alone, then blocks on FIoLock until Transfer has returned.
void TUsbBulkDevice::close() {
  {
    std::lock_guard<std::mutex> s(FStateLock);
    if (m_device == nullptr) return;
    FClosing = true;
    if (FActive) libusb_cancel_transfer(FActive);
  }
  std::lock_guard<std::mutex> io(FIoLock);
  CloseLocked();
}

// Open and close call it with FIoLock held. The handle is detached under FStateLock first, so
// connected() turns false before libusb_close, and FClosing is reset for the next open.
void TUsbBulkDevice::CloseLocked() {
  libusb_device_handle* h;
  int32_t claimed;
  {
    std::lock_guard<std::mutex> s(FStateLock);
    h = m_device;
    claimed = m_iface;
    m_device = nullptr;
    m_iface = -1;
    FClosing = false;
  }
  if (h == nullptr) return;
  if (claimed >= 0) libusb_release_interface(h, claimed);
  libusb_close(h);
}

}  // namespace kavrin
