/*
 * Turns the modbus command's line into property arrays for a link, a master and a task, and turns
 * each task result back into one JSON line. ParseCommandLine reads the line through
 * ReadCommandLine with ReadModbusOption as its option reader, and lets usb-list or stats take the
 * line instead. It then finishes the link options and builds the task once so bad call arguments
 * fail before anything is sent. BuildTransportProps, BuildMasterProps and BuildTaskProps then work
 * from the same options, and ResultToJson formats each result. ParseLinkOptions and SplitWords
 * read link options from one line of text instead.
 */
#include "tools/kavrinctl/ctl_request.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "platform/json_text.h"
#include "server/modbus/modbus_types.h"
#include "tools/kavrinctl/ctl_archive.h"
#include "tools/kavrinctl/ctl_command.h"

namespace kavrin::ctl {
namespace {

struct TTypeInfo {
  int32_t code;  // MBDataType
  // Inclusive range that ParseInt enforces on a value of this type; f32 leaves it unused because
  // its text goes through ParseFloat.
  int64_t min;
  int64_t max;
};

const std::map<std::string, TTypeInfo>& Types() {
  // Built once on first use; each integer range matches its C++ type, so the casts in TypedValue
  // never lose a value that passed the check.
  static const std::map<std::string, TTypeInfo> types = {
      {"i8", {dtSignedByte, -128, 127}},
      {"u8", {dtUnsignedByte, 0, 255}},
      {"i16", {dtSignedWord, -32768, 32767}},
      {"u16", {dtUnsignedWord, 0, 65535}},
      {"i32", {dtSignedDoubleWord, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}},
      {"u32", {dtUnsignedDoubleWord, 0, std::numeric_limits<uint32_t>::max()}},
      {"f32", {dtSingle, 0, 0}},
  };
  return types;
}

const TTypeInfo& TypeOf(const std::string& name) {
  auto it = Types().find(name);
  // Type names are case-sensitive: "U16" is unknown.
  if (it == Types().end())
    throw EUsageError(fmt::format("unknown TYPE '{}' (one of i8 u8 i16 u16 i32 u32 f32)", name));
  return it->second;
}

float ParseFloat(const std::string& text) {
  char* end = nullptr;
  // strtod takes exponents such as "1e3"; the end-pointer check rejects trailing text, and
  // isfinite rejects "inf" and "nan".
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d))
    throw EUsageError(fmt::format("value '{}' is not a finite number", text));
  return static_cast<float>(d);
}

TVariant TypedValue(const TTypeInfo& t, const std::string& text) {
  // f32 is handled before ParseInt because its table range is 0..0 and would refuse every nonzero
  // value.
  if (t.code == dtSingle) return TVariant(ParseFloat(text));
  const int64_t v = ParseInt(text, "value", t.min, t.max);
  switch (t.code) {
    case dtSignedByte:
      return TVariant(static_cast<int8_t>(v));
    case dtUnsignedByte:
      return TVariant(static_cast<uint8_t>(v));
    case dtSignedWord:
      return TVariant(static_cast<int16_t>(v));
    case dtUnsignedWord:
      return TVariant(static_cast<uint16_t>(v));
    case dtSignedDoubleWord:
      return TVariant(static_cast<int32_t>(v));
    // Only dtUnsignedDoubleWord is left here, since TypeOf returns nothing but the seven table
    // types and dtSingle returned above.
    default:
      return TVariant(static_cast<uint32_t>(v));
  }
}

void NeedArgs(const TCtlOptions& o, size_t min, size_t max, const char* usage) {
  // Inclusive bounds on the argument count: read-holding needs exactly 3, so "read-holding 0 2"
  // throws "usage: read-holding REG COUNT TYPE".
  if (o.args.size() < min || o.args.size() > max)
    throw EUsageError(fmt::format("usage: {} {}", o.call, usage));
}

// What one request of a Modbus function carries at most: registers read (3, 4) and written (16), coils
// read (1, 2) and written (15). The server refuses a longer request only by its result code.
constexpr int32_t kMaxReadRegisters = 125;
constexpr int32_t kMaxWriteRegisters = 123;
constexpr int32_t kMaxReadCoils = 2000;
constexpr size_t kMaxWriteCoils = 1968;

// Registers that count values of type t take (the server's sizing: bytes, rounded up to whole registers).
void CheckRegisterCount(const TCtlOptions& o, int function, const TTypeInfo& t, int32_t count, int32_t max) {
  // One byte for i8/u8 unless --adjust-to-word gives each value a whole register, two for 16-bit
  // types, four for 32-bit types and f32.
  const int32_t byteSize =
      t.code == dtSingle || t.code == dtSignedDoubleWord || t.code == dtUnsignedDoubleWord ? 4
      : t.code == dtSignedWord || t.code == dtUnsignedWord || o.adjustToWord               ? 2
                                                                                           : 1;
  // Bytes rounded up to registers: 3 u8 values take (3 + 1) / 2 = 2; 63 f32 values take (252 + 1)
  // / 2 = 126, over 125, so the message offers 125 × 2 / 4 = 62 values.
  const int32_t registers = (count * byteSize + 1) / 2;
  if (registers > max)
    throw EUsageError(
        fmt::format("{}: {} values take {} registers, function {} carries at most {} ({} values)", o.call,
                    count, registers, function, max, max * 2 / byteSize));
}

int32_t Reg(const std::string& text) {
  // Register and coil addresses, decimal or 0x hex, within 0..65535.
  return static_cast<int32_t>(ParseInt(text, "register", 0, 65535));
}

}  // namespace

int64_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int base = 10;
  // A 0x or 0X prefix with at least one digit after it switches to base 16; "0x" alone stays base
  // 10 and fails the end check.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(first, last, v, base);
  // Both from_chars failures, including a number beyond int64, give the same message; a partial
  // parse such as "12ab" fails on ptr.
  if (text.empty() || ec != std::errc() || ptr != last)
    throw EUsageError(fmt::format("{} must be a whole number, got '{}'", what, text));
  if (v < min || v > max)
    throw EUsageError(fmt::format("{} must be between {} and {}, got {}", what, min, max, v));
  return v;
}

int SpeedIndexOfBaud(int baud) {
  static const int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  // The position in this list is what the link properties carry as the speed: 9600 gives 3.
  for (int i = 0; i < 8; ++i)
    if (kBauds[i] == baud) return i;
  throw EUsageError(fmt::format(
      "--speed {} is not supported (1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200)", baud));
}

std::string HelpText() {
  // Built from the general text, the modem and USB help, the TFTP options and calls, then the
  // archive help; the option lists here must follow the readers below.
  return R"(kavrinctl: command-line client of the KavrinSrv exchange server.

Usage: kavrinctl [--server ENDPOINT] modbus OPTIONS CALL ARGS...
  or:  kavrinctl [--server ENDPOINT] bitbus OPTIONS CALL ARGS...
  or:  kavrinctl usb-list
  or:  kavrinctl [--server ENDPOINT] stats [OPTIONS]
  or:  kavrinctl --help | --version

Commands:
  modbus      Modbus requests through the server's AnyTransport and AnyMaster (below)
  bitbus      BitBus calls through the server's BBComMaster (kavrinctl bitbus --help)
  usb-list    the USB devices of this machine, "VID = 0x.. PID = 0x.." each
  stats       the server's link and master statistics since its start (kavrinctl stats --help)

Link and master options:
  --transport rs232|rs485|modem|usb|tftp  kind of link (required); modem, USB and TFTP options below
  --port PATH               serial device, e.g. /dev/ttyUSB0 or /dev/pts/3 (required for serial and modem links)
  --speed BAUD              1200 2400 4800 9600 19200 38400 57600 115200 (default 9600)
  --addr N                  device address 0..247, 0 = broadcast (default 1)
  --mode rtu|ascii          Modbus transmission mode (default rtu)
  --parity none|odd|even    character parity (default none)
  --retries N               attempts per request (default 1)
  --adjust-to-word          i8/u8 values take a whole register each, value in the low byte
  --answer-delay MS         wait for the first answer byte (default 1000)
  --byte-timeout MS         silence that ends an answer (default 5; raised to the speed's character time)
  --period MS [--repeat N]  periodic request: collect N results (default 1), one every MS milliseconds
  --link-timeout MS         how long to wait for the link to open (default 10000)
  --server ENDPOINT         the server running at ENDPOINT: unix:PATH or a socket PATH, as the server
                            takes $KAVRIN_ENDPOINT; it is never started on demand. Without --server:
                            the local server ($KAVRIN_ENDPOINT, else $XDG_RUNTIME_DIR/kavrinsrv.sock,
                            else /tmp/kavrinsrv-<uid>/kavrinsrv.sock), or the one registered with
                            KavrinSrv /RegServer, started on demand when none runs

)" + ModemHelpText() +
         UsbHelpText() +
         R"(
TFTP link (--transport tftp; requests travel as TFTP reads over UDP):
  --host H                  device host name or address (required)
  --udp-port P              device UDP port (default 69)
  --read-timeout MS         wait for the device's reply (default 4000)
  --proxy HOST:PORT         through a SOCKS5 relay ([IPV6]:PORT for an IPv6 address)
  --proxy-user U            SOCKS5 user name
  --proxy-password-file F   file holding the SOCKS5 password (one line); without it the password is
                            taken from $KAVRIN_PROXY_PASSWORD. It is never taken on the command line.

Calls (TYPE is one of i8 u8 i16 u16 i32 u32 f32):
  read-holding REG COUNT TYPE     holding registers (function 3; at most 125 registers)
  read-input REG COUNT TYPE       input registers (function 4; at most 125 registers)
  write-holding REG TYPE VALUE... holding registers (function 6 for one 16-bit value, else 16: at most
                                  123 registers)
  read-coils FIRST COUNT          coils (function 1; at most 2000)
  read-discrete FIRST COUNT       discrete inputs (function 2; at most 2000)
  write-coils FIRST 0|1...        coils (function 5 for one coil, else 15: at most 1968)
  device-name                     device name (function 17)
  status                          exception status (function 7)
  test [DATA]                     diagnostics 8, sub-function 0, echoes DATA (default 0x1234)
  device-info                     device information (function 70)
  archive KIND ...                the level gauge's archives (function 65), below

)" + ArchiveHelpText() +
         R"(
Output: one JSON object per exchange result on its own line:
  {"qid":1,"call":4,"addr":1,"fun":4,"result":0,"value":[1.5,2.25]}
"result" is the MBResult code (0 = OK, 1 = no answer, 2 = checksum error, 11 = illegal data address ...).
A failed result is followed on standard error by the link's last error when the link has one
(e.g. a SOCKS5 relay that refused).

Exit status: 0 when every result is 0, 1 otherwise (or when the link cannot be opened),
2 on bad usage or when the server cannot be reached.
)";
}

namespace {

// The modbus command's options; false for a word that is none of them.
bool ReadModbusOption(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o) {
  const std::string& a = argv[i];
  // The option-name parameter is unused; each call advances i onto the value through OptionValue.
  auto value = [&](const std::string&) -> const std::string& { return OptionValue(argv, i); };
  if (a == "--transport") {
    o.transport = value(a);
    if (o.transport != "rs232" && o.transport != "rs485" && o.transport != "modem" && o.transport != "usb" &&
        o.transport != "tftp")
      throw EUsageError("--transport must be rs232 or rs485 (serial line), modem (dial-up), usb or tftp");
  } else if (a == "--read-timeout") {
    // USB and TFTP links both wait for the device's reply this long; each keeps its own default.
    o.usb.readTimeoutMs = o.tftp.readTimeoutMs =
        static_cast<int>(ParseInt(value(a), "--read-timeout", 0, 600000));
  } else if (ParseTftpOption(a, value, o)) {
  } else if (a == "--port") {
    o.port = value(a);
  } else if (a == "--speed") {
    // Any rate from 1 to 10000000 passes here; FinishLinkOptions later limits links other than
    // TFTP to the eight listed rates.
    o.baud = static_cast<int>(ParseInt(value(a), "--speed", 1, 10000000));
  } else if (a == "--addr") {
    o.addr = static_cast<int>(ParseInt(value(a), "--addr", 0, 247));
  } else if (a == "--mode") {
    o.mode = value(a);
    if (o.mode != "rtu" && o.mode != "ascii") throw EUsageError("--mode must be rtu or ascii");
  } else if (a == "--parity") {
    o.parity = value(a);
    if (o.parity != "none" && o.parity != "odd" && o.parity != "even")
      throw EUsageError("--parity must be none, odd or even");
  } else if (a == "--retries") {
    o.retries = static_cast<int>(ParseInt(value(a), "--retries", 0, 100));
  } else if (a == "--adjust-to-word") {
    o.adjustToWord = true;
  } else if (a == "--answer-delay") {
    o.answerDelayMs = static_cast<int>(ParseInt(value(a), "--answer-delay", 0, 600000));
  } else if (a == "--byte-timeout") {
    o.byteTimeoutMs = static_cast<int>(ParseInt(value(a), "--byte-timeout", 0, 60000));
  } else if (a == "--period") {
    o.periodMs = static_cast<int>(ParseInt(value(a), "--period", 1, 86400000));
  } else if (a == "--repeat") {
    o.repeat = static_cast<int>(ParseInt(value(a), "--repeat", 1, 1000000));
  } else if (a == "--link-timeout") {
    o.linkTimeoutMs = static_cast<int>(ParseInt(value(a), "--link-timeout", 1, 600000));
  } else {
    // Words none of the branches above took go to the USB reader, then the modem reader; false
    // from both means modbus does not know the word.
    return ParseUsbOption(argv, i, o) || ParseModemOption(argv, i, o);
  }
  return true;
}

// `usb-list` in the command word's place: a command of its own, without arguments.
// Throws for `usb-list --help`, which the caller turns into its help text.
struct TUsbListHelp {};

bool ReadUsbListCommand(const std::vector<std::string>& argv, size_t i, TCtlOptions& o) {
  if (argv[i] != "usb-list") return false;
  o.command = argv[i];
  // o.command is set before this throw, so a caller that catches TUsbListHelp can tell that
  // usb-list's own help was asked for.
  if (i + 2 == argv.size() && (argv[i + 1] == "--help" || argv[i + 1] == "-h")) throw TUsbListHelp{};
  // "usb-list" as the last word is the only accepted form; any other trailing word is an error.
  if (i + 1 != argv.size()) throw EUsageError("usb-list takes no arguments (try: kavrinctl usb-list --help)");
  return true;
}

// `stats [--link ID] [--table]` in the command word's place.
bool ReadStatsCommand(const std::vector<std::string>& argv, size_t& i, TCtlOptions& o) {
  if (argv[i] != "stats") return false;
  o.command = argv[i];
  // Consumes every remaining word itself, because ReadCommandLine stops reading once this returns
  // true.
  for (++i; i < argv.size(); ++i) {
    if (argv[i] == "--table") {
      o.statsTable = true;
    } else if (argv[i] == "--help") {
      // Only "--help" is taken after stats; it sets a flag instead of ending the parse, so the
      // caller picks the stats help.
      o.statsHelp = true;
    } else if (argv[i] == "--link") {
      if (i + 1 >= argv.size()) throw EUsageError("--link needs a link ID");
      // "--link 0x10" is read as 16; negative IDs are refused.
      o.statsLink = static_cast<int32_t>(ParseInt(argv[++i], "--link", 0, INT32_MAX));
    } else {
      throw EUsageError("stats takes only --link ID and --table, not " + argv[i]);
    }
  }
  return true;
}

}  // namespace

std::string StatsHelpText() {
  return R"(Usage: kavrinctl stats [--link ID] [--table]

The server's link and master statistics since its start (docs/statistics.md): one JSON object per line
and link, with the masters bound to it. A link closed meanwhile shows with "id": -1.

  --link ID   only the live link with this ID
  --table     a readable table instead of JSON
)";
}

std::string UsbListHelpText() {
  return R"(Usage: kavrinctl usb-list

Lists the USB devices of this machine, one "VID = 0x.. PID = 0x.." line each (the IDs a
--transport usb link takes). Says so on standard error when there are none.
Exit status: 0, or 1 when the USB library cannot start.
)";
}

void FinishLinkOptions(TCtlOptions& o) {
  // The order of the checks decides which error the user sees first: transport, then port, then
  // the USB, TFTP and modem checks, then the speed.
  if (o.transport.empty()) throw EUsageError("--transport is required");
  if (o.port.empty() && o.transport != "usb" && o.transport != "tftp")
    throw EUsageError("--port is required");
  CheckUsbOptions(o);
  FinishTftpOptions(o);
  CheckModemOptions(o);
  // Called only so it throws for an unsupported speed; the index is not kept. TFTP is exempt.
  if (o.transport != "tftp") SpeedIndexOfBaud(o.baud);
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char ch : line) {
    // A quote flips quoting and counts as part of a word even with nothing inside, so "" yields an
    // empty word; quotes can also join text: a"b c"d gives the single word ab cd.
    if (ch == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (ch == ' ' || ch == '\t')) {
      // Spaces and tabs outside quotes end a word; runs of them yield no empty words.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (quoted) throw EUsageError("a double quote is not closed");
  if (inWord) words.push_back(word);
  return words;
}

void ParseLinkOptions(const std::vector<std::string>& words, TCtlOptions& o) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // --period, --repeat and --link-timeout are ReadModbusOption options and --server a
    // command-line one; none of them describes a link, so all four are refused here.
    if (w == "--period" || w == "--repeat" || w == "--link-timeout" || w == "--server")
      throw EUsageError(fmt::format("{} is not a link option", w));
    if (!ReadModbusOption(words, i, o)) throw EUsageError(fmt::format("unknown link option '{}'", w));
  }
  // The same final checks as the command line, so a link read from text obeys the same rules.
  FinishLinkOptions(o);
}

bool ParseCommandLine(const std::vector<std::string>& argv, TCtlOptions& o) {
  TCommandLineForm form;
  form.Command = "modbus";
  form.HelpHint = "kavrinctl --help";
  form.OtherCommands = "'modbus', 'bitbus', 'usb-list' or 'stats'";
  // Both readers see the word in the command word's place; usb-list is tried first, and stats
  // consumes the rest of the line.
  form.OtherCommand = [&o](const std::vector<std::string>& words, size_t& i) {
    return ReadUsbListCommand(words, i, o) || ReadStatsCommand(words, i, o);
  };
  form.Option = [&o](const std::vector<std::string>& words, size_t& i) {
    return ReadModbusOption(words, i, o);
  };
  TCommandLine line;
  try {
    if (!ReadCommandLine(argv, form, line)) return false;
  } catch (const TUsbListHelp&) {
    return false;
  }
  o.server = line.Server;
  // ReadUsbListCommand and ReadStatsCommand set o.command to their own word; the modbus checks
  // below do not apply to those commands.
  if (o.command != "modbus") return true;
  if (o.repeat != 1 && o.periodMs == 0)
    throw EUsageError("--repeat needs --period (without it the request runs once)");
  o.call = line.Call;
  o.args = line.Args;
  // Link options are checked before the call, so a line without --transport reports that before a
  // missing CALL.
  FinishLinkOptions(o);
  if (o.call.empty()) throw EUsageError("missing CALL (try: kavrinctl --help)");
  // Reject bad call arguments before anything reaches the server.
  if (IsArchiveCall(o))
    ParseArchiveArgs(o);
  else
    BuildTaskProps(o, 1);
  return true;
}

TVariant BuildTransportProps(const TCtlOptions& o) {
  if (o.transport == "usb") return BuildUsbTransportProps(o);
  if (o.transport == "modem") return BuildModemTransportProps(o);
  if (o.transport == "tftp") return BuildTftpTransportProps(o);
  // Reached only for rs232 and rs485, the remaining kinds ReadModbusOption accepts; the speed is
  // sent as its index in SpeedIndexOfBaud's list.
  const int32_t speed = SpeedIndexOfBaud(o.baud);
  if (o.transport == "rs232")
    return TVariant::Array({TVariant(int32_t{0}), TVariant(o.port), TVariant(speed), TVariant(int32_t{0}),
                            TVariant(int32_t{o.answerDelayMs}), TVariant(int32_t{o.byteTimeoutMs}),
                            TVariant(int32_t{o.retries})});
  // rs485: unlike rs232, the zero comes last instead of fourth. Each array is positional, so
  // moving an element changes what it stands for.
  return TVariant::Array({TVariant(int32_t{1}), TVariant(o.port), TVariant(speed),
                          TVariant(int32_t{o.answerDelayMs}), TVariant(int32_t{o.byteTimeoutMs}),
                          TVariant(int32_t{o.retries}), TVariant(int32_t{0})});
}

TVariant BuildMasterProps(const TCtlOptions& o) {
  // Text choices become small codes: rtu 0 and ascii 1; parity none 0, odd 1 and even 2.
  const int32_t mode = o.mode == "ascii" ? 1 : 0;
  const int32_t parity = o.parity == "odd" ? 1 : o.parity == "even" ? 2 : 0;
  return TVariant::Array({TVariant(int32_t{0}), TVariant(int32_t{o.addr}), TVariant(mode), TVariant(parity),
                          TVariant(int32_t{o.retries}), TVariant(o.adjustToWord), TVariant(true)});
}

TVariant BuildTaskProps(const TCtlOptions& o, int32_t qid) {
  // Each call's array starts with its MB call code and the qid; all calls except device-name and
  // device-info then carry the period in milliseconds.
  const TVariant q(qid);
  const TVariant period(int32_t{o.periodMs});
  const auto& a = o.args;
  auto call = [](int32_t c) { return TVariant(c); };
  if (o.call == "read-holding" || o.call == "read-input") {
    NeedArgs(o, 3, 3, "REG COUNT TYPE");
    // COUNT is first limited to 1..255, then CheckRegisterCount applies the 125-register limit for
    // the type's size.
    const int32_t count = static_cast<int32_t>(ParseInt(a[1], "COUNT", 1, 255));
    CheckRegisterCount(o, o.call == "read-holding" ? 3 : 4, TypeOf(a[2]), count, kMaxReadRegisters);
    return TVariant::Array({call(o.call == "read-holding" ? mbReadHoldRegs : mbReadInputRegs), q, period,
                            TVariant(Reg(a[0])), TVariant(TypeOf(a[2]).code), TVariant(count)});
  }
  if (o.call == "write-holding") {
    NeedArgs(o, 3, 200, "REG TYPE VALUE...");
    const TTypeInfo& t = TypeOf(a[1]);
    TVariant value;
    // One value goes as a scalar; several go as a one-dimensional array from index 0, typed with
    // the type's code.
    if (a.size() == 3) {
      value = TypedValue(t, a[2]);
    } else {
      std::vector<TVariant> items;
      for (size_t k = 2; k < a.size(); ++k) items.push_back(TypedValue(t, a[k]));
      value = TVariant::Array(std::move(items), 0, static_cast<TVarType>(t.code));
    }
    // Checked against function 16's limit even for a single value, which takes at most two
    // registers.
    CheckRegisterCount(o, 16, t, static_cast<int32_t>(a.size() - 2), kMaxWriteRegisters);
    return TVariant::Array({call(mbWriteHoldRegs), q, period, TVariant(Reg(a[0])), value});
  }
  if (o.call == "read-coils" || o.call == "read-discrete") {
    NeedArgs(o, 2, 2, "FIRST COUNT");
    const int32_t count = static_cast<int32_t>(ParseInt(a[1], "COUNT", 1, kMaxReadCoils));
    return TVariant::Array({call(o.call == "read-coils" ? mbReadHoldCoils : mbReadInputCoils), q, period,
                            TVariant(Reg(a[0])), TVariant(count)});
  }
  if (o.call == "write-coils") {
    // The 100000 cap only bounds the argument count before the exact 1968-coil check below;
    // a.size() - 1 cannot underflow because NeedArgs guarantees at least two arguments.
    NeedArgs(o, 2, 100000, "FIRST 0|1...");
    if (a.size() - 1 > kMaxWriteCoils)
      throw EUsageError(
          fmt::format("write-coils: {} coils, function 15 writes at most {}", a.size() - 1, kMaxWriteCoils));
    std::vector<TVariant> bits;
    // Each coil must be written as 0 or 1 (0x1 also parses) and becomes a boolean.
    for (size_t k = 1; k < a.size(); ++k) bits.push_back(TVariant(ParseInt(a[k], "coil value", 0, 1) != 0));
    // A single coil goes as a scalar boolean; more go as a boolean array from index 0.
    TVariant value = bits.size() == 1 ? bits[0] : TVariant::Array(std::move(bits), 0, varBoolean);
    return TVariant::Array({call(mbWriteHoldCoils), q, period, TVariant(Reg(a[0])), value});
  }
  if (o.call == "device-name") {
    NeedArgs(o, 0, 0, "");
    return TVariant::Array({call(mbGetDevName), q});
  }
  if (o.call == "status") {
    NeedArgs(o, 0, 0, "");
    return TVariant::Array({call(mbReadStatus), q, period});
  }
  if (o.call == "test") {
    NeedArgs(o, 0, 1, "[DATA]");
    const int32_t data = a.empty() ? 0x1234 : static_cast<int32_t>(ParseInt(a[0], "DATA", 0, 65535));
    return TVariant::Array({call(mbDiagnostics), q, period, TVariant(int32_t{0}), TVariant(data)});
  }
  if (o.call == "device-info") {
    NeedArgs(o, 0, 0, "");
    return TVariant::Array({call(mbGetDevInfo), q});
  }
  // Archive calls never get here, because ParseCommandLine sends them to ParseArchiveArgs instead.
  throw EUsageError(fmt::format("unknown CALL '{}' (try: kavrinctl --help)", o.call));
}

std::string VariantToJson(const TVariant& v) {
  if (v.IsArray()) {
    std::string out = "[";
    // A two-dimensional array becomes an array of rows over the first dimension; bounds are
    // inclusive and need not start at 0, so every loop runs from LowBound to HighBound.
    if (v.DimCount() == 2) {
      for (int i = v.LowBound(1); i <= v.HighBound(1); ++i) {
        if (i != v.LowBound(1)) out += ",";
        out += "[";
        for (int j = v.LowBound(2); j <= v.HighBound(2); ++j) {
          if (j != v.LowBound(2)) out += ",";
          out += VariantToJson(v.At(i, j));
        }
        out += "]";
      }
    } else {
      for (int i = v.LowBound(); i <= v.HighBound(); ++i) {
        if (i != v.LowBound()) out += ",";
        out += VariantToJson(v[i]);
      }
    }
    return out + "]";
  }
  switch (v.Type()) {
    case varEmpty:
    case varNull:
      return "null";
    case varBoolean:
      return v.ToBool() ? "true" : "false";
    case varOleStr:
      return JsonQuoted(v.ToString());
    case varSingle:
    case varDouble:
    case varDate: {
      const double d = v.ToDouble();
      // JSON has no NaN or infinity, so those values print as null.
      if (!std::isfinite(d)) return "null";
      // Shortest text that reads back as the same value of the variant's own precision.
      return v.Type() == varSingle ? fmt::format("{}", static_cast<float>(d)) : fmt::format("{}", d);
    }
    case varUInt64:
    case varLongWord:
      // Unsigned kinds go through ToString; every remaining kind, integers included, goes through
      // ToInt64.
      return v.ToString();
    default:
      return fmt::format("{}", v.ToInt64());
  }
}

int ResultCode(const TVariant& r) {
  try {
    // A well-formed result is a one-dimensional array from index 0 with at least six elements;
    // element 5 is the result code.
    if (!r.IsArray() || r.DimCount() != 1 || r.LowBound() != 0 || r.HighBound() < 5) return -1;
    return r[5].ToInt32();
  } catch (const std::exception&) {
    return -1;
  }
}

std::string ResultToJson(const TVariant& r) {
  // A negative code, from a malformed array or from one that holds a negative code, prints the raw
  // variant under "error" instead.
  if (ResultCode(r) < 0)
    return fmt::format("{{\"error\":\"malformed result\",\"raw\":{}}}", VariantToJson(r));
  // Result positions: 0 call, 1 qid, 2 address, 3 function, 4 value, 5 result; the JSON puts qid
  // before call.
  return fmt::format("{{\"qid\":{},\"call\":{},\"addr\":{},\"fun\":{},\"result\":{},\"value\":{}}}",
                     r[1].ToInt64(), r[0].ToInt64(), r[2].ToInt64(), r[3].ToInt64(), r[5].ToInt64(),
                     VariantToJson(r[4]));
}

}  // namespace kavrin::ctl
