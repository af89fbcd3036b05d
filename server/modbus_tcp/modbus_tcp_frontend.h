// The Modbus TCP frontend: accepts Modbus TCP clients (SCADA, HMIs, mbpoll, any Modbus library) and
// turns each request into a one-shot request on the link its unit identifier is mapped to, so that these
// clients share the server's links with its automation clients. One thread of its own serves every
// connection with epoll; the links are reached only through ILinkRequests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/modbus_tcp/link_requests.h"

namespace kavrin::mbtcp {

// One unit line: unit identifier → device address on a link.
struct TUnitRoute {
  uint8_t Unit = 0;
  size_t Link = 0;  // index for ILinkRequests
  uint8_t DevAddr = 1;
  std::string Text;  // the line's link options, for the log and the window
};

struct TFrontendSettings {
  std::string Address = "127.0.0.1:1502";
  int MaxConnections = 64;
  uint32_t IdleTimeoutMs = 60000;         // a connection without requests this long is closed; 0: never
  uint32_t FrameTimeoutMs = 10000;        // a frame begun must be complete within this
  uint32_t MaxPendingPerConnection = 64;  // more requests waiting: the connection is read no further
  std::vector<TUnitRoute> Units;
};

struct TConnectionInfo {
  uint64_t Number = 0;
  std::string Peer;
  uint64_t Requests = 0;
  uint32_t Pending = 0;
};

class TModbusTcpFrontend {
 public:
  TModbusTcpFrontend(TFrontendSettings settings, ILinkRequests& links);
  ~TModbusTcpFrontend();
  TModbusTcpFrontend(const TModbusTcpFrontend&) = delete;
  TModbusTcpFrontend& operator=(const TModbusTcpFrontend&) = delete;

  // Binds, listens and starts the thread. False with error set when the address cannot be used.
  bool Start(std::string& error);
  // Closes every connection and the listening socket and ends the thread. Idempotent.
  void Stop();
  // "host:port" actually bound (the port chosen by the system for port 0); empty before Start.
  std::string BoundAddress() const;
  std::vector<TConnectionInfo> Connections();
  const TFrontendSettings& Settings() const { return FSettings; }

 private:
  struct TPending {
    uint16_t Transaction = 0;
    std::vector<uint8_t> Pdu;
  };
  struct TConnection {
    uint64_t Number = 0;
    int Fd = -1;
    std::string Peer;
    std::vector<uint8_t> In;
    std::vector<uint8_t> Out;
    size_t OutSent = 0;
    std::chrono::steady_clock::time_point LastActivity;
    std::chrono::steady_clock::time_point PartialSince;
    bool Partial = false;
    bool ReadPaused = false;
    bool WantWrite = false;
    bool Closing = false;  // dropped: closed by Reap at the end of the loop's pass
    std::string CloseReason;
    std::map<uint8_t, std::deque<TPending>> Queues;  // per unit; the front one is on its link
    uint32_t Pending = 0;
    uint64_t Requests = 0;
  };
  struct TDone {
    uint64_t Connection = 0;
    uint8_t Unit = 0;
    uint16_t Transaction = 0;
    std::vector<uint8_t> Pdu;
  };
  // Answers reach the loop through this box, which outlives the frontend in callbacks still pending.
  struct TDoneBox {
    std::mutex Lock;
    std::vector<TDone> Items;  // guarded by Lock
    int WakeFd = -1;           // eventfd; closed only by the frontend after its thread ended
    bool Open = true;          // guarded by Lock
  };

  void Run();
  void Accept();
  void ReadFrom(TConnection& c);
  void ParseFrames(TConnection& c);
  void Queue(TConnection& c, uint16_t transaction, uint8_t unit, std::vector<uint8_t> pdu);
  void SubmitFront(TConnection& c, uint8_t unit);
  void Reply(TConnection& c, uint16_t transaction, uint8_t unit, const std::vector<uint8_t>& pdu);
  void Flush(TConnection& c);
  void UpdateEvents(TConnection& c);
  void TakeAnswers();
  void CheckTimers();
  // Marks the connection for closing; Reap closes it and logs why. Nothing is freed under a caller's feet.
  void Drop(TConnection& c, const std::string& reason);
  void Reap();
  void PublishInfo(const TConnection& c);

  const TFrontendSettings FSettings;
  ILinkRequests& FLinks;
  int FRoute[256];  // unit → index in FSettings.Units, -1 unmapped

  int FListenFd = -1;
  int FEpollFd = -1;
  std::shared_ptr<TDoneBox> FDone = std::make_shared<TDoneBox>();
  std::thread FThread;
  bool FStopping = false;  // loop thread only
  std::string FBound;      // set before the thread starts

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<TConnection>> FConnections;
  uint64_t FNextNumber = 1;
  std::vector<uint64_t> FDropped;

  std::mutex FInfoLock;  // guards FInfo
  std::map<uint64_t, TConnectionInfo> FInfo;
};

}  // namespace kavrin::mbtcp
