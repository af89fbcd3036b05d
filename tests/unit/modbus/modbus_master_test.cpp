// The Modbus master worker against a scripted link: scheduling, retries, periodic requests, broadcast,
// refusals, a missing transport, cancellation and in-place requests.
#include "server/modbus/modbus_master.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_codec.h"
#include "tests/support/frames.h"
#include "tests/support/property_arrays.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "tests/unit/modbus/scripted_transport.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using kavrin::testing::TScriptedTransport;

using test::Arr;

using test::WithCrc;

// A small RTU slave: registers hold their own address, writes are echoed.
Bytes Slave(const Bytes& req) {
  if (req.size() < 4) return {};
  const uint8_t fn = req[1];
  if (fn == 3 || fn == 4) {
    const int start = req[2] << 8 | req[3];
    const int count = req[4] << 8 | req[5];
    Bytes a{req[0], fn, static_cast<uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
      a.push_back(static_cast<uint8_t>((start + i) >> 8));
      a.push_back(static_cast<uint8_t>(start + i));
    }
    return WithCrc(a);
  }
  if (fn == 5 || fn == 6 || fn == 15 || fn == 16) return WithCrc(Bytes(req.begin(), req.begin() + 6));
  return WithCrc({req[0], static_cast<uint8_t>(fn | 0x80), 0x01});
}

class Results {
 public:
  void Push(const TVariant& v) {
    {
      std::lock_guard<std::mutex> g(lock_);
      items_.push_back({v, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return items_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
  }
  TVariant At(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return items_.at(i).value;
  }
  std::chrono::steady_clock::time_point TimeAt(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return items_.at(i).at;
  }

 private:
  struct Item {
    TVariant value;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

class ModbusMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    TScriptedTransport::Register();
    RegisterModbusMaster();
    CreateServerFactory();
  }
  void TearDown() override {
    if (link_) link_->OpenGate();  // a failed check must not leave an exchange held at the gate
    master_.reset();
    link_.reset();
    FreeServerFactory();
    if (LogKeeper()) FreeLogKeeper();
  }

  // A log keeper writing debug lines into a folder of this test case; returns the folder.
  static std::string StartDebugLog() {
    const std::string base = test::CaseFolder().string();
    TIniFile ini(base + "/KavrinSrv.ini");
    ini.WriteBool("LogKeeper", "NoDebugMessages", false);
    ini.WriteBool("LogKeeper", "KeepLog", true);
    EXPECT_TRUE(ini.UpdateFile());
    TLogKeeperOptions options;
    options.logDir = base + "/Logs";
    options.iniFileName = base + "/KavrinSrv.ini";
    CreateLogKeeper(options);
    return options.logDir;
  }
  static std::string LogText(const std::string& dir) {
    LogKeeper()->WaitIdle(5000);
    return test::ReadFolderText(dir);
  }

  void OpenLink(const char* name = "line") {
    linkId_ = ServerFactory()->CreateTransportInplace(Arr({int32_t{TScriptedTransport::kKind}, name}));
    ASSERT_NE(linkId_, kNoID);
    link_ = std::dynamic_pointer_cast<TScriptedTransport>(ServerFactory()->GetTransport(linkId_));
    ASSERT_TRUE(link_);
    link_->SetDevice(Slave);
  }

  // Master property array [kind, address, mode, parity, retries, AdjustToWord, OptimalUseFunction].
  void NewMaster(int addr = 1, int mode = 0, int parity = 0, int retries = 1, bool adjust = false,
                 bool optimal = true, bool bindLink = true) {
    callback_ = [this](const TVariant& v) { results_.Push(v); };
    const int32_t id = ServerFactory()->CreateMaster([this](const TVariant& v) { callback_(v); },
                                                     Arr({0, addr, mode, parity, retries, adjust, optimal}));
    master_ = std::dynamic_pointer_cast<TModBusMaster>(ServerFactory()->GetMaster(id));
    ASSERT_TRUE(master_);
    if (bindLink) master_->SetTransportID(linkId_);
  }

  static int32_t Code(const TVariant& r) { return r[5].ToInt32(); }

  int32_t linkId_ = kNoID;
  std::shared_ptr<TScriptedTransport> link_;
  std::shared_ptr<TModBusMaster> master_;
  std::function<void(const TVariant&)> callback_;
  Results results_;
};

TEST_F(ModbusMaster, ReadsHoldingRegistersIntoResultArray) {
  OpenLink();
  NewMaster(5, 0, 0, 3, true, true);
  master_->AddTask(Arr({2, 77, 0, 100, 2, 4}));
  ASSERT_TRUE(results_.WaitCount(1));
  ASSERT_EQ(link_->Frames().size(), 1u);
  EXPECT_EQ(link_->Frames()[0].bytes, WithCrc({0x05, 0x03, 0x00, 0x64, 0x00, 0x04}));
  EXPECT_EQ(link_->Frames()[0].props, 3u);  // RTU, parity none
  EXPECT_TRUE(link_->Frames()[0].waitForAnswer);
  const TVariant r = results_.At(0);
  EXPECT_EQ(r[0], TVariant(uint8_t{2}));
  EXPECT_EQ(r[1], TVariant(int32_t{77}));
  EXPECT_EQ(r[2], TVariant(uint8_t{5}));
  EXPECT_EQ(r[3], TVariant(uint8_t{3}));
  EXPECT_EQ(r[4], Arr({TVariant(int16_t{100}), TVariant(int16_t{101}), TVariant(int16_t{102}),
                       TVariant(int16_t{103})},
                      varSmallint));
  EXPECT_EQ(r[5], TVariant(int32_t{mbcOK}));
  EXPECT_EQ(master_->FTasksAdded.load(), 1u);
  EXPECT_EQ(master_->FTasksProcesses.load(), 1u);
}

TEST_F(ModbusMaster, AttemptsAreMaxOfOneAndRetries) {
  struct Case {
    int retries;
    size_t frames;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}};
  OpenLink();
  link_->SetDevice([](const Bytes&) { return Bytes{}; });  // silent device
  for (const auto& c : cases) {
    NewMaster(1, 0, 0, c.retries);
    const size_t before = link_->Frames().size();
    const size_t resultsBefore = results_.Count();
    master_->AddTask(Arr({2, 10 + c.retries, 0, 0, dtSignedWord, 1}));
    ASSERT_TRUE(results_.WaitCount(resultsBefore + 1));
    std::this_thread::sleep_for(100ms);  // a stray extra attempt would show up here
    EXPECT_EQ(link_->Frames().size() - before, c.frames) << "retries " << c.retries;
    EXPECT_EQ(results_.Count(), resultsBefore + 1);
    EXPECT_EQ(Code(results_.At(resultsBefore)), mbcNoAnswer);
    EXPECT_TRUE(results_.At(resultsBefore)[4].IsEmpty());
  }
}

TEST_F(ModbusMaster, OnlyTheLastAttemptIsDelivered) {
  OpenLink();
  int calls = 0;
  link_->SetDevice([&](const Bytes& req) {
    if (++calls == 1) return WithCrc({0x01, 0x83, 0x04});  // device failure first
    Bytes bad = Slave(req);
    if (calls == 2) bad.back() ^= 0xFF;  // then a damaged answer
    return bad;
  });
  NewMaster(1, 0, 0, 3);
  master_->AddTask(Arr({2, 1, 0, 7, dtUnsignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(results_.Count(), 1u);
  EXPECT_EQ(link_->Frames().size(), 3u);
  EXPECT_EQ(Code(results_.At(0)), mbcOK);
  EXPECT_EQ(results_.At(0)[4], TVariant(uint16_t{7}));
}

TEST_F(ModbusMaster, RefusedRequestsAnswerOnceAndDoNotDisturbOthers) {
  OpenLink();
  NewMaster();
  master_->AddTask(Arr({13, 1, 0}));                       // mbCustom
  master_->AddTask(Arr({2, 2, 0, 0, dtOneByte, 1}));       // unusable type
  master_->AddTask(Arr({5, 3, 0, 0, 2033}));               // too many coils
  master_->AddTask(Arr({2, 4, 0, 0, dtSignedWord, 128}));  // 256 bytes
  master_->AddTask(Arr({2, 5, 0, 3, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(5));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results_.At(i)[1].ToInt32(), i + 1);
    EXPECT_EQ(results_.At(i)[5], TVariant(uint8_t{mbcWrongType}));
    EXPECT_TRUE(results_.At(i)[4].IsEmpty());
  }
  EXPECT_EQ(Code(results_.At(4)), mbcOK);
  EXPECT_EQ(link_->Frames().size(), 1u);  // only the good request went out
}

TEST_F(ModbusMaster, WritesChooseFunctionsAsConfigured) {
  struct Case {
    bool optimal;
    TVariant props;
    Bytes body;
  } cases[] = {
      {true, Arr({3, 1, 0, 9, TVariant(uint16_t{0x0102})}), {0x01, 0x06, 0x00, 0x09, 0x01, 0x02}},
      {false,
       Arr({3, 1, 0, 9, TVariant(uint16_t{0x0102})}),
       {0x01, 0x10, 0x00, 0x09, 0x00, 0x01, 0x02, 0x01, 0x02}},
      {true,
       Arr({3, 1, 0, 9, TVariant(int32_t{0x01020304})}),
       {0x01, 0x10, 0x00, 0x09, 0x00, 0x02, 0x04, 0x01, 0x02, 0x03, 0x04}},
      {true, Arr({6, 1, 0, 9, true}), {0x01, 0x05, 0x00, 0x09, 0xFF, 0x00}},
      {true, Arr({6, 1, 0, 9, false}), {0x01, 0x05, 0x00, 0x09, 0x00, 0x00}},
  };
  OpenLink();
  size_t n = 0;
  for (const auto& c : cases) {
    NewMaster(1, 0, 0, 1, false, c.optimal);
    master_->AddTask(c.props);
    ASSERT_TRUE(results_.WaitCount(++n));
    EXPECT_EQ(link_->Frames().back().bytes, WithCrc(c.body));
    EXPECT_EQ(Code(results_.At(n - 1)), mbcOK);
  }
}

TEST_F(ModbusMaster, BroadcastAndOwnAddressOfExchange) {
  OpenLink();
  NewMaster(5);
  master_->AddTask(Arr({0, 1, 0, 0x42, 0, Arr({7, 8})}));  // address 0: send only
  ASSERT_TRUE(results_.WaitCount(1));
  EXPECT_FALSE(link_->Frames()[0].waitForAnswer);
  EXPECT_EQ(link_->Frames()[0].bytes, WithCrc({0x00, 0x42, 0x07, 0x08}));
  EXPECT_EQ(Code(results_.At(0)), mbcOK);
  EXPECT_TRUE(results_.At(0)[4].IsEmpty());
  EXPECT_EQ(results_.At(0)[2], TVariant(uint8_t{0}));

  link_->SetDevice([](const Bytes& req) { return WithCrc({req[0], req[1], 0xAB}); });
  master_->AddTask(Arr({0, 2, 9, 0x42, 0, Arr({1})}));  // its own address 9, not the master's 5
  ASSERT_TRUE(results_.WaitCount(2));
  EXPECT_EQ(link_->Frames()[1].bytes, WithCrc({0x09, 0x42, 0x01}));
  EXPECT_EQ(results_.At(1)[4], Arr({0xAB}, varByte));
  master_->AddTask(Arr({10, 3, 0}));  // every other call type uses the master's address
  ASSERT_TRUE(results_.WaitCount(3));
  EXPECT_EQ(link_->Frames()[2].bytes[0], 5);
}

TEST_F(ModbusMaster, LineFormatFollowsModeAndParity) {
  struct Case {
    int mode, parity;
    uint32_t props;
  } cases[] = {{0, 0, 3}, {0, 1, 7}, {0, 2, 11}, {1, 0, 2}, {1, 2, 10}};
  OpenLink();
  link_->SetDevice([](const Bytes&) { return Bytes{}; });
  size_t n = 0;
  for (const auto& c : cases) {
    NewMaster(1, c.mode, c.parity, 1);
    master_->AddTask(Arr({10, 1, 0}));
    ASSERT_TRUE(results_.WaitCount(++n));
    EXPECT_EQ(link_->Frames().back().props, c.props) << c.mode << "/" << c.parity;
  }
}

TEST_F(ModbusMaster, ModemLinesGetNoStopBitCode) {
  TScriptedTransport::RegisterAsModem();
  SetParityLineFormats(64, 4, 8);  // two stop bits for characters without parity
  OpenLink("plain");
  const int32_t modemId = ServerFactory()->CreateTransportInplace(Arr({int32_t{ttModem}, "modem"}));
  ASSERT_NE(modemId, kNoID);
  auto modem = std::dynamic_pointer_cast<TScriptedTransport>(ServerFactory()->GetTransport(modemId));
  ASSERT_TRUE(modem);
  modem->SetDevice(Slave);
  NewMaster();
  master_->AddTask(Arr({10, 1, 0}));
  ASSERT_TRUE(results_.WaitCount(1));
  master_->SetTransportID(modemId);
  master_->AddTask(Arr({10, 2, 0}));
  ASSERT_TRUE(results_.WaitCount(2));
  SetParityLineFormats(0, 4, 8);
  EXPECT_EQ(link_->Frames().at(0).props, 67u);
  EXPECT_EQ(modem->Frames().at(0).props, 3u);
  TServerFactory::RegisterTransportClass(ttModem, nullptr);
}

TEST_F(ModbusMaster, AnswersFirstThenOneShotThenPeriodic) {
  OpenLink();
  NewMaster();
  // Hold the worker inside the first result's callback while the other requests queue up.
  std::promise<void> release;
  // Held by the callback itself: the worker may still be inside it after the last result has woken the
  // test and the test's own variables are gone.
  std::shared_future<void> released = release.get_future().share();
  auto seen = std::make_shared<std::atomic<int>>(0);
  callback_ = [this, released, seen](const TVariant& v) {
    const bool first = seen->fetch_add(1) == 0;
    results_.Push(v);
    if (first) released.wait();
  };
  master_->AddTask(Arr({10, 1, 0}));
  ASSERT_TRUE(results_.WaitCount(1));
  master_->AddTask(Arr({2, 2, 1000, 20, dtSignedWord, 1}));  // periodic
  master_->AddTask(Arr({2, 3, 0, 30, dtSignedWord, 1}));
  master_->AddTask(Arr({2, 4, 0, 40, dtSignedWord, 1}));
  release.set_value();
  ASSERT_TRUE(results_.WaitCount(4));
  const auto frames = link_->Frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[1].bytes[3], 30);
  EXPECT_EQ(frames[2].bytes[3], 40);
  EXPECT_EQ(frames[3].bytes[3], 20);
  master_->CancelTask(2);
}

TEST_F(ModbusMaster, AnAnswerIsDecodedBeforeQueuedRequestsAreSent) {
  OpenLink();
  link_->CloseGate();
  NewMaster();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  callback_ = [&](const TVariant& v) {
    results_.Push(v);
    if (v[1].ToInt32() == 9) released.wait();  // holds the worker
  };
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // sent, held at the link
  ASSERT_TRUE(link_->WaitFrames(1));
  master_->AddTask(Arr({13, 9}));  // refused at once: its callback holds the worker
  ASSERT_TRUE(results_.WaitCount(1));
  master_->AddTask(Arr({2, 2, 0, 2, dtSignedWord, 1}));
  master_->AddTask(Arr({2, 3, 0, 3, dtSignedWord, 1}));
  link_->OpenGate();  // the answer to request 1 comes back while the worker is held
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (link_->FTasksProcesses.load() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  release.set_value();
  ASSERT_TRUE(results_.WaitCount(4));
  EXPECT_EQ(results_.At(1)[1].ToInt32(), 1);
  EXPECT_EQ(results_.At(2)[1].ToInt32(), 2);
  const auto frames = link_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_LT(results_.TimeAt(1), frames[1].at);  // decoded before the next frame went out
}

TEST_F(ModbusMaster, FramesArePipelined) {
  OpenLink();
  link_->CloseGate();
  NewMaster();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));
  master_->AddTask(Arr({2, 2, 0, 2, dtSignedWord, 1}));
  ASSERT_TRUE(link_->WaitFrames(1));
  // The second frame reaches the link's queue while the first exchange is still unanswered.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (link_->QueuedCount() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link_->QueuedCount(), 1u);
  EXPECT_EQ(results_.Count(), 0u);
  link_->OpenGate();
  ASSERT_TRUE(results_.WaitCount(2));
  EXPECT_EQ(results_.At(0)[1].ToInt32(), 1);
  EXPECT_EQ(results_.At(1)[1].ToInt32(), 2);
}

TEST_F(ModbusMaster, PeriodicRequestRepeatsUntilFreed) {
  OpenLink();
  NewMaster();
  master_->AddTask(Arr({2, 9, 1000, 0, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(3, 10s));
  const auto gap1 = results_.TimeAt(1) - results_.TimeAt(0);
  const auto gap2 = results_.TimeAt(2) - results_.TimeAt(1);
  for (auto gap : {gap1, gap2}) {
    EXPECT_GE(gap, 950ms);
    EXPECT_LE(gap, 3000ms);
  }
  master_->CancelTask(9);
  const size_t count = results_.Count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(results_.Count(), count + 1);  // at most one being delivered while the cancel came in
}

TEST_F(ModbusMaster, PeriodicRequestFreedFromItsOwnResult) {
  OpenLink();
  NewMaster();
  TModBusMaster* master = master_.get();  // the factory keeps it alive until its worker has stopped
  callback_ = [this, master](const TVariant& v) {
    results_.Push(v);
    master->CancelTask(v[1].ToInt32());
  };
  master_->AddTask(Arr({2, 6, 200, 0, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(1));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(results_.Count(), 1u);
}

TEST(PeriodicDue, AcrossTheTickCounterWrap) {
  struct Case {
    uint32_t next, now;
    int32_t wait;
  } cases[] = {
      {1000, 400, 600},               // plain
      {400, 1000, -600},              // overdue
      {0x00000010, 0xFFFFFFF0, 32},   // due just after the wrap: a short wait, not 49 days
      {0xFFFFFFF0, 0x00000010, -32},  // was due just before the wrap: due now
      {0x7FFFFFFF, 0x7FFFFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MsUntilDue(c.next, c.now), c.wait) << c.next << " " << c.now;
}

// Periods beyond the reach of the signed tick difference (2^31 ms and more, e.g. -1 read as 32 bits)
// still wait instead of coming due again at once.
TEST_F(ModbusMaster, HugePeriodsDoNotRepeatAtOnce) {
  OpenLink();
  NewMaster();
  master_->AddTask(Arr({2, 1, TVariant(int64_t{3'000'000'000}), 0, dtSignedWord, 1}));
  master_->AddTask(Arr({2, 2, -1, 0, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(results_.Count(), 2u);
  EXPECT_EQ(link_->Frames().size(), 2u);
  master_->CancelTask(1);
  master_->CancelTask(2);
}

TEST_F(ModbusMaster, NewRequestsAreServedWhilePeriodicWaits) {
  OpenLink();
  NewMaster();
  master_->AddTask(Arr({2, 1, 60000, 0, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(1));
  const auto start = std::chrono::steady_clock::now();
  master_->AddTask(Arr({2, 2, 0, 5, dtSignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(results_.At(1)[1].ToInt32(), 2);
  master_->CancelTask(1);
}

TEST_F(ModbusMaster, MissingTransportFailsSentAndDropsQueued) {
  OpenLink();
  link_->CloseGate();
  NewMaster();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // sent, held at the link
  ASSERT_TRUE(link_->WaitFrames(1));
  master_->SetTransportID(kNoID);
  master_->Lock();                                         // both queued before the worker looks again
  master_->AddTask(Arr({2, 3, 500, 3, dtSignedWord, 1}));  // periodic, queued behind
  master_->AddTask(Arr({2, 2, 0, 2, dtSignedWord, 1}));    // finds no transport
  master_->Unlock();
  ASSERT_TRUE(results_.WaitCount(2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results_.At(i)[1].ToInt32(), i + 1);  // sent list order
    EXPECT_EQ(results_.At(i)[5], TVariant(uint8_t{mbcNoTransport}));
    EXPECT_TRUE(results_.At(i)[4].IsNull());
  }
  link_->OpenGate();  // the late answer of request 1 matches nothing any more
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(results_.Count(), 2u);
}

// A sent request its client freed reports nothing, also when the link goes before its answer is back.
TEST_F(ModbusMaster, FreedSentRequestStaysSilentWhenTheLinkGoes) {
  OpenLink();
  link_->CloseGate();
  NewMaster();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // sent, held at the link
  ASSERT_TRUE(link_->WaitFrames(1));
  master_->CancelTask(1);
  master_->SetTransportID(kNoID);
  master_->AddTask(Arr({2, 2, 0, 2, dtSignedWord, 1}));  // finds no transport
  ASSERT_TRUE(results_.WaitCount(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(results_.Count(), 1u);
  EXPECT_EQ(results_.At(0)[1].ToInt32(), 2);
  EXPECT_EQ(results_.At(0)[5], TVariant(uint8_t{mbcNoTransport}));
  link_->OpenGate();
}

TEST_F(ModbusMaster, NoTransportAtAll) {
  const std::string logDir = StartDebugLog();
  NewMaster(1, 0, 0, 1, false, true, false);
  master_->AddTask(Arr({10, 4, 0}));
  ASSERT_TRUE(results_.WaitCount(1));
  EXPECT_EQ(results_.At(0)[5], TVariant(uint8_t{mbcNoTransport}));
  EXPECT_NE(LogText(logDir).find("\tDebug: TModBusMaster.Execute; tri = nil; canceling all tasks"),
            std::string::npos);
  TVariant r;
  master_->RunTaskInplace(Arr({10, 5, 0}), r, -1);
  EXPECT_EQ(r[1].ToInt32(), 5);
  EXPECT_EQ(r[5], TVariant(uint8_t{mbcNoTransport}));
}

TEST_F(ModbusMaster, InplaceRequests) {
  OpenLink();
  NewMaster();
  TVariant r;
  master_->RunTaskInplace(Arr({2, 7, 5000, 12, dtUnsignedWord, 2}), r, -1);  // period ignored
  EXPECT_EQ(Code(r), mbcOK);
  EXPECT_EQ(r[4], Arr({TVariant(uint16_t{12}), TVariant(uint16_t{13})}, varWord));
  master_->RunTaskInplace(Arr({13, 8}), r, -1);
  EXPECT_EQ(r[5], TVariant(uint8_t{mbcWrongType}));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(results_.Count(), 0u);  // nothing through the callback, nothing repeated
  EXPECT_EQ(link_->Frames().size(), 1u);
}

TEST_F(ModbusMaster, ConcurrentInplaceCallersGetTheirOwnResults) {
  OpenLink();
  NewMaster();
  std::vector<std::thread> callers;
  std::vector<TVariant> got(6);
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&, i] {
      master_->RunTaskInplace(Arr({2, 100 + i, 0, i, dtSignedWord, 1}), got[i], -1);
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i][1].ToInt32(), 100 + i);
    EXPECT_EQ(got[i][4], TVariant(int16_t(i)));
  }
}

TEST_F(ModbusMaster, InplaceCallerIsReleasedWhenItsRequestCannotFinish) {
  OpenLink();
  NewMaster();
  // A frame that does not fit in the buffer is refused.
  TVariant r;
  master_->RunTaskInplace(Arr({0, 1, 1, 0x42, 0, Arr(std::vector<TVariant>(700, TVariant(1)))}), r, -1);
  EXPECT_EQ(r[5], TVariant(uint8_t{mbcWrongType}));

  // Canceled while its answer is outstanding.
  link_->CloseGate();
  auto pending = std::async(std::launch::async, [&] {
    TVariant out;
    master_->RunTaskInplace(Arr({2, 2, 0, 1, dtSignedWord, 1}), out, -1);
    return out;
  });
  ASSERT_TRUE(link_->WaitFrames(1));
  master_->CancelTask(2);
  link_->OpenGate();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const TVariant canceled = pending.get();
  EXPECT_EQ(canceled[1].ToInt32(), 2);
  EXPECT_EQ(Code(canceled), mbcNoAnswer);

  EXPECT_EQ(results_.Count(), 0u);
}

// A caller that gives up on an in-place request must not see it carried out afterwards: a frame still
// queued on the link is withdrawn; a frame already on the line is waited for and its outcome returned.
TEST_F(ModbusMaster, InplaceTimeLimitWithdrawsTheUnsentFrameOnly) {
  OpenLink();
  NewMaster();
  link_->CloseGate();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // on the line, held at the gate
  ASSERT_TRUE(link_->WaitFrames(1));
  TVariant r;
  master_->RunTaskInplace(Arr({3, 2, 0, 40, TVariant(uint16_t{7})}), r, 200);  // queued behind it
  EXPECT_EQ(r[1].ToInt32(), 2);
  EXPECT_EQ(Code(r), mbcNoAnswer);
  link_->OpenGate();
  ASSERT_TRUE(results_.WaitCount(1));
  EXPECT_EQ(results_.At(0)[1].ToInt32(), 1);
  master_->AddTask(Arr({2, 3, 0, 1, dtSignedWord, 1}));  // queued after the withdrawn write
  ASSERT_TRUE(results_.WaitCount(2));
  ASSERT_EQ(link_->Frames().size(), 2u);  // the write never reached the device
  EXPECT_EQ(link_->Frames()[1].bytes[1], 3);

  // Already on the line when the limit passes: the caller gets what the device did.
  link_->CloseGate();
  auto pending = std::async(std::launch::async, [&] {
    TVariant out;
    master_->RunTaskInplace(Arr({3, 4, 0, 41, TVariant(uint16_t{9})}), out, 100);
    return out;
  });
  ASSERT_TRUE(link_->WaitFrames(3));
  EXPECT_NE(pending.wait_for(400ms), std::future_status::ready);
  link_->OpenGate();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const TVariant done = pending.get();
  EXPECT_EQ(done[1].ToInt32(), 4);
  EXPECT_EQ(Code(done), mbcOK);
  EXPECT_EQ(results_.Count(), 2u);
}

// Frames handed to a link that then closes finish their requests once with mbcNoTransport, whatever
// retries are left and whether the request is periodic.
TEST_F(ModbusMaster, FramesReturnedUnsentByAClosingLinkReportNoTransportOnce) {
  OpenLink();
  NewMaster(1, 0, 0, 3);
  link_->CloseGate();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // on the line, held at the gate
  ASSERT_TRUE(link_->WaitFrames(1));
  constexpr int kQueued = 6;
  for (int i = 0; i < kQueued; ++i) master_->AddTask(Arr({2, 10 + i, i % 2 ? 300 : 0, i, dtSignedWord, 1}));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (link_->QueuedCount() < kQueued && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link_->QueuedCount(), size_t{kQueued});
  ServerFactory()->ReleaseTransport(linkId_);
  while (!link_->Closing() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(link_->Closing());
  link_->OpenGate();
  ASSERT_TRUE(results_.WaitCount(1 + kQueued));
  std::this_thread::sleep_for(1500ms);  // nothing more may follow: no repeat, no second report
  ASSERT_EQ(results_.Count(), size_t{1 + kQueued});
  std::map<int32_t, TVariant> byQid;
  for (size_t i = 0; i < results_.Count(); ++i) byQid[results_.At(i)[1].ToInt32()] = results_.At(i);
  ASSERT_EQ(byQid.size(), size_t{1 + kQueued});
  EXPECT_EQ(Code(byQid[1]), mbcOK);  // the exchange on the line completes
  for (int i = 0; i < kQueued; ++i) {
    const TVariant& r = byQid[10 + i];
    EXPECT_EQ(r[5], TVariant(uint8_t{mbcNoTransport})) << i;
    EXPECT_TRUE(r[4].IsNull()) << i;
  }
  EXPECT_EQ(link_->Frames().size(), 1u);
}

// A periodic request that is not due yet does not hold back a shorter period queued behind it.
TEST_F(ModbusMaster, EachPeriodicRequestRunsAtItsOwnPeriod) {
  OpenLink();
  NewMaster();
  master_->Lock();
  master_->AddTask(Arr({2, 1, 2000, 0, dtSignedWord, 1}));
  master_->AddTask(Arr({2, 2, 100, 1, dtSignedWord, 1}));
  master_->Unlock();
  auto countOf = [&](int32_t qid) {
    size_t n = 0;
    for (size_t i = 0; i < results_.Count(); ++i) n += results_.At(i)[1].ToInt32() == qid;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (countOf(1) < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(countOf(1), 2u);
  master_->CancelTask(1);
  master_->CancelTask(2);
  // Between two reports of the 2000 ms request the 100 ms one has reported many times, not once.
  size_t first = 0, second = 0;
  for (size_t i = 0, seen = 0; i < results_.Count(); ++i)
    if (results_.At(i)[1].ToInt32() == 1) (seen++ == 0 ? first : second) = i;
  size_t between = 0;
  for (size_t i = first + 1; i < second; ++i) between += results_.At(i)[1].ToInt32() == 2;
  EXPECT_GE(between, 5u);
}

// A caller reaching a master that is being freed is released like the callers it had queued.
TEST_F(ModbusMaster, InplaceCallerOfAFreedMasterGetsNoAnswer) {
  OpenLink();
  NewMaster();
  master_->StopWorker();
  TVariant r;
  master_->RunTaskInplace(Arr({2, 4, 0, 1, dtSignedWord, 1}), r, -1);
  EXPECT_EQ(r[1].ToInt32(), 4);
  EXPECT_EQ(r[5], TVariant(int32_t{mbcNoAnswer}));
  EXPECT_TRUE(r[4].IsEmpty());
  EXPECT_TRUE(link_->Frames().empty());
}

TEST_F(ModbusMaster, InplaceCallerIsReleasedWhenTheLinkGoes) {
  OpenLink();
  link_->SetDevice([](const Bytes&) { return Bytes{}; });
  link_->CloseGate();
  NewMaster();
  master_->AddTask(Arr({2, 1, 0, 1, dtSignedWord, 1}));  // held at the link
  ASSERT_TRUE(link_->WaitFrames(1));
  auto pending = std::async(std::launch::async, [&] {
    TVariant out;
    master_->RunTaskInplace(Arr({2, 2, 0, 1, dtSignedWord, 1}), out, -1);  // queued on the link behind it
    return out;
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (link_->QueuedCount() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ServerFactory()->ReleaseTransport(linkId_);
  link_->OpenGate();
  // Its frame is dropped with the link (or answered by silence): either way the caller comes back.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const TVariant r = pending.get();
  EXPECT_EQ(r[1].ToInt32(), 2);
  EXPECT_NE(Code(r), mbcOK);
}

TEST_F(ModbusMaster, SetPropsAppliesToLaterRequests) {
  OpenLink();
  NewMaster(1);
  master_->SetProps(Arr({0, 7, 0, 2, 1, false, true}));
  master_->AddTask(Arr({10, 1, 0}));
  ASSERT_TRUE(results_.WaitCount(1));
  EXPECT_EQ(link_->Frames()[0].bytes[0], 7);
  EXPECT_EQ(link_->Frames()[0].props, 11u);
  EXPECT_THROW(master_->SetProps(Arr({0, 9, 0})), EVariantError);  // short array: nothing changes
  master_->AddTask(Arr({10, 2, 0}));
  ASSERT_TRUE(results_.WaitCount(2));
  EXPECT_EQ(link_->Frames()[1].bytes[0], 7);
}

// The statistics of the master and of its link equal what the device did, outcome by outcome.
TEST_F(ModbusMaster, StatisticsCountWhatTheDeviceDid) {
  OpenLink("statistics line");
  // 10 answers, 3 silences, 2 damaged answers, 1 exception answer, mixed.
  const std::string script = "aaaasdaaaesaadsa";
  std::atomic<size_t> step{0};
  link_->SetDevice([&](const Bytes& req) {
    switch (script.at(step++ % script.size())) {
      case 's':
        return Bytes{};
      case 'd': {
        Bytes bad = Slave(req);
        bad.back() ^= 0xFF;
        return bad;
      }
      case 'e':
        return WithCrc({req[0], static_cast<uint8_t>(req[1] | 0x80), 0x02});
      default:
        return Slave(req);
    }
  });
  NewMaster(1, 0, 0, 1);
  for (int qid = 1; qid <= 16; ++qid) master_->AddTask(Arr({2, qid, 0, 7, dtUnsignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(16));
  const TStatsSnapshot link = link_->StatsEntry().Stats.Snapshot();
  const TStatsSnapshot master = master_->Stats().Snapshot();
  for (const TStatsSnapshot* s : {&link, &master}) {
    SCOPED_TRACE(s == &link ? "link" : "master");
    EXPECT_EQ(s->Requests[soOK], 10u);
    EXPECT_EQ(s->Requests[soNoAnswer], 3u);
    EXPECT_EQ(s->Requests[soFrameFault], 2u);
    EXPECT_EQ(s->Requests[soDeviceException], 1u);
    EXPECT_EQ(s->RequestCount(), 16u);
    EXPECT_EQ(s->ErrorCount(), 6u);
    EXPECT_EQ(s->Retries, 0u);
    EXPECT_EQ(s->LatencyCount, 16u);  // every attempt is timed, the silent ones up to giving up
    EXPECT_EQ(s->BytesOut, 16u * 8);
    EXPECT_EQ(s->BytesIn, 12u * 7 + 5);
    EXPECT_EQ(s->LastErrorCode >= 0 && s->LastErrorTimeMs > 0, true);
  }
  EXPECT_EQ(link.Opens, 1u);
  EXPECT_TRUE(link_->StatsEntry().Up.load());
  EXPECT_EQ(link_->StatsEntry().Kind, "usb");
  EXPECT_EQ(link_->StatsEntry().Description, "Script: statistics line");
}

// Retries, refused, cancelled and link-less requests: each lands where it belongs.
TEST_F(ModbusMaster, StatisticsOfRetriesRefusalsCancelsAndMissingLinks) {
  OpenLink("statistics retries");
  link_->SetDevice([](const Bytes&) { return Bytes{}; });
  NewMaster(1, 0, 0, 3);
  master_->AddTask(Arr({2, 1, 0, 7, dtUnsignedWord, 1}));  // silent: three attempts, one result
  master_->AddTask(Arr({13, 2, 0}));                       // mbCustom: refused, never sent
  ASSERT_TRUE(results_.WaitCount(2));
  TStatsSnapshot link = link_->StatsEntry().Stats.Snapshot();
  TStatsSnapshot master = master_->Stats().Snapshot();
  EXPECT_EQ(master.Requests[soNoAnswer], 1u);
  EXPECT_EQ(master.Requests[soRefused], 1u);
  EXPECT_EQ(master.Retries, 2u);
  EXPECT_EQ(master.LatencyCount, 3u);
  EXPECT_EQ(master.LastErrorCode, mbcNoAnswer);  // the refusal came first
  EXPECT_EQ(link.Requests[soNoAnswer], 1u);
  EXPECT_EQ(link.Requests[soRefused], 0u);  // never reached the link
  EXPECT_EQ(link.Retries, 2u);
  EXPECT_EQ(link.LatencyCount, 3u);

  // A sent request its client frees counts as cancelled once its frame comes back.
  link_->SetDevice(Slave);
  link_->CloseGate();
  master_->AddTask(Arr({2, 3, 0, 7, dtUnsignedWord, 1}));
  ASSERT_TRUE(link_->WaitFrames(4));
  master_->CancelTask(3);
  link_->OpenGate();
  ASSERT_TRUE(test::WaitUntil([&] { return master_->Stats().Snapshot().Requests[soCancelled] == 1; }));
  ASSERT_TRUE(
      test::WaitUntil([&] { return link_->StatsEntry().Stats.Snapshot().Requests[soCancelled] == 1; }));

  // Without a link the master counts the request as no transport; the link never sees it.
  master_->SetTransportID(kNoID);
  master_->AddTask(Arr({2, 4, 0, 7, dtUnsignedWord, 1}));
  ASSERT_TRUE(results_.WaitCount(3));
  EXPECT_EQ(master_->Stats().Snapshot().Requests[soNoTransport], 1u);
  EXPECT_EQ(link_->StatsEntry().Stats.Snapshot().Requests[soNoTransport], 0u);
}

TEST(StatsOutcome, ModbusResultCodesGroupAsDocumented) {
  const std::map<TStatsOutcome, std::vector<int32_t>> groups = {
      {soOK, {mbcOK}},
      {soNoAnswer, {mbcNoAnswer}},
      {soFrameFault,
       {mbcCheckSumError, mbcWrongAddr, mbcWrongFunNumber, mbcUnknownError, mbcNotEnoughData, mbcWrongFloat}},
      {soDeviceException,
       {mbcIFN, mbcIDV, mbcSDF, mbcACK, mbcSDB, mbcNACK, mbcMPE, mbcIDA, mbcArchDateInvalid}},
      {soNoTransport, {mbcERC, mbcNoTransport}},
      {soRefused, {mbcWrongType}}};
  size_t codes = 0;
  for (const auto& [outcome, list] : groups) {
    for (int32_t code : list) EXPECT_EQ(StatsOutcomeOf(code), outcome) << "code " << code;
    codes += list.size();
  }
  EXPECT_EQ(codes, 20u);  // every MBResult code has its group
}

}  // namespace
}  // namespace kavrin
