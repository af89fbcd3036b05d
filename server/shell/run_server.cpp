// Start-up and shut-down order matter: the factory and the log keeper exist before any client can reach
// the server, and logging outlives every other part.
#include "server/shell/run_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/automation/automation_server.h"
#include "platform/automation/endpoint.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "server/automation_objects/any_classes.h"
#include "server/bitbus/bb_com_master.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/metrics/metrics_endpoint.h"
#include "server/modbus/mb_com_master.h"
#include "server/modbus/modbus_master.h"
#include "server/modbus_tcp/modbus_tcp_service.h"
#include "server/shell/heap_upkeep.h"
#include "server/shell/main_loop.h"
#include "server/transports/com_transport.h"
#include "server/transports/modem_transport.h"
#include "server/transports/tftp_transport.h"
#include "server/transports/usb_transport.h"

namespace kavrin {
namespace {

const char* const kStartBanner = "*************** Старт сервера ******************";
const char* const kStopBanner = "*************** Закрытие сервера ***************";

// [Main] HighPriority: the nice value of the server's threads.
constexpr int kHighPriorityNice = -10;

// A server started for a client that never creates an object gives up after this long.
constexpr auto kEmbeddingGrace = std::chrono::seconds(60);

std::atomic<bool> gLastObjectReleased{false};

std::string SelfProgram() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// "Выход" arrives as SIGTERM or SIGINT; they are blocked before any thread exists so only the main loop
// sees them.
sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// The kinds the factory creates by number (a static initialiser would be dropped by the linker).
void RegisterWorkerClasses() {
  RegisterComTransports();
  RegisterModemTransport();
  RegisterUsbTransport();
  RegisterTFTPTransport();
  RegisterModbusMaster();
}

// The high priority class is taken before any thread starts, so every thread of the server runs in it
// (workers that set their own priority get it added). Best effort: a refusal is logged once.
int RaiseProcessPriority(const TStartupSettings& s) {
  return s.HighPriority ? SetProcessPriorityBoost(kHighPriorityNice) : 0;
}

void ApplyPriorities(int raiseError) {
  if (raiseError != 0)
    LogMessage(fmt::format("Не удалось повысить приоритет процесса: {}", std::strerror(raiseError)));
  SetThreadPriorityById(CurrentThreadId(), TThreadPriority::Idle);
}

// Local clients keep their server; only a misconfigured remote endpoint stays closed.
automation::TServerOptions EndpointOptions() {
  std::string remoteProblem;
  automation::TServerOptions options = automation::LoadServerOptions(GetIniFileName(true), remoteProblem);
  if (!remoteProblem.empty()) Report("the remote endpoint stays off: " + remoteProblem);
  return options;
}

// One pass of the main loop: false when the server is to end. A server started for a client ends with
// its last object, or when the client never creates one.
class TServePass {
 public:
  TServePass(const automation::TAutomationServer& server, bool embedding)
      : FServer(server), FEmbedding(embedding) {}

  bool operator()(int sig) {
    FHeapUpkeep.Tick();
    if (sig > 0) {
      LogMessage(fmt::format("KavrinSrv: сигнал {}, выход", sig));
      return false;
    }
    if (!FEmbedding) return true;
    FHadObjects = FHadObjects || FServer.ObjectCount() > 0;
    if (gLastObjectReleased && FServer.ObjectCount() == 0) {
      LogMessage("KavrinSrv: последний объект освобождён, выход");
      return false;
    }
    if (!FHadObjects && std::chrono::steady_clock::now() - FStarted > kEmbeddingGrace) {
      LogMessage("KavrinSrv: клиент не создал ни одного объекта, выход");
      return false;
    }
    return true;
  }

 private:
  const automation::TAutomationServer& FServer;
  const bool FEmbedding;
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  bool FHadObjects = false;
  THeapUpkeep FHeapUpkeep;
};

// The Prometheus endpoint when the settings name an address. One that cannot listen is reported and the
// server serves its clients without it: statistics are an aid, not what the server is for.
std::unique_ptr<TMetricsEndpoint> StartMetrics(const std::string& address) {
  if (address.empty()) return nullptr;
  try {
    auto metrics = std::make_unique<TMetricsEndpoint>(address);
    LogMessage(fmt::format("KavrinSrv: метрики на {} (порт {}), /metrics", address, metrics->Port()));
    return metrics;
  } catch (const std::exception& e) {
    Report(e.what());
    return nullptr;
  }
}

// The automation endpoints from start to shut-down; the exit status.
int ServeClients(int argc, char** argv, const TServerCommandLine& cl, const TStartupSettings& settings,
                 const sigset_t& stopSignals, int raiseError) {
  automation::TAutomationServer server;
  server.SetLogger(AutomationLogToKeeper());
  RegisterAnyClasses(server);
  RegisterMBComMaster(server);
  RegisterBBComMasterClass(server);
  if (cl.Embedding) server.SetOnLastRelease([] { gLastObjectReleased = true; });
  // A client's Wait call on a device that does not answer would hold up the shut-down for as long as
  // its retries last: the masters stop first and hand such calls their results.
  server.SetOnStopping([] {
    if (TServerFactory* factory = ServerFactory()) factory->StopMasters();
  });
  int rc = 0;
  try {
    server.Start(EndpointOptions());
    LogMessage("KavrinSrv: " + server.LocalEndpoint());
    const std::unique_ptr<TMetricsEndpoint> metrics = StartMetrics(settings.MetricsAddress);
    ApplyPriorities(raiseError);
    TServePass pass(server, cl.Embedding);
    RunMainLoop(argc, argv, stopSignals, std::ref(pass));
  } catch (const std::exception& e) {
    Report(e.what());
    rc = 1;
  }
  server.Shutdown();
  return rc;
}

int Register(const TServerCommandLine& cl) {
  try {
    if (cl.Action == TServerAction::RegServer) {
      automation::TRegistration reg{SelfProgram(), automation::ResolveLocalEndpoint()};
      automation::WriteRegistration(reg);
      std::printf("KavrinSrv registered: %s (%s) in %s\n", reg.Program.c_str(), reg.Endpoint.c_str(),
                  automation::RegistrationFileName().c_str());
      return 0;
    }
    if (!automation::RemoveRegistration()) {
      Report("could not remove " + automation::RegistrationFileName());
      return 1;
    }
    std::printf("KavrinSrv unregistered\n");
    return 0;
  } catch (const std::exception& e) {
    Report(e.what());
    return 1;
  }
}

}  // namespace

int RunServer(int argc, char** argv, const TServerCommandLine& cl) {
  const sigset_t stopSignals = BlockStopSignals();
  LimitHeapArenas();
  RegisterWorkerClasses();
  const TStartupSettings settings = ReadStartupSettings();
  const int raiseError = RaiseProcessPriority(settings);

  CreateServerFactory();
  CreateLogKeeper();
  LogMessage(kStartBanner);
  CreateBBComFactory();
  for (const auto& w : settings.Warnings) Report(w);
  SetTenBitsForAll(settings.TenBitsForAll);
  mbtcp::StartModbusTcp(GetIniFileName(true));

  const int rc = ServeClients(argc, argv, cl, settings, stopSignals, raiseError);

  mbtcp::StopModbusTcp();
  FreeBBComFactory();
  FreeServerFactory();
  LogMessage(kStopBanner);
  FreeLogKeeper();
  return rc;
}

int RunCommand(const TServerCommandLine& cl) {
  switch (cl.Action) {
    case TServerAction::BadUsage:
      for (const auto& e : cl.Errors)
        std::fprintf(stderr, "KavrinSrv: %s (try KavrinSrv --help)\n", e.c_str());
      return 2;
    case TServerAction::Help:
      std::fputs(ServerHelpText().c_str(), stdout);
      return 0;
    case TServerAction::Version:
      std::printf("KavrinSrv %s\n", KAVRIN_VERSION);
      return 0;
    case TServerAction::RegServer:
    case TServerAction::UnregServer:
      return Register(cl);
    case TServerAction::Serve:
      break;  // RunServer's, never a quick command
  }
  return 1;
}

}  // namespace kavrin
