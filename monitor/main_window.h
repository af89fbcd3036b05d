// LevelMonitor's main window: the status line, the Modbus pages (measurements, processing of results,
// periphery, object parameters, system settings) driven through the exchange server, and the page of
// the direct path, whose worker reports here.
#pragma once

#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <vector>

#include "client/com_transports.h"
#include "client/modbus_master.h"
#include "monitor/direct_worker.h"
#include "monitor/monitor_widgets.h"

namespace kavrin::monitor {

class TForm2;
class TArchivePages;
class TMeasureCharts;
class TDirectPage;

// Texts of the status line for a result code; empty when the code leaves the status line unchanged.
QString ReadResultText(int32_t result, bool objectParameterRead);
QString WriteResultText(int32_t result);

// Numbers typed by the user: a decimal comma or point; EInputError with the text for the message box.
class EInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
double ParseNumber(const QString& text);
// Numbers shown to the user with the decimal separator of the user's locale (no digit grouping), so a
// window never mixes "16.122" with "0,5": a fixed count of decimals, or the shortest text of the value.
QString LocaleDecimal(double v, int decimals);
QString ShortestDecimal(double v);
// Where a file dialog starts: wanted when it is a folder on a real file system, else the user's documents
// folder (or home). Never /proc, /sys and their kin: listing them (with the dialog's file type lookup)
// can block the program for good.
QString DialogStartFolder(const QString& wanted);
// The date and time text of Time_device <-> seconds since 1970-01-01 00:00.
QString DeviceTimeText(uint32_t seconds);
// A device date and time text ("dd.mm.yyyy hh:mm:ss") as a zone-free value (UTC); invalid when it is none.
QDateTime DeviceDateTime(const QString& text);
uint32_t DeviceTimeSeconds(const QString& text);  // EInputError when it is no date and time or out of range

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Components and program-wide flags the connection dialog works with.
  client::TRS485Transport* RS485Transport1;
  client::TModbusMaster* ModbusMaster1;
  QTimer* Timer1;
  TDirectState Direct;  // state of the direct path shared with its worker
  bool ModbusConnecting = false;
  bool DialogFromMain = false;
  bool DirectConnected = false;
  int32_t ConnectWaitMs = 0;
  QLineEdit* Stat;
  TForm2* Dialog = nullptr;
  TArchivePages* Archives;  // the page "Архивы"
  TDirectPage* DirectPage;  // "Настройка ZODA"
  TMeasureCharts* Charts;   // the measurements page's charts and their log

  // How the direct worker reaches this window: each message runs here, on the window's thread.
  Work_comport::Poster DirectPoster();
  Work_comport::FailureFn DirectFailure();
  // Called by the dialog when a direct connection starts: survey and connect time-out.
  void ComPort1AfterOpen();
  // A message box that does not block the event loop (the worker and the server keep being served).
  void ShowMessage(const QString& text, bool error = false);
  // The link is being dropped on purpose: its going down is no failure to report; the requests of the
  // page end with it.
  void DropLink();

  void ModbusMaster1Exchange(int32_t qid, int32_t mbAddr, int32_t funNumber, const kavrin::TVariant& value,
                             int32_t result);
  void RS485Transport1ChangeConnected(bool connected);
  void DirectMessage(int32_t msg, int32_t lParam);
  // The page "Токовый выход" of "Периферия": built always, its tab hidden unless asked for
  // (LevelMonitor --show-current-output).
  void ShowCurrentOutput(bool show);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  // Building the pages.
  QWidget* BuildMeasurements();
  QWidget* BuildProcessing();
  QWidget* BuildPeriphery();
  QWidget* BuildOutput(int n);
  QWidget* BuildCurrentOutput();
  QWidget* BuildHart();
  QWidget* BuildParamObject();
  QWidget* BuildSystem();
  QWidget* BuildDirectPage();
  QWidget* BuildPlaceholder(const QString& name);
  QLineEdit* Edit(const QString& name, bool readOnly = false);
  QPushButton* Button(const QString& name, const QString& caption, std::function<void()> onClick);
  QComboBox* List(const QString& name, const QStringList& items, bool enabled = true);
  QTableWidget* Grid(const QString& name);
  template <class T>
  T* C(const QString& name) const {
    return findChild<T*>(name);
  }

  void Timer1Timer();
  // Start_read_mes, Stop_read_mes and Save_data_Graf for measuring or not.
  void MeasuringButtons(bool measuring);
  // The measurement controls of the periodic reads (QIDs 2..6) greyed while they hold no current value:
  // after a failed answer or a lost link, until a fresh value arrives.
  void ShowStale(std::initializer_list<int32_t> qids, bool stale = true);
  void OnDeviceName();
  void FillCharacteristicGrids();
  void ShowOutputPage(int n, int type);
  void OutputTypeClick(int n);
  void OutputRead(int n, const kavrin::TVariant& v);
  void OutputDetail(int n, int32_t qid, const kavrin::TVariant& v);
  void ObjectParamRead(int32_t qid, const kavrin::TVariant& v);
  void ShowCurrentOutputPage(int link);
  void ReadCurrentOutputLink();
  void CurrentOutputRead(int32_t qid, const kavrin::TVariant& v);
  void SendCharacteristicStep(int index);
  void SystemRead(int32_t qid, const kavrin::TVariant& v);
  void SwitchToDirectSetup();
  void Reconnect(const std::function<void()>& change);
  // The requests of the link end with it: measurements stopped, reads and write chains ended, their
  // buttons enabled again.
  void StopLinkWork();
  // Runs a click handler; a value the user typed that cannot go to the gauge ends it with a message.
  void Guard(const std::function<void()>& handler);

  // Writes of values the user typed: validated (EInputError) before anything is sent.
  void WriteBytes(int32_t qid, int32_t reg, const std::vector<QString>& texts);
  void WriteWords(int32_t qid, int32_t reg, const std::vector<QString>& texts);
  void WriteSingles(int32_t qid, int32_t reg, const std::vector<QString>& texts);
  void WriteLong(int32_t qid, int32_t reg, const QString& text, bool scalar);

  QTabWidget* Menu;
  QTabWidget* ModBusMenu;
  QTableWidget* FGrids[4] = {};  // Param_obj_lv1, Param_obj_lv2, Param_obj_vol1, Param_obj_vol2
  client::TMessageHandler FPreviousMessageHandler;
  bool FLinkWanted = false;            // the link is up on the user's request: its loss is reported
  std::vector<float> FCharacteristic;  // the 64 values of a characteristic write under way
  std::vector<std::pair<int32_t, int32_t>> FCharSteps;  // QID and register of each write step
};

}  // namespace kavrin::monitor
