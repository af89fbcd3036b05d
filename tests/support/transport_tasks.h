// Transport tasks made by hand, as a master makes them, for tests that drive a transport directly.
#pragma once

#include <algorithm>
#include <cstdint>

#include "server/core/base_transport.h"

namespace kavrin::test {

// A task of the transport's own kind holding the request; the caller owns it until it is queued or
// handed to the factory's DestroyGarbage.
template <class TTask = TBaseTransportTask, class TBytes>
TTask* MakeTransportTask(TBaseTransport& transport, const TBytes& request, bool waitForAnswer = true) {
  transport.Lock();
  auto* task = static_cast<TTask*>(transport.CreateTask());
  transport.Unlock();
  std::copy(request.begin(), request.end(), task->Buf);
  task->Bufsize = static_cast<int32_t>(request.size());
  task->WaitForAnswer = waitForAnswer;
  return task;
}

}  // namespace kavrin::test
