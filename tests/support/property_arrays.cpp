#include "tests/support/property_arrays.h"

#include <stdexcept>

#include "server/modbus/modbus_types.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::test {
namespace {

// Positions in the serial link arrays that kavrinctl fills with fixed values.
constexpr int kSerialSpeed = 2;
constexpr int kRs232Flow = 3;
constexpr int kModemFlow = 3;
constexpr int kRs485LastByte = 6;

ctl::TCtlOptions SerialOptions(const char* kind, const std::string& port, int answerDelayMs,
                               int byteTimeoutMs, int retries) {
  ctl::TCtlOptions o;
  o.transport = kind;
  o.port = port;
  o.answerDelayMs = answerDelayMs;
  o.byteTimeoutMs = byteTimeoutMs;
  o.retries = retries;
  return o;
}

const char* ParityName(int parity) {
  switch (parity) {
    case mpNone:
      return "none";
    case mpOdd:
      return "odd";
    case mpEven:
      return "even";
    default:
      throw std::invalid_argument("master parity must be 0, 1 or 2");
  }
}

}  // namespace

TVariant Arr(std::vector<TVariant> items, TVarType elemType) {
  return TVariant::Array(std::move(items), 0, elemType);
}

TVariant Rs232Props(const TSerialLink& link) {
  TVariant props = ctl::BuildTransportProps(
      SerialOptions("rs232", link.Port, link.AnswerDelayMs, link.ByteTimeoutMs, link.Retries));
  props[kSerialSpeed] = TVariant(int32_t{link.Speed});
  props[kRs232Flow] = TVariant(int32_t{link.Flow});
  return props;
}

TVariant Rs485Props(const TSerialLink& link) {
  TVariant props = ctl::BuildTransportProps(
      SerialOptions("rs485", link.Port, link.AnswerDelayMs, link.ByteTimeoutMs, link.Retries));
  props[kSerialSpeed] = TVariant(int32_t{link.Speed});
  props[kRs485LastByte] = TVariant(int32_t{link.LastByte});
  return props;
}

TVariant ModemProps(const TModemLink& link) {
  ctl::TCtlOptions o =
      SerialOptions("modem", link.Port, link.AnswerDelayMs, link.ByteTimeoutMs, link.Retries);
  o.modem.phone = link.Phone;
  o.modem.init = link.Init;
  o.modem.pulse = link.Pulse;
  o.modem.connectTimeoutS = link.ConnectTimeoutS;
  o.modem.attempts = link.Attempts;
  o.modem.betweenS = link.BetweenS;
  TVariant props = ctl::BuildTransportProps(o);
  props[kSerialSpeed] = TVariant(int32_t{link.Speed});
  props[kModemFlow] = TVariant(int32_t{link.Flow});
  return props;
}

TVariant UsbProps(const TUsbLink& link) {
  ctl::TCtlOptions o;
  o.transport = "usb";
  o.usb.vid = link.Vid;
  o.usb.pid = link.Pid;
  o.usb.readTimeoutMs = link.ReadTimeoutMs;
  o.usb.writeTimeoutMs = link.WriteTimeoutMs;
  o.usb.config = link.Config;
  o.usb.iface = link.Iface;
  return ctl::BuildTransportProps(o);
}

TVariant TftpProps(const TTftpLink& link) {
  ctl::TCtlOptions o;
  o.transport = "tftp";
  o.tftp.host = link.Host;
  o.tftp.udpPort = link.Port;
  o.tftp.readTimeoutMs = link.ReadTimeoutMs;
  o.tftp.proxyHost = link.ProxyHost;
  o.tftp.proxyPort = link.ProxyPort;
  o.tftp.proxyUser = link.ProxyUser;
  o.tftp.proxyPassword = link.ProxyPassword;
  return ctl::BuildTransportProps(o);
}

TVariant ModbusMasterProps(const TModbusMasterSettings& settings) {
  ctl::TCtlOptions o;
  o.addr = settings.Addr;
  o.mode = settings.Ascii ? "ascii" : "rtu";
  o.parity = ParityName(settings.Parity);
  o.retries = settings.Retries;
  o.adjustToWord = settings.AdjustToWord;
  TVariant props = ctl::BuildMasterProps(o);
  props[kMasterPropOptimalUseFunction] = TVariant(settings.OptimalUseFunction);
  return props;
}

TVariant ModbusTaskProps(const std::string& call, std::vector<std::string> args, int32_t qid, int periodMs) {
  ctl::TCtlOptions o;
  o.call = call;
  o.args = std::move(args);
  o.periodMs = periodMs;
  return ctl::BuildTaskProps(o, qid);
}

}  // namespace kavrin::test
