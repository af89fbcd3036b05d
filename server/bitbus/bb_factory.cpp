/*
 * Runs one worker thread that owns the BitBus channels. Objects queue create, release and free
 * requests through GetChan, ReleaseChan and FreeChan, and the thread serves them one at a time, in
 * order. Channels with the same port, speed and link type are shared through a reference count,
 * and a channel is shut down when its last user lets go. Results reach the object through its busy
 * flag, channel and alive flag, which are set under its FLock, and through OnChangeConnected. The
 * free functions create and free the process-wide instance, and BBComFactory hands out a shared
 * reference to it.
 */
#include "server/bitbus/bb_factory.h"

#include <fmt/format.h>

#include <algorithm>

#include "proto/kavrinsrv.pb.h"
#include "server/log/log_keeper.h"

namespace kavrin {

namespace {
std::mutex gFactoryLock;
std::shared_ptr<TBBComFactory> gFactory;  // guarded by gFactoryLock
}  // namespace

void CreateBBComFactory() {
  auto f = std::make_shared<TBBComFactory>();
  std::lock_guard<std::mutex> g(gFactoryLock);
  // The factory, whose constructor starts its thread, is built before gFactoryLock is taken, so
  // the lock covers only the assignment.
  gFactory = std::move(f);
}

void FreeBBComFactory() {
  std::shared_ptr<TBBComFactory> f;
  {
    std::lock_guard<std::mutex> g(gFactoryLock);
    // Swapping under the lock makes BBComFactory() return null at once, while the thread is
    // stopped outside the lock.
    f.swap(gFactory);
  }
  // Objects still alive hold the factory; its channels are freed here all the same.
  if (f) f->Terminate(), f->WaitFor();
  f.reset();
}

std::shared_ptr<TBBComFactory> BBComFactory() {
  std::lock_guard<std::mutex> g(gFactoryLock);
  return gFactory;
}

TBBComFactory::TBBComFactory() {
  Start();
  SetPriority(TThreadPriority::Normal);
}

TBBComFactory::~TBBComFactory() {
  Terminate();
  WaitFor();
}

void TBBComFactory::Queue(std::unique_ptr<TFacTask> ATask) {
  {
    std::lock_guard<std::mutex> g(FTasksLock);
    // Once the thread has stopped, a request is dropped without running, so no OnChangeConnected
    // follows it.
    if (FStopped) return;
    FTasks.push_back(std::move(ATask));
  }
  // The event is set after the lock is released and wakes Execute if it is waiting on an empty
  // queue.
  FFacEvent.Set();
}

void TBBComFactory::GetChan(const std::shared_ptr<TBBClient>& AInt, const std::string& ACPort,
                            int32_t ACSpeed, int32_t ALinkType) {
  auto t = std::make_unique<TFacTask>();
  t->Int = AInt;
  t->TT = ftCreateChan;
  t->CPort = ACPort;
  t->CSpeed = ACSpeed;
  t->LinkType = ALinkType;
  Queue(std::move(t));
}

void TBBComFactory::ReleaseChan(const std::shared_ptr<TBBClient>& AInt,
                                const std::shared_ptr<TBBComMasterChan>& AChan) {
  // The channel's FreeAllTasks runs at once on the caller's thread, before the factory thread
  // reaches the queued task.
  if (AChan) AChan->FreeAllTasks(AInt.get());
  auto t = std::make_unique<TFacTask>();
  t->Int = AInt;
  t->TT = ftReleaseChan;
  t->Chan = AChan;
  Queue(std::move(t));
}

void TBBComFactory::FreeChan(const std::shared_ptr<TBBClient>& AInt,
                             const std::shared_ptr<TBBComMasterChan>& AChan) {
  if (AChan) AChan->FreeAllTasks(AInt.get());
  auto t = std::make_unique<TFacTask>();
  t->Int = AInt;
  t->TT = ftFreeChan;
  t->Chan = AChan;
  Queue(std::move(t));
}

size_t TBBComFactory::ChanCount() {
  std::lock_guard<std::mutex> g(FChansLock);
  return FChans.size();
}

void TBBComFactory::Release(const std::shared_ptr<TBBComMasterChan>& AChan) {
  if (!AChan) return;
  // Only the last release removes and shuts down the channel. For example, two objects on the same
  // port, speed and link type raise the count to 2, and the first release leaves 1.
  if (--AChan->FRefCounter > 0) return;
  {
    std::lock_guard<std::mutex> g(FChansLock);
    // Only this thread changes FChans, and it takes the lock here for readers such as ChanCount.
    FChans.erase(std::remove(FChans.begin(), FChans.end(), AChan), FChans.end());
  }
  AChan->Shutdown();
}

void TBBComFactory::Run(TFacTask& t) {
  switch (t.TT) {
    case ftCreateChan: {
      std::shared_ptr<TBBComMasterChan> chan;
      // All three settings must match, so the same port at another speed gets a channel of its
      // own.
      for (auto& c : FChans)
        if (c->CPort() == t.CPort && c->CSpeed() == t.CSpeed && c->LinkType() == t.LinkType) {
          chan = c;
          ++chan->FRefCounter;
          break;
        }
      if (!chan) {
        try {
          chan = std::make_shared<TBBComMasterChan>(t.CPort, t.CSpeed, t.LinkType);
          std::lock_guard<std::mutex> g(FChansLock);
          FChans.push_back(chan);
        } catch (const std::exception& e) {
          // A channel that fails to open is logged and leaves chan null, so the object gets no
          // channel and OnChangeConnected(false).
          LogMessage(fmt::format("Не удалось создать канал BitBus ({}): {}", t.CPort, e.what()));
          chan.reset();
        }
      }
      bool alive;
      {
        // The busy flag is cleared and the channel stored under the object's own lock, the same
        // lock its property accessors hold.
        std::lock_guard<std::recursive_mutex> g(t.Int->FLock);
        t.Int->FBusy = false;
        alive = t.Int->FAlive;
        if (alive) t.Int->FChan = chan;
      }
      // An object destroyed while it waited gets no channel: let go of it at once.
      if (!alive) {
        // Release returns at once on a null channel.
        Release(chan);
        return;
      }
      // The event is fired after the object's lock is released.
      t.Int->Fire(kavrinsrv::IBBComMasterEvents::OnChangeConnected, {TVariant(chan != nullptr)});
      return;
    }
    case ftReleaseChan: {
      {
        std::lock_guard<std::recursive_mutex> g(t.Int->FLock);
        t.Int->FBusy = false;
        t.Int->FChan.reset();
      }
      Release(t.Chan);
      t.Int->Fire(kavrinsrv::IBBComMasterEvents::OnChangeConnected, {TVariant(false)});
      return;
    }
    case ftFreeChan:
      // ftFreeChan changes no object state and fires no event.
      Release(t.Chan);
      return;
  }
}

void TBBComFactory::Execute() {
  while (!Terminated()) {
    TFacTask* t = nullptr;
    {
      std::lock_guard<std::mutex> g(FTasksLock);
      // The task stays at the front while it runs and is popped only afterwards. std::list nodes
      // do not move when Queue appends, and only this thread pops, so t stays valid.
      if (!FTasks.empty()) t = FTasks.front().get();
    }
    if (!t) {
      // The thread sleeps until Queue or TerminatedSet sets the event, then the loop checks
      // Terminated again.
      FFacEvent.Wait();
      continue;
    }
    try {
      Run(*t);
    } catch (const std::exception& e) {
      LogMessage(fmt::format("BBComFactory: Неожиданная ошибка: {}", e.what()));
    }
    std::lock_guard<std::mutex> g(FTasksLock);
    FTasks.pop_front();
  }
  // The end: pending requests are discarded, every channel is freed.
  {
    std::lock_guard<std::mutex> g(FTasksLock);
    // FStopped is set under the same lock that Queue checks, so no request can be added after the
    // clear.
    FStopped = true;
    FTasks.clear();
  }
  std::vector<std::shared_ptr<TBBComMasterChan>> chans;
  {
    std::lock_guard<std::mutex> g(FChansLock);
    chans.swap(FChans);
  }
  // Shutdown runs on a local copy, outside FChansLock.
  for (auto& c : chans) c->Shutdown();
}

}  // namespace kavrin
