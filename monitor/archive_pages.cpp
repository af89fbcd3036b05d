/*
 * Builds the monitor's archive pages: three time-archive tabs, a mode-change log tab and a
 * clear-archive button, each read filling a grid one record per exchange. A read button starts a
 * chain: StartRead, or the mode log's clock request, sends the first request through the master.
 * Each answer that Exchange matches by query ID goes into the grid's last row and calls SendNext
 * for the next record. The chain stops once count records are sent, when Cancel is pressed or when
 * LinkLost ends it. Each TRead holds one read's state: its query ID, widgets, range, counters and
 * whether it is active. Save exports a grid to XLSX or CSV, with numbers and times typed by
 * column.
 */
#include "monitor/archive_pages.h"

#include <xlsxwriter.h>

#include <QCoreApplication>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "monitor/main_window.h"
#include "monitor/monitor_widgets.h"

namespace kavrin::monitor {
namespace {

// Data-type values passed with the read requests; ArchiveTypes and the mode-log read build their
// type arrays from them.
const TVariant dtSingle(int32_t{4}), dtUnsignedByte(int32_t{17}), dtUnsignedWord(int32_t{18}),
    dtUnsignedDoubleWord(int32_t{19});
// The result code of a successful exchange; any other code is a failure shown through StatusText.
constexpr int32_t mbcOK = 0;
// Query IDs of the clock read that opens a mode-log read, of the period read and of every write;
// Exchange handles the first two, and kWrite answers fall through ReadOf as unknown, so Exchange
// returns false for them.
constexpr int32_t kClock = 47, kPeriodRead = 33, kWrite = 1000;

// Object-name prefixes of the four pages, indexed like FReads and its arch numbers: 0 to 2 the
// time archives, 3 the mode log.
const char* const kPrefix[] = {"Hour_archive", "Day_archive", "Random_archive", "Mode_change_log"};
// Translated where the list is filled: the catalogue is installed after these are made.
const char* const kPeriods[] = {QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "1 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "2 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "5 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "6 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "10 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "15 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "20 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "30 мин"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "1 час"),
                                QT_TRANSLATE_NOOP("kavrin::monitor::TArchivePages", "2 часа")};
// Records per day for each entry of kPeriods, in the same order; the read steps 86400 / perDay
// seconds, e.g. index 2 gives 288 a day and a step of 300 s.
const int kPerDay[] = {1440, 720, 288, 240, 144, 96, 72, 48, 24, 12};

// The heading rows and the mode names are the contents of the grids, which the exports write out as
// they are: they stay the same in every language, like the files.
QStringList ArchiveHead() {
  return {"Время архивирования",    "Время работы,с",
          "Время сбоя измерений,с", "Флаги нештатных ситуаций и отказов",
          "Минимальный уровень,м",  "Максимальный уровень,м",
          "Средний уровень,м"};
}
QStringList ModeHead() {
  return {"Время смены режима", "Режим"};
}

// One type per archive column, in the order Exchange reads the answer's elements 0 to 6.
TVariant ArchiveTypes() {
  return TVariant::Array({dtUnsignedDoubleWord, dtUnsignedDoubleWord, dtUnsignedDoubleWord,
                          dtUnsignedDoubleWord, dtSingle, dtSingle, dtSingle},
                         0, varVariant);
}

// The i-th element counted from the array's low bound; a scalar answer is returned whole for every
// i, so a single value reads as element 0.
const TVariant& Elem(const TVariant& v, int i) {
  if (!v.IsArray()) return v;
  return v[v.LowBound() + i];
}

// Creates the cell on first use with no edit flag, so the grid stays read-only; later calls only
// change the text.
void SetCell(QTableWidget* g, int row, int col, const QString& text) {
  auto* item = g->item(row, col);
  if (!item) {
    item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    g->setItem(row, col, item);
  }
  item->setText(text);
}

// A cell never written has no item and reads as empty text, which the exports write as a blank.
QString Cell(const QTableWidget* g, int row, int col) {
  const auto* item = g->item(row, col);
  return item ? item->text() : QString();
}

// The folder of the last export, in Kavrin/LevelMonitor.ini in the user's configuration folder.
QString RememberedExportFolder() {
  const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kavrin"),
                           QStringLiteral("LevelMonitor"));
  return settings.value(QStringLiteral("ExportFolder")).toString();
}
void RememberExportFolder(const QString& folder) {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kavrin"),
                     QStringLiteral("LevelMonitor"));
  settings.setValue(QStringLiteral("ExportFolder"), folder);
}

// The message every failed export returns; an export's empty string means success.
QString SaveError(const QString& path, const QString& why) {
  return QCoreApplication::translate("kavrin::monitor", "Не удалось сохранить файл «%1»: %2")
      .arg(QDir::toNativeSeparators(path), why);
}

}  // namespace

int HourCount(const QDateTime& from, const QDateTime& to, int perDay) {
  const double periods = static_cast<double>(from.secsTo(to)) * perDay / 86400.0;
  return static_cast<int>(std::nearbyint(periods));  // the default rounding mode sends halves to even
}

// Whole days between the dates: the 1st to the 3rd gives 2 records, the 1st and the 2nd, so the
// end date itself is not read; equal dates give 0.
int DayCount(const QDate& from, const QDate& to) {
  return static_cast<int>(from.daysTo(to));
}

// The low six bits as a binary string, bit 5 first: 0x05 gives 000101; higher bits are ignored.
QString FlagText(uint32_t flags) {
  QString s;
  for (int bit = 5; bit >= 0; --bit) s += flags & (1u << bit) ? QLatin1Char('1') : QLatin1Char('0');
  return s;
}

// Writes the grid as an XLSX sheet, each grid cell one column right and one row down; returns an
// empty string on success or the SaveError text.
QString ExportGridXlsx(const QTableWidget* grid, const std::vector<TCellKind>& kinds, const QString& path) {
  // Written beside the target and renamed over it: a failed write leaves an existing file as it was.
  const QString part = path + QStringLiteral(".part");
  const QByteArray partName = QFile::encodeName(part);
  lxw_workbook* wb = workbook_new(partName.constData());
  if (!wb) return SaveError(path, QCoreApplication::translate("kavrin::monitor", "недостаточно памяти"));
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  lxw_format* text = workbook_add_format(wb);
  format_set_border(text, LXW_BORDER_THIN);
  lxw_format* date = workbook_add_format(wb);
  format_set_border(date, LXW_BORDER_THIN);
  format_set_num_format(date, "dd.mm.yyyy hh:mm:ss");
  lxw_format* number = workbook_add_format(wb);
  format_set_border(number, LXW_BORDER_THIN);
  lxw_format* level = workbook_add_format(wb);
  format_set_border(level, LXW_BORDER_THIN);
  format_set_num_format(level, "0.000");
  // Width 22 for every column the grid has, shifted by one like the cells.
  for (int c = 0; c < grid->columnCount(); ++c)
    worksheet_set_column(ws, static_cast<lxw_col_t>(c + 1), static_cast<lxw_col_t>(c + 1), 22, nullptr);
  for (int r = 0; r < grid->rowCount(); ++r) {
    for (int c = 0; c < grid->columnCount(); ++c) {
      const QString t = Cell(grid, r, c);
      // From B2: where the grids always went on a fresh sheet (the row under its last used cell, A1).
      const auto row = static_cast<lxw_row_t>(r + 1);
      const auto col = static_cast<lxw_col_t>(c + 1);
      // The heading row and columns beyond kinds are always text; other cells take their column's
      // kind.
      const TCellKind kind = r == 0 || c >= static_cast<int>(kinds.size()) ? TCellKind::Text : kinds[c];
      // Empty cells still get the bordered text format, so the borders run unbroken.
      if (t.isEmpty()) {
        worksheet_write_blank(ws, row, col, text);
        continue;
      }
      // A time or number that does not parse falls through to a plain string below, so the text
      // still appears.
      if (kind == TCellKind::DateTime) {
        const QDateTime d = DeviceDateTime(t);
        if (d.isValid()) {
          lxw_datetime v{d.date().year(), d.date().month(),  d.date().day(),
                         d.time().hour(), d.time().minute(), static_cast<double>(d.time().second())};
          worksheet_write_datetime(ws, row, col, &v, date);
          continue;
        }
      } else if (kind == TCellKind::Number || kind == TCellKind::Level) {
        bool ok = false;
        // Accepts the screen's decimal comma: 1,250 becomes 1.25.
        const double v = QString(t).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        if (ok) {
          worksheet_write_number(ws, row, col, v, kind == TCellKind::Level ? level : number);
          continue;
        }
      }
      worksheet_write_string(ws, row, col, t.toUtf8().constData(), text);
    }
  }
  const lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) {
    // errno is saved before QFile::remove, which may change it.
    const int sysErr = errno;
    QFile::remove(part);
    QString why = QString::fromUtf8(lxw_strerror(err));
    // Only the file-creation errors gain the system's reason.
    if (err == LXW_ERROR_CREATING_XLSX_FILE || err == LXW_ERROR_CREATING_TMPFILE)
      why += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(sysErr)));
    return SaveError(path, why);
  }
  // The target is replaced only after the workbook is complete.
  if (std::rename(partName.constData(), QFile::encodeName(path).constData()) != 0) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    QFile::remove(part);
    return SaveError(path, why);
  }
  return {};
}

// Writes the grid as CSV through QSaveFile, which replaces the target only on commit; rows with no
// text are skipped, so a grid's trailing empty row is not written.
QString ExportGridCsv(const QTableWidget* grid, const std::vector<TCellKind>& kinds, const QString& path) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return SaveError(path, f.errorString());
  for (int r = 0; r < grid->rowCount(); ++r) {
    QStringList cells;
    bool any = false;
    for (int c = 0; c < grid->columnCount(); ++c) {
      QString t = Cell(grid, r, c);
      any = any || !t.isEmpty();
      // Numbers with a decimal point whatever the screen's locale: the file is for scripts.
      if (r > 0 && c < static_cast<int>(kinds.size()) &&
          (kinds[c] == TCellKind::Number || kinds[c] == TCellKind::Level))
        t.replace(QLatin1Char(','), QLatin1Char('.'));
      // Quoting comes after the decimal comma is replaced, so only cells with a comma, quote or
      // line break are quoted, inner quotes doubled: a"b becomes "a""b".
      if (t.contains(QLatin1Char(',')) || t.contains(QLatin1Char('"')) || t.contains(QLatin1Char('\n')))
        t = QLatin1Char('"') + t.replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
      cells << t;
    }
    // Lines are UTF-8 and end with CR LF.
    if (any) f.write((cells.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8());
  }
  if (!f.commit()) return SaveError(path, f.errorString());
  return {};
}

// Reset comes last: it uses the grid, buttons and progress bar of every TRead, which the page
// builders create.
TArchivePages::TArchivePages(client::TModbusMaster* master, QLineEdit* stat,
                             std::function<void(QString)> message, QWidget* parent)
    : QWidget(parent), FMaster(master), FStat(stat), FMessage(std::move(message)) {
  setObjectName(QStringLiteral("Archive"));
  auto* l = new QVBoxLayout(this);
  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("Archive_list"));
  tabs->addTab(BuildTimePage(0), tr("Часовой"));
  tabs->addTab(BuildTimePage(1), tr("Суточный"));
  tabs->addTab(BuildTimePage(2), tr("Произвольный"));
  tabs->addTab(BuildModeLog(), tr("Журнал смен режимов работы"));
  l->addWidget(tabs, 1);
  auto* clear = new QPushButton(tr("Очистка ахивов"));
  clear->setObjectName(QStringLiteral("Clear_archive"));
  connect(clear, &QPushButton::clicked, this, [this] {
    Run([this] {
      FMaster->WriteHoldRegs(kWrite, 0, 103, TVariant::Array({TVariant(uint16_t{1})}, 0, varWord));
    });
  });
  auto* bl = new QHBoxLayout;
  bl->addWidget(clear);
  bl->addStretch(1);
  l->addLayout(bl);
  // Query IDs of the four reads, matched by ReadOf; arch equals the index, and 3 marks the mode
  // log in SendNext and Exchange.
  FReads[0].qid = 34;
  FReads[1].qid = 35;
  FReads[2].qid = 36;
  FReads[3].qid = 37;
  for (int i = 0; i < 4; ++i) FReads[i].arch = i;
  Reset();
}

// Makes one read's read, cancel and save buttons and progress bar and stores them in r; onRead
// goes through Run, so link and server errors are handled in one place.
QWidget* TArchivePages::Buttons(TRead& r, const QString& prefix, std::function<void()> onRead) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  r.read = new QPushButton(tr("Прочитать"));
  r.read->setObjectName(prefix + QStringLiteral("_read"));
  r.cancel = new QPushButton(tr("Отмена"));
  r.cancel->setObjectName(prefix + QStringLiteral("_cancel"));
  r.cancel->setEnabled(false);
  auto* save = new QPushButton(tr("Сохранить"));
  save->setObjectName(prefix + QStringLiteral("_save"));
  r.progress = new QProgressBar;
  r.progress->setObjectName(prefix + QStringLiteral("_progress"));
  // Range 0 to 1 at value 0 until a read sets the count; the format shows done over total, e.g. 3
  // / 10.
  r.progress->setRange(0, 1);
  r.progress->setValue(0);
  r.progress->setFormat(QStringLiteral("%v / %m"));
  l->addWidget(r.read);
  l->addWidget(r.cancel);
  l->addWidget(save);
  l->addWidget(r.progress, 1);
  connect(r.read, &QPushButton::clicked, this, [this, onRead = std::move(onRead)] { Run(onRead); });
  TRead* rp = &r;
  connect(r.cancel, &QPushButton::clicked, this, [this, rp] { Cancel(*rp); });
  // rp->grid is read at click time because the grid is created after Buttons returns.
  connect(save, &QPushButton::clicked, this, [this, rp] { AskSave(rp->grid); });
  return w;
}

// Builds time-archive page which (0 to 2): date pickers, time pickers except on page 1, and the
// period box on page 2; the read derives the record count and step from the picked range.
QWidget* TArchivePages::BuildTimePage(int which) {
  const QString prefix = QString::fromLatin1(kPrefix[which]);
  auto* page = new QWidget;
  page->setObjectName(prefix);
  auto* l = new QVBoxLayout(page);
  auto* range = new QGridLayout;
  const QDate today = QDate::currentDate();
  auto addPickers = [&](int row, const QString& caption, const QString& end, const QDate& d) {
    range->addWidget(new QLabel(caption), row, 0);
    auto* date = new QDateEdit(d);
    // The read lambda finds these pickers again by these object names with findChild.
    date->setObjectName(prefix + QStringLiteral("_date_") + end);
    date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    date->setCalendarPopup(true);
    range->addWidget(date, row, 1);
    if (which != 1) {
      auto* time = new QTimeEdit(QTime(0, 0));
      time->setObjectName(prefix + QStringLiteral("_time_") + end);
      time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
      range->addWidget(time, row, 2);
    }
  };
  // The range starts as yesterday to today.
  addPickers(0, tr("С"), QStringLiteral("from"), today.addDays(-1));
  addPickers(1, tr("По"), QStringLiteral("to"), today);
  range->setColumnStretch(3, 1);
  if (which == 2) {
    auto* box = new QGroupBox(tr("Период архивирования в приборе"));
    auto* bl = new QHBoxLayout(box);
    FPeriod = new QComboBox;
    FPeriod->setObjectName(QStringLiteral("Random_archive_period"));
    for (const char* period : kPeriods) FPeriod->addItem(tr(period));
    // No period is chosen until one is read or picked; the write button does nothing then.
    FPeriod->setCurrentIndex(-1);
    bl->addWidget(FPeriod);
    auto* rd = new QPushButton(tr("Прочитать"));
    rd->setObjectName(QStringLiteral("Random_archive_period_read"));
    connect(rd, &QPushButton::clicked, this, [this] { Run([this] { ReadPeriod(); }); });
    auto* wr = new QPushButton(tr("Записать"));
    wr->setObjectName(QStringLiteral("Random_archive_period_write"));
    connect(wr, &QPushButton::clicked, this, [this] {
      if (FPeriod->currentIndex() < 0) return;
      Run([this] {
        // The value written is the chosen index plus 5; Exchange subtracts 5 from the read value
        // to get the index back.
        FMaster->WriteHoldRegs(
            kWrite, 0, 104,
            TVariant::Array({TVariant(static_cast<uint8_t>(FPeriod->currentIndex() + 5))}, 0, varByte));
      });
    });
    bl->addWidget(rd);
    bl->addWidget(wr);
    range->addWidget(box, 0, 4, 2, 1);
  }
  l->addLayout(range);
  TRead& r = FReads[which];
  l->addWidget(Buttons(r, prefix, [this, which, prefix] {
    // Taken from FReads again at click time rather than captured.
    TRead& r = FReads[which];
    if (which == 1) {
      const QDate from = findChild<QDateEdit*>(prefix + QStringLiteral("_date_from"))->date();
      const QDate to = findChild<QDateEdit*>(prefix + QStringLiteral("_date_to"))->date();
      const int n = DayCount(from, to);
      if (n <= 0) {
        FMessage(tr("Установленный диапозон меньше периода архивирования. Проверьте даты диапозона."));
        return;
      }
      // Daily records start at midnight of the first day, one day apart.
      StartRead(r, QDateTime(from, QTime(0, 0), Qt::UTC), 86400, n);
      return;
    }
    const QDateTime from =
        Picked(prefix + QStringLiteral("_date_from"), prefix + QStringLiteral("_time_from"));
    const QDateTime to = Picked(prefix + QStringLiteral("_date_to"), prefix + QStringLiteral("_time_to"));
    // Page 0 takes 24 records a day, page 2 the chosen period's count; no chosen period gives 0,
    // and the check below then stops before 86400 / perDay could divide by zero.
    const int perDay = which == 0 ? 24 : (FPeriod->currentIndex() < 0 ? 0 : kPerDay[FPeriod->currentIndex()]);
    const int n = perDay > 0 ? HourCount(from, to, perDay) : 0;
    if (n <= 0) {
      FMessage(tr("Установленный диапозон меньше периода архивирования. Проверьте время диапозона."));
      return;
    }
    // E.g. page 2 with 5 min (288 a day) from 00:00 to 01:00: 12 records, 300 s apart.
    StartRead(r, from, 86400 / perDay, n);
  }));
  // Row 0 holds the heading and row 1 is the empty row the first answer fills; Exchange keeps one
  // empty row at the end.
  r.grid = new QTableWidget(2, 7);
  r.grid->setObjectName(prefix + QStringLiteral("_list"));
  r.grid->horizontalHeader()->hide();
  r.grid->verticalHeader()->hide();
  FitColumns(r.grid, {QStringLiteral("00.00.0000 00:00:00"), QStringLiteral("0000000000"),
                      QStringLiteral("0000000000"), QStringLiteral("000000"), QStringLiteral("-9999.999"),
                      QStringLiteral("-9999.999"), QStringLiteral("-9999.999")});
  l->addWidget(r.grid, 1);
  return page;
}

// Builds the mode-log page: a start index and a record count, and a read that first asks for the
// gauge's clock and starts the records only when that answer comes.
QWidget* TArchivePages::BuildModeLog() {
  const QString prefix = QString::fromLatin1(kPrefix[3]);
  auto* page = new QWidget;
  page->setObjectName(prefix);
  auto* l = new QVBoxLayout(page);
  auto* f = new QHBoxLayout;
  f->addWidget(new QLabel(tr("Начальный индекс")));
  auto* ind = new QSpinBox;
  ind->setObjectName(QStringLiteral("Mode_change_log_ind"));
  ind->setRange(0, std::numeric_limits<int>::max());
  f->addWidget(ind);
  f->addWidget(new QLabel(tr("Количество записей")));
  auto* cnt = new QSpinBox;
  cnt->setObjectName(QStringLiteral("Mode_change_log_count_record"));
  cnt->setRange(0, std::numeric_limits<int>::max());
  cnt->setValue(10);
  f->addWidget(cnt);
  f->addStretch(1);
  l->addLayout(f);
  TRead& r = FReads[3];
  l->addWidget(Buttons(r, prefix, [this, ind, cnt] {
    TRead& r = FReads[3];
    // A count of 0 does nothing and leaves the read button enabled.
    if (cnt->value() <= 0) return;
    r.read->setEnabled(false);
    ResetGrid(r.grid, ModeHead());
    r.index0 = ind->value();
    r.count = cnt->value();
    r.sent = 0;
    // While the clock is awaited the read is inactive but its button disabled; LinkLost and Run
    // tell this state by the button.
    r.active = false;
    if (!Sendable(r)) return;
    // The clock's answer comes to Exchange under kClock, which starts the records.
    FMaster->ReadHoldRegs(kClock, 0, 0x8000, dtUnsignedDoubleWord, 1);
  }));
  r.grid = new QTableWidget(2, 2);
  r.grid->setObjectName(QStringLiteral("Mode_change_log_list"));
  r.grid->horizontalHeader()->hide();
  r.grid->verticalHeader()->hide();
  FitColumns(r.grid, {QStringLiteral("00.00.0000 00:00:00"), QStringLiteral("Настройка")});
  l->addWidget(r.grid, 1);
  return page;
}

// Runs a button's action unless the link is reported down. A thrown server error is shown, and
// every read not active gets its button back, since the mode-log read disables it before its
// request; active reads keep their cancel button.
void TArchivePages::Run(const std::function<void()>& handler) {
  if (LinkUp && !LinkUp()) {
    // The same status text Sendable and LinkLost show.
    FStat->setText(ReadResultText(18, false));
    return;
  }
  try {
    handler();
  } catch (const std::exception& e) {
    FStat->setText(tr("Ошибка сервера обмена: ") + QString::fromStdString(e.what()));
    for (auto& r : FReads)
      if (!r.active) r.read->setEnabled(true);
  }
}

QDateTime TArchivePages::Picked(const QString& datePicker, const QString& timePicker) const {
  // The gauge's archive times are its own clock's: no time zone applies.
  return QDateTime(findChild<QDateEdit*>(datePicker)->date(), findChild<QTimeEdit*>(timePicker)->time(),
                   Qt::UTC);
}

// Leaves the heading in row 0, not selectable and in the button colour, and one empty row 1 for
// the first record; all other rows go.
void TArchivePages::ResetGrid(QTableWidget* g, const QStringList& head) {
  g->clearContents();
  g->setRowCount(2);
  for (int c = 0; c < head.size(); ++c) {
    auto* item = new QTableWidgetItem(head[c]);
    item->setFlags(Qt::ItemIsEnabled);
    item->setBackground(palette().button());
    g->setItem(0, c, item);
  }
}

// Puts all four reads in the idle state with empty grids.
void TArchivePages::Reset() {
  for (int i = 0; i < 4; ++i) {
    FReads[i].active = false;
    ResetGrid(FReads[i].grid, i == 3 ? ModeHead() : ArchiveHead());
    FReads[i].read->setEnabled(true);
    FReads[i].cancel->setEnabled(false);
    FReads[i].progress->setRange(0, 1);
    FReads[i].progress->setValue(0);
  }
}

// The answer comes to Exchange under kPeriodRead, which sets the period box.
void TArchivePages::ReadPeriod() {
  FMaster->ReadHoldRegs(kPeriodRead, 0, 104, dtUnsignedByte, 1);
}

// Starts a time-archive read of count records step seconds apart, beginning at from; each answer
// sends the next request.
void TArchivePages::StartRead(TRead& r, const QDateTime& from, int64_t step, int count) {
  ResetGrid(r.grid, ArchiveHead());
  r.from = from;
  r.stepSeconds = step;
  r.count = count;
  r.sent = 0;
  r.active = true;
  r.progress->setRange(0, count);
  r.progress->setValue(0);
  r.cancel->setEnabled(true);
  // One record at a time: "Отмена" then stops the read after the exchange under way, and a second
  // read cannot interleave its rows with the first one's.
  r.read->setEnabled(false);
  SendNext(r);
}

// True when the master can send now; otherwise ends r and shows the lost-link status.
bool TArchivePages::Sendable(TRead& r) {
  if (FMaster->HasServerObject()) return true;
  // The component would drop the request unseen and the read would wait for good.
  FStat->setText(ReadResultText(18, false));
  Finish(r);
  return false;
}

// Ends every read under way after the link drops; the status is shown once, and only if some read
// was ended.
void TArchivePages::LinkLost() {
  bool ended = false;
  for (auto& r : FReads) {
    // A mode-log read waiting for the gauge's clock is under way too, though not yet active.
    if (!r.active && r.read->isEnabled()) continue;
    Finish(r);
    ended = true;
  }
  if (ended) FStat->setText(ReadResultText(18, false));
}

// Sends record number sent and counts it first; once sent reaches count, the call that follows the
// last answer ends the read.
void TArchivePages::SendNext(TRead& r) {
  if (r.sent >= r.count) {
    Finish(r);
    return;
  }
  if (!Sendable(r)) return;
  const int k = r.sent++;
  if (r.arch == 3) {
    // Mode log: record index0 + k, one record of a time and a mode.
    FMaster->ReadIndexArch(r.qid, 3, 1, r.index0 + k,
                           TVariant::Array({dtUnsignedDoubleWord, dtUnsignedWord}, 0, varVariant));
    return;
  }
  // E.g. an hourly read from 10:00 asks for 13:00 when k is 3; the year goes as its offset from
  // 2000.
  const QDateTime t = r.from.addSecs(r.stepSeconds * k);
  FMaster->ReadTimeArch(r.qid, r.arch, 1, t.date().year() - 2000, t.date().month(), t.date().day(),
                        t.time().hour(), t.time().minute(), t.time().second(), ArchiveTypes());
}

// Frees the read's task and, for the mode log, the clock request it may still wait for; once the
// read is inactive, late answers are dropped in Exchange.
void TArchivePages::Cancel(TRead& r) {
  FMaster->FreeTask(r.qid);
  if (r.arch == 3) FMaster->FreeTask(kClock);
  Finish(r);
}

void TArchivePages::Finish(TRead& r) {
  r.active = false;
  r.read->setEnabled(true);
  r.cancel->setEnabled(false);
}

// Null for a query ID that belongs to no read.
TArchivePages::TRead* TArchivePages::ReadOf(int32_t qid) {
  for (auto& r : FReads)
    if (r.qid == qid) return &r;
  return nullptr;
}

// A failure that ReadResultText has no text for gets a generic message with its code; success may
// give empty text.
QString TArchivePages::StatusText(int32_t result) const {
  QString t = ReadResultText(result, false);
  if (t.isEmpty() && result != mbcOK) t = tr("Ошибка обмена (код %1).").arg(result);
  return t;
}

// Handles one answer by query ID and returns false only for IDs this page does not own. Each
// record answer fills the grid's last row, opens a new empty row on success, advances the progress
// and asks for the next record, success or not.
bool TArchivePages::Exchange(int32_t qid, const TVariant& value, int32_t result) {
  const bool ok = result == mbcOK;
  if (qid == kPeriodRead) {
    if (const QString t = StatusText(result); !t.isEmpty()) FStat->setText(t);
    if (ok) {
      const int idx = Elem(value, 0).ToInt32() - 5;
      // Values outside the list's 10 entries leave no period chosen.
      FPeriod->setCurrentIndex(idx >= 0 && idx < static_cast<int>(std::size(kPeriods)) ? idx : -1);
    }
    return true;
  }
  if (qid == kClock) {
    TRead& r = FReads[3];
    if (const QString t = StatusText(result); !t.isEmpty()) FStat->setText(t);
    if (!ok) {
      // Without the clock no record can be judged: the read ends and may be tried again.
      r.read->setEnabled(true);
      return true;
    }
    // Mode-log records later than this time are shown as -.
    FDeviceTime = QDateTime::fromSecsSinceEpoch(Elem(value, 0).ToUInt32(), Qt::UTC);
    r.active = true;
    r.progress->setRange(0, r.count);
    r.progress->setValue(0);
    r.cancel->setEnabled(true);
    SendNext(r);
    return true;
  }
  TRead* rp = ReadOf(qid);
  if (!rp) return false;
  TRead& r = *rp;
  if (!r.active) return true;  // an answer of a cancelled read
  QTableWidget* g = r.grid;
  const int row = g->rowCount() - 1;
  FStat->setText(StatusText(result));
  if (r.arch == 3) {
    if (ok) {
      const uint32_t secs = Elem(value, 0).ToUInt32();
      const QDateTime t = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
      // A record time later than the gauge's clock puts - in the time column only.
      if (t > FDeviceTime) {
        SetCell(g, row, 0, QStringLiteral("-"));
      } else {
        SetCell(g, row, 0, DeviceTimeText(secs));
        const uint32_t mode = Elem(value, 1).ToUInt32();
        static const char* const kModes[] = {"Работа", "Сервис", "Настройка", ""};
        // Mode 3 shows as empty text, 4 and above as -.
        SetCell(g, row, 1, mode >= 4 ? QStringLiteral("-") : QString::fromUtf8(kModes[mode]));
      }
      g->setRowCount(row + 2);
    } else {
      // A failed record puts - in the mode column and keeps the row, so the next answer writes
      // into the same row.
      SetCell(g, row, 1, QStringLiteral("-"));
    }
  } else if (ok) {
    const uint32_t secs = Elem(value, 0).ToUInt32();
    // A zero time is shown as - yet still takes a row.
    if (secs == 0) {
      SetCell(g, row, 0, QStringLiteral("-"));
    } else {
      SetCell(g, row, 0, DeviceTimeText(secs));
      SetCell(g, row, 1, QString::number(Elem(value, 1).ToUInt32()));
      SetCell(g, row, 2, QString::number(Elem(value, 2).ToUInt32()));
      SetCell(g, row, 3, FlagText(Elem(value, 3).ToUInt32()));
      for (int c = 4; c < 7; ++c) SetCell(g, row, c, LocaleDecimal(Elem(value, c).ToDouble(), 3));
    }
    g->setRowCount(row + 2);
  } else {
    // A failed record keeps its row for the next answer.
    SetCell(g, row, 0, QStringLiteral("-"));
  }
  r.progress->setValue(r.progress->value() + 1);
  SendNext(r);
  return true;
}

// Asks for a file name and format, then saves the grid; overwriting is asked here, not in the
// dialog, because the suffix may be added after the dialog closes.
void TArchivePages::AskSave(QTableWidget* grid) {
  const QString dir = ExportFolder();
  const QString xlsx = tr("Книга Excel (*.xlsx)"), csv = QStringLiteral("CSV (*.csv)");
  QString filter = xlsx;
  QString path = QFileDialog::getSaveFileName(this, tr("Сохранить"), dir, xlsx + ";;" + csv, &filter,
                                              QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return;
  // A name without a suffix takes the chosen filter's: report with the CSV filter becomes
  // report.csv.
  if (QFileInfo(path).suffix().isEmpty())
    path += filter == csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx");
  if (QFile::exists(path) &&
      QMessageBox::question(this, tr("Перезаписать?"),
                            tr("Файл с заданным именем уже существует. Его данные будут изменены. "
                               "Продолжить?")) != QMessageBox::Yes)
    return;
  SaveGrid(grid, path);
}

QString TArchivePages::ExportFolder() {
  return DialogStartFolder(RememberedExportFolder());
}

// Chooses the format by suffix: csv in any letter case writes CSV, any other suffix XLSX. The
// kinds match the mode-log grid's two columns or an archive grid's seven; a failure is shown
// through FMessage and returns false.
bool TArchivePages::SaveGrid(QTableWidget* grid, const QString& path) {
  const bool csv = QFileInfo(path).suffix().compare(QStringLiteral("csv"), Qt::CaseInsensitive) == 0;
  std::vector<TCellKind> kinds;
  if (grid == FReads[3].grid)
    kinds = {TCellKind::DateTime, TCellKind::Text};
  else
    kinds = {TCellKind::DateTime, TCellKind::Number, TCellKind::Number, TCellKind::Text,
             TCellKind::Level,    TCellKind::Level,  TCellKind::Level};
  const QString err = csv ? ExportGridCsv(grid, kinds, path) : ExportGridXlsx(grid, kinds, path);
  if (!err.isEmpty()) {
    FMessage(err);
    return false;
  }
  // Remembered once a file is there: a folder that took no file is no place to start the next time.
  RememberExportFolder(QFileInfo(path).absolutePath());
  // Only workbooks are opened after saving, and only when OpenAfterExport is set.
  if (!csv && OpenAfterExport && !QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
    FMessage(tr("Книга сохранена в «%1», но открыть её программой электронных таблиц не удалось.")
                 .arg(QDir::toNativeSeparators(path)));
  return true;
}

}  // namespace kavrin::monitor
