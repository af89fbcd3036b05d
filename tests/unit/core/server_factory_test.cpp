#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/core/props_reader.h"
#include "tests/unit/core/core_fixture.h"

namespace kavrin::test {
namespace {

using ServerFactoryTest = CoreTest;

TEST_F(ServerFactoryTest, EqualPropertiesShareOneLinkUntilBothRelease) {
  TTestAnyTransport a, b;
  ServerFactory()->CreateTransport(&a, LoopProps("shared"));
  ServerFactory()->CreateTransport(&b, LoopProps("shared"));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(a.States(), std::vector<int32_t>{1});
  EXPECT_EQ(b.States(), std::vector<int32_t>{1});
  EXPECT_NE(a.FID.load(), kNoID);
  EXPECT_EQ(a.FID.load(), b.FID.load());
  EXPECT_TRUE(a.FBusyCleared && b.FBusyCleared);
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);

  ServerFactory()->ReleaseTransport(a.FID);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  {
    std::lock_guard<std::mutex> g(FScript.lock);
    EXPECT_EQ(FScript.disconnects, 0);
  }
  ServerFactory()->ReleaseTransport(b.FID);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
  std::lock_guard<std::mutex> g(FScript.lock);
  EXPECT_EQ(FScript.disconnects, 1);
}

TEST_F(ServerFactoryTest, DifferentPropertiesOpenDifferentLinks) {
  TTestAnyTransport a, b;
  ServerFactory()->CreateTransport(&a, LoopProps("one"));
  ServerFactory()->CreateTransport(&b, LoopProps("two"));
  ASSERT_TRUE(a.WaitStates(1) && b.WaitStates(1));
  EXPECT_NE(a.FID.load(), b.FID.load());
  EXPECT_EQ(ServerFactory()->TransportCount(), 2);
  EXPECT_EQ(ServerFactory()->GetTransportByIndex(0)->GetID(), a.FID.load());
  EXPECT_EQ(ServerFactory()->GetTransportByIndex(1)->GetID(), b.FID.load());
}

TEST_F(ServerFactoryTest, FailingConnectGivesMinusOneAndStateZero) {
  FScript.connectResult = false;
  TTestAnyTransport a;
  ServerFactory()->CreateTransport(&a, LoopProps("down"));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(a.States(), std::vector<int32_t>{0});
  EXPECT_EQ(a.FID.load(), kNoID);
  EXPECT_TRUE(a.FBusyCleared);
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
  EXPECT_EQ(ServerFactory()->CreateTransportInplace(LoopProps("down")), kNoID);
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
}

// A property array the factory cannot serve fails the step with the plain error line; the object still
// learns the outcome (state 0) and is not left busy.
TEST_F(ServerFactoryTest, UnusablePropertiesFailTheStep) {
  const TVariant bad[] = {LoopProps("x", 9), LoopProps("x", 4), TVariant(int32_t(0)), TVariant::Array({}),
                          TVariant::Array({TVariant(0)})};
  for (const TVariant& props : bad) {
    TTestAnyTransport a;
    ServerFactory()->CreateTransport(&a, props);
    ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
    EXPECT_EQ(a.States(), std::vector<int32_t>{0});
    EXPECT_EQ(a.FID.load(), kNoID);
    EXPECT_TRUE(a.FBusyCleared);
    EXPECT_THROW(ServerFactory()->CreateTransportInplace(props), std::exception);
  }
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
  EXPECT_NE(ReadLog().find("\tServerFactory: Неожиданная ошибка"), std::string::npos);
}

// An array that names a live link is checked as one for a new link would be: a client whose array the
// kind refuses does not join the link; the refusal is logged with its reason, and the link keeps its
// one reference.
TEST_F(ServerFactoryTest, ArrayMatchingASharedLinkIsCheckedLikeANewOne) {
  TServerFactory::RegisterTransportClass(
      ttRS232, [this] { return new TLoopTransport(FScript); },
      [](const TVariant& props) {
        if (props.Count() > 2 && props[2].ToInt32() < 0)
          TPropsReader::Refuse(2, "timeout", "must not be negative");
      });
  TTestAnyTransport owner, joiner;
  ServerFactory()->CreateTransport(&owner, LoopProps("shared"));
  ASSERT_TRUE(owner.WaitStates(1));
  ServerFactory()->CreateTransport(&joiner, TVariant::Array({TVariant(0), TVariant("shared"), TVariant(-1)}));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(joiner.States(), std::vector<int32_t>{0});
  EXPECT_EQ(joiner.FID.load(), kNoID);
  EXPECT_NE(
      ReadLog().find("ServerFactory: массив свойств транспорта отклонён: element 2 (timeout): must not be "
                     "negative"),
      std::string::npos);
  EXPECT_THROW(ServerFactory()->CreateTransportInplace(
                   TVariant::Array({TVariant(0), TVariant("shared"), TVariant(-1)})),
               std::invalid_argument);
  ServerFactory()->ReleaseTransport(owner.FID);  // the owner's is the only reference
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
}

// An object released while its creation step is queued receives nothing, even when the same address is
// registered again meanwhile; the links opened for them are not left behind.
TEST_F(ServerFactoryTest, ObjectReleasedWhileCreationIsQueuedReceivesNothing) {
  TTestAnyTransport blocker;
  // The first creation is held inside Connect until it is aborted.
  FScript.connectAbortableSleepMs = 20000;
  ServerFactory()->CreateTransport(&blocker, LoopProps("slow"));
  ASSERT_TRUE(WaitUntil([&] { return blocker.FIDWrites.load() == 1; }));
  TTestAnyTransport gone, reused;
  ServerFactory()->CreateTransport(&gone, LoopProps("other"));
  ServerFactory()->CreateTransport(&reused, LoopProps("third"));
  gone.Unregister();
  reused.Unregister();
  ServerFactory()->RegAnyTransportObj(&reused);  // same address, a new registration
  FScript.connectAbortableSleepMs = 0;
  ServerFactory()->AbortConnection(blocker.FID);  // ends the held Connect
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(blocker.States(), std::vector<int32_t>{0});
  EXPECT_TRUE(gone.States().empty());
  EXPECT_EQ(gone.FIDWrites.load(), 0);
  EXPECT_FALSE(gone.FBusyCleared);
  EXPECT_TRUE(reused.States().empty());
  EXPECT_EQ(reused.FIDWrites.load(), 0);
  // The links were opened all the same, and released again since nobody holds them.
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
}

// A released object's step that shares a live link must not keep a reference to it either.
TEST_F(ServerFactoryTest, ObjectReleasedBeforeSharingLeavesTheLinkToItsOwner) {
  TTestAnyTransport owner;
  ServerFactory()->CreateTransport(&owner, LoopProps("shared"));
  ASSERT_TRUE(owner.WaitStates(1));
  FScript.connectAbortableSleepMs = 20000;
  TTestAnyTransport blocker;
  ServerFactory()->CreateTransport(&blocker, LoopProps("slow"));
  ASSERT_TRUE(WaitUntil([&] { return blocker.FIDWrites.load() == 1; }));
  TTestAnyTransport gone;
  ServerFactory()->CreateTransport(&gone, LoopProps("shared"));
  gone.Unregister();
  FScript.connectAbortableSleepMs = 0;
  ServerFactory()->AbortConnection(blocker.FID);
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_TRUE(gone.States().empty());
  ASSERT_EQ(ServerFactory()->TransportCount(), 1);
  ServerFactory()->ReleaseTransport(owner.FID);  // the owner's release is the last one
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
}

// The factory arms a link's own abort event for its Connect: an abort request for another link (one
// already connected, or none) does not end the attempt; one for the link itself does.
TEST_F(ServerFactoryTest, AbortConnection) {
  ServerFactory()->AbortConnection(kNoID);  // names no link: nothing happens
  FScript.connectAbortableSleepMs = 50;
  TTestAnyTransport first;
  ServerFactory()->CreateTransport(&first, LoopProps("a"));
  ASSERT_TRUE(first.WaitStates(1));
  EXPECT_EQ(first.States(), std::vector<int32_t>{1});

  FScript.connectAbortableSleepMs = 20000;
  TTestAnyTransport second;
  ServerFactory()->CreateTransport(&second, LoopProps("b"));
  ASSERT_TRUE(WaitUntil([&] { return second.FIDWrites.load() == 1; }));  // Connect is running
  ServerFactory()->AbortConnection(first.FID);                           // the connected link's client
  EXPECT_FALSE(second.WaitStates(1, 300));
  ServerFactory()->AbortConnection(second.FID);
  ASSERT_TRUE(second.WaitStates(1, 10000));
  EXPECT_EQ(second.States(), std::vector<int32_t>{0});
  EXPECT_EQ(second.FID.load(), kNoID);
  std::lock_guard<std::mutex> g(FScript.lock);
  EXPECT_TRUE(FScript.abortedConnect);
}

TEST_F(ServerFactoryTest, LookupsOfNothingFindNothing) {
  TPair p = MakePair();
  int32_t count = ServerFactory()->TransportCount();
  ASSERT_EQ(count, 1);
  const int32_t indices[] = {-1, count, count + 1, INT32_MIN};
  for (int32_t index : indices) EXPECT_EQ(ServerFactory()->GetTransportByIndex(index), nullptr) << index;
  EXPECT_NE(ServerFactory()->GetTransportByIndex(0), nullptr);
  EXPECT_EQ(ServerFactory()->GetMaster(kNoID), nullptr);
  EXPECT_EQ(ServerFactory()->GetTransport(kNoID), nullptr);
  EXPECT_EQ(ServerFactory()->GetMaster(p.transportID), nullptr);
  EXPECT_EQ(ServerFactory()->GetTransport(p.masterID), nullptr);
  // IDs that name nothing change nothing.
  ServerFactory()->ReleaseTransport(kNoID);
  ServerFactory()->FreeMaster(12345678);
  ServerFactory()->SetTransportState(kNoID, 0);
  ServerFactory()->DestroyDelayedTransport(kNoID);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  EXPECT_EQ(ServerFactory()->MasterCount(), 1);
}

TEST_F(ServerFactoryTest, CreateMasterOfUnknownKindFails) {
  const TVariant bad[] = {TVariant::Array({TVariant(1)}), TVariant::Array({TVariant(7)}),
                          TVariant(int32_t(0)), TVariant::Array({})};
  for (const TVariant& props : bad) {
    EXPECT_THROW(ServerFactory()->CreateMaster(nullptr, props), std::exception)
        << TBaseTransport::PropsToStr(props);
  }
  EXPECT_EQ(ServerFactory()->MasterCount(), 0);
}

// The server's shut-down stops the masters before it waits for its clients' calls: none is left
// running and no new one is made.
TEST_F(ServerFactoryTest, StopMastersStopsEveryMasterAndRefusesNewOnes) {
  const TVariant props = TVariant::Array({TVariant(0)});
  const int32_t a = ServerFactory()->CreateMaster(nullptr, props);
  const int32_t b = ServerFactory()->CreateMaster(nullptr, props);
  ServerFactory()->StopMasters();
  EXPECT_TRUE(ServerFactory()->GetMaster(a)->Closing());
  EXPECT_TRUE(ServerFactory()->GetMaster(b)->Closing());
  EXPECT_THROW(ServerFactory()->CreateMaster(nullptr, props), EServerFactoryError);
  EXPECT_EQ(ServerFactory()->MasterCount(), 2);
}

// A lost link: every bound object drops its reference and hears state 0; the link is freed.
TEST_F(ServerFactoryTest, LostLinkReleasesEveryClient) {
  TTestAnyTransport a, b, unrelated;
  ServerFactory()->CreateTransport(&a, LoopProps("lost"));
  ServerFactory()->CreateTransport(&b, LoopProps("lost"));
  ServerFactory()->CreateTransport(&unrelated, LoopProps("kept"));
  ASSERT_TRUE(a.WaitStates(1) && b.WaitStates(1) && unrelated.WaitStates(1));
  ServerFactory()->SetTransportState(a.FID, 0);
  ASSERT_TRUE(a.WaitStates(2) && b.WaitStates(2));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(a.States(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(b.States(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(unrelated.States(), std::vector<int32_t>{1});
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);
  EXPECT_EQ(ServerFactory()->GetTransport(a.FID), nullptr);  // the stale ID names nothing now
}

TEST_F(ServerFactoryTest, DelayedLinks) {
  FScript.delayed = true;
  TTestAnyTransport first;
  ServerFactory()->CreateTransport(&first, LoopProps("modem", 2));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_TRUE(first.States().empty());  // a delayed link reports its own states
  EXPECT_TRUE(first.FBusyCleared);
  int32_t id = first.FID;
  ASSERT_NE(id, kNoID);
  std::shared_ptr<TLoopTransport> link = Transport(id);

  // Its own reports reach every object bound to it.
  ServerFactory()->SetTransportStateInplace(id, 16);
  EXPECT_EQ(first.States(), std::vector<int32_t>{16});

  // A second client of a link still connecting is told nothing; of an established one, state 1.
  link->FLinkUp = false;
  TTestAnyTransport second;
  ServerFactory()->CreateTransport(&second, LoopProps("modem", 2));
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_TRUE(second.States().empty());
  EXPECT_EQ(second.FID.load(), id);
  link->FLinkUp = true;
  TTestAnyTransport third;
  ServerFactory()->CreateTransport(&third, LoopProps("modem", 2));
  ASSERT_TRUE(third.WaitStates(1));
  EXPECT_EQ(third.States(), std::vector<int32_t>{1});

  // The connection attempt failed: every bound object gets ID -1 and state 0, the link goes.
  ServerFactory()->DestroyDelayedTransport(id);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  for (TTestAnyTransport* obj : {&first, &second, &third}) {
    EXPECT_EQ(obj->FID.load(), kNoID);
    EXPECT_EQ(obj->States().back(), 0);
  }
  EXPECT_EQ(ServerFactory()->TransportCount(), 0);
}

struct DeadCase {
  const char* name;
  bool reap;  // false: the child stays a zombie, which counts as dead
};

class DeadClient : public CoreTest, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadClient, ObjectsOfADeadProcessAreDisconnected) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  TTestAnyTransport transportObj, alive;
  TTestAnyMaster masterObj;
  ServerFactory()->CreateTransport(&transportObj, LoopProps("client"));
  ServerFactory()->CreateTransport(&alive, LoopProps("client"));
  ASSERT_TRUE(transportObj.WaitStates(1) && alive.WaitStates(1));
  ServerFactory()->registerTransportProcess(&transportObj, static_cast<uint32_t>(child));
  ServerFactory()->registerMasterProcess(&masterObj, static_cast<uint32_t>(child));
  ServerFactory()->registerTransportProcess(&alive, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(TServerFactory::ProcessAlive(static_cast<uint32_t>(child)));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  if (GetParam().reap) {
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
  }
  ASSERT_TRUE(WaitUntil([&] { return transportObj.FForced.load() == 1 && masterObj.FForced.load() == 1; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(transportObj.FDisconnects.load(), 1);
  EXPECT_EQ(transportObj.States(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(alive.FForced.load(), 0);
  EXPECT_EQ(alive.FDisconnects.load(), 0);
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
  EXPECT_EQ(ServerFactory()->TransportCount(), 1);  // the surviving client keeps the link
  if (!GetParam().reap) waitpid(child, nullptr, 0);

  // Once handled, the entries carry no process any more and are left alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(transportObj.FForced.load(), 1);
  EXPECT_EQ(masterObj.FForced.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Core, DeadClient,
                         ::testing::Values(DeadCase{"Reaped", true}, DeadCase{"Zombie", false}),
                         [](const ::testing::TestParamInfo<DeadCase>& info) {
                           return std::string(info.param.name);
                         });

// Freeing the factory with steps queued, links exchanging and masters busy ends every thread and frees
// every task (the fixture checks the counts; the sanitizer builds check races and leaks).
TEST_F(ServerFactoryTest, ShutdownWithWorkInFlight) {
  FScript.runTaskSleepMs = 2;
  std::vector<TPair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(MakePair("busy" + std::to_string(i)));
  for (TPair& p : pairs) {
    for (int32_t q = 0; q < 40; ++q) p.master->AddTask(TaskProps(q, q % 3));
  }
  std::vector<std::unique_ptr<TTestAnyTransport>> objs;
  for (int i = 0; i < 6; ++i) {
    objs.push_back(std::make_unique<TTestAnyTransport>());
    ServerFactory()->CreateTransport(objs.back().get(), LoopProps("late" + std::to_string(i % 2)));
  }
  ServerFactory()->FreeMaster(pairs[0].masterID);
  ServerFactory()->ReleaseTransport(pairs[1].transportID);
  ASSERT_TRUE(WaitUntil([&] { return FScript.Sent().size() >= 5; }));
  pairs.clear();  // the test lets go of its references; the factory still owns the workers
  FreeServerFactory();
  EXPECT_EQ(ServerFactory(), nullptr);
  EXPECT_EQ(LiveWorkers().load(), 0);
  EXPECT_EQ(LiveTasks().load(), 0);
  objs.clear();  // unregistering after the factory is gone is harmless
}

}  // namespace
}  // namespace kavrin::test
