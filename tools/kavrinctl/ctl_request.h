// Command-line form of a Modbus exchange: what kavrinctl parses from its arguments and the property
// arrays it hands to the server's AnyTransport and AnyMaster.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/variant.h"
#include "tools/kavrinctl/ctl_modem.h"
#include "tools/kavrinctl/ctl_tftp.h"
#include "tools/kavrinctl/ctl_usb.h"

namespace kavrin::ctl {

// Bad command line: kavrinctl prints the message and exits with 2.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TCtlOptions {
  std::string command = "modbus";  // "modbus", "usb-list" or "stats"
  int32_t statsLink = -1;          // stats --link ID; -1: every link
  bool statsTable = false;         // stats --table
  bool statsHelp = false;          // stats --help
  std::string server;              // endpoint override ("unix:/path"); empty = the usual resolution
  std::string transport;           // "rs232", "rs485", "modem", "usb" or "tftp"
  std::string port;
  int baud = 9600;
  int addr = 1;
  std::string mode = "rtu";
  std::string parity = "none";
  int retries = 1;
  bool adjustToWord = false;  // byte-sized values take a whole register (value in the low byte)
  int answerDelayMs = 1000;
  int byteTimeoutMs = 5;
  int periodMs = 0;  // 0 = one request
  int repeat = 1;    // results to collect for a periodic request
  int linkTimeoutMs = 10000;
  std::string call;
  std::vector<std::string> args;
  TCtlUsbOptions usb;
  bool usbOptionGiven = false;
  TCtlModemOptions modem;
  TCtlTftpOptions tftp;
};

// Parses argv (without the program name). Returns false when help was asked for.
bool ParseCommandLine(const std::vector<std::string>& argv, TCtlOptions& out);

// Checks the link and master options once they are all read (transport, port, the USB, TFTP and modem
// options, the speed) and reads the proxy password of a TFTP link. EUsageError for what is missing.
void FinishLinkOptions(TCtlOptions& o);

// A link and its Modbus master described by the link and master options alone, as the words of a
// [ModbusTcp] unit line: "--transport rs485 --port /dev/ttyUSB0 --speed 19200 --addr 1". One syntax with
// kavrinctl's command line, read by the same code. EUsageError for any other word or a bad value.
void ParseLinkOptions(const std::vector<std::string>& words, TCtlOptions& o);

// The words of a line, split at blanks; double quotes keep blanks inside a word ("a b" is one word).
std::vector<std::string> SplitWords(const std::string& line);

// The help text of `kavrinctl --help`, and of `kavrinctl usb-list --help`.
std::string HelpText();
std::string UsbListHelpText();

// A whole number in decimal or with "0x" in hexadecimal, between min and max; EUsageError naming `what`.
// `kavrinctl stats --help`.
std::string StatsHelpText();
int64_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max);

// Transport speed index of a baud rate (1200 ... 115200), EUsageError for others.
int SpeedIndexOfBaud(int baud);

TVariant BuildTransportProps(const TCtlOptions& o);
TVariant BuildMasterProps(const TCtlOptions& o);
// The task property array of the call with the given query ID; EUsageError for bad call arguments.
TVariant BuildTaskProps(const TCtlOptions& o, int32_t qid);

// One exchange result array as the JSON line kavrinctl prints.
std::string ResultToJson(const TVariant& result);
// The MBResult code of an exchange result array (element 5), -1 when the array is malformed.
int ResultCode(const TVariant& result);

// A variant as JSON: numbers, strings, booleans, arrays (2-D as rows); empty and null as null.
std::string VariantToJson(const TVariant& v);

}  // namespace kavrin::ctl
