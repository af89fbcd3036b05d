// LevelMonitor's page "Архивы", offscreen, against the real exchange server and the simulated gauge:
// range arithmetic, each archive read into its grid, the mode log, cancel, and the grids saved as
// workbooks (read back with openpyxl) and CSV.
#include <signal.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>
#include <memory>

#include "monitor/archive_pages.h"
#include "monitor/charts.h"
#include "monitor/connect_dialog.h"
#include "monitor/main_window.h"
#include "tests/integration/monitor/monitor_test_child.h"

using namespace kavrin;
using namespace kavrin::monitor;

namespace {

QStringList Row(const QTableWidget* g, int r) {
  QStringList cells;
  for (int c = 0; c < g->columnCount(); ++c) cells << (g->item(r, c) ? g->item(r, c)->text() : QString());
  return cells;
}

// A line of kavrinctl's archive read as the monitor's grid shows the record.
QStringList GridRow(const QJsonObject& j) {
  const bool modeLog = j["archive"].toString() == "mode-log";
  if (j["time"].isNull()) return modeLog ? QStringList{"-", ""} : QStringList{"-", "", "", "", "", "", ""};
  const QString time =
      QDateTime::fromString(j["time"].toString(), Qt::ISODate).toString("dd.MM.yyyy HH:mm:ss");
  if (modeLog) {
    const QStringList modes = {"Работа", "Сервис", "Настройка", ""};
    const int mode = j["mode"].toInt();
    return {time, mode < 4 ? modes[mode] : "-"};
  }
  // The levels are 32-bit floats, printed as the shortest text that reads back as the same float.
  auto level = [&](const char* key) {
    return LocaleDecimal(static_cast<double>(static_cast<float>(j[key].toDouble())), 3);
  };
  return {time,
          QString::number(j["operating"].toInteger()),
          QString::number(j["failure"].toInteger()),
          FlagText(static_cast<uint32_t>(j["flags"].toInteger())),
          level("min"),
          level("max"),
          level("avg")};
}

}  // namespace

class ArchiveTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  std::unique_ptr<Child> FServer, FSim;
  std::unique_ptr<TForm1> FMain;
  std::unique_ptr<TForm2> FDialog;
  QString FPort;  // the simulated gauge's line
  QDate FYesterday = QDate::currentDate().addDays(-1);

  template <class T>
  T* M(const QString& name) {
    T* w = FMain->findChild<T*>(name);
    if (!w) qFatal("no control %s", qPrintable(name));
    return w;
  }
  void SetRange(const QString& prefix, const QDateTime& from, const QDateTime& to) {
    M<QDateEdit>(prefix + "_date_from")->setDate(from.date());
    M<QDateEdit>(prefix + "_date_to")->setDate(to.date());
    if (auto* t = FMain->findChild<QTimeEdit*>(prefix + "_time_from")) t->setTime(from.time());
    if (auto* t = FMain->findChild<QTimeEdit*>(prefix + "_time_to")) t->setTime(to.time());
  }
  // Reads a range and waits for the read to end; the grid.
  QTableWidget* Read(const QString& prefix) {
    auto* read = M<QPushButton>(prefix + "_read");
    read->click();
    QElapsedTimer t;
    t.start();
    while (!read->isEnabled() && t.elapsed() < kLong) QTest::qWait(20);
    if (!read->isEnabled()) qWarning("%s: the read did not end", qPrintable(prefix));
    return M<QTableWidget>(prefix + "_list");
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("KAVRIN_ENDPOINT", ("unix:" + FDir.path() + "/kavrinsrv.sock").toUtf8());
    qputenv("XDG_CONFIG_HOME", (FDir.path() + "/config").toUtf8());
    qputenv("HOME", FDir.path().toUtf8());
    const QString build = qEnvironmentVariable("KAVRIN_BUILD_DIR");
    FServer = std::make_unique<Child>(build + "/server/shell/KavrinSrv", QStringList{});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(FDir.path() + "/kavrinsrv.sock"), kLong);
    FSim = std::make_unique<Child>(build + "/tools/kavrin-gauge-sim/kavrin-gauge-sim",
                                   QStringList{"--pty", "--seed", "3"});
    const QString port = FPort = FSim->FirstLine();
    QVERIFY2(port.startsWith("/dev/"), qPrintable(port));
    FMain = std::make_unique<TForm1>();
    FDialog = std::make_unique<TForm2>(FMain.get());
    FMain->Dialog = FDialog.get();
    FMain->Archives->OpenAfterExport = false;
    FDialog->FormCreate();
    FDialog->show();
    FDialog->Mode_Radar->SetItemIndex(0);
    FDialog->Com_port->setCurrentText(port);
    FDialog->Baud_rate->setCurrentText("115200");
    FDialog->DeviceAdr->setText("1");
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(FMain->isVisible(), kLong);
    // The archive period is read after the device name: the simulator starts with 10, 15 minutes.
    QTRY_COMPARE_WITH_TIMEOUT(M<QComboBox>("Random_archive_period")->currentText(), QString("15 мин"), kLong);
  }

  void cleanup() { CloseMessageBoxes(); }

  void cleanupTestCase() {
    FDialog.reset();
    FMain.reset();
    FSim.reset();
    FServer.reset();
  }

  // The connect zeroes the window's edits but not the editors inside spin boxes and pickers; the
  // pickers are set to now; so the mode log reads its default count at once.
  void connectSetsPickersToNowAndKeepsSpinBoxes() {
    auto* count = M<QSpinBox>("Mode_change_log_count_record");
    QCOMPARE(count->value(), 10);
    QCOMPARE(count->text(), QString("10"));
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString prefix : {"Hour_archive", "Random_archive"})
      for (const QString end : {"_from", "_to"}) {
        const QDateTime picked(M<QDateEdit>(prefix + "_date" + end)->date(),
                               M<QTimeEdit>(prefix + "_time" + end)->time());
        QVERIFY2(picked.secsTo(now) >= 0 && picked.secsTo(now) < 3600, qPrintable(prefix + end));
      }
    QCOMPARE(M<QDateEdit>("Day_archive_date_to")->date(), now.date());
    QTableWidget* g = Read("Mode_change_log");
    QCOMPARE(g->rowCount(), 12);
  }

  // Gauge times carry no zone: a time inside a clock change of the local zone is written and exported
  // like any other.
  void deviceTimesIgnoreTheLocalZone() {
    const QByteArray oldTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    auto restore = qScopeGuard([&] {
      if (hadTz)
        qputenv("TZ", oldTz);
      else
        qunsetenv("TZ");
      tzset();
    });
    // The zone is in effect: 02:30 on 29.03.2026 does not exist as local time.
    const QDateTime gap(QDate(2026, 3, 29), QTime(2, 30));
    QVERIFY2(!gap.isValid() || gap.time() != QTime(2, 30), qPrintable(gap.toString(Qt::ISODate)));
    const QDateTime utc(QDate(2026, 3, 29), QTime(2, 30), Qt::UTC);
    uint32_t secs = 0;
    try {
      secs = DeviceTimeSeconds("29.03.2026 02:30:00");
    } catch (const EInputError& e) {
      QFAIL(e.what());
    }
    QCOMPARE(secs, static_cast<uint32_t>(utc.toSecsSinceEpoch()));
    QCOMPARE(DeviceTimeText(static_cast<uint32_t>(utc.toSecsSinceEpoch())), QString("29.03.2026 02:30:00"));
    // The hour the clock skips, between two ordinary ones, goes into the workbook as a date like them.
    QTableWidget g(5, 2);
    const char* cells[] = {"Время смены режима", "29.03.2026 01:00:00", "29.03.2026 02:00:00",
                           "29.03.2026 03:00:00", ""};
    for (int r = 0; r < 5; ++r) g.setItem(r, 0, new QTableWidgetItem(QString::fromUtf8(cells[r])));
    const QString path = FDir.path() + "/zone.xlsx";
    QCOMPARE(ExportGridXlsx(&g, {TCellKind::DateTime, TCellKind::Text}, path), QString());
    QByteArray out;
    const int rc = RunProgram(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                              {"-c", R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
for r in range(3, 6):  # the header is on row 2, from B2
    v = ws.cell(row=r, column=2).value
    print(type(v).__name__, v.strftime("%d.%m.%Y %H:%M:%S") if hasattr(v, "strftime") else v)
)",
                               path},
                              out);
    QCOMPARE(rc, 0);
    QCOMPARE(QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts),
             (QStringList{"datetime 29.03.2026 01:00:00", "datetime 29.03.2026 02:00:00",
                          "datetime 29.03.2026 03:00:00"}));
  }

  void rangesRoundAndFlagsRead() {
    const QDateTime ten(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
    const std::pair<int, int> hourly[] = {{180, 3}, {20, 0}, {30, 0}, {40, 1}, {90, 2}, {150, 2}, {-60, -1}};
    for (const auto& [minutes, n] : hourly) QCOMPARE(HourCount(ten, ten.addSecs(minutes * 60), 24), n);
    QCOMPARE(HourCount(ten, ten.addSecs(3600), 144), 6);  // ten-minute periods
    QCOMPARE(DayCount(QDate(2024, 3, 1), QDate(2024, 3, 1)), 0);
    QCOMPARE(DayCount(QDate(2024, 3, 1), QDate(2024, 3, 3)), 2);
    QCOMPARE(FlagText(0x21), QString("100001"));
    QCOMPARE(FlagText(0xFFC0), QString("000000"));
    QCOMPARE(M<QTableWidget>("Hour_archive_list")->item(0, 3)->text(),
             QString("Флаги нештатных ситуаций и отказов"));
    QCOMPARE(M<QPushButton>("Clear_archive")->text(), QString("Очистка ахивов"));
  }

  void shortRangesAreRefused() {
    SetRange("Hour_archive", QDateTime(FYesterday, QTime(10, 0)), QDateTime(FYesterday, QTime(10, 30)));
    M<QPushButton>("Hour_archive_read")->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    QCOMPARE(OpenMessageBox()->text(),
             QString("Установленный диапозон меньше периода архивирования. Проверьте время диапозона."));
    CloseMessageBoxes();
    SetRange("Day_archive", QDateTime(FYesterday, QTime()), QDateTime(FYesterday, QTime()));
    M<QPushButton>("Day_archive_read")->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    QCOMPARE(OpenMessageBox()->text(),
             QString("Установленный диапозон меньше периода архивирования. Проверьте даты диапозона."));
    QCOMPARE(M<QTableWidget>("Day_archive_list")->rowCount(), 2);
  }

  void eachArchiveReadsItsRecords_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<int>("step");
    const QDate d = FYesterday;
    QTest::newRow("hourly") << "Hour_archive" << QDateTime(d, QTime(10, 0)) << QDateTime(d, QTime(13, 0))
                            << 3600;
    QTest::newRow("daily") << "Day_archive" << QDateTime(d.addDays(-3), QTime()) << QDateTime(d, QTime())
                           << 86400;
    QTest::newRow("periodic") << "Random_archive" << QDateTime(d, QTime(8, 0)) << QDateTime(d, QTime(9, 0))
                              << 900;
  }
  void eachArchiveReadsItsRecords() {
    QFETCH(QString, prefix);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(int, step);
    SetRange(prefix, from, to);
    QTableWidget* g = Read(prefix);
    const int n = static_cast<int>(from.secsTo(to) / step);
    QCOMPARE(g->rowCount(), n + 2);  // header, one row a record, the empty row
    QCOMPARE(M<QProgressBar>(prefix + "_progress")->value(), n);
    QCOMPARE(FMain->Stat->text(), QString("Чтение прошло успешно."));
    for (int k = 0; k < n; ++k) {
      const QStringList row = Row(g, k + 1);
      // Each record is the one of the period asked for, stamped with the period's start.
      QCOMPARE(row[0], from.addSecs(qint64{step} * k).toString("dd.MM.yyyy HH:mm:ss"));
      QCOMPARE(row[1].toLongLong() > 0, true);
      QVERIFY2(QRegularExpression("^[01]{6}$").match(row[3]).hasMatch(), qPrintable(row[3]));
      const double lo = ParseNumber(row[4]), hi = ParseNumber(row[5]), avg = ParseNumber(row[6]);
      QVERIFY2(lo <= avg && avg <= hi, qPrintable(row.join(' ')));
      // The test's Russian locale: levels with a decimal comma, like every number of the window.
      QVERIFY(QRegularExpression("^-?\\d+,\\d{3}$").match(row[6]).hasMatch());
    }
    QVERIFY(Row(g, n + 1).join("").isEmpty());
  }

  void recordsBeforeTheArchiveShowADash() {
    const QDate old = QDate::currentDate().addDays(-60);
    SetRange("Day_archive", QDateTime(old, QTime()), QDateTime(old.addDays(2), QTime()));
    QTableWidget* g = Read("Day_archive");
    QCOMPARE(g->rowCount(), 4);
    QCOMPARE(Row(g, 1), (QStringList{"-", "", "", "", "", "", ""}));
    QCOMPARE(Row(g, 2)[0], QString("-"));
  }

  void modeLogShowsErasedSlotsAsDash() {
    M<QSpinBox>("Mode_change_log_ind")->setValue(0);
    M<QSpinBox>("Mode_change_log_count_record")->setValue(40);
    QTableWidget* g = Read("Mode_change_log");
    QCOMPARE(g->rowCount(), 42);
    int dashes = 0;
    for (int r = 1; r <= 40; ++r) {
      const QStringList row = Row(g, r);
      if (row[0] == "-") {
        ++dashes;
        QVERIFY(row[1].isEmpty());
      } else {
        QVERIFY2(QStringList({"Работа", "Сервис", "Настройка"}).contains(row[1]), qPrintable(row.join(' ')));
      }
    }
    QVERIFY2(dashes > 0 && dashes < 40, qPrintable(QString::number(dashes)));
  }

  void cancelStopsWithinOneExchange() {
    SetRange("Hour_archive", QDateTime(FYesterday.addDays(-20), QTime()), QDateTime(FYesterday, QTime()));
    auto* progress = M<QProgressBar>("Hour_archive_progress");
    M<QPushButton>("Hour_archive_read")->click();
    QCOMPARE(progress->maximum(), 20 * 24);
    QTRY_VERIFY_WITH_TIMEOUT(progress->value() >= 3, kLong);
    M<QPushButton>("Hour_archive_cancel")->click();
    const int at = progress->value();
    QVERIFY(M<QPushButton>("Hour_archive_read")->isEnabled());
    // A request queued behind the cancel: once its answer is in, every archive answer still queued
    // before it would have come too.
    auto* period = M<QComboBox>("Random_archive_period");
    period->setCurrentIndex(-1);
    M<QPushButton>("Random_archive_period_read")->click();
    QTRY_COMPARE_WITH_TIMEOUT(period->currentText(), QString("15 мин"), kLong);
    QVERIFY2(progress->value() <= at + 1, qPrintable(QString("%1 -> %2").arg(at).arg(progress->value())));
    QCOMPARE(M<QTableWidget>("Hour_archive_list")->rowCount(), progress->value() + 2);
  }

  // Each grid holds what kavrinctl, another client of the same server and link, reads with function 65
  // for the same range, across the start of the simulator's archives (40 days back), where the periods
  // before it show "-"; the mode log by index, erased slots included.
  void gridRowsEqualWhatKavrinctlReads_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<QStringList>("args");
    const QDate start = QDate::currentDate().addDays(-40);
    auto range = [](const char* kind, const QDateTime& from, const QDateTime& to, bool dates = false) {
      const QString f = dates ? "yyyy-MM-dd" : "yyyy-MM-ddTHH:mm:ss";
      return QStringList{kind, from.toString(f), to.toString(f)};
    };
    const QDateTime h0(start.addDays(-1), QTime(21, 0)), h1(start, QTime(3, 0));
    QTest::newRow("hourly") << "Hour_archive" << h0 << h1 << range("hourly", h0, h1);
    const QDateTime d0(start.addDays(-2), QTime()), d1(start.addDays(3), QTime());
    QTest::newRow("daily") << "Day_archive" << d0 << d1 << range("daily", d0, d1, true);
    const QDateTime p0(start.addDays(-1), QTime(23, 0)), p1(start, QTime(1, 0));
    QTest::newRow("periodic") << "Random_archive" << p0 << p1 << range("periodic", p0, p1);
    QTest::newRow("mode log") << "Mode_change_log" << QDateTime() << QDateTime()
                              << QStringList{"mode-log", "0", "6"};
  }
  void gridRowsEqualWhatKavrinctlReads() {
    QFETCH(QString, prefix);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(QStringList, args);
    if (from.isValid()) {
      SetRange(prefix, from, to);
    } else {
      M<QSpinBox>("Mode_change_log_ind")->setValue(args[1].toInt());
      M<QSpinBox>("Mode_change_log_count_record")->setValue(args[2].toInt());
    }
    QTableWidget* g = Read(prefix);

    QByteArray out;
    const int rc = RunProgram(qEnvironmentVariable("KAVRIN_BUILD_DIR") + "/tools/kavrinctl/kavrinctl",
                              QStringList{"modbus", "--transport", "rs485", "--port", FPort, "--speed",
                                          "115200", "--addr", "1", "archive"} +
                                  args,
                              out);
    QCOMPARE(rc, 0);
    const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 4, qPrintable(QString::fromUtf8(out)));
    QCOMPARE(g->rowCount(), lines.size() + 2);  // header, the records, the empty row
    int missing = 0, present = 0;
    for (int k = 0; k < lines.size(); ++k) {
      const QJsonObject j = QJsonDocument::fromJson(lines[k].toUtf8()).object();
      QCOMPARE(j["result"].toInt(-1), 0);
      (j["time"].isNull() ? missing : present)++;
      QCOMPARE(Row(g, k + 1), GridRow(j));
    }
    // The range reaches both sides: periods without a record (slots erased) and records.
    QVERIFY2(missing > 0 && present > 0, qPrintable(QString("%1 / %2").arg(missing).arg(present)));
  }

  void exportedWorkbookReadsBack() {
    SetRange("Hour_archive", QDateTime(FYesterday, QTime(10, 0)), QDateTime(FYesterday, QTime(12, 0)));
    QTableWidget* g = Read("Hour_archive");
    QCOMPARE(g->rowCount(), 4);
    const QString path = FDir.path() + "/archive.xlsx";
    QVERIFY(FMain->Archives->SaveGrid(g, path));
    QByteArray out;
    // openpyxl comes as a Debian package: the system's interpreter has it, a user's own may not.
    const int rc = RunProgram(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                              {"-c", R"(
import sys, openpyxl, datetime
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
for row in ws.iter_rows(min_row=1, max_row=ws.max_row, min_col=2, max_col=8):
    print("|".join("" if c.value is None else (type(c.value).__name__ + "=" + (c.value.strftime("%d.%m.%Y %H:%M:%S") if isinstance(c.value, datetime.datetime) else str(c.value)) + "=" + c.number_format + "=" + str(c.border.left.style)) for c in row))
print("A1", ws["A1"].value)
)",
                               path},
                              out);
    QCOMPARE(rc, 0);
    const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // A fresh sheet is filled from B2, under its first row: the empty first row, the header, two records,
    // the empty row, and A1.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QString(6, '|'));
    QVERIFY2(lines[1].startsWith("str=Время архивирования=General=thin|"), qPrintable(lines[1]));
    for (int r = 1; r <= 2; ++r) {
      const QStringList cells = lines[r + 1].split('|');
      const QStringList grid = Row(g, r);
      QCOMPARE(cells[0], "datetime=" + grid[0] + "=dd.mm.yyyy hh:mm:ss=thin");
      QCOMPARE(cells[1], "int=" + grid[1] + "=General=thin");
      QCOMPARE(cells[3], "str=" + grid[3] + "=General=thin");
      // Levels are numbers shown with three decimals, as in the grid.
      QVERIFY2(QRegularExpression("^(float|int)=[-0-9.]+=0\\.000=thin$").match(cells[6]).hasMatch(),
               qPrintable(cells[6]));
      QCOMPARE(LocaleDecimal(cells[6].section('=', 1, 1).toDouble(), 3), grid[6]);
    }
    QCOMPARE(lines[5], QString("A1 None"));

    // CSV for scripts: the filled rows.
    QVERIFY(FMain->Archives->SaveGrid(g, FDir.path() + "/archive.csv"));
    QFile csv(FDir.path() + "/archive.csv");
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList csvLines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(csvLines.size(), 3);
    // The levels the grid shows with the locale's decimal comma go out with a point.
    QStringList csvRow = Row(g, 1);
    QVERIFY2(csvRow[4].contains(','), qPrintable(csvRow[4]));
    for (int c = 4; c < 7; ++c) csvRow[c].replace(',', '.');
    QCOMPARE(csvLines[1], csvRow.join(','));
  }

  void measurementChartsAndTheirLog() {
    TMeasureCharts* charts = FMain->Charts;
    QCOMPARE(M<QPushButton>("Graf_Save")->text(), QString("Сохранить в bmp"));
    charts->Folder = FDir.path();
    M<QCheckBox>("Save_data_Graf")->setChecked(true);
    M<QPushButton>("Start_read_mes")->click();
    QVERIFY(charts->Logging());
    QVERIFY2(!M<QCheckBox>("Save_data_Graf")->isEnabled(), "the log cannot be switched while measuring");
    QTRY_VERIFY_WITH_TIMEOUT(charts->Graf_Range->count() >= 3, kLong);
    M<QPushButton>("Stop_read_mes")->click();
    QVERIFY(!charts->Logging());
    QVERIFY(M<QCheckBox>("Save_data_Graf")->isEnabled());
    const int n = charts->Graf_Range->count();
    QTest::qWait(2500);  // no more points once stopped
    QCOMPARE(charts->Graf_Range->count(), n);
    QCOMPARE(charts->Graf_Signal->count(), n);
    const std::pair<const char*, QLineSeries*> logs[] = {{"/Дистанция.txt", charts->Graf_Range},
                                                         {"/Уровень.txt", charts->Graf_Signal}};
    for (const auto& [name, series] : logs) {
      QFile f(FDir.path() + QString::fromUtf8(name));
      QVERIFY(f.open(QIODevice::ReadOnly));
      const QString text = QString::fromUtf8(f.readAll());
      QVERIFY(text.endsWith("\r\n"));
      const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
      QCOMPARE(lines.size(), n);
      for (int i = 0; i < n; ++i) {
        const QPointF p = series->at(i);
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(p.x()));
        QCOMPARE(lines[i].section('\t', 1), QLocale().toString(p.y(), 'f', 3));
        QVERIFY2(lines[i].section('\t', 0, 0).endsWith(t.toString(" HH:mm:ss")), qPrintable(lines[i]));
        if (i > 0) QVERIFY(p.x() > series->at(i - 1).x());
      }
    }
    // Distance and level of each answer add up to the level basis.
    for (int i = 0; i < n; ++i)
      QVERIFY(std::fabs(charts->Graf_Range->at(i).y() + charts->Graf_Signal->at(i).y() - 20.0) < 0.01);

    // Images, and a folder that cannot take files: a message, the points stay.
    QVERIFY(charts->Save("png"));
    for (const char* name : {"/Дистанция.png", "/Уровень.png"})
      QVERIFY(!QImage(FDir.path() + QString::fromUtf8(name)).isNull());
    charts->Folder = FDir.path() + "/archive.csv";  // a file, not a folder
    QVERIFY(!charts->Save("bmp"));
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    CloseMessageBoxes();
    M<QPushButton>("Start_read_mes")->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    QVERIFY2(OpenMessageBox()->text().startsWith("Не удалось создать файл"),
             qPrintable(OpenMessageBox()->text()));
    QVERIFY(!M<QCheckBox>("Save_data_Graf")->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(charts->Graf_Range->count() >= 1, kLong);
    M<QPushButton>("Stop_read_mes")->click();
  }

  // The export's file dialog starts in the folder of the last file saved; a folder that took no file is
  // not remembered, and a pseudo-filesystem (where listing can block the program) is never a start.
  void exportFolderIsRememberedAfterASave() {
    const QString home = QDir::homePath();
    for (const QString pseudo : {"/proc", "/proc/self", "/sys/class", "/sys"})
      QCOMPARE(DialogStartFolder(pseudo), home);
    QCOMPARE(DialogStartFolder(FDir.path() + "/no-such-folder"), home);
    QCOMPARE(DialogStartFolder(FDir.path()), FDir.path());
    {
      QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Kavrin", "LevelMonitor");
      settings.setValue("ExportFolder", "/proc/self/fd");
    }
    QCOMPARE(TArchivePages::ExportFolder(), home);

    const QString exports = FDir.path() + "/exports";
    QVERIFY(QDir().mkpath(exports));
    QTableWidget* grid = M<QTableWidget>("Hour_archive_list");
    QVERIFY(FMain->Archives->SaveGrid(grid, exports + "/a.csv"));
    QCOMPARE(TArchivePages::ExportFolder(), exports);
    QVERIFY(!FMain->Archives->SaveGrid(grid, exports + "/no-such-folder/a.xlsx"));
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    CloseMessageBoxes();
    QCOMPARE(TArchivePages::ExportFolder(), exports);
  }

  void exportToAnUnwritableFolderSaysWhy() {
    // A "folder" that is a file cannot be written into, whoever runs the test.
    const QString dir = FDir.path() + "/not-a-folder";
    {
      QFile f(dir);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    for (const QString name : {"/a.xlsx", "/a.csv"}) {
      QVERIFY(!FMain->Archives->SaveGrid(M<QTableWidget>("Hour_archive_list"), dir + name));
      QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
      QVERIFY2(OpenMessageBox()->text().startsWith("Не удалось сохранить файл «" + dir + name + "»: "),
               qPrintable(OpenMessageBox()->text()));
      QVERIFY(!QFile::exists(dir + name));
      CloseMessageBoxes();
    }
    // The grid keeps what it shows.
    QCOMPARE(M<QTableWidget>("Hour_archive_list")->rowCount(), 4);
  }
};

QTEST_MAIN(ArchiveTest)
#include "monitor_archive_test.moc"
