// KavrinSrv: the exchange server program (docs/architecture.md). RunServer holds the start-up and
// shut-down order; the quick commands never start a server.
#include <string>
#include <vector>

#include "server/shell/heap_upkeep.h"
#include "server/shell/run_server.h"

int main(int argc, char** argv) {
  using namespace kavrin;
  RunWithHeapTunables(argv);
  const TServerCommandLine cl = ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.Action == TServerAction::Serve) return RunServer(argc, argv, cl);
  return RunCommand(cl);
}
