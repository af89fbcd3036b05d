/*
 * Turns the words of `kavrinctl bitbus` into TBitbusOptions, builds the IBBComMaster method id and
 * argument list for the chosen call, and turns the object's events back into one JSON line each.
 * ParseBitbusCommandLine gives each option word to ReadBitbusOption through the shared
 * command-line reader. It then calls BuildBitbusCall once with QID 1 purely as a check, so every
 * argument mistake becomes an EUsageError before any connection is made; the real request builds
 * the call again. Every numeric word goes through Int, which accepts decimal or 0x hexadecimal
 * with an optional minus and enforces a range for each field.
 */
#include "tools/kavrinctl/bitbus_request.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "proto/kavrinsrv.pb.h"
#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {
namespace {

int64_t Int(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int base = 10;
  bool neg = false;
  // The minus is taken off before the base is chosen, so "-0x10" reads as 16 and is then negated
  // to -16.
  if (first != last && *first == '-') {
    neg = true;
    ++first;
  }
  // More than two characters are required, so "0x" alone stays base 10: from_chars reads the 0,
  // stops at the x, and the ptr check below refuses the word.
  if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    first += 2;
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(first, last, v, base);
  // first == last refuses both the empty word and a bare "-"; ptr != last refuses trailing text
  // such as "12ms".
  if (first == last || ec != std::errc() || ptr != last)
    throw EUsageError(fmt::format("{} must be a whole number, got '{}'", what, text));
  if (neg) v = -v;
  // The range is checked after the sign is applied, so min and max bound the signed value.
  if (v < min || v > max)
    throw EUsageError(fmt::format("{} must be between {} and {}, got {}", what, min, max, v));
  return v;
}

double Float(const std::string& text) {
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // strtod accepts forms such as "1e3" or "-2.5". The end check refuses trailing text, and
  // isfinite refuses "inf" and "nan" even though strtod parses them.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d))
    throw EUsageError(fmt::format("value '{}' is not a finite number", text));
  return d;
}

// Both bounds are inclusive counts of the words after CALL, and the error shows the call's name
// with its usage, e.g. "usage: read-mem ADDR LEN".
void Need(const TBitbusOptions& o, size_t min, size_t max, const char* usage) {
  if (o.args.size() < min || o.args.size() > max)
    throw EUsageError(fmt::format("usage: {} {}", o.call, usage));
}

// Every word from index from onward must be a byte 0..255, and the result is a byte array with
// lower bound 0. The callers' Need bounds make sure at least one byte is present.
TVariant Bytes(const std::vector<std::string>& a, size_t from) {
  std::vector<TVariant> items;
  for (size_t k = from; k < a.size(); ++k)
    items.emplace_back(static_cast<uint8_t>(Int(a[k], "byte", 0, 255)));
  return TVariant::Array(std::move(items), 0, varByte);
}

// A known name maps to its fixed code. Any other word is read as a number 0..32767, so a raw code
// can be given directly.
int32_t TypeCode(const std::string& t) {
  static const std::map<std::string, int32_t> names = {{"i8", 16}, {"u8", 17},  {"i16", 2}, {"u16", 18},
                                                       {"i32", 3}, {"u32", 19}, {"f32", 4}};
  auto it = names.find(t);
  if (it != names.end()) return it->second;
  return static_cast<int32_t>(Int(t, "TYPE (i8 u8 i16 u16 i32 u32 f32 or a code)", 0, 32767));
}

const char* EventName(int32_t dispid) {
  using E = kavrinsrv::IBBComMasterEvents;
  // An unknown dispid gives "?" instead of failing, so the generic five-argument event line can
  // still be printed.
  switch (dispid) {
    case E::OnReadInt:
      return "OnReadInt";
    case E::OnReadFloat:
      return "OnReadFloat";
    case E::OnReadStr:
      return "OnReadStr";
    case E::OnReadMem:
      return "OnReadMem";
    case E::OnWriteInt:
      return "OnWriteInt";
    case E::OnWriteFloat:
      return "OnWriteFloat";
    case E::OnWriteStr:
      return "OnWriteStr";
    case E::OnWriteMem:
      return "OnWriteMem";
    case E::OnRun:
      return "OnRun";
    case E::OnExchange:
      return "OnExchange";
    case E::OnChangeConnected:
      return "OnChangeConnected";
    default:
      return "?";
  }
}

// The bitbus command's options; false for a word that is none of them.
bool ReadBitbusOption(const std::vector<std::string>& argv, size_t& i, TBitbusOptions& o) {
  const std::string& a = argv[i];
  auto value = [&]() -> const std::string& { return OptionValue(argv, i); };
  if (a == "--port") {
    o.port = value();
  } else if (a == "--speed") {
    // Each numeric option is parsed and range-checked as soon as it is read, so a bad value stops
    // parsing at that word.
    o.speed = static_cast<int>(Int(value(), "--speed", 1, 4000000));
  } else if (a == "--link") {
    const std::string& l = value();
    // The words map in order to 0, 1 and 2, the BBLinkType values stored in o.link.
    if (l == "rs232")
      o.link = 0;
    else if (l == "rs422")
      o.link = 1;
    else if (l == "rs485")
      o.link = 2;
    else
      throw EUsageError("--link must be rs232, rs422 or rs485");
  } else if (a == "--bb-addr") {
    o.bbAddr = static_cast<int>(Int(value(), "--bb-addr", 0, 255));
  } else if (a == "--retries") {
    o.retries = static_cast<int>(Int(value(), "--retries", 0, 100));
  } else if (a == "--before") {
    o.beforeMs = static_cast<int>(Int(value(), "--before", 0, 600000));
  } else if (a == "--between") {
    o.betweenMs = static_cast<int>(Int(value(), "--between", 0, 600000));
  } else if (a == "--betweens") {
    o.betweens = static_cast<int>(Int(value(), "--betweens", 0, 1));
  } else if (a == "--period") {
    // The lower bound is 1 because periodMs 0 means no periodic request at all, both in
    // BuildBitbusCall and in the result loop.
    o.periodMs = static_cast<int>(Int(value(), "--period", 1, 86400000));
  } else if (a == "--repeat") {
    o.repeat = static_cast<int>(Int(value(), "--repeat", 1, 1000000));
  } else if (a == "--link-timeout") {
    o.linkTimeoutMs = static_cast<int>(Int(value(), "--link-timeout", 1, 600000));
  } else {
    // Returning false gives the word back to the shared reader, which then treats it as the call
    // or one of its arguments.
    return false;
  }
  return true;
}

}  // namespace

bool IsBitbusCommand(const std::vector<std::string>& argv) {
  // Skips "--server" and its value; the first other word decides. For example, ["--server",
  // "unix:/s", "bitbus", ...] is true and ["--port", ...] is false.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--server") {
      ++i;
      continue;
    }
    return argv[i] == "bitbus";
  }
  return false;
}

std::string BitbusHelpText() {
  return R"(kavrinctl bitbus: BitBus calls through the server's BBComMaster object.

Usage: kavrinctl [--server ENDPOINT] bitbus OPTIONS CALL ARGS...

Options:
  --port PATH               serial device, e.g. /dev/ttyUSB0 or /dev/pts/3 (required)
  --speed BAUD              line speed (default 19200)
  --link rs232|rs422|rs485  kind of line (default rs232)
  --bb-addr N               instrument bus address 0..255 (default 1)
  --retries N               attempts per request (default 1)
  --before MS               wait for the first answer byte (default 500)
  --between MS              silence that ends an answer (default 70)
  --betweens 0|1            1 ms pause between sent bytes (default 1)
  --period MS [--repeat N]  periodic request: collect N results (default 1)
  --link-timeout MS         how long to wait for the channel to open (default 10000)
  --server ENDPOINT         the server running at ENDPOINT (unix:PATH or a socket PATH); never started
                            on demand (see kavrinctl --help)

Calls (ADDR: command code and index, e.g. 0x10FF; numbers in decimal or 0x hexadecimal):
  read-int ADDR | read-float ADDR | read-str ADDR | read-mem ADDR LEN
  write-int ADDR V | write-float ADDR V | write-str ADDR TEXT | write-mem ADDR BYTES...
  run ADDR                       run command (0x4500, 0x5400: the instrument's initialisation)
  exchange BYTES...              raw request content, answered with the data bytes
  init                           the initialisation request 0x45 0x00
  read-archive BANK ADDR TYPES...  archive record of TYPES (i8 u8 i16 u16 i32 u32 f32) at ADDR

Output: one JSON object per result on its own line, e.g.
  {"qid":1,"event":"OnReadInt","addr":1,"par":4351,"value":1234,"result":0}
"result" is the BBResult code: 0 OK, 1 refused by the instrument, 2 no answer, 3 answer not
decodable, 4 request could not be sent.
Exit status: 0 when every result is 0, 1 otherwise (or when the channel cannot be opened),
2 on bad usage or when the server cannot be reached.
)";
}

bool ParseBitbusCommandLine(const std::vector<std::string>& argv, TBitbusOptions& o) {
  TCommandLineForm form;
  form.Command = "bitbus";
  form.HelpHint = "kavrinctl bitbus --help";
  form.Option = [&o](const std::vector<std::string>& words, size_t& i) {
    return ReadBitbusOption(words, i, o);
  };
  TCommandLine line;
  if (!ReadCommandLine(argv, form, line)) return false;
  o.server = line.Server;
  o.call = line.Call;
  o.args = line.Args;
  // These checks run after the shared reader has filled line, so options may appear in any order
  // before CALL.
  if (o.port.empty()) throw EUsageError("--port is required");
  if (o.call.empty()) throw EUsageError("missing CALL (try: kavrinctl bitbus --help)");
  // The default repeat is 1, so any other value without --period is refused instead of being
  // ignored.
  if (o.repeat != 1 && o.periodMs == 0)
    throw EUsageError("--repeat needs --period (without it the request runs once)");
  BuildBitbusCall(o, 1);  // bad call arguments are refused before anything reaches the server
  return true;
}

TBitbusCall BuildBitbusCall(const TBitbusOptions& o, int32_t qid) {
  using D = kavrinsrv::IBBComMaster;
  const auto& a = o.args;
  // ADDR is the combined command code and index, 0..0xFFFFFF, e.g. 0x10FF.
  auto addr = [&](const std::string& t) {
    return TVariant(static_cast<int32_t>(Int(t, "ADDR", 0, 0xFFFFFF)));
  };
  // The eight leading arguments shared by the addressed calls: QID, bus address, ADDR, retries,
  // period, before, between and betweens. Read calls send only these; LEN, V, TEXT or BYTES go
  // after them.
  auto head = [&](const std::string& t) {
    return std::vector<TVariant>{TVariant(qid),
                                 TVariant(int32_t{o.bbAddr}),
                                 addr(t),
                                 TVariant(int32_t{o.retries}),
                                 TVariant(int32_t{o.periodMs}),
                                 TVariant(int32_t{o.beforeMs}),
                                 TVariant(int32_t{o.betweenMs}),
                                 TVariant(int32_t{o.betweens})};
  };
  TBitbusCall c;
  const std::string& k = o.call;
  if (k == "read-int" || k == "read-float" || k == "read-str" || k == "run") {
    Need(o, 1, 1, "ADDR");
    c.dispid = k == "read-int"     ? D::ReadInt
               : k == "read-float" ? D::ReadFloat
               : k == "read-str"   ? D::ReadStr
                                   : D::Run;
    c.args = head(a[0]);
  } else if (k == "read-mem") {
    Need(o, 2, 2, "ADDR LEN");
    c.dispid = D::ReadMem;
    c.args = head(a[0]);
    // LEN is 1..249 bytes.
    c.args.emplace_back(static_cast<int32_t>(Int(a[1], "LEN", 1, 249)));
  } else if (k == "write-int") {
    Need(o, 2, 2, "ADDR V");
    c.dispid = D::WriteInt;
    c.args = head(a[0]);
    c.args.emplace_back(static_cast<int32_t>(Int(a[1], "V", INT32_MIN, INT32_MAX)));
  } else if (k == "write-float") {
    Need(o, 2, 2, "ADDR V");
    c.dispid = D::WriteFloat;
    c.args = head(a[0]);
    c.args.emplace_back(Float(a[1]));
  } else if (k == "write-str") {
    Need(o, 2, 2, "ADDR TEXT");
    c.dispid = D::WriteStr;
    c.args = head(a[0]);
    c.args.emplace_back(a[1]);
  } else if (k == "write-mem") {
    // Up to 250 words means ADDR plus 1..249 bytes, matching the read-mem LEN limit.
    Need(o, 2, 250, "ADDR BYTES...");
    c.dispid = D::WriteMem;
    c.args = head(a[0]);
    c.args.push_back(Bytes(a, 1));
  } else if (k == "exchange") {
    // exchange sends only QID, period and the raw bytes (1..253); address, retries and timings
    // come from the object's properties.
    Need(o, 1, 253, "BYTES...");
    c.dispid = D::Exchange;
    c.args = {TVariant(qid), TVariant(int32_t{o.periodMs}), Bytes(a, 0)};
    c.usesObjectSettings = true;
  } else if (k == "init") {
    Need(o, 0, 0, "");
    c.dispid = D::Init;
    c.args = {TVariant(qid)};
    c.usesObjectSettings = true;
  } else if (k == "read-archive") {
    // Three to 249 words are BANK, ADDR and 1..247 types. ADDR here is limited to 0..0xFFFF and
    // sent unsigned, unlike the 24-bit ADDR of the other calls.
    Need(o, 3, 249, "BANK ADDR TYPES...");
    std::vector<TVariant> types;
    for (size_t n = 2; n < a.size(); ++n) types.emplace_back(TypeCode(a[n]));
    c.dispid = D::ReadArchiv;
    c.args = {TVariant(qid), TVariant(static_cast<int32_t>(Int(a[0], "BANK", 0, 1))),
              TVariant(static_cast<uint32_t>(Int(a[1], "ADDR", 0, 0xFFFF))),
              TVariant::Array(std::move(types))};
    c.usesObjectSettings = true;
  } else {
    throw EUsageError(fmt::format("unknown CALL '{}' (try: kavrinctl bitbus --help)", k));
  }
  // This check comes after the call is built, so an unknown call or bad arguments are reported
  // before a misplaced --period.
  if (o.periodMs != 0 && (k == "init" || k == "read-archive"))
    throw EUsageError(fmt::format("{} is a single request: --period does not apply", k));
  return c;
}

std::string BitbusEventToJson(int32_t dispid, const std::vector<TVariant>& a, int& result) {
  using E = kavrinsrv::IBBComMasterEvents;
  // Reset first so that an event with no BBResult, or a malformed one, leaves -1 and counts as a
  // failure in the caller.
  result = -1;
  try {
    if (dispid == E::OnChangeConnected && a.size() >= 1)
      return fmt::format("{{\"event\":\"OnChangeConnected\",\"connected\":{}}}",
                         a[0].ToBool() ? "true" : "false");
    // OnExchange carries QID, the data bytes and the result, with no address or parameter.
    if (dispid == E::OnExchange && a.size() >= 3) {
      result = a[2].ToInt32();
      return fmt::format("{{\"qid\":{},\"event\":\"OnExchange\",\"value\":{},\"result\":{}}}", a[0].ToInt64(),
                         VariantToJson(a[1]), result);
    }
    if (dispid == E::OnRun && a.size() >= 4) {
      result = a[3].ToInt32();
      return fmt::format("{{\"qid\":{},\"event\":\"OnRun\",\"addr\":{},\"par\":{},\"result\":{}}}",
                         a[0].ToInt64(), a[1].ToInt64(), a[2].ToInt64(), result);
    }
    // Any other event with at least five arguments is treated as QID, address, parameter, value
    // and result; the read and write events use this layout.
    if (a.size() >= 5) {
      result = a[4].ToInt32();
      return fmt::format("{{\"qid\":{},\"event\":\"{}\",\"addr\":{},\"par\":{},\"value\":{},\"result\":{}}}",
                         a[0].ToInt64(), EventName(dispid), a[1].ToInt64(), a[2].ToInt64(),
                         VariantToJson(a[3]), result);
    }
  } catch (const std::exception&) {
  }
  // Reached when the arguments are too few for the event's layout, or when converting one of them
  // throws.
  return fmt::format("{{\"error\":\"malformed event\",\"dispid\":{}}}", dispid);
}

}  // namespace kavrin::ctl
