/*
 * Builds the tests' property arrays by filling kavrinctl's option record and calling its own
 * builders, then overwriting the few fields those builders fix, so a test can set values no client
 * would send. Serial kinds share one option filler and one array patcher; USB, TFTP, master and
 * task arrays are built directly from their option sections.
 */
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

// The options every serial kind shares (TSerialLink, TModemLink).
template <typename TLink>
ctl::TCtlOptions SerialOptions(const char* kind, const TLink& link) {
  ctl::TCtlOptions o;
  o.transport = kind;
  o.port = link.Port;
  o.answerDelayMs = link.AnswerDelayMs;
  o.byteTimeoutMs = link.ByteTimeoutMs;
  o.retries = link.Retries;
  return o;
}

// kavrinctl's serial array with the speed index and the kind's own fixed field (flow or last byte) set
// to the test's values.
TVariant SerialProps(const ctl::TCtlOptions& o, int speed, int fieldPos, int field) {
  // The array is built first and then patched, so an out-of-range speed index or field value
  // reaches the array untouched instead of through the builder's own choices.
  TVariant props = ctl::BuildTransportProps(o);
  props[kSerialSpeed] = TVariant(int32_t{speed});
  props[fieldPos] = TVariant(int32_t{field});
  return props;
}

const char* ParityName(int parity) {
  // Only 0, 1 and 2 map to a name; anything else throws before BuildMasterProps is called, so no
  // master array is made for a bad parity.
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
  // Lower bound 0 and the given element type, with varVariant as the default from the header.
  return TVariant::Array(std::move(items), 0, elemType);
}

TVariant Rs232Props(const TSerialLink& link) {
  return SerialProps(SerialOptions("rs232", link), link.Speed, kRs232Flow, link.Flow);
}

TVariant Rs485Props(const TSerialLink& link) {
  return SerialProps(SerialOptions("rs485", link), link.Speed, kRs485LastByte, link.LastByte);
}

TVariant ModemProps(const TModemLink& link) {
  ctl::TCtlOptions o = SerialOptions("modem", link);
  o.modem.phone = link.Phone;
  o.modem.init = link.Init;
  o.modem.pulse = link.Pulse;
  o.modem.connectTimeoutS = link.ConnectTimeoutS;
  o.modem.attempts = link.Attempts;
  o.modem.betweenS = link.BetweenS;
  return SerialProps(o, link.Speed, kModemFlow, link.Flow);
}

// No range check is made here: the settings test hands Vid 0x10000 or Config 256 through this
// function and expects only SetProps to refuse them.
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
  // Written after the build, at the master array's own index, so the test's value replaces
  // whatever the builder put there.
  props[kMasterPropOptimalUseFunction] = TVariant(settings.OptimalUseFunction);
  return props;
}

TVariant ModbusTaskProps(const std::string& call, std::vector<std::string> args, int32_t qid, int periodMs) {
  ctl::TCtlOptions o;
  o.call = call;
  o.args = std::move(args);
  o.periodMs = periodMs;
  // The queue id goes to the builder beside the options, not through them.
  return ctl::BuildTaskProps(o, qid);
}

}  // namespace kavrin::test
