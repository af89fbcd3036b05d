/*
 * Runs the server's main loop in one of two ways. Without a usable display, it runs a plain loop
 * that waits for stop signals. With a display, it runs a Qt loop with a tray icon and a hidden
 * server window. Either way, `pass` is called about every 200 ms with a pending stop signal or 0,
 * and the loop ends when it returns false. The X display is probed through xcb before QApplication
 * exists. The tray's and window's "Выход" both end the Qt loop.
 */
#include "server/shell/tray.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "server/log/log_keeper.h"
#include "server/shell/main_loop.h"
#include "server/shell/server_window.h"

namespace kavrin {

namespace {

constexpr int kPassMs = 200;

// A stop signal that is already pending, without waiting; 0 when none is.
int PendingStopSignal(const sigset_t& stopSignals) {
  timespec none{0, 0};
  // A zero timeout makes sigtimedwait poll: it takes one pending signal from the set, or returns
  // -1 when none is pending.
  const int sig = sigtimedwait(&stopSignals, nullptr, &none);
  return sig > 0 ? sig : 0;
}

void RunPlainLoop(const sigset_t& stopSignals, const TMainLoopPass& pass) {
  for (;;) {
    timespec tick{0, kPassMs * 1000 * 1000};
    // Waits up to kPassMs for a stop signal. A timeout or an interruption returns -1 and is passed
    // on as 0, so `pass` still runs about five times a second.
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (!pass(sig > 0 ? sig : 0)) return;
  }
}

// Asked before Qt is touched: Qt ends the whole process when its platform plugin cannot reach the display.
bool DisplayAnswers(std::string* why) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    *why = "no $DISPLAY";
    return false;
  }
  // xcb_connect with a null name uses $DISPLAY. The connection is only a probe and is closed at
  // once, whether it worked or not.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error != 0) {
    *why = std::string("the X server ") + display + " does not answer";
    return false;
  }
  *why = std::string("display ") + display;
  return true;
}

}  // namespace

QIcon ServerIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Every size is drawn on a 16-unit grid scaled by m. At 32 px, m is 2: the outline pen is 2 px
    // and the circle is inset 2 px.
    const qreal m = size / 16.0;
    p.setPen(QPen(QColor(0x1f, 0x4e, 0x79), m));
    p.setBrush(QColor(0xe8, 0xf1, 0xfa));
    p.drawEllipse(QRectF(m, m, size - 2 * m, size - 2 * m));
    p.setPen(QPen(QColor(0xc0, 0x39, 0x2b), 1.5 * m, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(size / 2.0, size / 2.0), QPointF(size * 0.78, size * 0.28));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x4e, 0x79));
    p.drawEllipse(QPointF(size / 2.0, size / 2.0), 1.5 * m, 1.5 * m);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

TServerTray::TServerTray(TServerForm* form, QObject* parent)
    : QObject(parent), FMenu(std::make_unique<QMenu>()) {
  FMenu->setObjectName("TrayPM");
  FMenu->addAction(form->ShowHideFormA);
  QAction* log = FMenu->addAction("Лог");
  log->setObjectName("TrayLogMI");
  connect(log, &QAction::triggered, this, [] { OpenLogFolder(); });
  FMenu->addSeparator();
  QAction* exit = FMenu->addAction("Выход");
  exit->setObjectName("TrayExitMI");
  connect(exit, &QAction::triggered, form, &TServerForm::ExitRequested);

  FIcon = new QSystemTrayIcon(ServerIcon(), this);
  FIcon->setObjectName("ELTrayIcon");
  FIcon->setToolTip(QString::fromStdString(GetVersion()));
  FIcon->setContextMenu(FMenu.get());
  connect(FIcon, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) OpenLogFolder();
  });
  FIcon->show();
}

TServerTray::~TServerTray() {
  // The icon is deleted in the destructor body, before FMenu, its context menu, is destroyed with
  // the members.
  delete FIcon;
}

void RunMainLoop(int& argc, char** argv, const sigset_t& stopSignals, const TMainLoopPass& pass) {
  std::string why;
  if (!DisplayAnswers(&why)) {
    LogMessage("KavrinSrv: headless (" + why + ")");
    RunPlainLoop(stopSignals, pass);
    return;
  }
  std::unique_ptr<QApplication> app;
  {
    // The X server answered, so the platform plugin can start; only then is the tray asked for.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    app = std::make_unique<QApplication>(argc, argv);
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    LogMessage("KavrinSrv: headless (" + why + " has no system tray)");
    // QApplication is destroyed before the plain loop, so no Qt state stays alive while it runs
    // headless.
    app.reset();
    RunPlainLoop(stopSignals, pass);
    return;
  }
  QApplication::setApplicationName("KavrinSrv");
  QApplication::setApplicationDisplayName("Kavrin Server");
  QApplication::setApplicationVersion(QString::fromStdString(GetVersion()));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(ServerIcon());
  {
    TServerForm form;  // hidden until the tray icon's menu shows it
    // Declared after the form, so the tray goes first. Its menu holds the form's ShowHideFormA.
    TServerTray tray(&form);
    QObject::connect(&form, &TServerForm::ExitRequested, app.get(), [] {
      LogMessage("KavrinSrv: Выход");
      QApplication::quit();
    });
    QTimer upkeep;
    bool ended = false;
    QObject::connect(&upkeep, &QTimer::timeout, app.get(), [&] {
      // `ended` stops later ticks from calling `pass` again once it has returned false and quit is
      // still pending.
      if (ended) return;
      if (!pass(PendingStopSignal(stopSignals))) {
        ended = true;
        QApplication::quit();
      }
    });
    upkeep.start(kPassMs);
    LogMessage("KavrinSrv: tray icon on " + why);
    QApplication::exec();
  }
  // The form and tray are destroyed at the end of the block above, before the application, as Qt
  // requires for widgets.
  app.reset();
}

}  // namespace kavrin
