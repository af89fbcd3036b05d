// Renders the README's pictures of the server's desktop side: SrvSetup and the server window (with two
// live links on pseudo-terminals, so "Показать" has something to list, and the Modbus TCP frontend's view
// with a client connected), and the window's statistics columns after a few requests to a small device
// on the RS-485 line. Usage: kavrin-server-screenshots DIR
// SrvSetup speaks the language of the locale, as the program does; in English only SrvSetup is rendered
// (the server window has no English translation).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <atomic>
#include <cstdio>
#include <thread>

#include "l10n/translator.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_master.h"
#include "server/modbus_tcp/modbus_tcp_service.h"
#include "server/shell/server_window.h"
#include "server/transports/com_transport.h"
#include "setup/settings_dialog.h"

using namespace kavrin;

namespace {

// A device at address 1 on the far end of a pseudo-terminal: every read of holding registers is answered
// with the value 42 after a few milliseconds; requests to other addresses get no answer.
void AnswerReads(int fd, const std::atomic<bool>& stop) {
  uint8_t request[256];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, request, sizeof request);
    if (n < 8 || request[0] != 1) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    uint8_t answer[7] = {1, 3, 2, 0, 42, 0, 0};
    const uint16_t crc = Crc16(answer, 5);
    answer[5] = static_cast<uint8_t>(crc >> 8);
    answer[6] = static_cast<uint8_t>(crc);
    if (write(fd, answer, sizeof answer) != sizeof answer) return;
  }
}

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
  RegisterModbusMaster();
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

    // The Modbus TCP frontend on the same two lines, with a client connected.
    QTemporaryDir settings;
    const QString ini = settings.path() + "/KavrinSrv.ini";
    QFile file(ini);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QString("[ModbusTcp]\nEnabled=1\nAddress=127.0.0.1:0\n"
                       "Unit1=--transport rs232 --port %1 --speed 9600 --addr 1\n"
                       "Unit2=--transport rs485 --port %2 --speed 19200 --addr 1\n"
                       "Unit3=--transport rs485 --port %2 --speed 19200 --addr 2\n")
                   .arg(name[0], name[1])
                   .toUtf8());
    file.close();
    mbtcp::StartModbusTcp(ini.toStdString());
    if (mbtcp::TModbusTcpService* service = mbtcp::ModbusTcp()) {
      const std::string bound = service->BoundAddress();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
      for (int i = 0; i < 200 && service->Connections().empty(); ++i) usleep(10000);
      TServerForm tcpForm;
      auto* tcpTree = tcpForm.findChild<QTreeWidget*>("FrameSelectionTV");
      tcpTree->setCurrentItem(tcpTree->findItems("Modbus TCP", Qt::MatchExactly).first());
      ok = Save(tcpForm, dir + "/server_window_modbus_tcp.png") && ok;
      ::close(client);
      mbtcp::StopModbusTcp();
    }

    // The statistics columns: on the RS-485 line a master at address 1 that reads eight times and one at
    // address 5, where no device answers, that reads twice.
    std::atomic<bool> stop{false};
    std::thread device(AnswerReads, master[1], std::cref(stop));
    std::vector<int32_t> masters;
    for (const auto& [address, reads] : {std::pair{1, 8}, std::pair{5, 2}}) {
      const int32_t id = ServerFactory()->CreateMaster(
          [](const TVariant&) {}, TVariant::Array({TVariant(0), TVariant(address), TVariant(0), TVariant(2),
                                                   TVariant(1), TVariant(false), TVariant(true)}));
      masters.push_back(id);
      auto m = ServerFactory()->GetMaster(id);
      if (!m) continue;
      m->SetTransportID(links[1]);
      TVariant result;
      for (int i = 0; i < reads; ++i)
        m->RunTaskInplace(
            TVariant::Array({TVariant(2), TVariant(i), TVariant(0), TVariant(0), TVariant(18), TVariant(1)}),
            result, -1);
    }
    stop = true;
    device.join();
    form.ShowTransports();
    tree->setCurrentItem(tree->findItems("Мастеры", Qt::MatchExactly).first());
    form.findChild<QSplitter*>("Splitter1")->setSizes({640, 200});
    tree->setColumnWidth(0, 190);
    form.resize(860, form.height());
    ok = Save(form, dir + "/server_window_statistics.png") && ok;
    for (int32_t id : masters) ServerFactory()->FreeMaster(id);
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
