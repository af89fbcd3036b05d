// LevelMonitor's connection dialog "Настройки подключения": the way to the gauge (through the exchange
// server with Modbus, or directly to the radar unit), port and speed remembered in "Settings.txt", the
// start and end of a connection, and the direct worker while a direct connection exists.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <memory>
#include <string>

#include "monitor/direct_worker.h"
#include "monitor/monitor_widgets.h"

namespace kavrin::monitor {

class TForm1;

// The folder of the monitor's own files: $XDG_CONFIG_HOME/Kavrin/LevelMonitor (else ~/.config/...).
QString MonitorSettingsDir();
QString SettingsFileName();  // MonitorSettingsDir() + "/Settings.txt"

// The port list: device paths of the machine's serial ports and their /dev/serial/by-id names, sorted.
QStringList SerialPortNames();

class TForm2 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm2(TForm1* main, QWidget* parent = nullptr);
  ~TForm2() override;

  std::unique_ptr<Work_comport> ThreadR;  // the direct worker while a direct connection exists
  TRadioGroup* Mode_Radar;
  QComboBox* Com_port;
  QComboBox* Baud_rate;
  QLineEdit* DeviceAdr;
  QLabel* DevAdr_lable;
  QPushButton* Connect;
  QPushButton* Disconnect;

  // Creation at program start: settings file, port list, last port and speed.
  void FormCreate();
  void ConnectClick();
  void DisconnectClick();
  void Mode_RadarClick();
  // The direct connect time-out: the port is closed and the worker freed.
  void MessegesErrCon();
  void FreeWorker();
  // What the main window's switch to direct setup asks of the dialog.
  void PrepareDirectSetup();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void WriteSettings(bool direct);
  TForm1* FMain;
};

}  // namespace kavrin::monitor
