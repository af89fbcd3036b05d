#include "server/transports/usb_transport.h"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/variant.h"
#include "server/core/props_reader.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

namespace {

// Connection steps fail with these texts; Connect turns them into false.
class EUsbConnect : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

TUSBTransport::TUSBTransport() : FUsbBulkDevice(std::make_unique<TUsbBulkDevice>()) {
  FTransportType = ttUSB;
  std::memset(FReadBuffer, 0, sizeof(FReadBuffer));
  FZedIrurizeDetector = std::make_unique<TZedIrurizeDetector>([this] { Disconnect(); });
  Resume();
}

TUSBTransport::~TUSBTransport() {
  StopWorker();
  FZedIrurizeDetector.reset();
  FUsbBulkDevice.reset();
}

TUSBTransport::TUsbSettings TUSBTransport::ReadUsbSettings(const TVariant& Props) {
  const TPropsReader r(Props);
  TUsbSettings u;
  u.Vid = static_cast<uint16_t>(r.Int(kUsbPropVid, "vendor ID", 0, 0xFFFF));
  u.Pid = static_cast<uint16_t>(r.Int(kUsbPropPid, "product ID", 0, 0xFFFF));
  u.ReadTimeout =
      static_cast<int32_t>(r.Int(kUsbPropReadTimeout, "read timeout, ms (0: none)", 0, INT32_MAX));
  u.WriteTimeout =
      static_cast<int32_t>(r.Int(kUsbPropWriteTimeout, "write timeout, ms (0: none)", 0, INT32_MAX));
  u.Config = static_cast<int32_t>(r.Int(kUsbPropConfig, "configuration", 0, 255));
  u.Iface = static_cast<int32_t>(r.Int(kUsbPropIface, "interface", 0, 255));
  return u;
}

void TUSBTransport::SetProps(const TVariant& Props) {
  LogDebug(fmt::format("[{}] TUSBTransport.SetProps ({})", GetID(), PropsToStr(Props)));
  // Everything is read and checked before anything changes, so a bad array leaves the link as it was.
  const TUsbSettings u = ReadUsbSettings(Props);
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  FVid = u.Vid;
  FPid = u.Pid;
  FReadTimeout = u.ReadTimeout;
  FWriteTimeout = u.WriteTimeout;
  FConfig = u.Config;
  FIface = u.Iface;
}

bool TUSBTransport::CompareProps(const TVariant& Props) {
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    return Props[kUsbPropKind].ToInt32() == FTransportType && Props[kUsbPropVid].ToInt32() == FVid &&
           Props[kUsbPropPid].ToInt32() == FPid && Props[kUsbPropConfig].ToInt32() == FConfig &&
           Props[kUsbPropIface].ToInt32() == FIface;
  } catch (const std::exception&) {
    return false;  // an array that cannot describe a USB link describes none of ours
  }
}

bool TUSBTransport::SameDevice(const TVariant& Props) {
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    return Props[kUsbPropKind].ToInt32() == FTransportType && Props[kUsbPropVid].ToInt32() == FVid &&
           Props[kUsbPropPid].ToInt32() == FPid;
  } catch (const std::exception&) {
    return false;
  }
}

void TUSBTransport::GetDescription(std::string& text) {
  std::lock_guard<TRecursiveLock> g(FLock);
  text = fmt::format("Vid: {}; Pid: {}; Config: {}; Iface: {}", fmt::format("{:04X}", FVid),
                     fmt::format("{:04X}", FPid), FConfig, FIface);
}

bool TUSBTransport::Connect(TEvent* /*AbortEventHandle*/) {
  LogConnecting();
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    if (!FUsbBulkDevice->connected()) {
      try {
        if (TUsbBulkDevice::getDeviceCount() == 0) throw EUsbConnect("Usb устройство не найдено.");
        if (!FUsbBulkDevice->open(FVid, FPid, FConfig)) throw EUsbConnect("Не удалось открыть USB порт.");
        std::vector<uint8_t> endpoints;
        if (FUsbBulkDevice->inputEndpoints(endpoints, FIface) == 0)
          throw EUsbConnect("Ошибка конфигурации ZedIrurize.");
        input_endpoint = endpoints[0];
        if (FUsbBulkDevice->outputEndpoints(endpoints, FIface) == 0)
          throw EUsbConnect("Ошибка конфигурации ZedIrurize.");
        output_endpoint = endpoints[0];
        if (!FUsbBulkDevice->selectInterface(FIface))
          throw EUsbConnect("Ошибка при установке интерфейса ZadAdovivi.");
        FCountByte.store(0);
      } catch (...) {
        // A device left open would make the next Connect report success with no usable endpoints.
        FUsbBulkDevice->close();
        throw;
      }
    }
    return true;
  } catch (const std::exception& e) {
    // The caller only learns "false"; the reason stays in the debug log.
    LogDebug(fmt::format("[{}] TUSBTransport.Connect: {}", GetID(), e.what()));
    return false;
  }
}

void TUSBTransport::Disconnect() {
  // Runs on the factory's thread or the detector's; a running exchange is canceled and waited for.
  FUsbBulkDevice->close();
  FCountByte.store(0);
}

void TUSBTransport::CloseRequested() {
  // Closing the device cancels the transfer in flight and waits for it to end; the exchange then fails
  // with "USB устройство не подключено.", which a closing link does not log.
  if (FUsbBulkDevice) FUsbBulkDevice->close();
}

bool TUSBTransport::RunTask(TBaseTransportTask* task) {
  try {
    if (task->Bufsize < 0 || task->Bufsize > kTransportBufSize) {
      LogError(fmt::format("недопустимая длина запроса {}", task->Bufsize));
      return false;
    }
    uint8_t in, out;
    uint32_t readTimeout, writeTimeout;
    {
      std::lock_guard<TRecursiveLock> g(FLock);
      in = input_endpoint;
      out = output_endpoint;
      readTimeout = static_cast<uint32_t>(FReadTimeout);
      writeTimeout = static_cast<uint32_t>(FWriteTimeout);
    }
    FTempBufSize = 0;
    const int32_t written = FUsbBulkDevice->write(task->Buf, task->Bufsize, out, writeTimeout);
    if (written < 0 || written != task->Bufsize) {
      // The read would only time out; the write's own error says what went wrong.
      if (written == LIBUSB_ERROR_NO_DEVICE) FUsbBulkDevice->close();
      LogError(written < 0 ? "ошибка записи USB: " + TUsbBulkDevice::ErrorName(written)
                           : "запрос передан не полностью");
      return false;
    }
    FCountByte.store(0);
    const int32_t n = FUsbBulkDevice->read(FReadBuffer, kUsbReadSize, in, readTimeout);
    if (n > 0) {
      FCountByte.store(n);
      std::memcpy(FTempBuf, FReadBuffer, static_cast<size_t>(n));
      FTempBufSize = n;
      task->Bufsize = n;
    } else {
      FTempBufSize = 0;
      task->Bufsize = 0;
    }
    if (!task->WaitForAnswer) FTempBufSize = 0;
    if (n < 0 && n != LIBUSB_ERROR_TIMEOUT) {
      // A device that is gone stays gone: later exchanges say so instead of failing on a dead handle.
      if (n == LIBUSB_ERROR_NO_DEVICE) FUsbBulkDevice->close();
      LogError("ошибка чтения USB: " + TUsbBulkDevice::ErrorName(n));
    }
    return n >= 0;
  } catch (const EUsbNotConnected& e) {
    if (FStopExchange.Wait(0)) return false;  // closed under the exchange: the link goes anyway
    LogError(e.what());
    return false;
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
}

void RegisterUsbTransport() {
  TServerFactory::RegisterTransportClass(
      ttUSB, [] { return static_cast<TBaseTransport*>(new TUSBTransport()); }, &TUSBTransport::CheckProps);
}

}  // namespace kavrin
