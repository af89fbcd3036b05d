// Checks shared by the desktop programs' language tests (kavrin_language_qtest): the translator the
// locale chooses, the captions of named controls, Russian left in a window shown in English, and a
// catalogue with entries that would show Russian or break a message.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QWidget>
#include <QXmlStreamReader>
#include <functional>

#include "l10n/translator.h"

namespace kavrin::test {

inline bool HasCyrillic(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
  return false;
}

// Every caption, item and tool tip of the window and its children that still has Russian in it, as
// "objectName: text". skip(w) leaves a widget out (one whose contents are data rather than captions).
inline QStringList RussianTexts(QWidget* root, const std::function<bool(const QWidget*)>& skip = {}) {
  QStringList found;
  auto check = [&](const QWidget* w, const QString& text) {
    if (HasCyrillic(text)) found << w->objectName() + QStringLiteral(": ") + text;
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (skip && skip(w)) continue;
    check(w, w->windowTitle());
    check(w, w->toolTip());
    if (auto* l = qobject_cast<QLabel*>(w)) check(w, l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) check(w, b->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) check(w, g->title());
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      check(w, e->text());
      check(w, e->placeholderText());
    }
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) check(w, c->itemText(i));
    if (auto* t = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < t->count(); ++i) {
        check(w, t->tabText(i));
        check(w, t->tabToolTip(i));
      }
    if (auto* t = qobject_cast<QTableWidget*>(w))
      for (int r = 0; r < t->rowCount(); ++r)
        for (int c = 0; c < t->columnCount(); ++c)
          if (const auto* item = t->item(r, c)) check(w, item->text());
  }
  return found;
}

// Faults of an English catalogue (.ts): an entry not translated or marked unfinished or obsolete, a
// translation with Russian in it, or one whose %1, %2 ... differ from the source's (arg() would then put
// the values in the wrong places or leave a "%1" on the screen).
inline QStringList CatalogueFaults(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {path + QStringLiteral(": ") + file.errorString()};
  static const QRegularExpression placeholder(QStringLiteral("%\\d+"));
  auto placeholders = [](const QString& text) {
    QStringList list;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) list << it.next().captured();
    list.sort();
    return list;
  };
  QStringList faults;
  int messages = 0;
  QString source;
  QXmlStreamReader xml(&file);
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("source")) {
      source = xml.readElementText();
    } else if (xml.name() == QLatin1String("translation")) {
      ++messages;
      const QString type = xml.attributes().value(QLatin1String("type")).toString();
      const QString text = xml.readElementText();
      if (!type.isEmpty())
        faults << QStringLiteral("%1 [%2]").arg(source, type);
      else if (text.isEmpty())
        faults << source + QStringLiteral(" [empty]");
      else if (HasCyrillic(text))
        faults << source + QStringLiteral(" [Russian in the translation: ") + text + QStringLiteral("]");
      else if (placeholders(text) != placeholders(source))
        faults << source + QStringLiteral(" [placeholders differ: ") + text + QStringLiteral("]");
    }
  }
  if (xml.hasError()) faults << path + QStringLiteral(": ") + xml.errorString();
  if (messages == 0) faults << path + QStringLiteral(": no messages");
  return faults;
}

// Installs the program's translator as its main() does and checks that the locale ctest set (LANG, with
// KAVRIN_EXPECT_LANGUAGE "en" or "ru") chose the language expected; english tells which it is.
inline void InstallExpectedTranslator(const QString& program, bool& english) {
  const QString language = qEnvironmentVariable("KAVRIN_EXPECT_LANGUAGE");
  QVERIFY2(language == QStringLiteral("en") || language == QStringLiteral("ru"),
           "run by ctest, which sets LANG and KAVRIN_EXPECT_LANGUAGE");
  english = language == QStringLiteral("en");
  QCOMPARE(kavrin::InstallTranslator(*qApp, program), english);
}

// A control's caption, whatever kind of control it is.
inline QString Caption(const QWidget* w) {
  if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  return w->windowTitle();
}

// The columns of a caption table: a control's objectName, its caption in Russian and in English.
inline void AddCaptionColumns() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("russian");
  QTest::addColumn<QString>("english");
}

// The current row of a caption table: the control (root itself when the name is root's) is there and has
// its caption in the language shown.
inline void VerifyCaptionRow(QWidget* root, bool inEnglish) {
  QFETCH(QString, name);
  QFETCH(QString, russian);
  QFETCH(QString, english);
  const QWidget* w = name == root->objectName() ? root : root->findChild<QWidget*>(name);
  QVERIFY2(w, qPrintable(name));
  QCOMPARE(Caption(w), inEnglish ? english : russian);
}

// A check that lists what it found wrong passes on an empty list and shows the whole list otherwise.
inline void VerifyNoneFound(const QStringList& found) {
  QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

// Qt's own texts (standard buttons, file dialogs) speak the program's language: under Russian, Qt's
// catalogue (qt6-translations-l10n) is loaded beside the program's.
inline void VerifyQtOwnTexts(bool inEnglish) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  QCOMPARE(box.button(QMessageBox::No)->text(), inEnglish ? QStringLiteral("&No") : QStringLiteral("&Нет"));
  QCOMPARE(box.button(QMessageBox::Cancel)->text(),
           inEnglish ? QStringLiteral("Cancel") : QStringLiteral("Отмена"));
}

// The catalogue at path has none of the faults CatalogueFaults finds.
inline void VerifyCatalogue(const QString& path) {
  VerifyNoneFound(CatalogueFaults(path));
}

}  // namespace kavrin::test
