// Device settings go through the kernel's termios2 interface: it takes any baud rate (BOTHER), and it
// reports the kernel's own answer. glibc's tcsetattr fails with EINVAL when a device keeps none of the
// requested changes (a pseudo-terminal asked only for parity), which would fail every exchange on a
// pseudo-terminal. Kept apart from serial_port.cpp because the kernel header cannot share a
// translation unit with <termios.h>.
#include "platform/serial/serial_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kavrin::serial_detail {

int SetDeviceSettings(int fd, const DeviceSettings& s) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_iflag = s.IFlag;
  tio.c_oflag = s.OFlag;
  tio.c_lflag = s.LFlag;
  tio.c_cflag = s.CFlag & ~(CBAUD | (CBAUD << IBSHIFT));
  if (s.CustomBaud != 0) {
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = s.CustomBaud;
    tio.c_ospeed = s.CustomBaud;
  } else {
    tio.c_cflag |= s.CFlag & CBAUD;  // input speed follows the output speed
  }
  static_assert(sizeof(s.Cc) >= NCCS);
  std::memcpy(tio.c_cc, s.Cc, NCCS);
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

int GetBaud(int fd, uint32_t& baud) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  baud = tio.c_ospeed;
  return 0;
}

}  // namespace kavrin::serial_detail
