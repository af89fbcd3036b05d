// SrvSetup: edits three switches of the exchange server's settings file.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "l10n/translator.h"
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("SrvSetup %s\n", KAVRIN_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("SrvSetup");
  QApplication::setApplicationVersion(KAVRIN_VERSION);
  // English captions and messages unless the user's locale is Russian; before the window exists.
  kavrin::InstallTranslator(app, "SrvSetup");
  kavrin::TForm1 form;
  form.show();
  form.exec();
  // "Ok" and "Отмена" both end with 0; a file that could not be written was reported in the window.
  return 0;
}
