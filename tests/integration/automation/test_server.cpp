// A KavrinSrv stand-in for the automation tests: log keeper, server factory with the serial transports
// and the Modbus master, AnyTransport/AnyMaster class objects on the local (and optionally the remote)
// endpoint, and optionally a libmodbus slave on a virtual cable. Prints "READY <endpoint>" when it
// serves and runs until SIGTERM or SIGINT.
//
//   kavrin_automation_test_server --data DIR [--endpoint unix:/p] [--cable] [--event-limit N]
//                                 [--remote host:port --cert F --key F --token-file F] [-Embedding]
// With --cable it starts socat in DIR and a slave (address 5) on DIR/slave; clients use DIR/dev.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/automation/automation_server.h"
#include "server/automation_objects/any_classes.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/integration/automation/modbus_slave.h"

using namespace kavrin;

int main(int argc, char** argv) {
  std::string data, endpoint, remote, cert, key, tokenFile;
  bool cable = false, embedding = false;
  size_t limit = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--data")
      data = next();
    else if (a == "--endpoint")
      endpoint = next();
    else if (a == "--cable")
      cable = true;
    else if (a == "-Embedding")
      embedding = true;
    else if (a == "--event-limit")
      limit = std::stoul(next());
    else if (a == "--remote")
      remote = next();
    else if (a == "--cert")
      cert = next();
    else if (a == "--key")
      key = next();
    else if (a == "--token-file")
      tokenFile = next();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  // Started by a client (-Embedding): data in the test's folder, the endpoint from KAVRIN_ENDPOINT,
  // and the process ends when its last object is released.
  if (data.empty() && embedding && std::getenv("KAVRIN_APPDATA"))
    data = std::string(std::getenv("KAVRIN_APPDATA")) + "/embedded-server";
  if (data.empty()) {
    std::cerr << "--data is required\n";
    return 2;
  }
  std::filesystem::create_directories(data);
  if (!std::filesystem::exists(data + "/KavrinSrv.ini")) {
    std::ofstream ini(data + "/KavrinSrv.ini");
    ini << "[LogKeeper]\nNoDebugMessages=0\nKeepLog=1\n";
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<test::TSocatCable> socat;
  std::unique_ptr<test::TModbusSlave> slave;
  if (cable) {
    socat = std::make_unique<test::TSocatCable>(data);
    slave = std::make_unique<test::TModbusSlave>(socat->Slave(), 5);
  }

  TLogKeeperOptions logOptions;
  logOptions.logDir = data + "/Logs";
  logOptions.iniFileName = data + "/KavrinSrv.ini";
  CreateLogKeeper(logOptions);
  RegisterComTransports();
  RegisterModbusMaster();
  CreateServerFactory();
  int rc = 0;
  {
    automation::TAutomationServer server;
    RegisterAnyClasses(server);
    server.SetLogger(AutomationLogToKeeper());
    if (embedding) server.SetOnLastRelease([] { kill(getpid(), SIGTERM); });
    automation::TServerOptions options;
    options.LocalEndpoint = endpoint;
    options.EventQueueLimit = limit;
    if (!remote.empty()) {
      options.Remote.Enabled = true;
      options.Remote.Address = remote;
      options.Remote.CertFile = cert;
      options.Remote.KeyFile = key;
      std::ifstream t(tokenFile);
      std::getline(t, options.Remote.Token);
    }
    try {
      server.Start(options);
      std::cout << "READY " << server.LocalEndpoint() << " " << server.RemotePort() << std::endl;
      int sig = 0;
      sigwait(&set, &sig);
    } catch (const std::exception& e) {
      std::cerr << "cannot start: " << e.what() << std::endl;
      rc = 1;
    }
    server.Shutdown();
  }
  FreeServerFactory();
  FreeLogKeeper();
  slave.reset();
  socat.reset();
  return rc;
}
