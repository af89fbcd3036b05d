// InstallTranslator: Russian locales keep the texts of the sources, every other locale gets the
// English catalogue embedded by kavrin_translations().
#include <QCoreApplication>
#include <QTest>
#include <QTranslator>

#include "l10n/translator.h"

namespace {

QString Caption() {
  return QCoreApplication::translate("L10nTest", "Уровень");
}

void RemoveTranslators() {
  for (auto* t : QCoreApplication::instance()->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
}

}  // namespace

class L10nTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { RemoveTranslators(); }

  void locales_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("caption");
    QTest::newRow("en_US") << "en_US" << true << "Level";
    QTest::newRow("en_GB") << "en_GB" << true << "Level";
    QTest::newRow("de_DE") << "de_DE" << true << "Level";
    QTest::newRow("C") << "C" << true << "Level";
    QTest::newRow("ru_RU") << "ru_RU" << false << "Уровень";
    QTest::newRow("ru_UA") << "ru_UA" << false << "Уровень";
  }
  void locales() {
    QFETCH(QString, locale);
    QFETCH(bool, english);
    QFETCH(QString, caption);
    QCOMPARE(kavrin::InstallTranslator(*QCoreApplication::instance(), "l10n_test", QLocale(locale)), english);
    QCOMPARE(Caption(), caption);
  }

  // A program whose catalogue is missing keeps its own texts rather than failing.
  void missingCatalogue() {
    QVERIFY(!kavrin::InstallTranslator(*QCoreApplication::instance(), "NoSuchProgram", QLocale("en_US")));
    QCOMPARE(Caption(), QString("Уровень"));
  }

  // The user's locale as the environment gives it (ctest runs this under LANG=en_US and LANG=ru_RU).
  void systemLocale() {
    const QString expected = qEnvironmentVariable("KAVRIN_EXPECT_TEXT");
    if (expected.isEmpty()) QSKIP("run by ctest with LANG and KAVRIN_EXPECT_TEXT set");
    kavrin::InstallTranslator(*QCoreApplication::instance(), "l10n_test");
    QCOMPARE(Caption(), expected);
  }
};

QTEST_GUILESS_MAIN(L10nTest)
#include "l10n_test.moc"
