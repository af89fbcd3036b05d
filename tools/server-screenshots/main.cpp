// Renders the README's pictures of the server's desktop side: SrvSetup and the server window (with two
// live links on pseudo-terminals, so "Показать" has something to list). Usage: kavrin-server-screenshots DIR
// SrvSetup speaks the language of the locale, as the program does; in English only SrvSetup is rendered
// (the server window has no English translation).
#include <pty.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTreeWidget>
#include <cstdio>

#include "l10n/translator.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/shell/server_window.h"
#include "server/transports/com_transport.h"
#include "setup/settings_dialog.h"

using namespace kavrin;

namespace {

bool Save(QWidget& w, const QString& file) {
  w.show();
  QApplication::processEvents();
  const bool ok = w.grab().save(file);
  std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(file));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavrin-server-screenshots DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  const bool english = InstallTranslator(app, "SrvSetup");
  bool ok = true;

  {
    TForm1 setup;
    ok = Save(setup, dir + "/srvsetup.png") && ok;
  }
  if (english) return ok ? 0 : 1;

  RegisterComTransports();
  CreateServerFactory();
  CreateLogKeeper();
  {
    int master[2], slave[2];
    char name[2][256];
    std::vector<int32_t> links;
    for (int i = 0; i < 2; ++i) {
      if (openpty(&master[i], &slave[i], name[i], nullptr, nullptr) != 0) return 1;
      const TVariant props = i == 0
                                 ? TVariant::Array({TVariant(0), TVariant(name[i]), TVariant(int(ts9600)),
                                                    TVariant(0), TVariant(1000), TVariant(1), TVariant(1)})
                                 : TVariant::Array({TVariant(1), TVariant(name[i]), TVariant(int(ts9600)),
                                                    TVariant(1000), TVariant(1), TVariant(1), TVariant(0)});
      links.push_back(ServerFactory()->CreateTransportInplace(props));
    }
    TServerForm form;
    form.ShowTransports();
    auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
    tree->setCurrentItem(tree->findItems("Ввода/вывода", Qt::MatchExactly | Qt::MatchRecursive).first());
    ok = Save(form, dir + "/server_window.png") && ok;
    for (int32_t id : links) ServerFactory()->ReleaseTransport(id);
    ServerFactory()->WaitIdle(30000);
    for (int i = 0; i < 2; ++i) {
      close(master[i]);
      close(slave[i]);
    }
  }
  FreeServerFactory();
  FreeLogKeeper();
  return ok ? 0 : 1;
}
