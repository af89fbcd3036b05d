// SrvSetup's language: the translator installed as main() does, for the locale ctest sets
// (LANG=en_US.UTF-8 or LANG=ru_RU.UTF-8, the other locale variables cleared), then the window built.
#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

#include "platform/paths.h"
#include "setup/settings_dialog.h"
#include "tests/unit/l10n/l10n_checks.h"

class SrvSetupL10nTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    kavrin::test::InstallExpectedTranslator(QStringLiteral("SrvSetup"), FEnglish);
    if (QTest::currentTestFailed()) return;
    FForm = std::make_unique<kavrin::TForm1>();
  }

  void cleanupTestCase() { FForm.reset(); }

  void captions_data() {
    kavrin::test::AddCaptionColumns();
    QTest::newRow("window") << "TForm1"
                            << "Конфигуратор для Сервера"
                            << "Server Configurator";
    QTest::newRow("log") << "chbLog"
                         << "Вести логи"
                         << "Keep logs";
    QTest::newRow("usb") << "chbTen"
                         << "Конвертер USB/RS-232 (RS-485)"
                         << "USB/RS-232 (RS-485) converter";
    QTest::newRow("ethernet") << "chbEthernetRs"
                              << "Конвертер Ethernet/RS-232 (RS-485)"
                              << "Ethernet/RS-232 (RS-485) converter";
    QTest::newRow("log folder") << "Label3"
                                << "Включает ведение логов:"
                                << "Turns on logging to:";
    QTest::newRow("warning") << "Label4"
                             << "Важно! Перед применением настроек остановите сервер (отключившись от него "
                                "всеми клиентами)"
                             << "Important! Stop the server (disconnect all its clients) before applying the "
                                "settings";
    QTest::newRow("ok") << "Button1"
                        << "Ok"
                        << "OK";
    QTest::newRow("cancel") << "Button2"
                            << "Отмена"
                            << "Cancel";
  }
  void captions() { kavrin::test::VerifyCaptionRow(FForm.get(), FEnglish); }

  // The messages about the settings file, here one that cannot be read (a folder in its place), and Qt's
  // own buttons of its message box.
  void settingsFileMessages() {
    const QString ini = QString::fromStdString(kavrin::GetIniFileName(true));
    QFile::remove(ini);  // the window of initTestCase wrote one
    QVERIFY(QDir().mkpath(ini));
    kavrin::TForm1 form;
    QDir().rmdir(ini);
    QVERIFY2(
        form.LastError().startsWith(
            FEnglish ? QStringLiteral("The settings file ") + ini + QStringLiteral(" could not be read: ")
                     : QStringLiteral("Не удалось прочитать файл настроек ") + ini + QStringLiteral(": ")),
        qPrintable(form.LastError()));
    QVERIFY(form.LastError().endsWith(FEnglish ? QStringLiteral(". It is left as it is.")
                                               : QStringLiteral(". Файл оставлен как есть.")));
    kavrin::test::VerifyQtOwnTexts(FEnglish);
  }

  void nothingLeftInRussian() {
    if (!FEnglish) QSKIP("the English window only");
    kavrin::test::VerifyNoneFound(kavrin::test::RussianTexts(FForm.get()));
  }

  // The catalogue in the tree: every entry translated, in English, with its placeholders.
  void catalogue() { kavrin::test::VerifyCatalogue(QStringLiteral(KAVRIN_CATALOGUE)); }

 private:
  bool FEnglish = false;
  std::unique_ptr<kavrin::TForm1> FForm;
};

QTEST_MAIN(SrvSetupL10nTest)
#include "srvsetup_l10n_test.moc"
