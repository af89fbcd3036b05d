// Renders the windows shown in the README into PNG files, offscreen:
//   kavrin-screenshots OUTPUT_DIR
//   kavrin-screenshots OUTPUT_DIR --gauge PORT [--direct-gauge PORT2]   also LevelMonitor's windows with live
//   values, and its direct setup page on a gauge started in the direct protocol
// Components are design-time ones, so no server or device is needed for the dialog manager; the monitor's
// shots need the running server (KAVRIN_ENDPOINT) and the simulated gauge on PORT. The windows speak the
// language of the locale, as LevelMonitor does; in English only LevelMonitor's windows are rendered (the
// client components have no English translation).
#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTimeEdit>
#include <cstdio>

#include "client/com_transports.h"
#include "client/dlg_manager_form.h"
#include "client/modbus_master.h"
#include "l10n/translator.h"
#include "monitor/connect_dialog.h"
#include "monitor/direct_page.h"
#include "monitor/main_window.h"

using namespace kavrin::client;

namespace {

bool Save(QWidget& w, const QString& file) {
  w.show();
  QApplication::processEvents();
  if (!w.grab().save(file)) {
    std::fprintf(stderr, "kavrin-screenshots: cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

// The dialog manager with an RS-232 and an RS-485 transport (the RS-485 one selected) and the master frame.
bool DlgManager(const QString& dir) {
  TDlgManager mgr;
  TRS232Transport rs232;
  TRS485Transport rs485;
  TModbusMaster master;
  for (TAnyTransportCustom* t : std::initializer_list<TAnyTransportCustom*>{&rs232, &rs485}) {
    t->SetDesignTime(true);
    t->SetDlgManager(&mgr);
  }
  rs485.SetProps(kavrin::TVariant::Array(
      {kavrin::TVariant(uint8_t{1}), kavrin::TVariant("/dev/ttyUSB0"), kavrin::TVariant(uint8_t{3}),
       kavrin::TVariant(int32_t{500}), kavrin::TVariant(int32_t{10}), kavrin::TVariant(int32_t{10}),
       kavrin::TVariant(int32_t{5}), kavrin::TVariant(""), kavrin::TVariant(false)}));
  master.SetDesignTime(true);
  master.SetTransport(&rs485);
  mgr.SetMaster(&master);
  mgr.SetShowMasterProps(true);
  TDlgManagerForm form(&mgr);
  return Save(form, dir + "/dlg_manager.png");
}

template <class Pred>
bool WaitFor(Pred pred, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
  return pred();
}

void Pause(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// LevelMonitor: the connection dialog, then each Modbus page after its read button.
bool Monitor(const QString& dir, const QString& port) {
  using namespace kavrin::monitor;
  TForm1 form1;
  TForm2 dialog(&form1);
  form1.Dialog = &dialog;
  dialog.FormCreate();
  dialog.Mode_Radar->SetItemIndex(0);
  dialog.Com_port->setCurrentText(port);
  dialog.Baud_rate->setCurrentText(QStringLiteral("9600"));
  dialog.DeviceAdr->setText(QStringLiteral("1"));
  bool ok = Save(dialog, dir + "/monitor_dialog.png");
  dialog.Connect->click();
  if (!WaitFor([&] { return form1.isVisible(); })) {
    std::fprintf(stderr, "kavrin-screenshots: the monitor did not connect to the gauge on %s\n",
                 qPrintable(port));
    return false;
  }
  // The window's default size, where a user first sees it.
  auto* pages = form1.findChild<QTabWidget*>(QStringLiteral("ModBusMenu"));
  auto click = [&](const char* name) { form1.findChild<QPushButton*>(QString::fromLatin1(name))->click(); };
  auto text = [&](const char* name) {
    return form1.findChild<QLineEdit*>(QString::fromLatin1(name))->text();
  };
  struct Shot {
    int Page;
    std::vector<const char*> Buttons;
    const char* File;
  };
  const Shot shots[] = {{0, {"Start_read_mes"}, "monitor_measurements.png"},
                        {1, {"Read_res"}, "monitor_processing.png"},
                        {2, {"UO1_read", "HART_setting_read"}, "monitor_periphery.png"},
                        {3, {"Param_obj_read"}, "monitor_object.png"},
                        {5, {"System_setting_read"}, "monitor_system.png"}};
  for (const auto& s : shots) {
    pages->setCurrentIndex(s.Page);
    for (const char* b : s.Buttons) click(b);
    Pause(s.Page == 0 ? 12000 : 3500);  // a few answers (the measurements come once a second)
    if (s.Page == 0) WaitFor([&] { return text("Range_value") != QStringLiteral("0"); });
    ok = Save(form1, dir + "/" + s.File) && ok;
    if (s.Page == 0) {  // the level chart beside it
      auto* charts = form1.findChild<QTabWidget*>(QStringLiteral("Range_Signal_Graf"));
      charts->setCurrentIndex(1);
      ok = Save(form1, dir + "/monitor_measurements_level.png") && ok;
      charts->setCurrentIndex(0);
    }
  }
  click("Stop_read_mes");
  // The current output's page, shown with --show-current-output.
  form1.ShowCurrentOutput(true);
  pages->setCurrentIndex(2);
  auto* periphery = form1.findChild<QTabWidget*>(QStringLiteral("Periphery_output"));
  periphery->setCurrentWidget(form1.findChild<QWidget*>(QStringLiteral("Current_output")));
  click("Cur_output_read");
  Pause(3500);
  ok = Save(form1, dir + "/monitor_current_output.png") && ok;
  periphery->setCurrentIndex(0);
  // An hourly archive read of half a day before the simulator's clock.
  pages->setCurrentIndex(4);
  const QDate day(2026, 3, 9);
  form1.findChild<QDateEdit*>(QStringLiteral("Hour_archive_date_from"))->setDate(day);
  form1.findChild<QDateEdit*>(QStringLiteral("Hour_archive_date_to"))->setDate(day);
  form1.findChild<QTimeEdit*>(QStringLiteral("Hour_archive_time_from"))->setTime(QTime(6, 0));
  form1.findChild<QTimeEdit*>(QStringLiteral("Hour_archive_time_to"))->setTime(QTime(18, 0));
  click("Hour_archive_read");
  auto* read = form1.findChild<QPushButton*>(QStringLiteral("Hour_archive_read"));
  WaitFor([&] { return read->isEnabled(); }, 60000);
  ok = Save(form1, dir + "/monitor_archive.png") && ok;
  form1.RS485Transport1->SetLiveChannel(false);
  form1.Dialog = nullptr;
  return ok;
}

// The direct setup page against a gauge in its direct protocol: a signal dump, then the targets.
bool DirectPage(const QString& dir, const QString& port) {
  using namespace kavrin::monitor;
  TForm1 form1;
  TForm2 dialog(&form1);
  form1.Dialog = &dialog;
  dialog.FormCreate();
  dialog.Mode_Radar->SetItemIndex(1);
  dialog.Com_port->setCurrentText(port);
  dialog.Connect->click();
  if (!WaitFor([&] { return form1.isVisible() && form1.Direct.ParamStep == 9 && form1.Direct.ComReady; })) {
    std::fprintf(stderr, "kavrin-screenshots: the monitor did not connect directly to %s\n",
                 qPrintable(port));
    return false;
  }
  form1.resize(1100, 760);
  form1.findChild<QPushButton*>(QStringLiteral("Start_Live"))->click();
  WaitFor([&] { return form1.DirectPage->FFTMagnitude->count() > 0; });
  Pause(1500);
  bool ok = Save(form1, dir + "/monitor_direct_dump.png");
  form1.DirectPage->PPRUMenu->setCurrentIndex(1);
  Pause(8000);  // the targets-over-time bars of a few seconds
  ok = Save(form1, dir + "/monitor_direct_targets.png") && ok;
  form1.findChild<QPushButton*>(QStringLiteral("Stop_Live"))->click();
  Pause(1500);
  dialog.FreeWorker();
  form1.Dialog = nullptr;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavrin-screenshots OUTPUT_DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  const bool english = kavrin::InstallTranslator(app, QStringLiteral("LevelMonitor"));
  bool ok = true;
  if (!english) ok = DlgManager(dir) && ok;
  if (argc >= 4 && QString::fromLatin1(argv[2]) == QStringLiteral("--gauge"))
    ok = Monitor(dir, QString::fromLocal8Bit(argv[3])) && ok;
  if (argc >= 6 && QString::fromLatin1(argv[4]) == QStringLiteral("--direct-gauge"))
    ok = DirectPage(dir, QString::fromLocal8Bit(argv[5])) && ok;
  return ok ? 0 : 1;
}
