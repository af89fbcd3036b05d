#include <gtest/gtest.h>

#include "tests/unit/core/core_fixture.h"

namespace kavrin::test {
namespace {

using MasterWorker = CoreTest;

// Answers are decoded before new frames; one-shot requests go before periodic ones; equal priorities keep
// their arrival order.
TEST_F(MasterWorker, AnswersFirstThenOneShotThenPeriodic) {
  TPair p = MakePair();
  p.master->AddTask(TaskProps(100, 0, true, /*gate*/ true));  // parks the master thread
  ASSERT_TRUE(p.master->FGateEntered.Wait(5000));
  p.master->AddTask(TaskProps(30, 2));  // periodic
  p.master->AddTask(TaskProps(10, 1));  // one-shot
  auto* answer = p.transport->CreateTask();
  answer->QID = 99;
  answer->MasterID = p.masterID;
  p.master->InjectAnswer(answer);       // an answer arriving meanwhile
  p.master->AddTask(TaskProps(20, 1));  // one-shot
  p.master->FGate.Set();

  ASSERT_TRUE(WaitUntil([&] { return Results().size() == 3; }));
  EXPECT_EQ(FScript.Sent(), (std::vector<int32_t>{10, 20, 30}));
  std::vector<int32_t> processed = p.master->Processed();
  ASSERT_GE(processed.size(), 2u);
  EXPECT_EQ(processed[0], 100);
  EXPECT_EQ(processed[1], -1099);  // the waiting answer goes first
  std::vector<int32_t> requests;
  for (int32_t v : processed)
    if (v >= 0) requests.push_back(v);
  EXPECT_EQ(requests, (std::vector<int32_t>{100, 10, 20, 30}));
}

// CancelAllTasks marks the requests of both lists; none of them produces a result.
TEST_F(MasterWorker, CancelAllTasksMarksBothLists) {
  TPair p = MakePair();
  FScript.gateRunTask = true;
  p.master->AddTask(TaskProps(1));
  ASSERT_TRUE(FScript.inRunTask.Wait(5000));  // request 1 waits for its answer
  p.master->AddTask(TaskProps(50, 0, true, true));
  ASSERT_TRUE(p.master->FGateEntered.Wait(5000));
  p.master->AddTask(TaskProps(2));
  p.master->AddTask(TaskProps(3, 2));
  std::map<int32_t, bool> before = p.master->ListedCanceled();
  ASSERT_EQ(before.size(), 3u);

  p.master->CancelAllTasks();
  std::map<int32_t, bool> after = p.master->ListedCanceled();
  EXPECT_EQ(after, (std::map<int32_t, bool>{{1, true}, {2, true}, {3, true}}));

  FScript.gate.Set();
  p.master->FGate.Set();
  ASSERT_TRUE(WaitUntil([&] { return p.master->Listed() == 0 && p.master->Parsed().size() == 1; }));
  EXPECT_TRUE(Results().empty());
  EXPECT_EQ(FScript.Sent(), std::vector<int32_t>{1});
  EXPECT_TRUE(WaitUntil([] { return ServerFactory()->GarbageCount() == 0; }));
}

// A master without a transport fails its request at once; lookups of ID -1 find nothing.
TEST_F(MasterWorker, NoTransport) {
  TPair p = MakePair();
  p.master->SetTransportID(kNoID);
  EXPECT_EQ(p.master->GetTransport(), nullptr);
  p.master->AddTask(TaskProps(4));
  ASSERT_TRUE(WaitUntil([&] { return Results().size() == 1; }));
  EXPECT_TRUE(FScript.Sent().empty());
  EXPECT_NE(p.masterID, kNoID);
  EXPECT_EQ(p.master->FTasksAdded.load(), 1u);
  std::string log = ReadLog();
  EXPECT_NE(log.find("Создание мастера Modbus [" + std::to_string(p.masterID) + "]"), std::string::npos);
}

// The loop's new-task signal: manual reset, and a set from another thread is never lost, whether it
// comes before the wait, while the worker sleeps, or many times over.
TEST(WorkerSignal, SetsAreNeverLost) {
  TWorkerSignal signal;
  EXPECT_FALSE(signal.Wait(1));  // not set: the limit ends the wait
  signal.Set();
  EXPECT_TRUE(signal.Wait(0));
  EXPECT_TRUE(signal.Wait());  // manual reset: still set
  signal.Reset();
  EXPECT_FALSE(signal.Wait(0));

  // Ping-pong between two threads: every round's set must end the other side's unlimited wait.
  TWorkerSignal there, back;
  constexpr int kRounds = 20000;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      there.Wait();
      there.Reset();
      back.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    there.Set();
    back.Wait();
    back.Reset();
  }
  peer.join();
  EXPECT_FALSE(there.Wait(0));
}

}  // namespace
}  // namespace kavrin::test
