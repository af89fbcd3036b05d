// Property arrays for tests: the transport, master and task arrays of the server's objects, built by
// kavrinctl's own request builders (so the tests and the command-line client agree on every layout),
// and a short form for any other one-dimensional array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/variant.h"

namespace kavrin::test {

// A one-dimensional array from lower bound 0: Arr({2, qid, 0, 1, dtSignedWord, 1}).
TVariant Arr(std::vector<TVariant> items, TVarType elemType = varVariant);

// An RS-232 or RS-485 link. Speed is the speed index (TTransportSpeed), out-of-range ones included, so
// that a test can hand the transport what no client would.
struct TSerialLink {
  std::string Port{};
  int Speed = 3;  // ts9600
  int Flow = 0;   // RS-232: 1 = hardware (RTS/CTS)
  int AnswerDelayMs = 1000;
  int ByteTimeoutMs = 1;
  int Retries = 1;
  int LastByte = 0;  // RS-485
};
TVariant Rs232Props(const TSerialLink& link);
TVariant Rs485Props(const TSerialLink& link);

// A dial-up modem link (kind 2).
struct TModemLink {
  std::string Port{};
  int Speed = 3;  // ts9600
  int Flow = 0;
  int AnswerDelayMs = 1000;
  int ByteTimeoutMs = 5;
  int Retries = 1;
  std::string Phone{};
  std::string Init{};  // initialisation command, empty = none
  bool Pulse = false;
  int ConnectTimeoutS = 60;
  int Attempts = 1;
  int BetweenS = 5;
};
TVariant ModemProps(const TModemLink& link);

// A USB bulk link (kind 4).
struct TUsbLink {
  int Vid = 0;
  int Pid = 0;
  int ReadTimeoutMs = 500;
  int WriteTimeoutMs = 500;
  int Config = 1;
  int Iface = 0;
};
TVariant UsbProps(const TUsbLink& link);

// A TFTP link (kind 3); through a SOCKS5 relay when ProxyHost is given.
struct TTftpLink {
  std::string Host{};
  int Port = 69;
  int ReadTimeoutMs = 4000;
  std::string ProxyHost{};
  int ProxyPort = 0;
  std::string ProxyUser{};
  std::string ProxyPassword{};
};
TVariant TftpProps(const TTftpLink& link);

// The Modbus master property array (kind 0).
struct TModbusMasterSettings {
  int Addr = 1;
  bool Ascii = false;
  int Parity = 0;  // TModbusParity: 0 none, 1 odd, 2 even
  int Retries = 1;
  bool AdjustToWord = false;
  bool OptimalUseFunction = true;
};
TVariant ModbusMasterProps(const TModbusMasterSettings& settings);

// The task property array of a kavrinctl call, e.g. ModbusTaskProps("read-holding", {"0", "2", "u16"}, 7):
// call names and arguments as `kavrinctl modbus --help` lists them. Throws ctl::EUsageError for a call
// kavrinctl would refuse.
TVariant ModbusTaskProps(const std::string& call, std::vector<std::string> args, int32_t qid,
                         int periodMs = 0);

}  // namespace kavrin::test
