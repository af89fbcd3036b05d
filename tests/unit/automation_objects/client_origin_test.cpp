// AnyTransport and AnyMaster as the factory's registry sees them: the client processes they name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/any_master.h"
#include "server/automation_objects/any_transport.h"
#include "tests/unit/core/core_fixture.h"

namespace kavrin::test {
namespace {

// A process ID that a client on another machine registers names a process of that machine: the check
// must not take it for a dead local process and cut the client off. Local clients are checked as before.
struct OriginCase {
  const char* name;
  bool master;  // AnyMaster, else AnyTransport
  bool remote;
};

class ClientOrigin : public CoreTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(ClientOrigin, OnlyLocalClientProcessesAreWatched) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process ID that names no running process

  std::unique_ptr<automation::TAutomationObject> obj;
  if (GetParam().master)
    obj = std::make_unique<TAnyMaster>();
  else
    obj = std::make_unique<TAnyTransport>();
  {
    automation::TCallOriginScope origin(GetParam().remote);
    std::vector<TVariant> args{TVariant(static_cast<uint32_t>(child))};
    TVariant result;
    obj->Invoke(automation::kIidIClientsController, kavrinsrv::IClientsController::RegisterProcess,
                automation::TInvokeKind::Method, args, result);
  }
  ServerFactory()->CheckClients();
  const std::string line = "клиентский процесс " + std::to_string(child) + " завершён";
  const std::string log = ReadLog();
  EXPECT_EQ(log.find(line) != std::string::npos, !GetParam().remote) << log;
  ASSERT_TRUE(ServerFactory()->WaitIdle(5000));
}

INSTANTIATE_TEST_SUITE_P(
    AutomationObjects, ClientOrigin,
    ::testing::Values(OriginCase{"LocalTransport", false, false}, OriginCase{"RemoteTransport", false, true},
                      OriginCase{"LocalMaster", true, false}, OriginCase{"RemoteMaster", true, true}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrin::test
