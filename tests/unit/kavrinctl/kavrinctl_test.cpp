#include <gtest/gtest.h>

#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::ctl;

namespace {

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

const std::string kLink = "modbus --transport rs485 --port /dev/pts/7 --speed 19200 --addr 5 ";

}  // namespace

TEST(KavrinctlArgs, TaskArraysOfEveryCall) {
  struct Case {
    std::string call;
    std::vector<TVariant> expected;  // the task property array
  };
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
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{4}, int32_t{0x1209}, int32_t{1}, int32_t{300},
                                                     int32_t{200}, int32_t{2}, int32_t{1}}));
  o = Parse("modbus --transport usb --vid 4617 --pid 65535 status");
  EXPECT_EQ(BuildTransportProps(o), TVariant::Array({int32_t{4}, int32_t{4617}, int32_t{65535}, int32_t{500},
                                                     int32_t{500}, int32_t{1}, int32_t{0}}));
  o = Parse("usb-list");
  EXPECT_EQ(o.command, "usb-list");
}

TEST(KavrinctlArgs, BadUsageIsRefusedWithAReadableMessage) {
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
  EXPECT_FALSE(ParseCommandLine({"--help"}, o));
}

TEST(KavrinctlJson, ResultLines) {
  TVariant floats = TVariant::Array({1.5f, -0.25f}, 0, varSingle);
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

  TVariant grid = TVariant::Array2(0, 2, 0, 2);
  grid.At(0, 0) = uint32_t{1};
  grid.At(0, 1) = 2.0f;
  grid.At(1, 0) = uint32_t{4000000000u};
  grid.At(1, 1) = true;
  EXPECT_EQ(VariantToJson(grid), "[[1,2],[4000000000,true]]");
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
  std::vector<std::string> words = Words("modbus --transport modem --port /dev/x status");
  words.insert(words.begin() + 5, {"--phone", "555\rATH"});
  EXPECT_THROW(ParseCommandLine(words, x), EUsageError);
}
