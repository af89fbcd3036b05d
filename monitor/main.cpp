// LevelMonitor: the service program of the radar level gauge.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "l10n/translator.h"
#include "monitor/connect_dialog.h"
#include "monitor/main_window.h"

namespace {

// Answered before any window exists, so it works without a display; it is also the man page's source.
const char* const kHelp = R"(Usage: LevelMonitor [--help | --version]

LevelMonitor: the service program of the radar level gauge. It reaches the gauge through the KavrinSrv
exchange server (Modbus) or directly over a serial port in the gauge's own protocol, chosen in the
connection dialog it opens with, and shows the gauge's measurements and parameters.

Files: $XDG_CONFIG_HOME/Kavrin/LevelMonitor/ (else ~/.config/Kavrin/LevelMonitor/) holds Settings.txt.
)";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("LevelMonitor %s\n", KAVRIN_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("LevelMonitor"));
  app.setApplicationVersion(QStringLiteral(KAVRIN_VERSION));
  // English captions and messages unless the user's locale is Russian; before any window exists.
  kavrin::InstallTranslator(app, QStringLiteral("LevelMonitor"));
  // The program ends when its windows say so (closing the start-up dialog or the main window), not when
  // the dialog is hidden after a connection and the main window not yet shown.
  app.setQuitOnLastWindowClosed(false);
  kavrin::monitor::TForm1 form1;
  kavrin::monitor::TForm2 form2(&form1);
  form1.Dialog = &form2;
  form2.FormCreate();
  form2.show();
  const int rc = app.exec();
  form1.Dialog = nullptr;
  form2.FreeWorker();
  return rc;
}
