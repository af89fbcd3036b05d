// A factory, a log keeper writing into the test's data folder, and the test doubles registered as the
// RS-232 transport kind and the Modbus master kind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/log/log_keeper.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/core/core_doubles.h"

namespace kavrin::test {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = CaseFolder();
    {
      std::ofstream ini(FDir / "KavrinSrv.ini");
      ini << "[LogKeeper]\nNoDebugMessages=0\nKeepLog=1\n";
    }
    TLogKeeperOptions options;
    options.logDir = (FDir / "Logs").string();
    options.iniFileName = (FDir / "KavrinSrv.ini").string();
    CreateLogKeeper(options);
    TServerFactory::RegisterTransportClass(ttRS232, [this] { return new TLoopTransport(FScript); });
    TServerFactory::RegisterTransportClass(ttModem, [this] { return new TLoopTransport(FScript, ttModem); });
    TServerFactory::RegisterMasterClass(mtMB, [] { return new TScriptMaster(); });
    CreateServerFactory();
  }

  void TearDown() override {
    FScript.gate.Set();  // never leave a worker parked on the gate
    FreeServerFactory();
    FreeLogKeeper();
    TServerFactory::RegisterTransportClass(ttRS232, nullptr);
    TServerFactory::RegisterTransportClass(ttModem, nullptr);
    TServerFactory::RegisterMasterClass(mtMB, nullptr);
    EXPECT_EQ(LiveWorkers().load(), 0);
    EXPECT_EQ(LiveTasks().load(), 0);
  }

  // Everything the log keeper has written so far.
  std::string ReadLog() {
    if (LogKeeper()) LogKeeper()->WaitIdle(5000);
    return ReadFolderText(FDir / "Logs");
  }

  std::shared_ptr<TLoopTransport> Transport(int32_t id) {
    return std::dynamic_pointer_cast<TLoopTransport>(ServerFactory()->GetTransport(id));
  }
  std::shared_ptr<TScriptMaster> Master(int32_t id) {
    return std::dynamic_pointer_cast<TScriptMaster>(ServerFactory()->GetMaster(id));
  }

  // A link (opened in place) and a master bound to it; results are collected by QID.
  struct TPair {
    int32_t transportID;
    int32_t masterID;
    std::shared_ptr<TLoopTransport> transport;
    std::shared_ptr<TScriptMaster> master;
  };
  TPair MakePair(const std::string& link = "loop0") {
    TPair p{};
    p.transportID = ServerFactory()->CreateTransportInplace(LoopProps(link));
    p.masterID = ServerFactory()->CreateMaster(
        [this](const TVariant& data) {
          std::lock_guard<std::mutex> g(FResultLock);
          FResults.push_back(data[0].ToInt32());
        },
        TVariant::Array({TVariant(0)}));
    p.transport = Transport(p.transportID);
    p.master = Master(p.masterID);
    p.master->SetTransportID(p.transportID);
    return p;
  }
  std::vector<int32_t> Results() {
    std::lock_guard<std::mutex> g(FResultLock);
    return FResults;
  }

  TLoopScript FScript;
  std::filesystem::path FDir;
  std::mutex FResultLock;
  std::vector<int32_t> FResults;
};

}  // namespace kavrin::test
