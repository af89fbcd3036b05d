#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/unit/core/core_fixture.h"

namespace kavrin::test {
namespace {

using TransportWorker = CoreTest;

// Lines of the log that are I/O records of one transport.
std::vector<std::string> IoLines(const std::string& log, int32_t id) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  const std::string tag = "\t[" + std::to_string(id) + "]\t";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + 1));
  }
  return out;
}

TEST_F(TransportWorker, CanceledInQueueComesBackCanceledAndIsNeverSent) {
  TPair p = MakePair();
  FScript.gateRunTask = true;
  p.master->AddTask(TaskProps(1));
  ASSERT_TRUE(FScript.inRunTask.Wait(5000));  // frame 1 is on the wire, the worker is held
  p.master->AddTask(TaskProps(2));
  ASSERT_TRUE(WaitUntil([&] { return p.transport->QueuedCount() == 1; }));
  p.master->CancelTask(2);
  FScript.gate.Set();

  ASSERT_TRUE(WaitUntil([&] { return p.master->Parsed().size() == 2; }));
  std::vector<TResult> parsed = p.master->Parsed();
  EXPECT_EQ(parsed[0].QID, 1);
  EXPECT_FALSE(parsed[0].Canceled);
  EXPECT_EQ(parsed[1].QID, 2);
  EXPECT_TRUE(parsed[1].Canceled);
  EXPECT_EQ(FScript.Sent(), std::vector<int32_t>{1});
  EXPECT_TRUE(WaitUntil([&] { return Results().size() == 1; }));
  EXPECT_EQ(Results(), std::vector<int32_t>{1});
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
}

TEST_F(TransportWorker, ServiceTaskIsNeitherLoggedNorAnswered) {
  TPair p = MakePair();
  p.transport->QueueService(p.masterID);
  p.master->AddTask(TaskProps(7));  // runs after the service task: the loop went on
  ASSERT_TRUE(WaitUntil([&] { return Results().size() == 1; }));
  {
    std::lock_guard<std::mutex> g(FScript.lock);
    EXPECT_EQ(FScript.serviceRuns, 1);
  }
  std::vector<TResult> parsed = p.master->Parsed();
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].QID, 7);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
  std::vector<std::string> io = IoLines(ReadLog(), p.transportID);
  ASSERT_EQ(io.size(), 2u);  // only the data task's Out and In
  for (const std::string& line : io) EXPECT_EQ(line.find("EE"), std::string::npos) << line;
}

struct LogCase {
  const char* name;
  bool waitForAnswer;
  bool fail;
  std::vector<std::string> records;
};

class TransportLogRecords : public CoreTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(TransportLogRecords, OutAndInRecords) {
  const LogCase& c = GetParam();
  TPair p = MakePair();
  const int32_t qid = 0x04030201;
  if (c.fail) {
    std::lock_guard<std::mutex> g(FScript.lock);
    FScript.failQIDs.push_back(qid);
  }
  p.master->AddTask(TaskProps(qid, 1, c.waitForAnswer));
  ASSERT_TRUE(WaitUntil([&] { return p.master->Parsed().size() == 1; }));
  EXPECT_EQ(p.master->Parsed()[0].Bufsize, c.fail || !c.waitForAnswer ? 0 : 4);
  std::vector<std::string> expected;
  for (const std::string& r : c.records) expected.push_back(fmt::format("[{}]\t", p.transportID) + r);
  EXPECT_EQ(IoLines(ReadLog(), p.transportID), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Core, TransportLogRecords,
    ::testing::Values(
        LogCase{"AnsweredRequest", true, false, {"Out\tOK\t01 02 03 04 ", "In\tOK\t01 02 03 04 "}},
        LogCase{"MissingAnswer", true, true, {"Out\tOK\t01 02 03 04 ", "In\tErr\t"}},
        LogCase{"FailedBroadcast", false, true, {"Out\tOK\t01 02 03 04 "}},
        LogCase{"Broadcast", false, false, {"Out\tOK\t01 02 03 04 "}}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// Frames queued from several threads at once, racing the worker as it goes to sleep and wakes: the
// worker is woken after the queue's lock is released, and no frame is left waiting in the queue.
TEST_F(TransportWorker, FramesQueuedFromManyThreadsAreAllServed) {
  TPair p = MakePair();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        p.transport->Lock();
        TBaseTransportTask* frame = p.transport->CreateTask();
        p.transport->Unlock();
        frame->MasterID = p.masterID;
        frame->QID = t * kEach + i;
        frame->WaitForAnswer = true;
        frame->Bufsize = 1;
        ASSERT_TRUE(p.transport->Queue(frame));
        if (i % 64 == 0) std::this_thread::yield();  // let the worker drain and sleep now and then
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return p.master->Parsed().size() == size_t{kThreads * kEach}; },
                        std::chrono::seconds(60)))
      << p.master->Parsed().size() << " handed back, " << p.transport->QueuedCount() << " still queued";
  std::vector<int32_t> sent = FScript.Sent();
  std::sort(sent.begin(), sent.end());
  ASSERT_EQ(sent.size(), size_t{kThreads * kEach});
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(sent[static_cast<size_t>(i)], i);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
}

// A task whose master was freed while its frame waited reaches no master and is freed; the worker goes
// on serving the other masters.
TEST_F(TransportWorker, OrphanedTaskIsDisposedAndWorkerGoesOn) {
  TPair p = MakePair();
  int32_t other = ServerFactory()->CreateMaster(
      [this](const TVariant& data) {
        std::lock_guard<std::mutex> g(FResultLock);
        FResults.push_back(data[0].ToInt32());
      },
      TVariant::Array({TVariant(0)}));
  std::shared_ptr<TScriptMaster> otherMaster = Master(other);
  otherMaster->SetTransportID(p.transportID);

  FScript.gateRunTask = true;
  p.master->AddTask(TaskProps(1));
  ASSERT_TRUE(FScript.inRunTask.Wait(5000));
  p.master->AddTask(TaskProps(2));
  ASSERT_TRUE(WaitUntil([&] { return p.transport->QueuedCount() == 1; }));
  otherMaster->AddTask(TaskProps(3));
  ASSERT_TRUE(WaitUntil([&] { return p.transport->QueuedCount() == 2; }));

  // Free the master without its cancel reaching the transport: its frames are then orphans.
  p.master->SetTransportID(kNoID);
  ServerFactory()->FreeMaster(p.masterID);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->GetMaster(p.masterID), nullptr);
  FScript.gate.Set();

  ASSERT_TRUE(WaitUntil([&] { return Results() == std::vector<int32_t>{3}; }));
  EXPECT_EQ(FScript.Sent(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(p.master->Parsed().empty());
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
}

// An exception inside RunTask is logged and the request still goes back to its master, failed.
TEST_F(TransportWorker, ExceptionInRunTaskFailsTheRequest) {
  TPair p = MakePair();
  {
    std::lock_guard<std::mutex> g(FScript.lock);
    FScript.throwQIDs.push_back(5);
  }
  p.master->AddTask(TaskProps(5));
  p.master->AddTask(TaskProps(6));
  ASSERT_TRUE(WaitUntil([&] { return p.master->Parsed().size() == 2; }));
  EXPECT_EQ(p.master->Parsed()[0].QID, 5);
  EXPECT_EQ(p.master->Parsed()[0].Bufsize, 0);
  EXPECT_EQ(p.master->Parsed()[1].Bufsize, 4);
  std::string log = ReadLog();
  EXPECT_NE(log.find(fmt::format("Debug: Транспорт {}: Exception (scripted failure) caught in Execute",
                                 p.transportID)),
            std::string::npos);
  EXPECT_EQ(IoLines(log, p.transportID)[1], fmt::format("[{}]\tIn\tErr\t", p.transportID));
}

// Closing the link waits for the running exchange; nothing is sent on the closed link afterwards, and
// what was still queued goes back to its master.
TEST_F(TransportWorker, LinkIsNeverClosedUnderARunningExchange) {
  TPair p = MakePair();
  FScript.gateRunTask = true;
  p.master->AddTask(TaskProps(1));
  ASSERT_TRUE(FScript.inRunTask.Wait(5000));
  p.master->AddTask(TaskProps(2));
  ASSERT_TRUE(WaitUntil([&] { return p.transport->QueuedCount() == 1; }));

  ServerFactory()->ReleaseTransport(p.transportID);
  // The factory thread is now held in the release step, waiting for the exchange.
  EXPECT_FALSE(ServerFactory()->WaitIdle(300));
  {
    std::lock_guard<std::mutex> g(FScript.lock);
    EXPECT_EQ(FScript.disconnects, 0);
  }
  FScript.gate.Set();
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  {
    std::lock_guard<std::mutex> g(FScript.lock);
    EXPECT_EQ(FScript.disconnects, 1);
    EXPECT_FALSE(FScript.disconnectDuringExchange);
    EXPECT_FALSE(FScript.sentAfterDisconnect);
  }
  EXPECT_EQ(FScript.Sent(), std::vector<int32_t>{1});
  // The frame left unsent goes back to its master canceled, so the request does not wait forever.
  auto returned = [&] {
    for (const TResult& r : p.master->Parsed())
      if (r.QID == 2) return r.Canceled;
    return false;
  };
  EXPECT_TRUE(WaitUntil(returned));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
  p.transport.reset();
  std::string log = ReadLog();
  EXPECT_NE(log.find(fmt::format("Создание транспорта RS232 [{}]", p.transportID)), std::string::npos);
  EXPECT_NE(log.find(fmt::format("Удаление транспорта RS232 [{}]", p.transportID)), std::string::npos);
}

// Every exchange looks up its transport and its master. While a released link waits for its running
// exchange, the factory holds its list of links; the lookups of the other links' workers go on.
TEST_F(TransportWorker, LookupsGoOnWhileAReleasedLinkFinishesItsExchange) {
  TPair held = MakePair("held");
  TPair other = MakePair("other");
  FScript.gateRunTask = true;
  held.master->AddTask(TaskProps(1));
  ASSERT_TRUE(FScript.inRunTask.Wait(5000));
  ServerFactory()->ReleaseTransport(held.transportID);
  EXPECT_FALSE(ServerFactory()->WaitIdle(300));  // held in the release step

  auto lookups = std::async(std::launch::async, [&] {
    return ServerFactory()->GetTransport(other.transportID) == other.transport &&
           ServerFactory()->GetMaster(other.masterID) == other.master &&
           ServerFactory()->GetMaster(held.masterID) == held.master &&
           ServerFactory()->GetTransport(held.transportID) == nullptr;  // no longer offered to anyone
  });
  const bool answered = lookups.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  FScript.gate.Set();
  ASSERT_TRUE(answered) << "a lookup waited for the released link's exchange";
  EXPECT_TRUE(lookups.get());
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
}

}  // namespace
}  // namespace kavrin::test
