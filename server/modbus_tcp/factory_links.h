// ILinkRequests on the server factory: each link of the unit lines is a factory link (shared with the
// automation clients whose transport property array matches) with a Modbus master of its own, opened
// at its first request and released after it has been idle for the link idle time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/variant.h"
#include "server/modbus_tcp/link_requests.h"

namespace kavrin {
class TModBusMaster;
class TServerFactory;
}  // namespace kavrin

namespace kavrin::mbtcp {

struct TLinkSpec {
  TVariant TransportProps;
  TVariant MasterProps;
  std::string Name;
};

class TFactoryLinks : public ILinkRequests {
 public:
  // idleMs: an open link without requests this long is released (its master freed).
  TFactoryLinks(TServerFactory& factory, std::vector<TLinkSpec> links, uint32_t idleMs);
  // Waits for the opening attempts, frees the masters and releases the links.
  ~TFactoryLinks() override;
  TFactoryLinks(const TFactoryLinks&) = delete;
  TFactoryLinks& operator=(const TFactoryLinks&) = delete;

  void Submit(size_t link, uint8_t devAddr, std::vector<uint8_t> pdu, TLinkDone done) override;
  std::vector<TLinkInfo> Links() override;

 private:
  enum class TState : uint8_t { Closed, Opening, Open };
  struct TWaiting {
    uint8_t DevAddr = 0;
    std::vector<uint8_t> Pdu;
    TLinkDone Done;
  };
  struct TLink {
    TLinkSpec Spec;
    TState State = TState::Closed;
    int32_t LinkID = -1;
    int32_t MasterID = -1;
    std::shared_ptr<TModBusMaster> Master;
    std::vector<TWaiting> Waiting;  // requests that came while the link opened
    uint32_t Outstanding = 0;
    int32_t NextQID = 1;
    uint64_t Generation = 0;  // counts openings, so a late result of a closed master is not counted
    std::chrono::steady_clock::time_point LastUsed;
    std::thread Opener;
  };

  // Results of the masters reach this object through the gate, which the destructor closes: a master is
  // freed later on the factory thread and may report its last requests after this object is gone.
  struct TGate {
    std::mutex Lock;
    TFactoryLinks* Owner = nullptr;  // guarded by Lock
  };

  void Open(size_t link);
  void Send(size_t link, uint64_t generation, const std::shared_ptr<TModBusMaster>& master, int32_t qid,
            uint8_t devAddr, const std::vector<uint8_t>& pdu, TLinkDone done);
  void Finished(size_t link, uint64_t generation, const TLinkResult& r);
  // Under FLock: frees the master and releases the link; the state becomes Closed.
  void CloseLocked(TLink& l, const char* why);
  void IdleLoop();

  TServerFactory& FFactory;
  const std::chrono::milliseconds FIdle;
  std::mutex FLock;  // guards FLinks' states and FStop
  std::vector<std::unique_ptr<TLink>> FLinks;
  bool FStop = false;
  std::condition_variable FStopChanged;
  std::thread FIdleThread;
  std::shared_ptr<TGate> FGate = std::make_shared<TGate>();
};

}  // namespace kavrin::mbtcp
