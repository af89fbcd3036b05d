/*
 * Handles the start-up steps the desktop programs share: AnswerInfoOptions checks the arguments
 * before Qt starts, then PrepareApplication names the application and installs its translation.
 */
#include "l10n/program_start.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "l10n/translator.h"

namespace kavrin {

int AnswerInfoOptions(int argc, char** argv, const char* program, const char* help) {
  // Every argument is checked, so an information option anywhere answers; the first one found
  // wins, so --version --help prints only the version.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", program, KAVRIN_VERSION);
      return 0;
    }
  }
  return -1;
}

void PrepareApplication(QCoreApplication& app, const QString& program) {
  QCoreApplication::setApplicationName(program);
  QCoreApplication::setApplicationVersion(QStringLiteral(KAVRIN_VERSION));
  InstallTranslator(app, program);
}

}  // namespace kavrin
