/*
 * Reads the USB link's options, checks them against the transport, and builds its property array
 * and its name for messages. ParseUsbOption consumes an option and its value while the command
 * line is read and records that a USB option was seen; CheckUsbOptions then uses that flag and the
 * -1 ID defaults to reject misplaced or incomplete options.
 */
#include "tools/kavrinctl/ctl_usb.h"

#include <fmt/format.h>

#include "platform/variant.h"
#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {

bool ParseUsbOption(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o) {
  const std::string& a = argv[i];
  int* target = nullptr;
  int max = 0;
  // Each option picks its field and upper limit; one ParseInt call below reads the value, decimal
  // or 0x hex, between 0 and that limit.
  if (a == "--vid") {
    target = &o.usb.vid, max = 0xFFFF;
  } else if (a == "--pid") {
    target = &o.usb.pid, max = 0xFFFF;
  } else if (a == "--config") {
    target = &o.usb.config, max = 255;
  } else if (a == "--iface") {
    target = &o.usb.iface, max = 255;
  } else if (a == "--write-timeout") {
    target = &o.usb.writeTimeoutMs, max = 600000;
  } else {
    return false;
  }
  *target = static_cast<int>(ParseInt(OptionValue(argv, i), a, 0, max));
  // Set even when the value equals the default, so CheckUsbOptions refuses any USB option given
  // with another transport.
  o.usbOptionGiven = true;
  return true;
}

void CheckUsbOptions(const TCtlOptions& o) {
  if (o.transport != "usb") {
    if (o.usbOptionGiven)
      throw EUsageError("--vid, --pid, --config, --iface and the timeouts need --transport usb");
    return;
  }
  // -1 is the unset default; ParseInt's minimum of 0 keeps a given ID from being negative.
  if (o.usb.vid < 0 || o.usb.pid < 0) throw EUsageError("--transport usb needs --vid and --pid");
}

TVariant BuildUsbTransportProps(const TCtlOptions& o) {
  return TVariant::Array({TVariant(int32_t{4}), TVariant(int32_t{o.usb.vid}), TVariant(int32_t{o.usb.pid}),
                          TVariant(int32_t{o.usb.readTimeoutMs}), TVariant(int32_t{o.usb.writeTimeoutMs}),
                          TVariant(int32_t{o.usb.config}), TVariant(int32_t{o.usb.iface})});
}

std::string UsbLinkName(const TCtlOptions& o) {
  // {:04X} pads to four hex digits: vid 0x1209 and pid 1 give "USB device 0x1209:0x0001".
  return fmt::format("USB device 0x{:04X}:0x{:04X}", o.usb.vid, o.usb.pid);
}

std::string UsbHelpText() {
  return R"(USB link (--transport usb; one bulk write per request, one bulk read per answer):
  --vid ID --pid ID         vendor and product ID, e.g. 0x1209 (required; see kavrinctl usb-list)
  --config N                configuration value (default 1)
  --iface N                 interface number (default 0)
  --read-timeout MS         bulk read timeout (default 500)
  --write-timeout MS        bulk write timeout (default 500)
)";
}

}  // namespace kavrin::ctl
