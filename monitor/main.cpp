// LevelMonitor: the service program of the radar level gauge.
#include <QApplication>

#include "l10n/program_start.h"
#include "monitor/connect_dialog.h"
#include "monitor/main_window.h"

namespace {

// Answered before any window exists, so it works without a display; it is also the man page's source.
const char* const kHelp = R"(Usage: LevelMonitor [--show-current-output] [--help | --version]

LevelMonitor: the service program of the radar level gauge. It reaches the gauge through the KavrinSrv
exchange server (Modbus) or directly over a serial port in the gauge's own protocol, chosen in the
connection dialog it opens with, and shows the gauge's measurements and parameters.

Options:
  --show-current-output  also show the page of the gauge's current output ("Токовый выход" under
                         "Периферия"), hidden otherwise: its range, link, limits and calibration.

Files: $XDG_CONFIG_HOME/Kavrin/LevelMonitor/ (else ~/.config/Kavrin/LevelMonitor/) holds Settings.txt.
)";

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = kavrin::AnswerInfoOptions(argc, argv, "LevelMonitor", kHelp); rc >= 0) return rc;
  QApplication app(argc, argv);
  kavrin::PrepareApplication(app, QStringLiteral("LevelMonitor"));
  // The program ends when its windows say so (closing the start-up dialog or the main window), not when
  // the dialog is hidden after a connection and the main window not yet shown.
  app.setQuitOnLastWindowClosed(false);
  kavrin::monitor::TForm1 form1;
  form1.ShowCurrentOutput(QCoreApplication::arguments().contains(QStringLiteral("--show-current-output")));
  kavrin::monitor::TForm2 form2(&form1);
  form1.Dialog = &form2;
  form2.FormCreate();
  form2.show();
  const int rc = app.exec();
  form1.Dialog = nullptr;
  form2.FreeWorker();
  return rc;
}
