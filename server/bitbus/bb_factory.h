// The BitBus channel factory: one process-wide thread that creates, shares and frees the channels.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "server/bitbus/bb_channel.h"

namespace kavrin {

enum TFacTaskType : int32_t { ftCreateChan = 0, ftReleaseChan = 1, ftFreeChan = 2 };

struct TFacTask {
  std::shared_ptr<TBBClient> Int;
  TFacTaskType TT = ftCreateChan;
  std::string CPort;
  int32_t CSpeed = 0;
  int32_t LinkType = 0;
  std::shared_ptr<TBBComMasterChan> Chan;
};

class TBBComFactory : public TWorkerThread {
 public:
  TBBComFactory();  // starts the thread
  // Ends the thread, discards pending requests and frees every channel.
  ~TBBComFactory() override;

  // A channel for this port, speed and link type, shared or new; the object learns the outcome through
  // its busy flag, its channel and OnChangeConnected.
  void GetChan(const std::shared_ptr<TBBClient>& AInt, const std::string& ACPort, int32_t ACSpeed,
               int32_t ALinkType);
  // Cancels the object's requests and lets go of its channel; OnChangeConnected(false) follows.
  void ReleaseChan(const std::shared_ptr<TBBClient>& AInt, const std::shared_ptr<TBBComMasterChan>& AChan);
  // The same without an event (the object is being destroyed).
  void FreeChan(const std::shared_ptr<TBBClient>& AInt, const std::shared_ptr<TBBComMasterChan>& AChan);

  // Channels alive now (tests and diagnostics).
  size_t ChanCount();

 protected:
  void Execute() override;
  void TerminatedSet() override { FFacEvent.Set(); }

 private:
  void Queue(std::unique_ptr<TFacTask> ATask);
  void Run(TFacTask& t);
  void Release(const std::shared_ptr<TBBComMasterChan>& AChan);  // factory thread

  std::mutex FTasksLock;
  std::list<std::unique_ptr<TFacTask>> FTasks;  // guarded by FTasksLock
  bool FStopped = false;                        // guarded by FTasksLock
  std::mutex FChansLock;  // FChans is changed on the factory thread only; the lock serves readers
  std::vector<std::shared_ptr<TBBComMasterChan>> FChans;
  TEvent FFacEvent{false};
};

// The server's single factory (start-up and shut-down). BBComFactory() is null when none runs.
void CreateBBComFactory();
void FreeBBComFactory();
std::shared_ptr<TBBComFactory> BBComFactory();

}  // namespace kavrin
