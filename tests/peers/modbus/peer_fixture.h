// The Modbus master and an RS-485 transport on one end of a pseudo-terminal cable, an independent slave
// (libmodbus, or pymodbus in RTU or ASCII mode) on the other: the fixture of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "server/core/server_factory.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/support/property_arrays.h"
#include "tests/support/pty_cable.h"

namespace kavrin::peers {

using namespace std::chrono_literals;

// Serial settings of this process's own while it lives. CTest runs the cases of one program as separate
// processes at once, all given one data folder: a case that changes the settings file moves to a
// folder of its own and back.
class TPrivateSettings {
 public:
  TPrivateSettings(bool fastFraming, int byteTimeoutMultiplier) {
    const char* base = std::getenv("KAVRIN_APPDATA");
    if (base) previous_ = base;
    dir_ = (base ? std::string(base) : std::string("/tmp/kavrin-peers-test")) + "/p" +
           std::to_string(::getpid()) + "-" + std::to_string(++count_);
    std::filesystem::create_directories(dir_);
    ::setenv("KAVRIN_APPDATA", dir_.c_str(), 1);
    TIniFile ini(GetIniFileName(true));
    ini.WriteBool("Com", "FastFraming", fastFraming);
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", byteTimeoutMultiplier);
    ini.WriteBool("LogKeeper", "KeepLog", false);
    written_ = ini.UpdateFile();
  }
  ~TPrivateSettings() {
    if (previous_.empty())
      ::unsetenv("KAVRIN_APPDATA");
    else
      ::setenv("KAVRIN_APPDATA", previous_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TPrivateSettings(const TPrivateSettings&) = delete;
  TPrivateSettings& operator=(const TPrivateSettings&) = delete;
  bool Written() const { return written_; }

 private:
  static inline int count_ = 0;
  std::string previous_, dir_;
  bool written_ = false;
};

using test::Arr;

struct PeerKind {
  const char* name;
  bool python;
  bool ascii;
};

inline void PrintTo(const PeerKind& c, std::ostream* os) {
  *os << c.name;
}

class PeerFixture {
 public:
  // byteTimeoutMs: the link's byte timeout element (times [Com] ByteTimeoutMultiplier).
  void Start(const PeerKind& kind, int byteTimeoutMs = 1) {
    kind_ = kind;
    CreateServerFactory();
    RegisterComTransports();
    RegisterModbusMaster();
    cable_ = std::make_unique<test::TPtyCable>();
    if (kind.python)
      peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
          "/usr/bin/python3", KAVRIN_PYMODBUS_SLAVE, cable_->PathB(), "1", kind.ascii ? "ascii" : "rtu"});
    else
      peer_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{KAVRIN_LIBMODBUS_SLAVE, cable_->PathB(), "1"});
    ASSERT_TRUE(peer_->WaitReady(15s)) << kind.name << " did not start";
    // RS-485 at 115200 baud, answer delay 400 ms, the byte timeout, no RTS hold.
    linkId_ = ServerFactory()->CreateTransportInplace(test::Rs485Props(
        {.Port = cable_->PathA(), .Speed = ts115200, .AnswerDelayMs = 400, .ByteTimeoutMs = byteTimeoutMs}));
    ASSERT_NE(linkId_, kNoID);
    transport_ = std::dynamic_pointer_cast<TComTransport>(ServerFactory()->GetTransport(linkId_));
    ASSERT_TRUE(transport_);
  }
  void Stop() {
    master_.reset();
    transport_.reset();
    FreeServerFactory();
    peer_.reset();
    cable_.reset();
  }

  void NewMaster(int addr = 1, int parity = 0, int retries = 1, bool adjust = false, bool optimal = true) {
    const int32_t id = ServerFactory()->CreateMaster(
        [this](const TVariant& v) {
          {
            std::lock_guard<std::mutex> g(lock_);
            results_.push_back({v, std::chrono::steady_clock::now()});
          }
          cv_.notify_all();
        },
        test::ModbusMasterProps({.Addr = addr,
                                 .Ascii = kind_.ascii,
                                 .Parity = parity,
                                 .Retries = retries,
                                 .AdjustToWord = adjust,
                                 .OptimalUseFunction = optimal}));
    master_ = std::dynamic_pointer_cast<TModBusMaster>(ServerFactory()->GetMaster(id));
    ASSERT_TRUE(master_);
    master_->SetTransportID(linkId_);
  }
  TVariant Exchange(const TVariant& props) {
    TVariant r;
    master_->RunTaskInplace(props, r, 20000);
    return r;
  }
  bool WaitResults(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return results_.size() >= n; });
  }
  size_t ResultCount() {
    std::lock_guard<std::mutex> g(lock_);
    return results_.size();
  }

  PeerKind kind_{};
  std::unique_ptr<test::TPtyCable> cable_;
  std::unique_ptr<PeerProcess> peer_;
  int32_t linkId_ = kNoID;
  std::shared_ptr<TComTransport> transport_;
  std::shared_ptr<TModBusMaster> master_;
  std::mutex lock_;
  std::condition_variable cv_;
  struct Timed {
    TVariant value;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Timed> results_;  // lock_
};

}  // namespace kavrin::peers
