#include "l10n/translator.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace kavrin {

bool InstallTranslator(QCoreApplication& app, const QString& program, const QLocale& locale) {
  // The language of messages (LC_MESSAGES, LANGUAGE), which may differ from that of numbers and dates.
  const QStringList ui = locale.uiLanguages();
  const QLocale messages = ui.isEmpty() ? locale : QLocale(ui.first());
  if (messages.language() == QLocale::Russian) {
    // Qt's own texts (standard buttons, file dialogs) in Russian too, when the system has them.
    auto* qt = new QTranslator(&app);
    if (qt->load(messages, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      app.installTranslator(qt);
    else
      delete qt;
    return false;
  }
  auto* own = new QTranslator(&app);
  if (!own->load(":/i18n/" + program + "_en.qm")) {
    delete own;
    return false;
  }
  app.installTranslator(own);
  return true;
}

}  // namespace kavrin
