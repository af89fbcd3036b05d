// The page "Архивы" of LevelMonitor: the gauge's hourly, daily and periodic archives and its mode-change
// log read over Modbus into grids, the archive period, clearing, and saving a grid as a workbook or CSV.
#pragma once

#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <functional>

#include "client/modbus_master.h"

namespace kavrin::monitor {

// How a grid column goes into a workbook: the shown text parsed back into its real type.
enum class TCellKind { Text, DateTime, Number, Level };  // Level: a number shown with 3 decimals

// Writes every cell of the grid (header and the empty last row included) into a new workbook, from
// column B, thin borders round each cell. Returns an empty string on success, else why it failed; a
// file that cannot be written is left as it was.
QString ExportGridXlsx(const QTableWidget* grid, const std::vector<TCellKind>& kinds, const QString& path);
// The filled rows as CSV (RFC 4180, UTF-8, header first): for scripts, so numbers of the columns kinds
// marks as numbers carry a decimal point whatever the locale shows.
QString ExportGridCsv(const QTableWidget* grid, const std::vector<TCellKind>& kinds, const QString& path);

// Number of requests for a range: hours (or periods) rounded half to even; whole days.
int HourCount(const QDateTime& from, const QDateTime& to, int perDay);
int DayCount(const QDate& from, const QDate& to);
// Six "0"/"1" characters for bits 5..0 of an archive record's flags.
QString FlagText(uint32_t flags);

class TArchivePages : public QWidget {
  Q_OBJECT
 public:
  TArchivePages(client::TModbusMaster* master, QLineEdit* stat, std::function<void(QString)> message,
                QWidget* parent = nullptr);

  // After the device name: headers, empty grids, the archive period read.
  void Reset();
  void ReadPeriod();
  // An answer of the Modbus component; true when it was one of this page's.
  bool Exchange(int32_t qid, const TVariant& value, int32_t result);
  // The link is gone (or dropped): every read under way ends with "Нет канала связи.", its page
  // usable again.
  void LinkLost();
  // Saves a grid where asked: asks before replacing, says why a write failed. True when written.
  bool SaveGrid(QTableWidget* grid, const QString& path);
  // Where the export's file dialog starts: the folder of the last file saved, when it is still a usable
  // one (DialogStartFolder).
  static QString ExportFolder();
  // Whether a saved workbook is opened in the user's spreadsheet program (tests switch it off).
  bool OpenAfterExport = true;
  // Whether the server link is up; a request without one only says so.
  std::function<bool()> LinkUp;

 private:
  struct TRead {  // one archive page's read under way
    int32_t qid = 0;
    int arch = 0;
    QTableWidget* grid = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* read = nullptr;
    QPushButton* cancel = nullptr;
    QDateTime from;
    int64_t stepSeconds = 0;
    int count = 0;   // requests wanted
    int sent = 0;    // requests sent
    int index0 = 0;  // mode log: first index
    bool active = false;
  };
  // Runs a request handler: without a link, or when the server refuses, the status line tells.
  void Run(const std::function<void()>& handler);
  QWidget* BuildTimePage(int which);
  QWidget* BuildModeLog();
  QWidget* Buttons(TRead& r, const QString& prefix, std::function<void()> onRead);
  void StartRead(TRead& r, const QDateTime& from, int64_t step, int count);
  void SendNext(TRead& r);
  // Whether a request can reach the server now; if not, the read ends with the status text.
  bool Sendable(TRead& r);
  void Cancel(TRead& r);
  void Finish(TRead& r);
  void ResetGrid(QTableWidget* g, const QStringList& head);
  void AskSave(QTableWidget* grid);
  TRead* ReadOf(int32_t qid);
  QDateTime Picked(const QString& datePicker, const QString& timePicker) const;
  QString StatusText(int32_t result) const;

  client::TModbusMaster* FMaster;
  QLineEdit* FStat;
  std::function<void(QString)> FMessage;
  TRead FReads[4];  // hourly, daily, periodic, mode log
  QDateTime FDeviceTime;
  QComboBox* FPeriod = nullptr;
};

}  // namespace kavrin::monitor
