// LevelMonitor: the service program of the radar level gauge.
#include <QApplication>

#include "monitor/connect_dialog.h"
#include "monitor/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("LevelMonitor"));
  app.setApplicationVersion(QStringLiteral(KAVRIN_VERSION));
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
