// The channel's pure parts: the period grid, the queue order, the bytes a request puts on the line, the
// port rate, and answer reception over a scripted byte stream; and the channel's queue on a pseudo-terminal.
#include "server/bitbus/bb_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/bitbus/bb_com_master.h"
#include "server/bitbus/bitbus_frames.h"
#include "tests/support/pty_device.h"
#include "tests/support/wait.h"

using namespace kavrin;

TEST(BBChannelTime, PeriodGridSkipsMissedPeriods) {
  struct Case {
    int64_t next, now, period, expected;
  } cases[] = {
      {0, 2500, 1000, 3000},  // a run that took 2.5 s: the next one at start + 3 s
      {0, 0, 1000, 1000},
      {0, 999, 1000, 1000},
      {0, 1000, 1000, 2000},  // exactly on a grid point: the following one
      {5000, 4000, 1000, 6000},
      {100, 100 + 7 * 250 + 1, 250, 100 + 8 * 250},
      {0, 86400000LL * 30, 1, 86400000LL * 30 + 1},  // a month of missed 1 ms periods: no loop, no overflow
  };
  for (const auto& c : cases) EXPECT_EQ(NextPeriodTime(c.next, c.now, c.period), c.expected) << c.now;
  EXPECT_DOUBLE_EQ(MSecToDays(86400000.0), 1.0);
  EXPECT_EQ(DaysToMSec(MSecToDays(1234)), 1234);
}

TEST(BBChannelQueue, SingleRequestsFirstThenPeriodicByNextTime) {
  TChanTaskList list;
  auto add = [&](int qid, int period, int64_t next) {
    auto t = std::make_unique<TChanTask>();
    t->QID = qid;
    t->Period = period;
    t->NextTime = next;
    InsertChanTask(list, std::move(t));
  };
  add(1, 100, 50);
  add(2, 0, 0);
  add(3, 100, 20);
  add(4, 100, 50);  // equal time: after the one already queued
  add(5, 0, 0);     // after the single ones already queued
  add(6, 100, 10);
  std::vector<int> order;
  for (auto& t : list) order.push_back(t->QID);
  EXPECT_EQ(order, (std::vector<int>{2, 5, 6, 3, 1, 4}));
}

TEST(BBChannelFrames, LinkWrapping) {
  struct Case {
    TChanTaskType tt;
    int32_t addr;
    int32_t link;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {ctReadStr, 0x1203, bbcRS232, {0x00, 0x00, 0x04, 0x12, 0x03, 0xEB}},
      {ctReadStr, 0x1203, bbcRS485, {0x07, 0x04, 0x12, 0x03, 0xEB}},
      {ctReadStr, 0x1203, bbcRS422, {0x07, 0x04, 0x12, 0x03, 0xEB}},
      {ctRun, 0x45FF, bbcRS232, {0x03, 0x45, 0xBA}},  // a run goes without the leading zeros
      {ctRun, 0x45FF, bbcRS485, {0x07, 0x03, 0x45, 0xBA}},
  };
  for (const auto& c : cases) {
    TChanTask t;
    t.TT = c.tt;
    t.ParMemAddr = c.addr;
    t.BBAddr = 7;
    std::array<uint8_t, 1024> io{};
    const int n = BuildChanRequest(t, c.link, io);
    EXPECT_EQ(std::vector<uint8_t>(io.begin(), io.begin() + n), c.bytes) << c.tt << " link " << c.link;
  }
  TChanTask bad;
  bad.TT = ctReadFloat;
  bad.ParMemAddr = 0x4207;  // no such frame
  std::array<uint8_t, 1024> io{};
  EXPECT_THROW(BuildChanRequest(bad, bbcRS232, io), EBBFrameError);
}

TEST(BBChannelPort, RatesAndCharacterTimes) {
  EXPECT_EQ(ChanPortRate(19200), 19200u);
  EXPECT_EQ(ChanPortRate(14400), 14400u);
  EXPECT_EQ(ChanPortRate(12345), 9600u);  // not a port rate: 9600
  EXPECT_EQ(ChanDelayOf(1200), 9);
  EXPECT_EQ(ChanDelayOf(9600), 2);
  EXPECT_EQ(ChanDelayOf(19200), 1);
}

TEST(BBComMasterArchive, RecordSizeOfDataTypes) {
  EXPECT_EQ(TBBComMaster::ArchiveRecordSize(TVariant(int32_t{2})), 2);
  EXPECT_EQ(TBBComMaster::ArchiveRecordSize(TVariant(int32_t{4})), 4);
  EXPECT_EQ(TBBComMaster::ArchiveRecordSize(TVariant(int32_t{17})), 1);
  EXPECT_EQ(TBBComMaster::ArchiveRecordSize(TVariant("not a code")), 0);
  EXPECT_EQ(TBBComMaster::ArchiveRecordSize(
                TVariant::Array({TVariant(int32_t{2}), TVariant(int32_t{18}), TVariant(int32_t{3}),
                                 TVariant(int32_t{19}), TVariant(int32_t{16}), TVariant("x")})),
            2 + 2 + 4 + 4 + 1 + 0);
}

namespace {

// A receiver fed from a script: bytes, and nullopt for a time-out.
class TScriptedReceiver : public TBBReceiver {
 public:
  std::deque<std::optional<uint8_t>> Script;
  int Reopens = 0;
  int Clears = 0;

 protected:
  bool NextByte(uint32_t, uint8_t& b) override {
    if (Script.empty()) return false;
    auto v = Script.front();
    Script.pop_front();
    if (!v) return false;
    b = *v;
    return true;
  }
  bool SkipByte(uint32_t ms) override {
    uint8_t b;
    return NextByte(ms, b);
  }
  void ClearInput() override { ++Clears; }
  uint32_t HardBufWait() override { return 0; }
  void ReopenPort() override { ++Reopens; }
};

std::vector<std::optional<uint8_t>> Addressed(uint8_t addr, std::vector<uint8_t> data, bool badSum = false) {
  std::vector<uint8_t> f{static_cast<uint8_t>(data.size() + 3), 0x00};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(TBBExchange::CheckSum(0, static_cast<int>(f.size()), f));
  if (badSum) f.back() ^= 1;
  std::vector<std::optional<uint8_t>> out{addr};
  for (uint8_t b : f) out.emplace_back(b);
  return out;
}

}  // namespace

TEST(BBChannelReceive, AddressedAnswers) {
  struct Case {
    const char* name;
    std::vector<std::optional<uint8_t>> script;
    bool ok;
  };
  auto with = [](std::vector<std::optional<uint8_t>> a, std::vector<std::optional<uint8_t>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto good = Addressed(5, {'4', '2', 0});
  const std::vector<Case> cases = {
      {"plain", good, true},
      {"bytes before the address are skipped", with({0x11, 0x00, 0xFF, 0x04}, good), true},
      {"bad checksum", Addressed(5, {'4', '2', 0}, true), false},
      {"N of 0", {5, 0x00}, false},
      {"N too short for a frame", {5, 0x02, 0x00, 0x00}, false},
      {"second byte not 0x00", {5, 0x06, 0x01, '4', '2', 0, 0}, false},
      {"cut short", {5, 0x06, 0x00, '4', std::nullopt}, false},
      {"silence", {std::nullopt}, false},
  };
  for (const auto& c : cases) {
    TScriptedReceiver r;
    r.Script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(r.ReceiveAddressed(5, 100, 10), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.FIOLength, 6) << c.name;
      EXPECT_EQ(r.FIOBuf[2], '4') << c.name;
    }
  }
  // A line that never names the address gives up after a buffer's worth of bytes.
  TScriptedReceiver babble;
  for (int k = 0; k < 5000; ++k) babble.Script.emplace_back(uint8_t{0x33});
  EXPECT_FALSE(babble.ReceiveAddressed(5, 100, 10));
}

TEST(BBChannelReceive, RS232Answers) {
  TScriptedReceiver r;
  r.Script = {0x00, 'a', 'b', 0x00, std::nullopt};
  ASSERT_TRUE(r.ReceiveRS232(100, 10));
  EXPECT_EQ(r.FIOLength, 3);
  EXPECT_EQ(r.FIOBuf[0], 'a');

  TScriptedReceiver wrongLead;
  wrongLead.Script = {0x7E, 'a', std::nullopt};
  EXPECT_FALSE(wrongLead.ReceiveRS232(100, 10));

  TScriptedReceiver onlyLead;  // the leading 0x00 alone is no answer
  onlyLead.Script = {0x00, std::nullopt};
  EXPECT_FALSE(onlyLead.ReceiveRS232(100, 10));

  TScriptedReceiver flood;  // more than the I/O buffer holds
  flood.Script.emplace_back(uint8_t{0});
  for (int k = 0; k < 1100; ++k) flood.Script.emplace_back(uint8_t{0x41});
  EXPECT_FALSE(flood.ReceiveRS232(100, 10));
}

TEST(BBChannelReceive, PortReopenedFromTheTwelfthConsecutiveTimeout) {
  TScriptedReceiver r;
  for (int k = 1; k <= 11; ++k) {
    r.Script = {std::nullopt};
    EXPECT_FALSE(r.ReceiveRS232(10, 10));
  }
  EXPECT_EQ(r.Reopens, 0);
  r.Script = {std::nullopt};
  r.ReceiveRS232(10, 10);
  EXPECT_EQ(r.Reopens, 1);
  r.Script = {std::nullopt};
  r.ReceiveAddressed(1, 10, 10);
  EXPECT_EQ(r.Reopens, 2);
  // A byte resets the count.
  r.Script = {0x00, 'x', 0x00, std::nullopt};
  EXPECT_TRUE(r.ReceiveRS232(10, 10));
  for (int k = 1; k <= 11; ++k) {
    r.Script = {std::nullopt};
    r.ReceiveRS232(10, 10);
  }
  EXPECT_EQ(r.Reopens, 2);
}

namespace {

// A request of a client to the instrument at bus address 1.
std::unique_ptr<TChanTask> NewTask(std::shared_ptr<TBBClient> client, TChanTaskType type, int32_t qid,
                                   int32_t address) {
  auto task = std::make_unique<TChanTask>();
  task->Int = std::move(client);
  task->TT = type;
  task->QID = qid;
  task->BBAddr = 1;
  task->ParMemAddr = address;
  return task;
}

// The request's bytes on an RS-232 line.
size_t RequestLength(const TChanTask& task) {
  std::array<uint8_t, TBBReceiver::kIOBufSize> frame{};
  return static_cast<size_t>(BuildChanRequest(task, bbcRS232, frame));
}

// The client of the channel test below: frees each request from that request's own event.
struct TFreeingOwner {
  TBBComMasterChan* Chan = nullptr;
  TBBClient* Client = nullptr;
  std::atomic<int> Events{0};
};

void FireAndFree(void* owner, int32_t, std::vector<TVariant>& args) {
  auto& o = *static_cast<TFreeingOwner*>(owner);
  ++o.Events;
  o.Chan->FreeTask(o.Client, args.at(0).ToInt32());
}

}  // namespace

// FreeTask may come while the channel reports a run's result (a client that frees a request from its
// own event, or any client at that moment): the periodic request must not be queued again.
TEST(BBChannelTasks, PeriodicRequestFreedWhileItsResultIsReportedRunsNoMore) {
  test::TPtyDevice dev;
  std::atomic<size_t> received{0};
  dev.Run([&](test::TPtyDevice& d) {
    while (!d.Stopping()) received += d.ReadUntilQuiet(20).size();  // a silent device
  });
  TFreeingOwner owner;
  auto client = std::make_shared<TBBClient>(&owner, &FireAndFree);
  auto chan = std::make_shared<TBBComMasterChan>(dev.Path(), 19200, bbcRS232);
  owner.Chan = chan.get();
  owner.Client = client.get();

  auto task = NewTask(client, ctReadInt, 7, 0x10FF);
  task->Period = 20;
  task->Before = 20;
  const size_t frameLen = RequestLength(*task);
  chan->AddTask(std::move(task));

  ASSERT_TRUE(test::WaitUntil([&] { return owner.Events.load() >= 1; }));
  ASSERT_TRUE(test::WaitUntil([&] { return received.load() >= frameLen; }));
  // Twenty-five periods: a request queued again would have run and reported many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(owner.Events.load(), 1);
  EXPECT_EQ(received.load(), frameLen);
  chan->Shutdown();
}

namespace {

// A client that keeps the arguments of the last event it was sent.
struct TRecordingOwner {
  std::mutex Lock;
  std::vector<TVariant> Args;  // guarded by Lock
  std::atomic<int> Events{0};
};

void Record(void* owner, int32_t, std::vector<TVariant>& args) {
  auto& o = *static_cast<TRecordingOwner*>(owner);
  {
    std::lock_guard<std::mutex> g(o.Lock);
    o.Args = args;
  }
  ++o.Events;
}

}  // namespace

// An RS-232 answer is the bytes after the leading 0x00 until the line falls silent, up to the I/O
// buffer's 1024 bytes: one longer than the 256-byte receive ring, sent in one burst, comes back whole.
// A cut answer must never be reported as bbcOK.
TEST(BBChannelReceive, LongRS232AnswerInOneBurstIsNotCutShort) {
  for (size_t length : {255u, 300u, 600u, 1000u}) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    test::TPtyDevice dev;
    TRecordingOwner owner;
    auto client = std::make_shared<TBBClient>(&owner, &Record);
    auto task = NewTask(client, ctReadStr, 11, 0x1203);
    task->Retries = 1;
    task->Before = 5000;
    task->Between = 300;
    task->Betweens = bbcSmallBetween;
    const size_t frameLen = RequestLength(*task);
    // The answer: 0x00, the text, and the last data byte the decoder drops; written at once.
    dev.Run(test::TPtyDevice::Answer(frameLen, 0, std::string(1, '\0') + text + '\r'));
    auto chan = std::make_shared<TBBComMasterChan>(dev.Path(), 19200, bbcRS232);
    chan->AddTask(std::move(task));
    ASSERT_TRUE(test::WaitUntil([&] { return owner.Events.load() >= 1; }));
    std::vector<TVariant> args;
    {
      std::lock_guard<std::mutex> g(owner.Lock);
      args = owner.Args;
    }
    ASSERT_EQ(args.size(), 5u);
    const std::string value = args[3].ToString();
    EXPECT_EQ(args[4].ToInt32(), bbcOK);
    EXPECT_EQ(value.size(), text.size());
    EXPECT_TRUE(value == text) << "the answer's text changed on its way";
    chan->Shutdown();
  }
}
