// SrvSetup: edits three switches of the exchange server's settings file.
#include <QApplication>

#include "setup/settings_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("SrvSetup");
  QApplication::setApplicationVersion(KAVRIN_VERSION);
  kavrin::TForm1 form;
  form.show();
  form.exec();
  // "Ok" and "Отмена" both end with 0; a file that could not be written was reported in the window.
  return 0;
}
