// `kavrinctl usb-list` reads the USB devices on this machine itself: the IDs a USB link needs are those
// of a device plugged into the machine the server runs on.
#include <cstdio>

#include "server/transports/usb_bulk_device.h"
#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_usb.h"

namespace kavrin::ctl {

int RunUsbList() {
  if (!TUsbBulkDevice::isUsbLibInstalled()) {
    Report("the USB library could not start");
    return kExitFailedResult;
  }
  std::vector<std::string> list;
  TUsbBulkDevice::getDeviceList(list);
  for (const std::string& line : list) std::printf("%s\n", line.c_str());
  if (list.empty()) Report("no USB devices found on this machine");
  return 0;
}

}  // namespace kavrin::ctl
