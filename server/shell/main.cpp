// KavrinSrv: the exchange server program. Start-up and shut-down order matter: the factory and the log
// keeper exist before any client can reach the server, and logging outlives every other part.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/automation/automation_server.h"
#include "platform/automation/endpoint.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "server/automation_objects/any_classes.h"
#include "server/bitbus/bb_com_master.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/mb_com_master.h"
#include "server/modbus/modbus_master.h"
#include "server/shell/heap_upkeep.h"
#include "server/shell/main_loop.h"
#include "server/shell/server_startup.h"
#include "server/transports/com_transport.h"
#include "server/transports/modem_transport.h"
#include "server/transports/tftp_transport.h"
#include "server/transports/usb_transport.h"

using namespace kavrin;

namespace {

const char* const kStartBanner = "*************** Старт сервера ******************";
const char* const kStopBanner = "*************** Закрытие сервера ***************";

std::string SelfProgram() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

std::atomic<bool> gLastObjectReleased{false};

// [Main] HighPriority: the nice value of the server's threads.
constexpr int kHighPriorityNice = -10;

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

int Register(const TServerCommandLine& cl) {
  try {
    if (cl.Action == TServerAction::RegServer) {
      automation::TRegistration reg{SelfProgram(), automation::ResolveLocalEndpoint()};
      automation::WriteRegistration(reg);
      std::printf("KavrinSrv registered: %s (%s) in %s\n", reg.Program.c_str(), reg.Endpoint.c_str(),
                  automation::RegistrationFileName().c_str());
    } else {
      if (!automation::RemoveRegistration()) {
        std::fprintf(stderr, "KavrinSrv: could not remove %s\n", automation::RegistrationFileName().c_str());
        return 1;
      }
      std::printf("KavrinSrv unregistered\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KavrinSrv: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TServerCommandLine cl = ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  for (const auto& w : cl.Warnings) std::fprintf(stderr, "KavrinSrv: %s\n", w.c_str());
  switch (cl.Action) {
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
      break;
  }

  // "Выход" arrives as SIGTERM or SIGINT; block them before any thread exists so only main sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  LimitHeapArenas();

  RegisterComTransports();
  RegisterModemTransport();
  RegisterUsbTransport();
  RegisterTFTPTransport();
  RegisterModbusMaster();

  const TStartupSettings settings = ReadStartupSettings();
  const int raiseError = RaiseProcessPriority(settings);

  CreateServerFactory();
  CreateLogKeeper();
  LogMessage(kStartBanner);
  CreateBBComFactory();
  for (const auto& w : cl.Warnings) LogMessage("KavrinSrv: " + w);

  for (const auto& w : settings.Warnings) {
    LogMessage("KavrinSrv: " + w);
    std::fprintf(stderr, "KavrinSrv: %s\n", w.c_str());
  }
  SetTenBitsForAll(settings.TenBitsForAll);

  int rc = 0;
  {
    automation::TAutomationServer server;
    server.SetLogger(AutomationLogToKeeper());
    RegisterAnyClasses(server);
    RegisterMBComMaster(server);
    RegisterBBComMasterClass(server);
    if (cl.Embedding) server.SetOnLastRelease([] { gLastObjectReleased = true; });
    try {
      // Local clients keep their server; only a misconfigured remote endpoint stays closed.
      std::string remoteProblem;
      const automation::TServerOptions options =
          automation::LoadServerOptions(GetIniFileName(true), remoteProblem);
      if (!remoteProblem.empty()) {
        const std::string text = "KavrinSrv: the remote endpoint stays off: " + remoteProblem;
        LogMessage(text);
        std::fprintf(stderr, "%s\n", text.c_str());
      }
      server.Start(options);
      LogMessage("KavrinSrv: " + server.LocalEndpoint());
      ApplyPriorities(raiseError);

      // A server started for a client that never comes gives up after a while instead of lingering.
      const auto started = std::chrono::steady_clock::now();
      bool hadObjects = false;
      THeapUpkeep heapUpkeep;
      RunMainLoop(argc, argv, stopSignals, [&](int sig) {
        heapUpkeep.Tick();
        if (sig > 0) {
          LogMessage(fmt::format("KavrinSrv: сигнал {}, выход", sig));
          return false;
        }
        if (!cl.Embedding) return true;
        hadObjects = hadObjects || server.ObjectCount() > 0;
        if (gLastObjectReleased && server.ObjectCount() == 0) {
          LogMessage("KavrinSrv: последний объект освобождён, выход");
          return false;
        }
        if (!hadObjects && std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
          LogMessage("KavrinSrv: клиент не создал ни одного объекта, выход");
          return false;
        }
        return true;
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "KavrinSrv: %s\n", e.what());
      LogMessage(std::string("KavrinSrv: ") + e.what());
      rc = 1;
    }
    server.Shutdown();
  }
  FreeBBComFactory();
  FreeServerFactory();
  LogMessage(kStopBanner);
  FreeLogKeeper();
  return rc;
}
