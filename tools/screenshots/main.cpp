// Renders the windows shown in the README into PNG files, offscreen:
//   kavrin-screenshots OUTPUT_DIR
// Components are design-time ones, so no server or device is needed.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "client/com_transports.h"
#include "client/dlg_manager_form.h"
#include "client/modbus_master.h"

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavrin-screenshots OUTPUT_DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  bool ok = true;
  ok = DlgManager(dir) && ok;
  return ok ? 0 : 1;
}
