// [ModbusTcp] as the server reads it: defaults, unit lines in kavrinctl's link options (the same arrays
// kavrinctl hands the server), units sharing a link and its master, and the lines that are refused.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ini.h"
#include "server/modbus_tcp/modbus_tcp_service.h"
#include "tests/support/temp_folder.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::mbtcp {
namespace {

// Writes the text to a temporary KavrinSrv.ini and parses it. The settings are returned by value,
// so the folder can disappear when the call ends.
TModbusTcpSettings Read(const std::string& text) {
  test::TTempFolder dir("mbtcp-settings");
  const std::string path = (dir / "KavrinSrv.ini").string();
  std::ofstream(path) << text;
  TIniFile ini(path);
  return ReadModbusTcpSettings(ini);
}

// Builds transport properties the way kavrinctl does, so the server's parsing of a unit line is
// compared with the tool's output.
TVariant CtlTransport(const std::vector<std::string>& words) {
  ctl::TCtlOptions o;
  ctl::ParseLinkOptions(words, o);
  return ctl::BuildTransportProps(o);
}

// TVariants are compared through their JSON text.
std::string Json(const TVariant& v) {
  return ctl::VariantToJson(v);
}

TEST(ModbusTcpSettings, DefaultsWithoutTheSection) {
  const TModbusTcpSettings s = Read("[Main]\nHighPriority=0\n");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Frontend.Address, "127.0.0.1:1502");
  EXPECT_EQ(s.Frontend.MaxConnections, 64);
  EXPECT_EQ(s.Frontend.IdleTimeoutMs, 60000u);
  EXPECT_EQ(s.LinkIdleMs, 30000u);
  EXPECT_TRUE(s.Frontend.Units.empty());
  EXPECT_TRUE(s.Problems.empty());
}

// The key match is case-insensitive (unit3). IdleTimeout=0 stays 0. LinkIdleTimeout is in seconds,
// so 5 becomes 5000 ms. Links are numbered in order of first appearance. Unit200 has no --addr and
// gets address 1, and its quoted port keeps its space.
TEST(ModbusTcpSettings, UnitLinesAreKavrinctlLinkOptions) {
  const TModbusTcpSettings s = Read(
      "[ModbusTcp]\nEnabled=1\nAddress=0.0.0.0:502\nMaxConnections=8\nIdleTimeout=0\nLinkIdleTimeout=5\n"
      "Unit1=--transport rs485 --port /dev/ttyUSB0 --speed 19200 --addr 1\n"
      "Unit2=--transport tftp --host gauge7.local --udp-port 69 --addr 1\n"
      "unit3=--transport usb --vid 0x1209 --pid 0x0001 --addr 7\n"
      "Unit4=--transport rs485 --port /dev/ttyUSB0 --speed 19200 --addr 5\n"
      "Unit5=--transport rs485 --port /dev/ttyUSB0 --speed 19200 --addr 5 --mode ascii\n"
      "Unit200=--transport rs232 --port \"/dev/serial/by-id/usb-FTDI 1\" --speed 9600\n");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Frontend.Address, "0.0.0.0:502");
  EXPECT_EQ(s.Frontend.MaxConnections, 8);
  EXPECT_EQ(s.Frontend.IdleTimeoutMs, 0u);
  EXPECT_EQ(s.LinkIdleMs, 5000u);
  // The streamed message is built only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(s.Problems.empty()) << s.Problems.front();
  ASSERT_EQ(s.Frontend.Units.size(), 6u);
  struct Expect {
    uint8_t unit;
    size_t link;
    uint8_t addr;
  };
  // Units 1 and 4 share a link and its master; ASCII on the same port is a master of its own.
  const Expect want[] = {{1, 0, 1}, {2, 1, 1}, {3, 2, 7}, {4, 0, 5}, {5, 3, 5}, {200, 4, 1}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.Frontend.Units[i].Unit, want[i].unit);
    EXPECT_EQ(s.Frontend.Units[i].Link, want[i].link) << int(want[i].unit);
    EXPECT_EQ(s.Frontend.Units[i].DevAddr, want[i].addr) << int(want[i].unit);
  }
  // Six units share five links.
  ASSERT_EQ(s.Links.size(), 5u);
  EXPECT_EQ(Json(s.Links[0].TransportProps),
            Json(CtlTransport({"--transport", "rs485", "--port", "/dev/ttyUSB0", "--speed", "19200"})));
  EXPECT_EQ(Json(s.Links[1].TransportProps),
            Json(CtlTransport({"--transport", "tftp", "--host", "gauge7.local", "--udp-port", "69"})));
  EXPECT_EQ(Json(s.Links[2].TransportProps),
            Json(CtlTransport({"--transport", "usb", "--vid", "0x1209", "--pid", "0x0001"})));
  EXPECT_EQ(s.Links[4].TransportProps[1].ToString(), "/dev/serial/by-id/usb-FTDI 1");
  EXPECT_EQ(s.Links[3].TransportProps[1].ToString(), "/dev/ttyUSB0");
  EXPECT_EQ(s.Links[3].MasterProps[2].ToInt32(), 1);  // ASCII
}

// Out-of-range MaxConnections and IdleTimeout fall back to their defaults. Of the unit lines, only
// the first Unit6 is kept; Unit06 names the same unit and is dropped. Each problem text must be
// non-empty.
TEST(ModbusTcpSettings, BadLinesAreLeftOutAndReported) {
  const TModbusTcpSettings s = Read(
      "[ModbusTcp]\nEnabled=1\nMaxConnections=0\nIdleTimeout=-5\n"
      "Unit1=--transport rs485 --speed 19200\n"                    // no port
      "Unit2=--transport rs485 --port /dev/ttyS0 --period 100\n"   // not a link option
      "Unit3=--transport rs485 --port /dev/ttyS0 --speed 12345\n"  // no such speed
      "Unit4=--transport rs485 --port \"/dev/ttyS0\n"              // open quote
      "Unit5=--transport rs485 --port /dev/ttyS0 --addr 248\n"     // address out of range
      "Unit6=--transport rs485 --port /dev/ttyS0 --addr 6\n"
      "Unit06=--transport rs485 --port /dev/ttyS1 --addr 6\n"  // the same unit again
      "Unit256=--transport rs485 --port /dev/ttyS0\n"          // no such unit: not a unit line
      "Units=x\n");
  EXPECT_EQ(s.Frontend.MaxConnections, 64);
  EXPECT_EQ(s.Frontend.IdleTimeoutMs, 60000u);
  ASSERT_EQ(s.Frontend.Units.size(), 1u);
  EXPECT_EQ(s.Frontend.Units[0].Unit, 6);
  EXPECT_EQ(s.Problems.size(), 8u);
  for (const std::string& p : s.Problems) EXPECT_FALSE(p.empty());
}

}  // namespace
}  // namespace kavrin::mbtcp
