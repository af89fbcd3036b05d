// The Modbus master and the RS-485 transport end to end over a pseudo-terminal cable, against two
// independent slaves: a libmodbus RTU slave and a pymodbus serial slave (RTU and ASCII).
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/server_factory.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/peers/modbus/peer_fixture.h"
#include "tests/peers/modbus/peer_map.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/support/property_arrays.h"
#include "tests/support/pty_cable.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using peers::Arr;
using peers::InputRegister;
using peers::PeerFixture;
using peers::PeerKind;

// The input register bytes from an address on, high byte first, as the slaves hold them.
std::vector<uint8_t> InputBytes(int address, int registers) {
  // Two bytes per register from InputRegister, high byte first. InputRegister(10) is 10 * 0x0123 +
  // 0x4000 = 0x4B5E, which gives 0x4B, 0x5E.
  std::vector<uint8_t> b;
  for (int i = 0; i < registers; ++i) {
    b.push_back(static_cast<uint8_t>(InputRegister(address + i) >> 8));
    b.push_back(static_cast<uint8_t>(InputRegister(address + i) & 0xFF));
  }
  return b;
}

// The first byte is cast to uint32_t before the 24-bit shift, because a promoted int would
// overflow for bytes of 0x80 and up. The other shifts fit in an int.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// A slave of the parameter's kind is started for each test. TearDown stops it, and TearDown runs
// after a failed assertion too.
class Peers : public ::testing::TestWithParam<PeerKind>, public PeerFixture {
 protected:
  void SetUp() override { Start(GetParam()); }
  void TearDown() override { Stop(); }
};

TEST_P(Peers, ReadsInputRegistersOfEveryType) {
  const int a = 10;
  const auto b = InputBytes(a, 10);
  // The expected values are rebuilt from the raw bytes at a byte offset, words high byte first, so
  // each case checks the master's decoding against the slave's map.
  const auto i16 = [&](size_t at) { return TVariant(static_cast<int16_t>(b[at] << 8 | b[at + 1])); };
  const auto u16 = [&](size_t at) { return TVariant(static_cast<uint16_t>(b[at] << 8 | b[at + 1])); };
  const auto f32 = [&](size_t at) { return TVariant(std::bit_cast<float>(Be32(b, at))); };
  // Each record is 10 bytes: a uint32 at offset 0, a single at 4 and a signed word at 8. Record r
  // therefore starts at byte 10 * r, and the 10 registers read hold exactly two records.
  TVariant record = TVariant::Array2(0, 2, 0, 3);
  for (int r = 0; r < 2; ++r) {
    record.At(r, 0) = TVariant(Be32(b, 10 * r));
    record.At(r, 1) = f32(10 * r + 4);
    record.At(r, 2) = i16(10 * r + 8);
  }
  // packed bytes takes consecutive bytes b[0], b[1], b[2]. bytes in words, with adjust on, takes
  // the low byte of each register: b[1], b[3], b[5].
  struct Case {
    const char* name;
    bool adjust;
    TVariant type;
    int count;
    TVariant expected;
  } cases[] = {
      {"one unsigned word", false, dtUnsignedWord, 1, u16(0)},
      {"signed words", false, dtSignedWord, 3, Arr({i16(0), i16(2), i16(4)}, varSmallint)},
      {"unsigned words", false, dtUnsignedWord, 2, Arr({u16(0), u16(2)}, varWord)},
      {"signed double words", false, dtSignedDoubleWord, 2,
       Arr({TVariant(static_cast<int32_t>(Be32(b, 0))), TVariant(static_cast<int32_t>(Be32(b, 4)))},
           varInteger)},
      {"unsigned double words", false, dtUnsignedDoubleWord, 2,
       Arr({TVariant(Be32(b, 0)), TVariant(Be32(b, 4))}, varLongWord)},
      {"singles", false, dtSingle, 2, Arr({f32(0), f32(4)}, varSingle)},
      {"packed bytes", false, dtUnsignedByte, 3,
       Arr({TVariant(b[0]), TVariant(b[1]), TVariant(b[2])}, varByte)},
      {"bytes in words", true, dtSignedByte, 3,
       Arr({TVariant(int8_t(b[1])), TVariant(int8_t(b[3])), TVariant(int8_t(b[5]))}, varShortInt)},
      {"records", false, Arr({dtUnsignedDoubleWord, dtSingle, dtSignedWord}), 2, record},
  };
  for (const auto& c : cases) {
    // A new master is made per case because AdjustToWord is a master property. r[3] must be 4, the
    // function reported for input registers.
    NewMaster(1, 0, 1, c.adjust);
    const TVariant r = Exchange(Arr({4, 1, 0, a, c.type, c.count}));
    EXPECT_EQ(r[5].ToInt32(), mbcOK) << c.name;
    EXPECT_EQ(r[3], TVariant(uint8_t{4})) << c.name;
    EXPECT_EQ(r[4], c.expected) << c.name << ": " << r[4].ToString();
  }
}

TEST_P(Peers, WritesAndReadsBackHoldingRegisters) {
  // Each case writes through task 3 and reads back through task 2. function is the code the master
  // must report in w[3]: 6 for a lone word with optimal use, 16 without it or for more than one
  // register. The odd byte count is written as two registers, so the fourth byte reads back as 0.
  struct Case {
    const char* name;
    bool adjust, optimal;
    TVariant value;
    int function;
    TVariant readType;
    int readCount;
    TVariant expected;
  } cases[] = {
      {"word single", false, true, TVariant(uint16_t{0xBEEF}), 6, dtUnsignedWord, 1,
       TVariant(uint16_t{0xBEEF})},
      {"word multiple", false, false, TVariant(int16_t{-2}), 16, dtSignedWord, 1, TVariant(int16_t{-2})},
      {"int32", false, true, TVariant(int32_t{-123456}), 16, dtSignedDoubleWord, 1,
       TVariant(int32_t{-123456})},
      {"uint32", false, true, TVariant(uint32_t{0xDEADBEEF}), 16, dtUnsignedDoubleWord, 1,
       TVariant(uint32_t{0xDEADBEEF})},
      {"float", false, true, TVariant(3.25f), 16, dtSingle, 1, TVariant(3.25f)},
      {"word array", false, true, Arr({TVariant(int16_t{1}), TVariant(int16_t{-1}), TVariant(int16_t{300})}),
       16, dtSignedWord, 3,
       Arr({TVariant(int16_t{1}), TVariant(int16_t{-1}), TVariant(int16_t{300})}, varSmallint)},
      {"signed byte in a word", true, true, TVariant(int8_t{-1}), 6, dtSignedByte, 1, TVariant(int8_t{-1})},
      {"odd byte count padded", false, true, Arr({1, 2, 3}, varByte), 16, dtUnsignedByte, 4,
       Arr({1, 2, 3, 0}, varByte)},
  };
  // Each case moves 10 registers on, so no case reads another case's writes. The widest write
  // takes three registers.
  int address = 100;
  for (const auto& c : cases) {
    NewMaster(1, 0, 1, c.adjust, c.optimal);
    const TVariant w = Exchange(Arr({3, 1, 0, address, c.value}));
    EXPECT_EQ(w[5].ToInt32(), mbcOK) << c.name;
    EXPECT_EQ(w[3].ToInt32(), c.function) << c.name;
    const TVariant r = Exchange(Arr({2, 2, 0, address, c.readType, c.readCount}));
    EXPECT_EQ(r[5].ToInt32(), mbcOK) << c.name;
    EXPECT_EQ(r[4], c.expected) << c.name << ": " << r[4].ToString();
    address += 10;
  }
}

// With optimal use, one coil goes out through function 5 and ten coils through 15. The second
// master turns optimal use off, and then even one coil uses 15.
TEST_P(Peers, CoilsAndDiscreteInputs) {
  NewMaster(1, 0, 1, false, true);
  TVariant w = Exchange(Arr({6, 1, 0, 7, true}));
  EXPECT_EQ(w[5].ToInt32(), mbcOK);
  EXPECT_EQ(w[3].ToInt32(), 5);
  EXPECT_EQ(Exchange(Arr({5, 2, 0, 7, 1}))[4], TVariant(true));

  const std::vector<TVariant> bits{true, false, true, true, false, false, true, true, true, false};
  w = Exchange(Arr({6, 3, 0, 20, Arr(bits)}));
  EXPECT_EQ(w[5].ToInt32(), mbcOK);
  EXPECT_EQ(w[3].ToInt32(), 15);
  const TVariant back = Exchange(Arr({5, 4, 0, 20, 10}));
  EXPECT_EQ(back[5].ToInt32(), mbcOK);
  EXPECT_EQ(back[4], Arr(bits, varBoolean));

  NewMaster(1, 0, 1, false, false);
  w = Exchange(Arr({6, 5, 0, 40, true}));  // one coil through function 15
  EXPECT_EQ(w[3].ToInt32(), 15);
  EXPECT_EQ(Exchange(Arr({5, 6, 0, 40, 1}))[4], TVariant(true));

  std::vector<TVariant> inputs;
  // The expected inputs follow the map's pattern, true at every address divisible by 3. Task 7
  // reads them and reports function 2.
  for (int k = 0; k < 11; ++k) inputs.emplace_back(peers::DiscreteInput(k));
  const TVariant di = Exchange(Arr({7, 7, 0, 0, 11}));
  EXPECT_EQ(di[3].ToInt32(), 2);
  EXPECT_EQ(di[4], Arr(inputs, varBoolean));
}

TEST_P(Peers, ExceptionAnswer) {
  NewMaster();
  // Address 5000 lies past the slaves' 1000-entry tables. The exception answer gives mbcIDA and an
  // empty value.
  const TVariant r = Exchange(Arr({2, 1, 0, 5000, dtSignedWord, 1}));
  EXPECT_EQ(r[5].ToInt32(), mbcIDA);
  EXPECT_TRUE(r[4].IsEmpty());
}

TEST_P(Peers, UnansweredAddressIsTriedRetriesTimes) {
  // Each slave is started for address 1, so address 9 gets no answer, and 3 retries mean three
  // sends.
  NewMaster(9, 0, 3);
  const size_t before = cable_->BytesAtoB();
  const TVariant r = Exchange(Arr({2, 1, 0, 0, dtSignedWord, 1}));
  EXPECT_EQ(r[5].ToInt32(), mbcNoAnswer);
  // A read request is 8 bytes in RTU (address, function, start, count, CRC) and 17 characters in
  // ASCII (colon, 12 hex digits, LRC, CR LF).
  const size_t frame = kind_.ascii ? 17 : 8;
  EXPECT_EQ(cable_->BytesAtoB() - before, 3 * frame);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ResultCount(), 0u);  // the in-place caller got the one result
}

TEST_P(Peers, CharacterFormatFollowsParity) {
  struct Case {
    int parity;
    SerialParity expected;
  } cases[] = {{0, SerialParity::None}, {1, SerialParity::Odd}, {2, SerialParity::Even}};
  for (const auto& c : cases) {
    // Parity 0, 1 and 2 must give none, odd and even. The data bits follow the mode: 7 for ASCII
    // and 8 for RTU.
    NewMaster(1, c.parity);
    const TVariant r = Exchange(Arr({4, 1, 0, 0, dtUnsignedWord, 1}));
    EXPECT_EQ(r[5].ToInt32(), mbcOK);
    const SerialFormat f = transport_->ComPort().Format();
    EXPECT_EQ(f.Parity, c.expected) << c.parity;
    EXPECT_EQ(f.DataBits, kind_.ascii ? 7 : 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Slaves, Peers,
                         ::testing::Values(PeerKind{"libmodbus_rtu", false, false},
                                           PeerKind{"pymodbus_rtu", true, false},
                                           PeerKind{"pymodbus_ascii", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class PeriodicAgainstLibmodbus : public ::testing::Test, public PeerFixture {
 protected:
  void SetUp() override { Start(PeerKind{"libmodbus_rtu", false, false}); }
  void TearDown() override { Stop(); }
};

TEST_F(PeriodicAgainstLibmodbus, AboutOneResultASecondUntilFreed) {
  NewMaster();
  // QID 42 has 1000 in the field that is 0 in the one-shot tasks. Its results reach results_
  // through the callback, and gaps of 950 to 2500 ms between them are accepted.
  master_->AddTask(Arr({4, 42, 1000, 3, dtUnsignedWord, 1}));
  ASSERT_TRUE(WaitResults(3, 10s));
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results_[i].value[5].ToInt32(), mbcOK);
      EXPECT_EQ(results_[i].value[4], TVariant(InputRegister(3)));
    }
    for (size_t i = 1; i < 3; ++i) {
      const auto gap = results_[i].at - results_[i - 1].at;
      EXPECT_GE(gap, 950ms);
      EXPECT_LE(gap, 2500ms);
    }
  }
  // After cancelling by QID, one exchange may still finish. The count is therefore taken after 300
  // ms and must not change over the next 2 s.
  master_->CancelTask(42);
  std::this_thread::sleep_for(300ms);  // one exchange may still be on the line
  const size_t settled = ResultCount();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(ResultCount(), settled);
}

}  // namespace
}  // namespace kavrin
