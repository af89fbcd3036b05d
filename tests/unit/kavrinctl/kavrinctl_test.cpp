/*
 * Tests kavrinctl's command-line parsing and the property arrays it builds for the server. They
 * cover the task array of each modbus call, typed write arrays, transport and master arrays for
 * serial, USB and modem links, usage errors and their messages, JSON result lines, and the form
 * the modbus and bitbus commands share. Lines are split into words by Words and handed to
 * ParseCommandLine or ParseBitbusCommandLine. Usage mistakes surface as EUsageError, whose message
 * each case searches for or compares exactly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tools/kavrinctl/bitbus_request.h"
#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::ctl;

namespace {

// Splits on single spaces and drops empty pieces, so "a  b " gives {"a", "b"}. There is no
// quoting, so a value containing a space or control character must be inserted into the word list
// directly.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < line.size()) {
    size_t e = line.find(' ', p);
    if (e == std::string::npos) e = line.size();
    if (e > p) out.push_back(line.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

TCtlOptions Parse(const std::string& line) {
  TCtlOptions o;
  EXPECT_TRUE(ParseCommandLine(Words(line), o));
  return o;
}

// Ends in a space so a call or further options can be appended.
const std::string kLink = "modbus --transport rs485 --port /dev/pts/7 --speed 19200 --addr 5 ";

}  // namespace

TEST(KavrinctlArgs, TaskArraysOfEveryCall) {
  struct Case {
    std::string call;
    std::vector<TVariant> expected;  // the task property array
  };
  // The qid passed to BuildTaskProps appears as the second element, and the third is the period in
  // ms (0 without --period). A write's value keeps the C++ type its TYPE names, such as uint16_t
  // for u16 and int8_t for i8.
  const std::vector<Case> cases = {
      {"read-holding 100 4 i16", {int32_t{2}, int32_t{7}, int32_t{0}, int32_t{100}, int32_t{2}, int32_t{4}}},
      {"read-input 49210 2 f32",
       {int32_t{4}, int32_t{7}, int32_t{0}, int32_t{49210}, int32_t{4}, int32_t{2}}},
      {"read-coils 0 10", {int32_t{5}, int32_t{7}, int32_t{0}, int32_t{0}, int32_t{10}}},
      {"read-discrete 3 2", {int32_t{7}, int32_t{7}, int32_t{0}, int32_t{3}, int32_t{2}}},
      {"write-holding 5 u16 65535", {int32_t{3}, int32_t{7}, int32_t{0}, int32_t{5}, uint16_t{65535}}},
      {"write-holding 5 i8 -1", {int32_t{3}, int32_t{7}, int32_t{0}, int32_t{5}, int8_t{-1}}},
      {"write-holding 5 f32 1.5", {int32_t{3}, int32_t{7}, int32_t{0}, int32_t{5}, 1.5f}},
      {"write-coils 8 1", {int32_t{6}, int32_t{7}, int32_t{0}, int32_t{8}, true}},
      {"device-name", {int32_t{1}, int32_t{7}}},
      {"status", {int32_t{10}, int32_t{7}, int32_t{0}}},
      {"test", {int32_t{11}, int32_t{7}, int32_t{0}, int32_t{0}, int32_t{0x1234}}},
      {"device-info", {int32_t{15}, int32_t{7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const TVariant task = BuildTaskProps(Parse(kLink + c.call), 7);
    EXPECT_EQ(task, TVariant::Array(c.expected));
  }
}

// Several values become one array whose element type follows TYPE: i32 gives varInteger, and coils
// give varBoolean with one element per value.
TEST(KavrinctlArgs, SeveralWriteValuesBecomeATypedArray) {
  const TVariant task = BuildTaskProps(Parse(kLink + "write-holding 10 i32 -2 70000"), 1);
  ASSERT_TRUE(task[4].IsArray());
  EXPECT_EQ(task[4].ElementType(), varInteger);
  EXPECT_EQ(task[4][0].ToInt32(), -2);
  EXPECT_EQ(task[4][1].ToInt32(), 70000);
  const TVariant coils = BuildTaskProps(Parse(kLink + "write-coils 0 1 0 1"), 1);
  ASSERT_TRUE(coils[4].IsArray());
  EXPECT_EQ(coils[4].ElementType(), varBoolean);
  EXPECT_EQ(coils[4].Count(), 3);
}

TEST(KavrinctlArgs, LinkAndMasterArrays) {
  TCtlOptions o = Parse(
      "modbus --transport rs232 --port /dev/ttyS0 --speed 115200 --addr 3 --mode ascii --parity even "
      "--retries 3 "
      "--answer-delay 500 --byte-timeout 20 status");
  // Element 5 of the master array is false here and turns true only with --adjust-to-word.
  // --period lands in element 2 of the task array, while --repeat stays in the options.
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{0}, "/dev/ttyS0", int32_t{7}, int32_t{0},
                                                     int32_t{500}, int32_t{20}, int32_t{3}}));
  EXPECT_EQ(BuildMasterProps(o),
            TVariant::Array({int32_t{0}, int32_t{3}, int32_t{1}, int32_t{2}, int32_t{3}, false, true}));
  EXPECT_FALSE(BuildMasterProps(o)[5].ToBool());
  o = Parse(kLink + "--period 250 --repeat 4 --adjust-to-word status");
  EXPECT_TRUE(BuildMasterProps(o)[5].ToBool());
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{1}, "/dev/pts/7", int32_t{4}, int32_t{1000},
                                                     int32_t{5}, int32_t{1}, int32_t{0}}));
  EXPECT_EQ(BuildTaskProps(o, 9)[2].ToInt32(), 250);
  EXPECT_EQ(o.repeat, 4);
}

TEST(KavrinctlArgs, UsbLinkArray) {
  TCtlOptions o = Parse(
      "modbus --transport usb --vid 0x1209 --pid 0x0001 --config 2 --iface 1 --read-timeout 300 "
      "--write-timeout 200 read-input 49210 2 f32");
  // --vid and --pid accept hex or decimal, so 0x1209 and 4617 are the same value. Left out, the
  // read and write time-outs default to 500, config to 1 and iface to 0.
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{4}, int32_t{0x1209}, int32_t{1}, int32_t{300},
                                                     int32_t{200}, int32_t{2}, int32_t{1}}));
  o = Parse("modbus --transport usb --vid 4617 --pid 65535 status");
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{4}, int32_t{4617}, int32_t{65535}, int32_t{500},
                                                     int32_t{500}, int32_t{1}, int32_t{0}}));
  o = Parse("usb-list");
  EXPECT_EQ(o.command, "usb-list");
  o = Parse("stats");
  // Without --link, statsLink is −1 and statsTable is 0.
  EXPECT_EQ((o.command + " " + std::to_string(o.statsLink) + " " + std::to_string(o.statsTable)),
            "stats -1 0");
  o = Parse("stats --table --link 4711");
  EXPECT_EQ((o.command + " " + std::to_string(o.statsLink) + " " + std::to_string(o.statsTable)),
            "stats 4711 1");
}

TEST(KavrinctlArgs, BadUsageIsRefusedWithAReadableMessage) {
  // Each message need only occur in the error. A value limit is checked against what the function
  // carries: 63 f32 values need 126 registers where function 4 allows 125, while 62 fit. With
  // --adjust-to-word, 126 u8 values likewise exceed function 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing command"},
      {"frobnicate", "unknown command"},
      {"modbus --port /dev/x status", "--transport is required"},
      {"modbus --transport rs232 status", "--port is required"},
      {"modbus --transport tcp --port x status", "--transport must be"},
      {"modbus --transport usb --vid 0x1209 status", "needs --vid and --pid"},
      {"modbus --transport usb --vid 0x10000 --pid 1 status", "between 0 and 65535"},
      {"modbus --transport usb --vid 1 --pid 1 --iface x status", "whole number"},
      {kLink + "--vid 0x1209 status", "need --transport usb"},
      {"usb-list now", "takes no arguments"},
      {"stats --link", "needs a link ID"},
      {"stats --link x", "whole number"},
      {"stats --link -5", "between 0 and"},
      {"stats 12", "takes only --link ID and --table"},
      {kLink + "--speed 600 status", "not supported"},
      {kLink + "--addr 300 status", "between 0 and 247"},
      {kLink + "read-holding 1 2 i64", "unknown TYPE"},
      {kLink + "read-holding 1 two i16", "whole number"},
      {kLink + "read-holding 1 2", "usage: read-holding"},
      {kLink + "write-holding 1 u8 256", "between 0 and 255"},
      {kLink + "write-holding 1 f32 nan", "finite"},
      {kLink + "write-coils 1 2", "between 0 and 1"},
      {kLink + "--bogus 1 status", "unknown option"},
      {kLink + "jump", "unknown CALL"},
      {kLink + "--retries", "needs a value"},
      // More than one request of the function carries: the server would only answer result 15.
      {kLink + "read-input 49208 63 f32",
       "63 values take 126 registers, function 4 carries at most 125 (62 values)"},
      {kLink + "--adjust-to-word read-holding 0 126 u8", "function 3 carries at most 125"},
      {kLink + "read-discrete 0 2001", "between 1 and 2000"},
      {kLink + "--repeat 3 status", "--repeat needs --period"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    TCtlOptions o;
    try {
      ParseCommandLine(Words(line), o);
      ADD_FAILURE() << "accepted";
    } catch (const EUsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  TCtlOptions o;
  // Help returns false instead of throwing. When a command word comes first, that command is
  // recorded so its own help can be shown.
  EXPECT_FALSE(ParseCommandLine({"--help"}, o));
  EXPECT_FALSE(ParseCommandLine(Words("usb-list --help"), o));
  EXPECT_EQ(o.command, "usb-list");  // whose own help is shown
}

TEST(KavrinctlJson, ResultLines) {
  TVariant floats = TVariant::Array({1.5f, -0.25f}, 0, varSingle);
  // The array order is call, qid, addr, fun, value, result, while the JSON puts qid first. Strings
  // are escaped, and a null value prints as null.
  TVariant r = TVariant::Array({uint8_t{4}, int32_t{12}, uint8_t{1}, uint8_t{4}, floats, int32_t{0}});
  EXPECT_EQ(ResultToJson(r), R"({"qid":12,"call":4,"addr":1,"fun":4,"result":0,"value":[1.5,-0.25]})");
  EXPECT_EQ(ResultCode(r), 0);

  TVariant failed =
      TVariant::Array({uint8_t{2}, int32_t{3}, uint8_t{1}, uint8_t{3}, TVariant::Null(), uint8_t{18}});
  EXPECT_EQ(ResultToJson(failed), R"({"qid":3,"call":2,"addr":1,"fun":3,"result":18,"value":null})");
  EXPECT_EQ(ResultCode(failed), 18);

  TVariant name =
      TVariant::Array({uint8_t{1}, int32_t{1}, uint8_t{1}, uint8_t{17}, "Gauge \"A\"\n", int32_t{0}});
  EXPECT_EQ(ResultToJson(name), R"({"qid":1,"call":1,"addr":1,"fun":17,"result":0,"value":"Gauge \"A\"\n"})");

  // A two-dimensional array prints as nested lists. The float 2.0 prints as 2, and the uint32
  // 4000000000 keeps its unsigned value.
  TVariant grid = TVariant::Array2(0, 2, 0, 2);
  grid.At(0, 0) = uint32_t{1};
  grid.At(0, 1) = 2.0f;
  grid.At(1, 0) = uint32_t{4000000000u};
  grid.At(1, 1) = true;
  EXPECT_EQ(VariantToJson(grid), "[[1,2],[4000000000,true]]");
  // Something that is not a result array gives result code −1.
  EXPECT_EQ(ResultCode(TVariant(int32_t{5})), -1);
}

TEST(KavrinctlModem, TransportArrayAndUsage) {
  TCtlOptions o = Parse(
      "modbus --transport modem --port /dev/pts/3 --speed 19200 --phone 5551234 --init AT&F --pulse "
      "--connect-timeout 45 --attempts 3 --between 7 --answer-delay 800 status");
  EXPECT_EQ(BuildTransportProps(o),
            TVariant::Array({int32_t{2}, "/dev/pts/3", int32_t{4}, int32_t{0}, int32_t{800}, int32_t{5},
                             int32_t{1}, "AT&F", true, "5551234", int32_t{45}, int32_t{3}, int32_t{7}, false,
                             int32_t{0}, false}));
  // The link time-out covers every attempt.
  EXPECT_GE(o.linkTimeoutMs, 3 * (45 + 7) * 1000);
  EXPECT_EQ(ModemStateLine(6, o), "modem: dialling 5551234…");
  EXPECT_EQ(ModemStateLine(10, o), "modem: busy");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"modbus --transport modem --port /dev/x status", "--phone is required"},
      {"modbus --transport rs232 --port /dev/x --phone 1 status", "need --transport modem"},
      {"modbus --transport modem --port /dev/x --phone 1 --attempts 0 status", "between 1 and 100"},
      {"modbus --transport modem --port /dev/x --phone 1 --between", "needs a value"},
  };
  for (const auto& [line, message] : bad) {
    SCOPED_TRACE(line);
    TCtlOptions x;
    try {
      ParseCommandLine(Words(line), x);
      ADD_FAILURE() << "accepted";
    } catch (const EUsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  TCtlOptions x;
  // The phone number holding a carriage return is placed as the sixth and seventh words, just
  // before "status", because Words cannot produce such a word. The line must be refused.
  std::vector<std::string> words = Words("modbus --transport modem --port /dev/x status");
  words.insert(words.begin() + 5, {"--phone", "555\rATH"});
  EXPECT_THROW(ParseCommandLine(words, x), EUsageError);
}

// The command-line form the modbus and bitbus commands share, and the bitbus command's own options.
namespace {

// What a parser made of a line: the server, the call and its arguments.
struct TRead {
  // Set to what the parser returned.
  bool Parsed = false;  // false: help was asked for
  std::string Server, Call;
  std::vector<std::string> Args;
};

// Runs a command's parser on a line and keeps what it read.
template <class TOptions>
TRead ReadLine(bool (*parse)(const std::vector<std::string>&, TOptions&),
               const std::vector<std::string>& argv) {
  TOptions o;
  TRead r;
  r.Parsed = parse(argv, o);
  r.Server = o.server, r.Call = o.call, r.Args = o.args;
  return r;
}

struct TCommand {
  const char* Name;
  std::string Options;  // what the command needs before its call
  std::string Call;     // a call it accepts
  std::function<TRead(const std::vector<std::string>&)> Parse;
};

// modbus is entry 0 and bitbus entry 1, and the tests below index them that way.
std::vector<TCommand> Commands() {
  return {
      {"modbus", "--transport rs232 --port /dev/x", "status",
       [](const std::vector<std::string>& argv) { return ReadLine(ParseCommandLine, argv); }},
      {"bitbus", "--port /dev/x", "read-int 0x10FF",
       [](const std::vector<std::string>& argv) { return ReadLine(ParseBitbusCommandLine, argv); }},
  };
}

// Returns the usage error's text, or "accepted" when the line parses.
std::string UsageError(const TCommand& c, const std::string& line) {
  try {
    c.Parse(Words(line));
  } catch (const EUsageError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(KavrinctlCommandLine, BothCommandsReadTheSameForm) {
  for (const TCommand& c : Commands()) {
    SCOPED_TRACE(c.Name);
    const std::string cmd = c.Name;
    const std::string line = cmd + " " + c.Options + " " + c.Call;

    const TRead r = c.Parse(Words(line));
    const std::vector<std::string> callWords = Words(c.Call);
    EXPECT_TRUE(r.Parsed);
    EXPECT_EQ(r.Server, "");
    EXPECT_EQ(r.Call, callWords[0]);
    EXPECT_EQ(r.Args, std::vector<std::string>(callWords.begin() + 1, callWords.end()));

    // The endpoint comes before the command word or among its options.
    EXPECT_EQ(c.Parse(Words("--server unix:/a " + line)).Server, "unix:/a");
    EXPECT_EQ(c.Parse(Words(cmd + " --server unix:/b " + c.Options + " " + c.Call)).Server, "unix:/b");

    // Help anywhere before the call, even after a mistake the rest of the line would show.
    EXPECT_FALSE(c.Parse(Words("--help")).Parsed);
    EXPECT_FALSE(c.Parse(Words(cmd + " -h")).Parsed);
    EXPECT_FALSE(c.Parse(Words(cmd + " " + c.Options + " --help " + c.Call)).Parsed);

    // Everything after the call is its arguments, options included.
    EXPECT_EQ(UsageError(c, line + " --bogus"), UsageError(c, line + " extra"));

    // Each command's messages point at its own help. Unlike the others, the mistakes here are
    // compared in full.
    const std::string help = cmd == "modbus" ? "kavrinctl --help" : "kavrinctl bitbus --help";
    const std::vector<std::pair<std::string, std::string>> mistakes = {
        {"", "missing command (try: " + help + ")"},
        {"--server unix:/a", "missing command (try: " + help + ")"},
        {"--server", "--server needs a value"},
        {cmd + " " + c.Options + " --bogus 1 " + c.Call, "unknown option '--bogus'"},
        {cmd + " " + c.Options, "missing CALL (try: " + help + ")"},
        {cmd + " " + c.Options + " --port", "--port needs a value"},
    };
    for (const auto& [bad, message] : mistakes) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(UsageError(c, bad), message);
    }
  }
  const TCommand modbus = Commands()[0];
  // Only the modbus parser lists every command in its unknown-command message.
  EXPECT_EQ(UsageError(modbus, "frobnicate"),
            "unknown command 'frobnicate' (expected 'modbus', 'bitbus', 'usb-list' or 'stats')");
  EXPECT_EQ(UsageError(Commands()[1], "frobnicate"), "unknown command 'frobnicate'");
}

TEST(KavrinctlCommandLine, ModbusTakesUsbListAsACommandOfItsOwn) {
  TCtlOptions o;
  ASSERT_TRUE(ParseCommandLine(Words("--server unix:/a usb-list"), o));
  EXPECT_EQ(o.command, "usb-list");
  EXPECT_EQ(o.server, "unix:/a");
  o = TCtlOptions{};
  // After "modbus", usb-list is read as a call name and refused.
  EXPECT_THROW(ParseCommandLine(Words("modbus usb-list"), o), EUsageError);  // a call named usb-list
}

TEST(KavrinctlCommandLine, BitbusOptions) {
  TBitbusOptions o;
  ASSERT_TRUE(ParseBitbusCommandLine(
      Words("bitbus --port /dev/pts/3 --speed 9600 --link rs485 --bb-addr 0x10 --retries 3 --before 100 "
            "--between 20 --betweens 0 --period 500 --repeat 4 --link-timeout 2000 write-int 0x10FF -7"),
      o));
  EXPECT_EQ(o.port, "/dev/pts/3");
  EXPECT_EQ(o.speed, 9600);
  // --link rs485 is stored as 2 and --bb-addr 0x10 as 16. Words after the call are kept verbatim,
  // so "-7" is an argument and not an option.
  EXPECT_EQ(o.link, 2);
  EXPECT_EQ(o.bbAddr, 16);
  EXPECT_EQ(o.retries, 3);
  EXPECT_EQ(o.beforeMs, 100);
  EXPECT_EQ(o.betweenMs, 20);
  EXPECT_EQ(o.betweens, 0);
  EXPECT_EQ(o.periodMs, 500);
  EXPECT_EQ(o.repeat, 4);
  EXPECT_EQ(o.linkTimeoutMs, 2000);
  EXPECT_EQ(o.call, "write-int");
  EXPECT_EQ(o.args, (std::vector<std::string>{"0x10FF", "-7"}));

  const TCommand bitbus = Commands()[1];
  const std::vector<std::pair<std::string, std::string>> mistakes = {
      {"bitbus read-int 1", "--port is required"},
      {"bitbus --port p --link rs999 read-int 1", "--link must be rs232, rs422 or rs485"},
      {"bitbus --port p --bb-addr 256 read-int 1", "--bb-addr must be between 0 and 255, got 256"},
      {"bitbus --port p --betweens 2 read-int 1", "--betweens must be between 0 and 1, got 2"},
      {"bitbus --port p --speed fast read-int 1", "--speed must be a whole number, got 'fast'"},
      {"bitbus --port p --period 0 read-int 1", "--period must be between 1 and 86400000, got 0"},
      {"bitbus --port p fly 1", "unknown CALL 'fly' (try: kavrinctl bitbus --help)"},
  };
  for (const auto& [bad, message] : mistakes) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(UsageError(bitbus, bad), message);
  }
}
