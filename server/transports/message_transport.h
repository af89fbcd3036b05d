// What the links that exchange whole messages share (a USB bulk device, a TFTP server), unlike the
// serial byte streams: every task is one attempt (the master repeats), the link's settings go into the
// task as it is queued, and the last answer stays readable for tests and diagnostics.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "server/core/base_transport.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

// TTask is the link's own task class.
template <typename TTask>
class TMessageTransport : public TBaseTransport {
 public:
  // Sets the task up for one attempt with the link's settings (TakeSettings) and queues it; a closing
  // transport disposes of it instead.
  void AddTask(TBaseTransportTask* task) override {
    {
      std::lock_guard<TRecursiveLock> g(FLock);
      if (!FClosing) {
        task->RetriesLeft = 0;
        task->TaskType = ttData;
        if (auto* own = dynamic_cast<TTask*>(task)) TakeSettings(*own);
      }
      QueueTask(task);
    }
    TBaseTransport::AddTask(task);
  }

  TBaseTransportTask* CreateTask() override {
    auto* task = new TTask();
    if (TServerFactory* factory = ServerFactory()) factory->AddToGarbage(task);
    return task;
  }

  // The answer collected by the last RunTask, for the thread that ran it.
  std::string LastAnswer() const {
    return std::string(reinterpret_cast<const char*>(FTempBuf), static_cast<size_t>(FTempBufSize));
  }

 protected:
  // Copies the link's settings into a task being queued; runs under FLock.
  virtual void TakeSettings(TTask& /*task*/) {}

  // A link setting as it stands, read under FLock.
  template <typename T>
  T Setting(const T& field) {
    return LockedCopy(FLock, field);
  }

  // "[<id>] Подключение транспорта <kind> (<description>)", the first line of every Connect.
  void LogConnecting() {
    std::string description;
    GetDescription(description);
    LogMessage(fmt::format("[{}] Подключение транспорта {} ({})", GetID(), TransportTypeName(FTransportType),
                           description));
  }
};

}  // namespace kavrin
