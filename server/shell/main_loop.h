// The main thread's loop: the plain signal wait of a headless server, or Qt's event loop with the tray
// icon and the server window when a desktop session with a system tray is present.
#pragma once

#include <signal.h>

#include <functional>

namespace kavrin {

// One pass of the main thread's upkeep, run every 200 ms; signal is the stop signal that arrived (0 when
// none did). False ends the loop.
using TMainLoopPass = std::function<bool(int signal)>;

// A tray icon needs $DISPLAY naming an X server that answers and has a system tray; this is decided
// once, at start. Without $DISPLAY, or when the X server does not answer, no Qt platform plugin is loaded
// at all and the server runs the plain loop. The choice goes to the log.
// Runs until pass returns false or the user chooses "Выход" in the tray icon's or the window's menu.
// stopSignals must be blocked in every thread.
void RunMainLoop(int& argc, char** argv, const sigset_t& stopSignals, const TMainLoopPass& pass);

}  // namespace kavrin
