/*
 * Reads the [ModbusTcp] section and owns the server's single Modbus TCP service.
 * ReadModbusTcpSettings replaces out-of-range values with defaults, refuses bad or repeated unit
 * lines, and gives units with equal transport and master options one shared link index. The
 * service builds the factory links first and the frontend over them, and on destruction stops the
 * frontend before releasing the links. StartModbusTcp keeps the instance only when it is enabled
 * and Start succeeds.
 */
#include "server/modbus_tcp/modbus_tcp_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "platform/ini.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::mbtcp {
namespace {

std::unique_ptr<TModbusTcpService> gService;

// "Unit17" (any letter case) → 17; -1 for other keys or numbers beyond 255.
int UnitOfKey(const std::string& key) {
  // Sizes 5 to 7 allow "Unit" plus one to three digits: "uNiT017" gives 17, while "Unit999" passes
  // the loop with 999 and is refused by the final bound.
  if (key.size() < 5 || key.size() > 7) return -1;
  std::string head = key.substr(0, 4);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head != "unit") return -1;
  int n = 0;
  for (size_t i = 4; i < key.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return -1;
    n = n * 10 + (key[i] - '0');
  }
  return n <= 255 ? n : -1;
}

}  // namespace

TModbusTcpSettings ReadModbusTcpSettings(const TIniFile& ini) {
  TModbusTcpSettings s;
  s.Enabled = ini.ReadBool(kSection, "Enabled", false);
  s.Frontend.Address = ini.ReadString(kSection, "Address", s.Frontend.Address);
  const int maxConnections = ini.ReadInteger(kSection, "MaxConnections", 64);
  s.Frontend.MaxConnections = maxConnections >= 1 ? maxConnections : 64;
  if (maxConnections < 1)
    s.Problems.push_back(fmt::format("MaxConnections={} заменено на 64", maxConnections));
  const int idle = ini.ReadInteger(kSection, "IdleTimeout", 60);
  // Zero is kept and means connections are never closed for idling; 90 becomes 90000 ms.
  s.Frontend.IdleTimeoutMs = static_cast<uint32_t>(idle >= 0 ? idle : 60) * 1000u;
  if (idle < 0) s.Problems.push_back(fmt::format("IdleTimeout={} заменено на 60", idle));
  const int linkIdle = ini.ReadInteger(kSection, "LinkIdleTimeout", 30);
  // Unlike IdleTimeout, zero is not accepted here and becomes 30 seconds.
  s.LinkIdleMs = static_cast<uint32_t>(linkIdle >= 1 ? linkIdle : 30) * 1000u;
  if (linkIdle < 1) s.Problems.push_back(fmt::format("LinkIdleTimeout={} заменено на 30", linkIdle));

  std::vector<std::string> keys;  // link key of each entry of s.Links
  for (const std::string& key : ini.ReadSection(kSection)) {
    const int unit = UnitOfKey(key);
    if (unit < 0) continue;
    const std::string text = ini.ReadString(kSection, key, "");
    ctl::TCtlOptions o;
    try {
      ctl::ParseLinkOptions(ctl::SplitWords(text), o);
    } catch (const std::exception& e) {
      s.Problems.push_back(fmt::format("{}={} не принято: {}", key, text, e.what()));
      continue;
    }
    // The first line for a unit, in the order ReadSection yields keys, wins; later ones are only
    // reported.
    if (std::any_of(s.Frontend.Units.begin(), s.Frontend.Units.end(),
                    [&](const TUnitRoute& r) { return r.Unit == unit; })) {
      s.Problems.push_back(fmt::format("{} повторяет адрес {}, строка не принята", key, unit));
      continue;
    }
    const TVariant transport = ctl::BuildTransportProps(o);
    TVariant master = ctl::BuildMasterProps(o);
    // Units on one link with the same mode, parity and retries share one master: each request names
    // its own device address.
    master[1] = TVariant(int32_t{0});
    // Two lines that differ only in device address produce the same key and therefore the same
    // link.
    const std::string linkKey = ctl::VariantToJson(transport) + ctl::VariantToJson(master);
    // keys grows in step with s.Links, so a position found in keys is also the index into s.Links;
    // a miss gives keys.size(), the index the new entry takes.
    size_t link = std::find(keys.begin(), keys.end(), linkKey) - keys.begin();
    if (link == keys.size()) {
      keys.push_back(linkKey);
      s.Links.push_back(TLinkSpec{transport, master, fmt::format("{} {}", o.transport, ctl::LinkName(o))});
    }
    s.Frontend.Units.push_back(
        TUnitRoute{static_cast<uint8_t>(unit), link, static_cast<uint8_t>(o.addr), text});
  }
  // Sorting moves only routes; their Link indices still point into s.Links unchanged.
  std::sort(s.Frontend.Units.begin(), s.Frontend.Units.end(),
            [](const TUnitRoute& a, const TUnitRoute& b) { return a.Unit < b.Unit; });
  return s;
}

// FLinks is declared before FFrontend, so it is built first and *FLinks is valid when the frontend
// takes it.
TModbusTcpService::TModbusTcpService(TServerFactory& factory, TModbusTcpSettings settings)
    : FLinks(std::make_unique<TFactoryLinks>(factory, std::move(settings.Links), settings.LinkIdleMs)),
      FFrontend(std::make_unique<TModbusTcpFrontend>(std::move(settings.Frontend), *FLinks)) {}

TModbusTcpService::~TModbusTcpService() {
  FFrontend->Stop();
  FFrontend.reset();
  FLinks.reset();
}

bool TModbusTcpService::Start(std::string& error) {
  return FFrontend->Start(error);
}

void StartModbusTcp(const std::string& iniFile) {
  TIniFile ini(iniFile);
  TModbusTcpSettings settings = ReadModbusTcpSettings(ini);
  // A disabled section logs none of its problems.
  if (!settings.Enabled) return;
  for (const std::string& p : settings.Problems) LogMessage("Modbus TCP: " + p);
  TServerFactory* factory = ServerFactory();
  if (factory == nullptr) return;
  auto service = std::make_unique<TModbusTcpService>(*factory, std::move(settings));
  std::string error;
  // On failure the local service is destroyed here, and its destructor stops the frontend, so
  // gService stays null.
  if (!service->Start(error)) {
    LogMessage("Modbus TCP: приём соединений не открыт: " + error);
    return;
  }
  gService = std::move(service);
}

void StopModbusTcp() {
  gService.reset();
}

TModbusTcpService* ModbusTcp() {
  return gService.get();
}

}  // namespace kavrin::mbtcp
