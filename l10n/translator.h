// The desktop programs' texts are Russian, written in the sources; other locales get the English
// translation built from <folder>/translations/<program>_en.ts and embedded in the program.
#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

namespace kavrin {

// Installs the program's translation for the locale (by default the user's: LC_ALL, LC_MESSAGES,
// LANG) on the application. Returns true when the texts are now English, false when they stay Russian.
bool InstallTranslator(QCoreApplication& app, const QString& program,
                       const QLocale& locale = QLocale::system());

}  // namespace kavrin
