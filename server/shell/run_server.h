// KavrinSrv's two ways to run: serving clients until it is told to stop, or one command (help, version,
// registration) that starts no server.
#pragma once

#include "server/shell/server_startup.h"

namespace kavrin {

// Serves clients: opens the log and the factory, starts the automation endpoints, runs the main loop
// until a stop signal, "Выход" or (started for a client) the last object's release, then shuts down in
// the reverse order. Returns the exit status (1 when the endpoints could not be started).
int RunServer(int argc, char** argv, const TServerCommandLine& cl);

// Help, version, RegServer and UnregServer: reports the command line's warnings, does the command and
// returns the exit status.
int RunCommand(const TServerCommandLine& cl);

}  // namespace kavrin
