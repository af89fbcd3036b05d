/*
 * The connection dialog that starts and ends the link to the gauge, in one of two ways. FormCreate
 * fills the port list and restores port, speed and address from a settings file of up to three
 * lines, then hides the main window, so it has to run before the dialog is first shown. showEvent
 * fills any field still empty with a default. ConnectClick either builds a direct worker on the
 * port, or checks the address and port and sets up the main window's Modbus transport; only a
 * connection that got under way writes the settings back. The dialog works through TForm1's public
 * members (DropLink, RS485Transport1, Direct, ModbusConnecting, DialogFromMain, Dialog).
 */
#include "monitor/connect_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSaveFile>
#include <QTextStream>
#include <QVBoxLayout>
#include <algorithm>

#include "monitor/main_window.h"
#include "platform/serial/serial_port.h"

namespace kavrin::monitor {

namespace {
// The order matters: ConnectClick turns a list index into a transport speed, and
// PrepareDirectSetup picks "115200" by its index, 8.
const QStringList kSpeeds = {QStringLiteral("600"),   QStringLiteral("1200"),  QStringLiteral("2400"),
                             QStringLiteral("4800"),  QStringLiteral("9600"),  QStringLiteral("19200"),
                             QStringLiteral("38400"), QStringLiteral("57600"), QStringLiteral("115200")};
}  // namespace

QString MonitorSettingsDir() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // An unset or empty XDG_CONFIG_HOME falls back to ~/.config.
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/Kavrin/LevelMonitor");
}

QString SettingsFileName() {
  return MonitorSettingsDir() + QStringLiteral("/Settings.txt");
}

QStringList SerialPortNames() {
  QStringList names;
  for (const auto& p : ListSerialPorts()) {
    names << QString::fromStdString(p.Path);
    // A port with a by-id link is listed under both names, so the user can pick a name that stays
    // the same when the device is plugged in again.
    if (!p.ById.empty()) names << QString::fromStdString(p.ById);
  }
  // Sorting, then dropping duplicates, gives one entry per distinct name.
  names.sort();
  names.removeDuplicates();
  return names;
}

// Only builds the widgets; no values are loaded until FormCreate runs.
TForm2::TForm2(TForm1* main, QWidget* parent) : QDialog(parent), FMain(main) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(tr("Настройки подключения"));
  auto* root = new QVBoxLayout(this);
  Mode_Radar = new TRadioGroup(QStringLiteral("Mode_Radar"), tr("Режим"),
                               {tr("Соединение по ModBus"), tr("Настройка напрямую ZODA")});
  connect(Mode_Radar, &TRadioGroup::Click, this, &TForm2::Mode_RadarClick);
  root->addWidget(Mode_Radar);

  auto* grid = new QGridLayout;
  auto* portLabel = new QLabel(tr("Адрес COM-порта"));
  portLabel->setObjectName(QStringLiteral("Com_port_label"));
  Com_port = new QComboBox;
  Com_port->setObjectName(QStringLiteral("Com_port"));
  Com_port->setEditable(true);  // a device the list does not show (an adapter, a pseudo-terminal)
  Com_port->setMinimumWidth(260);
  grid->addWidget(portLabel, 0, 0);
  grid->addWidget(Com_port, 0, 1);
  auto* speedLabel = new QLabel(tr("Скорость"));
  speedLabel->setObjectName(QStringLiteral("Baud_rate_label"));
  Baud_rate = new QComboBox;
  Baud_rate->setObjectName(QStringLiteral("Baud_rate"));
  Baud_rate->addItems(kSpeeds);
  // Left with no selection, so showEvent can put in "1200" when FormCreate finds no saved speed.
  Baud_rate->setCurrentIndex(-1);
  grid->addWidget(speedLabel, 1, 0);
  grid->addWidget(Baud_rate, 1, 1);
  DevAdr_lable = new QLabel(tr("Адрес прибора"));
  DevAdr_lable->setObjectName(QStringLiteral("DevAdr_lable"));
  DeviceAdr = new QLineEdit;
  DeviceAdr->setObjectName(QStringLiteral("DeviceAdr"));
  grid->addWidget(DevAdr_lable, 2, 0);
  grid->addWidget(DeviceAdr, 2, 1);
  root->addLayout(grid);

  auto* buttons = new QHBoxLayout;
  Connect = new QPushButton(tr("Подключение"));
  Connect->setObjectName(QStringLiteral("Connect"));
  Disconnect = new QPushButton(tr("Отключение"));
  Disconnect->setObjectName(QStringLiteral("Disconnect"));
  // Without this, pressing Enter in the address field would click a button of the dialog.
  Connect->setAutoDefault(false);
  Disconnect->setAutoDefault(false);
  connect(Connect, &QPushButton::clicked, this, &TForm2::ConnectClick);
  connect(Disconnect, &QPushButton::clicked, this, &TForm2::DisconnectClick);
  buttons->addWidget(Connect);
  buttons->addWidget(Disconnect);
  root->addLayout(buttons);
}

TForm2::~TForm2() {
  FreeWorker();
  // Clears the main window's pointer to this dialog, so it does not keep pointing at a destroyed
  // object.
  if (FMain && FMain->Dialog == this) FMain->Dialog = nullptr;
}

void TForm2::FormCreate() {
  FMain->RS485Transport1->SetAnswerDelay(2000);
  QDir().mkpath(MonitorSettingsDir());
  QFile file(SettingsFileName());
  // An empty file is made on the first run, so the read below finds a file to open.
  if (!file.exists() && file.open(QIODevice::WriteOnly)) file.close();
  QStringList lines;
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream in(&file);
    while (!in.atEnd() && lines.size() < 3) lines << in.readLine();
  }
  while (lines.size() < 3) lines << QString();

  Com_port->clear();
  Com_port->addItems(SerialPortNames());
  int port = Com_port->findText(lines[0], Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (port < 0 && !lines[0].isEmpty() && QFileInfo::exists(lines[0])) {
    // A device that exists but is not enumerated (a pseudo-terminal, a link of the user's own).
    Com_port->addItem(lines[0]);
    port = Com_port->count() - 1;
  }
  // The saved port is chosen if found; otherwise the first listed port; otherwise nothing is
  // selected.
  Com_port->setCurrentIndex(port >= 0 ? port : (Com_port->count() > 0 ? 0 : -1));
  // An unknown or empty saved speed gives -1, which showEvent then turns into "1200".
  Baud_rate->setCurrentIndex(Baud_rate->findText(lines[1], Qt::MatchExactly | Qt::MatchCaseSensitive));
  DeviceAdr->setText(lines[2]);
  // Marks this as the start-up dialog, so closeEvent ends the program.
  FMain->DialogFromMain = false;
  FMain->hide();
}

void TForm2::showEvent(QShowEvent* e) {
  // Only empty fields get defaults, so values restored by FormCreate or typed by the user stay as
  // they are.
  if (Com_port->currentIndex() < 0 && Com_port->currentText().isEmpty() && Com_port->count() > 0)
    Com_port->setCurrentIndex(0);
  if (Baud_rate->currentIndex() < 0) Baud_rate->setCurrentIndex(Baud_rate->findText(QStringLiteral("1200")));
  if (Mode_Radar->ItemIndex() < 0) Mode_Radar->SetItemIndex(0);
  if (DeviceAdr->text().isEmpty()) DeviceAdr->setText(QStringLiteral("1"));
  QDialog::showEvent(e);
}

void TForm2::closeEvent(QCloseEvent* e) {
  e->accept();
  // The start-up dialog ends the program; so does one whose main window is hidden (nothing would be
  // left on the screen).
  if (!FMain->DialogFromMain || !FMain->isVisible()) FMain->close();
}

void TForm2::Mode_RadarClick() {
  // Direct mode needs no device address and runs at 115200, so the address field is hidden and the
  // speed is forced.
  const bool direct = Mode_Radar->ItemIndex() == 1;
  if (direct) Baud_rate->setCurrentIndex(Baud_rate->findText(QStringLiteral("115200")));
  DeviceAdr->setVisible(!direct);
  DevAdr_lable->setVisible(!direct);
}

void TForm2::PrepareDirectSetup() {
  Mode_Radar->SetItemIndex(1);
  Baud_rate->setCurrentIndex(8);
  DeviceAdr->setVisible(false);
  DevAdr_lable->setVisible(false);
}

void TForm2::WriteSettings(bool direct) {
  QDir().mkpath(MonitorSettingsDir());
  // QSaveFile writes to a temporary file and replaces the old one only on commit, so a failed
  // write leaves the previous settings in place.
  QSaveFile file(SettingsFileName());
  bool ok = file.open(QIODevice::WriteOnly | QIODevice::Text);
  if (ok) {
    QTextStream out(&file);
    out << Com_port->currentText() << '\n' << Baud_rate->currentText() << '\n';
    // In Modbus mode no third line is written, so on the next start the address comes back empty
    // and showEvent sets it to "1".
    if (direct) out << "1\n";
    out.flush();
    ok = file.commit();
  }
  if (!ok)
    FMain->ShowMessage(
        tr("Не удалось сохранить настройки в %1: %2").arg(SettingsFileName(), file.errorString()));
}

void TForm2::ConnectClick() {
  const bool direct = Mode_Radar->ItemIndex() == 1;
  int32_t address = 0;
  const QString port = Com_port->currentText().trimmed();
  // Only the Modbus path checks the address and the port. A direct connection checks the port by
  // trying to open it.
  if (!direct) {
    // The address is checked before the link is touched.
    bool ok = false;
    address = DeviceAdr->text().trimmed().toInt(&ok);
    if (!ok || address < 1 || address > 247) {
      FMain->ShowMessage(
          tr("«%1» не является адресом прибора (целое число от 1 до 247).").arg(DeviceAdr->text()));
      return;
    }
    // The port is the one the server can open, checked as the transport component checks it.
    if (!client::TComTransport::IsValidPort(port)) {
      FMain->ShowMessage(tr("Неверно задан параметр! %1: «%2».").arg(tr("Адрес COM-порта"), port));
      return;
    }
  }
  // Any existing link is dropped and the transport's live channel switched off before either kind
  // of connection starts.
  FMain->DropLink();
  FMain->RS485Transport1->SetLiveChannel(false);
  if (direct) {
    FreeWorker();
    try {
      ThreadR = std::make_unique<Work_comport>(false, port.toStdString(),
                                               BaudRateOfText(Baud_rate->currentText().toStdString()),
                                               FMain->Direct, FMain->DirectPoster(), FMain->DirectFailure());
    } catch (const std::exception& e) {
      FMain->ShowMessage(tr("Не удалось открыть порт %1: %2").arg(port, QString::fromStdString(e.what())),
                         true);
      // On failure the settings are not saved, so the last working port and speed are kept.
      return;
    }
    FMain->DirectConnected = false;
    // Settings are saved only once the port has opened.
    WriteSettings(true);
    FMain->ComPort1AfterOpen();
    return;
  }
  // Set before SetPort, and cleared again if the port is refused.
  FMain->ModbusConnecting = true;
  FMain->ModbusMaster1->SetDeviceAddress(address);
  FMain->RS485Transport1->SetPort(port);
  if (FMain->RS485Transport1->Port() != port) {  // refused, and the component said why
    FMain->ModbusConnecting = false;
    return;
  }
  const int speed = Baud_rate->currentIndex();
  // For example, "600" (index 0) or no selection gives cts600; "9600" (index 4) gives the
  // transport speed enumerator 3.
  FMain->RS485Transport1->SetSpeed(speed <= 0 ? client::cts600
                                              : static_cast<client::TComTransportSpeed>(speed - 1));
  WriteSettings(false);
  // The channel goes live last, after the address, port and speed are all set.
  FMain->RS485Transport1->SetLiveChannel(true);
}

void TForm2::FreeWorker() {
  if (!ThreadR) return;
  // The shared abort flag is raised before the worker is destroyed.
  FMain->Direct.ComAbort = true;
  ThreadR.reset();  // stops the loop, waits for the thread, closes the port
}

void TForm2::DisconnectClick() {
  FreeWorker();
  FMain->ModbusConnecting = false;
  FMain->DropLink();
  FMain->RS485Transport1->SetLiveChannel(false);
  // Stopping the main window's timer as well ends any polling driven by it.
  FMain->Timer1->stop();
  FMain->Stat->setText(tr("Канал связи отключен."));
}

void TForm2::MessegesErrCon() {
  FreeWorker();
}

}  // namespace kavrin::monitor
