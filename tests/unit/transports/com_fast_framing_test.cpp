// Fast framing on a serial link: an answer its master recognises as whole ends on its last byte; any
// other answer (partial, unknown, damaged, or with the setting off) still ends at the byte gap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/line_format.h"
#include "server/transports/com_transport.h"
#include "server/transports/modem_transport.h"
#include "tests/support/pty_device.h"
#include "tests/support/wait.h"

namespace kavrin {
namespace {

using test::TPtyDevice;

// CTest runs the cases as separate processes at once: each gets its own settings file.
class FastFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KAVRIN_APPDATA");
    dir_ = std::string(base ? base : "/tmp/kavrin-fast-framing-test") + "/p" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    ::setenv("KAVRIN_APPDATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void WriteSettings(bool fastFraming) {
    TIniFile ini(GetIniFileName(true));
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 1);
    ini.WriteBool("Com", "FastFraming", fastFraming);
    ini.WriteBool("LogKeeper", "KeepLog", false);
    ASSERT_TRUE(ini.UpdateFile());
  }
  std::unique_ptr<TRS232Transport> Open(TPtyDevice& dev, bool fastFraming) {
    WriteSettings(fastFraming);
    auto t = std::make_unique<TRS232Transport>();
    t->SetProps(TVariant::Array({TVariant(0), TVariant(dev.Path()), TVariant(int32_t{ts115200}), TVariant(0),
                                 TVariant(2000), TVariant(1), TVariant(1)}));
    EXPECT_TRUE(t->Connect(nullptr));
    EXPECT_EQ(t->FastFraming(), fastFraming);
    return t;
  }

  std::string dir_;
};

// The test's own master rule: the answer is whole when it holds as many bytes as the request's first
// byte says and ends with "Z".
bool WholeAtZ(const TBaseTransportTask& task, const uint8_t* answer, int size) {
  return size == task.Buf[0] && size > 0 && answer[size - 1] == 'Z';
}

std::unique_ptr<TComTransportTask> MakeTask(uint8_t wholeLength, bool hook, int byteGapMs) {
  auto task = std::make_unique<TComTransportTask>();
  task->Buf[0] = wholeLength;
  task->Buf[1] = 0x03;
  task->Bufsize = 2;
  task->WaitForAnswer = true;
  task->Props = 3;  // 8 data bits, no parity, one stop bit
  task->AnswerDelay = 5000;
  task->ByteTimeout = byteGapMs;
  if (hook) task->AnswerComplete = WholeAtZ;
  return task;
}

struct Burst {
  int pauseMs;  // before it
  std::string bytes;
};

struct AnswerCase {
  const char* name;
  bool fastFraming;
  bool hook;
  int byteGapMs;
  std::vector<Burst> bursts;
  std::string expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class FastFramingAnswers : public FastFramingTest, public ::testing::WithParamInterface<AnswerCase> {};

// Where the receive ended shows in the bytes collected: a "Q" that follows a whole answer well within
// a long byte gap is collected only when the gap, not the answer's last byte, ended the receive.
TEST_P(FastFramingAnswers, EndWhereExpected) {
  const AnswerCase& c = GetParam();
  TPtyDevice dev;
  auto t = Open(dev, c.fastFraming);
  dev.Run([&](TPtyDevice& d) {
    if (d.Read(2).size() != 2) return;
    for (const Burst& b : c.bursts) {
      TPtyDevice::Sleep(b.pauseMs);
      d.Write(b.bytes);
    }
  });
  auto task = MakeTask(5, c.hook, c.byteGapMs);
  EXPECT_TRUE(t->RunTask(task.get()));
  EXPECT_EQ(t->LastAnswer(), c.expected);
  dev.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FastFramingAnswers,
    ::testing::Values(
        AnswerCase{
            "whole answer ends at its last byte", true, true, 30000, {{0, "abcdZ"}, {1000, "Q"}}, "abcdZ"},
        AnswerCase{"answer split across reads",
                   true,
                   true,
                   30000,
                   {{0, "ab"}, {30, "cd"}, {30, "Z"}, {1000, "Q"}},
                   "abcdZ"},
        AnswerCase{"slow trailing byte is waited for",
                   true,
                   true,
                   30000,
                   {{0, "abcd"}, {400, "Z"}, {1000, "Q"}},
                   "abcdZ"},
        AnswerCase{"garbage is never whole: the gap ends it", true, true, 300, {{0, "abcdY"}}, "abcdY"},
        AnswerCase{"garbage before the answer: the gap ends it",
                   true,
                   true,
                   300,
                   {{0, "xx"}, {30, "abcdZ"}},
                   "xxabcdZ"},
        AnswerCase{"more than a whole answer: the gap ends it", true, true, 300, {{0, "abcdZQ"}}, "abcdZQ"},
        AnswerCase{"setting off: the gap ends it", false, true, 3000, {{0, "abcdZ"}, {100, "Q"}}, "abcdZQ"},
        AnswerCase{"a task without the rule: the gap ends it",
                   true,
                   false,
                   3000,
                   {{0, "abcdZ"}, {100, "Q"}},
                   "abcdZQ"}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// A byte that comes after an answer ended on its last byte is thrown away by the next send: it never
// joins the next answer.
TEST_F(FastFramingTest, StrayByteAfterAWholeAnswerDoesNotReachTheNext) {
  TPtyDevice dev;
  auto t = Open(dev, true);
  dev.Run([](TPtyDevice& d) {
    if (d.Read(2).size() != 2) return;
    d.Write("abcdZ");
    TPtyDevice::Sleep(300);
    d.Write("Q");
  });
  auto first = MakeTask(5, true, 30000);
  EXPECT_TRUE(t->RunTask(first.get()));
  EXPECT_EQ(t->LastAnswer(), "abcdZ");
  dev.Stop();  // the stray byte is written
  // It reaches the port through the pty's kernel queue; on a busy machine that takes a while, and a
  // send made before it arrived could not discard it.
  ASSERT_TRUE(test::WaitUntil([&] { return t->ComPort().BytesWaiting() > 0; }));
  dev.Run(TPtyDevice::Answer(2, 0, "12345Z"));
  auto second = MakeTask(6, true, 30000);
  EXPECT_TRUE(t->RunTask(second.get()));
  EXPECT_EQ(t->LastAnswer(), "12345Z");
  dev.Stop();
}

// The pause before a request: 2 ms with the setting off; with it on, 3.5 characters of the request's
// character format at the line's speed.
TEST_F(FastFramingTest, PauseBeforeARequest) {
  struct Case {
    uint32_t baud, format;
    uint64_t expectedNs;
  } cases[] = {
      {9600, MakeLineFormat(8, 0, 0), 3645834},   // 10 bits
      {19200, MakeLineFormat(8, 2, 0), 2005209},  // 11 bits: even parity
      {115200, MakeLineFormat(8, 0, 2), 334204},  // 11 bits: two stop bits
      {115200, MakeLineFormat(8, 0, 1), 334204},  // one and a half stop bits count as two
      {115200, MakeLineFormat(7, 2, 0), 303821},  // ASCII: 7 data bits and parity
      {600, MakeLineFormat(8, 0, 0), 58333334},   // tsOther
  };
  for (const Case& c : cases)
    EXPECT_EQ(FrameSilenceNs(c.baud, c.format), c.expectedNs) << c.baud << " " << c.format;

  TPtyDevice dev;
  for (bool fast : {false, true}) {
    auto t = Open(dev, fast);
    const uint32_t format = MakeLineFormat(8, 0, 2);
    EXPECT_EQ(t->RequestPauseNs(format), fast ? FrameSilenceNs(115200, format) : 2000000u) << fast;
  }
}

// Without the key a link keeps the system's timing.
TEST_F(FastFramingTest, OffWithoutTheKey) {
  WriteSettings(true);
  {
    TIniFile ini(GetIniFileName(true));
    ini.DeleteKey("Com", "FastFraming");
    ASSERT_TRUE(ini.UpdateFile());
  }
  TRS232Transport rs232;
  EXPECT_FALSE(rs232.FastFraming());
  TRS485Transport rs485;
  EXPECT_FALSE(rs485.FastFraming());
  EXPECT_EQ(rs485.RequestPauseNs(3), 2000000u);
}

// A modem link keeps the system's timing: the frame silence would belong to the far line.
TEST_F(FastFramingTest, ModemLinksKeepTheirTiming) {
  WriteSettings(true);
  TModemTransport modem;
  EXPECT_FALSE(modem.FastFraming());
  EXPECT_EQ(modem.RequestPauseNs(3), 2000000u);
}

}  // namespace
}  // namespace kavrin
