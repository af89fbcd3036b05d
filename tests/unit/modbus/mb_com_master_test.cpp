// MBComMaster's setting conversions and the property arrays it builds from its properties.
#include "server/modbus/mb_com_master.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/server_factory.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {
namespace {

// The table includes rates with no code of their own (14400, 0, -1, 600, 230400). Each of them is
// expected to give 4, the same code as 19200, so any baud rate that is not matched falls back to
// index 4.
TEST(MBComMasterConversions, SettingsMapToTheArrayCodes) {
  const std::vector<std::pair<int32_t, int32_t>> speeds = {
      {1200, 0},   {2400, 1},  {4800, 2}, {9600, 3}, {19200, 4}, {38400, 5}, {57600, 6},
      {115200, 7}, {14400, 4}, {0, 4},    {-1, 4},   {600, 4},   {230400, 4}};
  // The baud rate is streamed into the failure message so a mismatch shows which table entry
  // failed.
  for (auto [baud, index] : speeds) EXPECT_EQ(MBSpeedIndex(baud), index) << baud;
  EXPECT_EQ(MBTransportKind(1), ttRS485);
  // Only 1 selects RS-485. The values 0, 2 and -1 all give RS-232, so every other value falls back
  // to it.
  for (int32_t v : {0, 2, -1}) EXPECT_EQ(MBTransportKind(v), ttRS232) << v;
  EXPECT_EQ(MBModbusMode(1), mmASCII);
  for (int32_t v : {0, 2, -1}) EXPECT_EQ(MBModbusMode(v), mmRTU) << v;
  EXPECT_EQ(MBModbusParity(0), mpEven);
  EXPECT_EQ(MBModbusParity(1), mpOdd);
  // Parity follows the same pattern: 0 is even, 1 is odd, and any other value, negative ones
  // included, gives no parity.
  for (int32_t v : {2, 3, -1}) EXPECT_EQ(MBModbusParity(v), mpNone) << v;
}

class MBComMasterArrays : public ::testing::Test {
 protected:
  // Each test's TMBComMaster is constructed and destroyed between these two calls.
  void SetUp() override { CreateServerFactory(); }
  void TearDown() override { FreeServerFactory(); }

  // Converts every element from LowBound to HighBound inclusive to text, so property arrays of
  // mixed element types compare as plain string lists.
  static std::vector<std::string> Texts(const TVariant& a) {
    std::vector<std::string> out;
    for (int i = a.LowBound(); i <= a.HighBound(); ++i) out.push_back(a[i].ToString());
    return out;
  }
};

TEST_F(MBComMasterArrays, TransportArrayOfEachLinkType) {
  TMBComMaster mb;
  mb.SetComPort("/dev/ttyUSB3");
  mb.SetComSpeed(57600);
  mb.SetAnswerDelay(250);
  mb.SetInterByte(7);
  mb.SetRetries(4);
  const TVariant rs232 = mb.TransportProps();
  EXPECT_EQ(rs232.LowBound(), 0);
  // The speed 57600 appears as "6", which agrees with the speed table above. The RS-232 layout is:
  // kind, port, speed code, a "0", answer delay, inter-byte time-out, retries.
  EXPECT_EQ(Texts(rs232), (std::vector<std::string>{"0", "/dev/ttyUSB3", "6", "0", "250", "7", "4"}));
  EXPECT_EQ(rs232[5].Type(), varLongWord);  // the inter-byte time-out travels unsigned
  mb.SetLinkType(mbcRS485);
  const TVariant rs485 = mb.TransportProps();
  // For RS-485 the "0" moves to the end, so the delay, inter-byte time-out and retries each shift
  // one place left. That is why the type check uses index 4 here but index 5 for RS-232.
  EXPECT_EQ(Texts(rs485), (std::vector<std::string>{"1", "/dev/ttyUSB3", "6", "250", "7", "4", "0"}));
  EXPECT_EQ(rs485[4].Type(), varLongWord);
}

TEST_F(MBComMasterArrays, MasterArrayFromDefaultsAndSettings) {
  TMBComMaster mb;
  EXPECT_EQ(Texts(mb.MasterProps()), (std::vector<std::string>{"0", "1", "0", "0", "10", "True", "True"}));
  mb.SetDeviceAddres(17);
  mb.SetMode(mbcASCII);
  mb.SetParity(mbcEven);
  mb.SetRetries(3);
  mb.SetAdjustToWord(false);
  mb.SetOptimalUseFunction(false);
  const TVariant props = mb.MasterProps();
  // ASCII mode shows as "1" and mbcEven as "2". Retries sit at index 4, and the two flags come
  // last as booleans.
  EXPECT_EQ(Texts(props), (std::vector<std::string>{"0", "17", "1", "2", "3", "False", "False"}));
  EXPECT_EQ(props[5].Type(), varBoolean);
}

}  // namespace
}  // namespace kavrin
