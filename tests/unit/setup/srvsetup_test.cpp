// SrvSetup's window offscreen against real settings files in a private data folder.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "platform/ini.h"
#include "platform/paths.h"
#include "setup/settings_dialog.h"

using namespace kavrin;

namespace {

// Called afresh each time rather than cached, because init gives every test a new data folder
// through KAVRIN_APPDATA.
QString IniPath() {
  return QString::fromStdString(GetIniFileName(false));
}

// Returns an empty array when the file cannot be opened, so comparing against a missing file never
// throws and simply sees no bytes.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent folder is created first because each test starts from an empty data folder. QVERIFY
// inside a void helper only returns from the helper, so the failure is recorded but the calling
// test goes on.
void WriteAll(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// A value as the server reads it: missing keys are empty.
QString Value(const char* section, const char* key) {
  // Opens the file anew on every call, so each check sees what is on disk at that moment rather
  // than a copy held by the form.
  TIniFile ini(IniPath().toStdString());
  return QString::fromStdString(ini.ReadString(section, key, ""));
}

// The trailing slash matches both the form's Label6 caption and the LogDir value written to the
// file, so one helper serves both comparisons.
QString LogDirValue() {
  return QString::fromStdString(GetLogDir() + "/");
}

// Writing fails with EFBIG while this is alive, as on a full disk; works for root too.
class TNoRoomForFiles {
 public:
  // Saves the old limit and the SIGXFSZ handler, then ignores the signal so that going past the
  // limit makes write calls fail with EFBIG instead of ending the process. Only the soft limit is
  // lowered to 0 and the hard limit is kept, so any write that grows a file fails while the
  // destructor can still raise the soft limit back.
  TNoRoomForFiles() {
    getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit none = FOld;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  // Restores the limit before the handler, so no write can raise SIGXFSZ while it is still ignored
  // or after the default handler returns.
  ~TNoRoomForFiles() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    signal(SIGXFSZ, FOldHandler);
  }

 private:
  rlimit FOld{};
  sighandler_t FOldHandler = SIG_DFL;
};

}  // namespace

class SrvSetupTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test. Replacing the unique_ptr destroys the previous QTemporaryDir and its
  // files, so no test sees settings written by another.
  void init() {
    FData = std::make_unique<QTemporaryDir>();
    QVERIFY(FData->isValid());
    qputenv("KAVRIN_APPDATA", FData->path().toUtf8());
  }

  // Reads "text" as a dynamic property so labels, check boxes and buttons go through one loop. The
  // button order is checked only after the window is exposed, since the layout places the widgets
  // then.
  void captionsAndLayout() {
    TForm1 form;
    QCOMPARE(form.windowTitle(), QString("Конфигуратор для Сервера"));
    QVERIFY(form.windowFlags().testFlag(Qt::Tool));
    const QList<QPair<const char*, QString>> captions = {
        {"chbLog", "Вести логи"},
        {"chbTen", "Конвертер USB/RS-232 (RS-485)"},
        {"chbEthernetRs", "Конвертер Ethernet/RS-232 (RS-485)"},
        {"Button1", "Ok"},
        {"Button2", "Отмена"},
        {"Label3", "Включает ведение логов:"},
        {"Label1",
         "Включите эту опцию, если вы используете для\nсвязи с приборами переходник USB-COM, и во время\n"
         "работы выдаются сплошные ошибки. (Всегда 10 бит)"},
        {"Label2",
         "Включите эту опцию, если для связи вы используете\nадаптер Ethernet/RS-232 (RS-485) (например, "
         "Moxa),\n"
         "и связь при этом крайне нестабильна"},
        {"Label4",
         "Важно! Перед применением настроек остановите сервер (отключившись от него всеми клиентами)"},
        // In place of the Windows folders: this machine's data and log folders.
        {"Label5", QString::fromStdString(GetServerDataDir())},
        {"Label6", LogDirValue()},
    };
    for (const auto& [name, text] : captions) {
      QObject* o = form.findChild<QObject*>(name);
      QVERIFY2(o, name);
      QCOMPARE(o->property("text").toString(), text);
    }
    QVERIFY(form.Button1->isDefault());
    QVERIFY(form.findChild<QLabel*>("Label4")->font().bold());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.Button2->geometry().left() < form.Button1->geometry().left());
  }

  // Relies on init's fresh folder, so the first QVERIFY proves no file exists before the form
  // opens.
  void withoutAFileTheServersDefaultsAreShown() {
    QVERIFY(!QFile::exists(IniPath()));
    TForm1 form;
    QVERIFY(form.chbLog->isChecked());
    QVERIFY(form.chbTen->isChecked());
    QVERIFY(!form.chbEthernetRs->isChecked());
    // Opening alone created the data folder and wrote the log folder back, nothing else.
    QCOMPARE(Value("LogKeeper", "LogDir"), LogDirValue());
    // KeepLog is absent even though the box shows it checked, so the default comes from the form
    // and not from the file.
    QVERIFY(!TIniFile(IniPath().toStdString()).ValueExists("LogKeeper", "KeepLog"));
    QVERIFY(form.LastError().isEmpty());

    // "Ok" untouched keeps the server as it was.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Return reaches Button1 because it is the default button, and accepting is what first writes
    // the three switches.
    QTest::keyClick(&form, Qt::Key_Return);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(Value("LogKeeper", "KeepLog"), QString("1"));
    QCOMPARE(Value("Main", "TenBitsForAll"), QString("1"));
    QCOMPARE(Value("Main", "EthernetRs"), QString("0"));
  }

  // Keys missing from a row take the defaults: KeepLog and TenBitsForAll on, EthernetRs off. "yes"
  // is not a number, so it falls back to the default. For example TenBitsForAll=yes shows on and
  // EthernetRs=yes shows off, while EthernetRs=7 counts as on.
  void boxesShowTheFile_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("keepLog");
    QTest::addColumn<bool>("tenBits");
    QTest::addColumn<bool>("ethernet");
    QTest::newRow("all off") << QByteArray("[LogKeeper]\nKeepLog=0\n[Main]\nTenBitsForAll=0\nEthernetRs=0\n")
                             << false << false << false;
    QTest::newRow("all on") << QByteArray("[Main]\nTenBitsForAll=1\nEthernetRs=1\n[LogKeeper]\nKeepLog=1\n")
                            << true << true << true;
    QTest::newRow("other numbers are on") << QByteArray("[Main]\nEthernetRs=7\n") << true << true << true;
    QTest::newRow("text gives the default")
        << QByteArray("[Main]\nTenBitsForAll=yes\nEthernetRs=yes\n") << true << true << false;
  }

  void boxesShowTheFile() {
    QFETCH(QByteArray, ini);
    QFETCH(bool, keepLog);
    QFETCH(bool, tenBits);
    QFETCH(bool, ethernet);
    WriteAll(IniPath(), ini);
    TForm1 form;
    QCOMPARE(form.chbLog->isChecked(), keepLog);
    QCOMPARE(form.chbTen->isChecked(), tenBits);
    QCOMPARE(form.chbEthernetRs->isChecked(), ethernet);
  }

  void okWritesTheThreeSwitchesAndKeepsTheRest_data() {
    QTest::addColumn<bool>("keepLog");
    QTest::addColumn<bool>("tenBits");
    QTest::addColumn<bool>("ethernet");
    QTest::addColumn<bool>("byKey");
    QTest::newRow("all off, Enter") << false << false << false << true;
    QTest::newRow("all on, click") << true << true << true << false;
    QTest::newRow("mixed, Enter") << true << false << true << true;
  }

  // The file holds keys the form does not show. A key is added by a separate TIniFile while the
  // dialog is open, and after Ok every one of them must still read back unchanged. So accepting
  // has to merge into the current file, not rewrite it from what was read at opening.
  void okWritesTheThreeSwitchesAndKeepsTheRest() {
    QFETCH(bool, keepLog);
    QFETCH(bool, tenBits);
    QFETCH(bool, ethernet);
    QFETCH(bool, byKey);
    WriteAll(IniPath(),
             "[Main]\nHighPriority=1\nTenBitsForAll=1\n[Com]\nByteTimeoutMultiplier=9\n"
             "[LogKeeper]\nNoDebugMessages=0\nLogDir=/somewhere/else/\n"
             "[Remote]\nEnabled=1\nAddress=0.0.0.0:5000\nTokenFile=/etc/kavrin/token\n");
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.chbLog->setChecked(keepLog);
    form.chbTen->setChecked(tenBits);
    form.chbEthernetRs->setChecked(ethernet);
    // A key the server wrote while the dialog was open survives too.
    {
      TIniFile ini(IniPath().toStdString());
      ini.WriteString("Automation", "EventQueueLimit", "500");
      QVERIFY(ini.UpdateFile());
    }
    if (byKey) {
      form.chbTen->setFocus();
      // Enter is sent to the focused check box, yet the dialog is still accepted, as the result
      // check below requires.
      QTest::keyClick(form.chbTen, Qt::Key_Enter);
    } else {
      QTest::mouseClick(form.Button1, Qt::LeftButton);
    }
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(!form.isVisible());
    QCOMPARE(Value("LogKeeper", "KeepLog"), QString(keepLog ? "1" : "0"));
    QCOMPARE(Value("Main", "TenBitsForAll"), QString(tenBits ? "1" : "0"));
    QCOMPARE(Value("Main", "EthernetRs"), QString(ethernet ? "1" : "0"));
    const QList<QPair<QPair<const char*, const char*>, QString>> kept = {
        {{"Main", "HighPriority"}, "1"},
        {{"Com", "ByteTimeoutMultiplier"}, "9"},
        {{"LogKeeper", "NoDebugMessages"}, "0"},
        {{"LogKeeper", "LogDir"}, "/somewhere/else/"},
        {{"Remote", "Enabled"}, "1"},
        {{"Remote", "Address"}, "0.0.0.0:5000"},
        {{"Remote", "TokenFile"}, "/etc/kavrin/token"},
        {{"Automation", "EventQueueLimit"}, "500"},
    };
    for (const auto& [where, value] : kept) QCOMPARE(Value(where.first, where.second), value);
  }

  void cancelWritesNothingButTheLogFolder_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("Escape") << true;
    QTest::newRow("Отмена") << false;
  }

  // The bytes are captured after the form opened, because opening already wrote LogDir. Cancel
  // must then leave the file byte for byte as it was, despite all three boxes being changed.
  void cancelWritesNothingButTheLogFolder() {
    QFETCH(bool, byKey);
    WriteAll(IniPath(), "[Main]\nTenBitsForAll=0\n[Remote]\nEnabled=0\n");
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QByteArray opened = ReadAll(IniPath());
    QVERIFY(opened.contains("LogDir=" + LogDirValue().toUtf8()));
    form.chbLog->setChecked(false);
    form.chbTen->setChecked(true);
    form.chbEthernetRs->setChecked(true);
    if (byKey)
      QTest::keyClick(&form, Qt::Key_Escape);
    else
      QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(ReadAll(IniPath()), opened);
    QCOMPARE(Value("Main", "TenBitsForAll"), QString("0"));
    QCOMPARE(Value("Remote", "Enabled"), QString("0"));
  }

  // The error box is found by its object name "ErrorBox" and may appear only after the window is
  // shown, hence the polling wait. accept() is refused: the form stays visible, its result stays
  // Rejected, and the folder is not replaced by a file.
  void unreadableFileIsReportedAndNeverWritten() {
    // A folder where the file should be cannot be read by anyone, root included.
    QVERIFY(QDir().mkpath(IniPath()));
    TForm1 form;
    QVERIFY(form.LastError().contains("Не удалось прочитать"));
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(form.findChild<QMessageBox*>("ErrorBox") != nullptr, 30000);
    QVERIFY(form.findChild<QMessageBox*>("ErrorBox")->text().contains(IniPath()));
    QVERIFY(form.chbLog->isChecked());  // shown with the server's defaults

    form.accept();
    QVERIFY(form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(form.LastError().contains("Ничего не записано"));
    QVERIFY(QFileInfo(IniPath()).isDir());
  }

  // Under TNoRoomForFiles both the write-back of LogDir at opening and the write on Ok fail, each
  // reporting through a fresh ErrorBox. The file keeps its original bytes and no file matching
  // *.tmp* may be left next to it.
  void unwritableFileIsReportedAndKeptAsItWas() {
    const QByteArray original = "[Main]\nTenBitsForAll=0\nEthernetRs=1\n[LogKeeper]\nLogDir=/x/\n";
    WriteAll(IniPath(), original);
    {
      TNoRoomForFiles full;
      TForm1 form;  // the log folder cannot be written back either
      QVERIFY(form.LastError().contains("Не удалось записать"));
      form.show();
      QTRY_VERIFY_WITH_TIMEOUT(form.findChild<QMessageBox*>("ErrorBox") != nullptr, 30000);
      form.findChild<QMessageBox*>("ErrorBox")->close();
      form.chbTen->setChecked(true);
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      QVERIFY(form.isVisible());
      QVERIFY(form.LastError().contains("Не удалось записать"));
      QCOMPARE(ReadAll(IniPath()), original);
      QTRY_VERIFY_WITH_TIMEOUT(form.findChild<QMessageBox*>("ErrorBox") != nullptr, 30000);
    }
    QCOMPARE(ReadAll(IniPath()), original);
    QStringList leftovers = QDir(QFileInfo(IniPath()).path()).entryList({"*.tmp*"});
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));

    // Skipped for root, which ignores permission bits and could write the read-only file anyway.
    if (getuid() != 0) {
      // A file its owner made read-only stays as it is.
      QFile::setPermissions(IniPath(), QFile::ReadOwner);
      TForm1 form;
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      QVERIFY(form.LastError().contains("недоступен для записи"));
      // Write permission is given back before the check so the file is left as the test found it
      // for the rest of the run.
      QFile::setPermissions(IniPath(), QFile::ReadOwner | QFile::WriteOwner);
      QCOMPARE(ReadAll(IniPath()), original);
    }
  }

 private:
  std::unique_ptr<QTemporaryDir> FData;
};

QTEST_MAIN(SrvSetupTest)
#include "srvsetup_test.moc"
