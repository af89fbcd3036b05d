// kavrinctl's USB link: the options of `--transport usb` and the USB transport property array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrin {
class TVariant;
}

namespace kavrin::ctl {

struct TCtlOptions;

struct TCtlUsbOptions {
  int vid = -1;  // required with --transport usb
  int pid = -1;
  int config = 1;
  int iface = 0;
  int readTimeoutMs = 500;
  int writeTimeoutMs = 500;
};

// Takes a USB option at argv[i] (and its value, advancing i). False when argv[i] is not one.
bool ParseUsbOption(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o);
// EUsageError when a USB option was given without --transport usb, or the IDs are missing.
void CheckUsbOptions(const TCtlOptions& o);
// Transport property array: kind 4, vendor ID, product ID, read and write timeout, configuration, interface.
TVariant BuildUsbTransportProps(const TCtlOptions& o);
// "USB device 0x1209:0x0001" for messages.
std::string UsbLinkName(const TCtlOptions& o);
// Help lines of the USB options.
std::string UsbHelpText();

// `kavrinctl usb-list`: prints the system's USB devices, one "VID = 0x.. PID = 0x.." line each.
// Returns the exit status.
int RunUsbList();

}  // namespace kavrin::ctl
