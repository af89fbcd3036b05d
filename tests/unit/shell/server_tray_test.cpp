// The tray icon on a real X server with a tray host (run through with_tray_host.sh): the tray is found,
// the tool tip is the version, a double click made by xdotool opens the log folder through the desktop's
// opener (a stand-in that records its argument), and the menu shows the window at the bottom right.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>

#include "platform/paths.h"
#include "server/shell/server_window.h"
#include "server/shell/tray.h"

using namespace kavrin;

namespace {

QString OpenedLog() {
  return QFile::decodeName(qgetenv("KAVRIN_OPENED_LOG"));
}

QString Opened() {
  QFile f(OpenedLog());
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

bool XDoTool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

class ServerTrayTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!OpenedLog().isEmpty(), "run through with_tray_host.sh");
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
  }

  void iconShowsTheVersionAndDoubleClickOpensTheLogFolder() {
    const QString logDir = QString::fromStdString(GetLogDir());
    QVERIFY(QDir().mkpath(logDir));
    TServerForm form;
    TServerTray tray(&form);
    QVERIFY(tray.Icon()->isVisible());
    QCOMPARE(tray.Icon()->toolTip(), QString::fromStdString(GetVersion()));

    // Embedded by the tray host: then it has a place on the screen.
    QTRY_VERIFY_WITH_TIMEOUT(!tray.Icon()->geometry().isEmpty(), 30000);
    // The icon is this program's only visible window; xdotool finds it as the desktop sees it.
    QProcess search;
    search.start("xdotool",
                 {"search", "--sync", "--onlyvisible", "--class", QCoreApplication::applicationName()});
    QVERIFY(search.waitForFinished(30000));
    const QString window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').first().trimmed();
    QVERIFY2(!window.isEmpty(), "the icon's window was not found");
    QVERIFY(
        XDoTool({"mousemove", "--window", window, "5", "5", "click", "--repeat", "2", "--delay", "60", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(Opened().contains(QUrl::fromLocalFile(logDir).toString()), 30000);
    QVERIFY2(!form.isVisible(), "a double click opens only the folder");
  }

  void menuShowsTheWindowAtTheBottomRight() {
    TServerForm form;
    TServerTray tray(&form);
    QStringList entries;
    for (QAction* a : tray.Menu()->actions())
      if (!a->isSeparator()) entries << a->text();
    QCOMPARE(entries, (QStringList{"Окно сервера", "Лог", "Выход"}));
    QSignalSpy exit(&form, &TServerForm::ExitRequested);
    tray.Menu()->findChild<QAction*>("TrayExitMI")->trigger();
    QCOMPARE(exit.size(), 1);

    form.ShowHideFormA->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect screen = form.screen()->geometry();
    QTRY_COMPARE_WITH_TIMEOUT(form.frameGeometry().topLeft(),
                              QPoint(screen.width() - form.frameGeometry().width() - 10,
                                     screen.height() - form.frameGeometry().height() - 40),
                              30000);
    QVERIFY(!form.close());
    QVERIFY(!form.isVisible());
  }
};

QTEST_MAIN(ServerTrayTest)
#include "server_tray_test.moc"
