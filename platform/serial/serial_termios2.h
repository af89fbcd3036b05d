// Internal to the serial layer: the bridge to the kernel's termios2 interface.
#pragma once

#include <cstdint>

namespace kavrin::serial_detail {

// Flag words carry the values of <termios.h>, which the kernel shares; Cc holds the first control
// characters in kernel order (VTIME, VMIN, ...).
struct DeviceSettings {
  unsigned IFlag = 0, OFlag = 0, CFlag = 0, LFlag = 0;
  unsigned char Cc[32] = {};
  uint32_t CustomBaud = 0;  // 0: the Bnnn code in CFlag applies
};

int SetDeviceSettings(int fd, const DeviceSettings& s);  // 0 or errno
int GetBaud(int fd, uint32_t& baud);                     // 0 or errno

}  // namespace kavrin::serial_detail
