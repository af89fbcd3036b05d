/*
 * Builds the machine's serial port list from a tty class directory and a device directory,
 * reporting failures as missing data rather than exceptions. It first maps each /dev/serial/by-id
 * link's target file name to the link path. It then keeps only tty entries with a device behind
 * them, drops legacy ports that report no UART, joins in the by-id names and sorts the result by
 * path.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/serial/serial_port.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Returns an empty string when the file cannot be opened or is empty.
std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysClassTty, const std::string& devDir) {
  std::vector<SerialPortInfo> result;
  std::error_code ec;
  // Names under by-id resolve to the kernel names they point at.
  std::map<std::string, std::string> byId;
  const fs::path byIdDir = fs::path(devDir) / "serial" / "by-id";
  // A missing by-id directory leaves the map empty, so no port gets a ById name. When two links
  // point at one device, the later one iterated wins.
  for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const fs::path target = fs::read_symlink(it->path(), e2);
    if (e2) continue;
    byId[target.filename().string()] = it->path().string();
  }
  ec.clear();
  // An unreadable tty directory yields an empty list.
  for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code e2;
    if (!fs::exists(entry / "device", e2)) continue;  // virtual terminals have no device behind them
    SerialPortInfo info;
    info.Name = entry.filename().string();
    const fs::path driverLink = fs::read_symlink(entry / "device" / "driver", e2);
    if (!e2) info.Driver = driverLink.filename().string();
    // serial8250 registers every legacy port whether a UART answers or not; type 0 means none.
    if (info.Driver == "serial8250" || fs::exists(entry / "type", e2)) {
      // An unreadable type file gives an empty line, so the port is kept.
      const std::string type = ReadFirstLine(entry / "type");
      if (!type.empty() && type == "0") continue;
    }
    info.Path = (fs::path(devDir) / info.Name).string();
    auto b = byId.find(info.Name);
    if (b != byId.end()) info.ById = b->second;
    info.Description = info.Name;
    // The by-id link's name is preferred over the driver name; with neither, Description is the
    // bare kernel name.
    if (!info.ById.empty())
      info.Description += " (" + fs::path(info.ById).filename().string() + ")";
    else if (!info.Driver.empty())
      info.Description += " (" + info.Driver + ")";
    result.push_back(std::move(info));
  }
  std::sort(result.begin(), result.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.Path < b.Path; });
  return result;
}

std::vector<SerialPortInfo> ListSerialPorts() {
  return ListSerialPorts("/sys/class/tty", "/dev");
}

}  // namespace kavrin
