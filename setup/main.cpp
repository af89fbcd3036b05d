// SrvSetup: edits three switches of the exchange server's settings file.
#include <QApplication>

#include "l10n/program_start.h"
#include "setup/settings_dialog.h"

namespace {

// Answered before any window exists, so it works without a display; it is also the man page's source.
const char* const kHelp = R"(Usage: SrvSetup [--help | --version]

SrvSetup: the settings dialog of the KavrinSrv exchange server. It edits three switches of the server's
settings file (stop the server first): keeping the log, ten-bit characters for every request, and
Ethernet-to-serial converters. "Ok" writes the file, "Отмена" leaves it as it was.

Settings file: <base>/Kavrin/KavrinSrv21/KavrinSrv.ini, where <base> is $KAVRIN_APPDATA, else
$XDG_DATA_HOME, else ~/.local/share.
)";

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = kavrin::AnswerInfoOptions(argc, argv, "SrvSetup", kHelp); rc >= 0) return rc;
  QApplication app(argc, argv);
  kavrin::PrepareApplication(app, QStringLiteral("SrvSetup"));
  kavrin::TForm1 form;
  form.show();
  form.exec();
  // "Ok" and "Отмена" both end with 0; a file that could not be written was reported in the window.
  return 0;
}
