// LevelMonitor's language: the translator installed as main() does, for the locale ctest sets
// (LANG=en_US.UTF-8 or LANG=ru_RU.UTF-8, the other locale variables cleared), then the windows built.
#include <QAbstractAxis>
#include <QAbstractSeries>
#include <QDateTimeAxis>
#include <QFontMetrics>
#include <QMessageBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "monitor/archive_pages.h"
#include "monitor/charts.h"
#include "monitor/connect_dialog.h"
#include "monitor/direct_page.h"
#include "monitor/main_window.h"
#include "tests/unit/l10n/l10n_checks.h"

using namespace kavrin::monitor;

namespace {

// The archive grids hold what the exports write to files, which stays the same in every language.
bool ArchiveGrid(const QWidget* w) {
  if (!qobject_cast<const QTableWidget*>(w)) return false;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<const TArchivePages*>(p)) return true;
  return false;
}

}  // namespace

class MonitorL10nTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    kavrin::test::InstallExpectedTranslator(QStringLiteral("LevelMonitor"), FEnglish);
    if (QTest::currentTestFailed()) return;
    FMain = std::make_unique<TForm1>();
    FDialog = std::make_unique<TForm2>(FMain.get());
    FMain->Dialog = FDialog.get();
  }

  void cleanupTestCase() {
    if (FMain) FMain->Dialog = nullptr;
    FDialog.reset();
    FMain.reset();
  }

  void connectionDialog_data() {
    kavrin::test::AddCaptionColumns();
    QTest::newRow("window") << "Form2"
                            << "Настройки подключения"
                            << "Connection settings";
    QTest::newRow("mode") << "Mode_Radar"
                          << "Режим"
                          << "Mode";
    QTest::newRow("modbus") << "Mode_Radar_0"
                            << "Соединение по ModBus"
                            << "Modbus connection";
    QTest::newRow("direct") << "Mode_Radar_1"
                            << "Настройка напрямую ZODA"
                            << "Direct ZODA setup";
    QTest::newRow("port") << "Com_port_label"
                          << "Адрес COM-порта"
                          << "Serial port";
    QTest::newRow("speed") << "Baud_rate_label"
                           << "Скорость"
                           << "Baud rate";
    QTest::newRow("address") << "DevAdr_lable"
                             << "Адрес прибора"
                             << "Device address";
    QTest::newRow("connect") << "Connect"
                             << "Подключение"
                             << "Connect";
    QTest::newRow("disconnect") << "Disconnect"
                                << "Отключение"
                                << "Disconnect";
  }
  void connectionDialog() { kavrin::test::VerifyCaptionRow(FDialog.get(), FEnglish); }

  // A message box of the dialog: a refused device address, before anything is connected.
  void refusedAddress() {
    FDialog->Mode_Radar->SetItemIndex(0);
    FDialog->DeviceAdr->setText(QStringLiteral("0"));
    FDialog->Connect->click();
    auto* box = FDialog->findChild<QMessageBox*>(QStringLiteral("MessageBox"));
    QVERIFY(box);
    QCOMPARE(box->text(), FEnglish
                              ? QStringLiteral("“0” is not a device address (a whole number from 1 to 247).")
                              : QStringLiteral("«0» не является адресом прибора (целое число от 1 до 247)."));
    box->close();
  }

  // Numbers shown in the windows take the locale's decimal separator, the same on the Modbus pages and
  // on the direct page (a comma under Russian, a point under English): values from answers of the
  // gauge fed to the window as the components deliver them, and values of the radar unit.
  void oneDecimalSeparator() {
    const QString sep = FEnglish ? QStringLiteral(".") : QStringLiteral(",");
    auto text = [&](const char* name) {
      return FMain->findChild<QLineEdit*>(QString::fromLatin1(name))->text();
    };
    FMain->ModbusMaster1Exchange(
        32, 1, 3,
        kavrin::TVariant::Array({kavrin::TVariant(2.5f), kavrin::TVariant(16.25f)}, 0, kavrin::varSingle), 0);
    QCOMPARE(text("Lower_ustavka"), "2" + sep + "500");
    QCOMPARE(text("Upper_ustavka"), "16" + sep + "250");
    FMain->ModbusMaster1Exchange(50, 1, 3,
                                 kavrin::TVariant::Array({kavrin::TVariant(1.5f), kavrin::TVariant(12.0f),
                                                          kavrin::TVariant(0.0f), kavrin::TVariant(20.0f)},
                                                         0, kavrin::varSingle),
                                 0);
    QCOMPARE(text("Time_cur"), "1" + sep + "50");
    FMain->ModbusMaster1Exchange(3, 1, 4, kavrin::TVariant(7141.3125f), 0);
    QVERIFY2(text("Vol").startsWith("7141" + sep + "313 "), qPrintable(text("Vol")));

    // The radar unit's lower range edge (parameter step 4) and a target's distance.
    FMain->Direct.ParamStep = 4;
    FMain->Direct.ParamValue = 0.5;
    FMain->DirectPage->ReadParam();
    QCOMPARE(text("min_range_visual"), "0" + sep + "5");
    FMain->Direct.TargetList = {{16.122, 40.0}};
    FMain->Direct.TargetCount = 1;
    FMain->DirectPage->ShowTargets();
    QCOMPARE(text("Range_visual"), "16" + sep + "122");
    // A bar moved by the user: its edit shows the whole metres with one decimal.
    FMain->findChild<QSlider*>(QStringLiteral("max_range_bar"))->setValue(25);
    QCOMPARE(text("max_range_visual"), "25" + sep + "0");
  }

  // Time axes at a chart's narrow, default and wide sizes and for spans from a second to half an hour:
  // ticks on whole seconds (or minutes), each label narrower than the room between ticks, no two labels
  // alike, the whole span shown.
  void timeAxesFitTheirLabels() {
    for (const int width : {360, 480, 900}) {
      TChartView view(QStringLiteral("axis_test"));
      SetTimeAxes(view.chart(), nullptr, QStringLiteral("m"));
      view.resize(width, 300);
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      auto* axis = qobject_cast<QDateTimeAxis*>(view.chart()->axes(Qt::Horizontal).value(0));
      QVERIFY(axis);
      const QDateTime t0(QDate(2026, 3, 9), QTime(13, 20, 5, 300));
      for (const qint64 spanMs : {1000, 2500, 12000, 61000, 1800000}) {
        SetTimeRange(axis, t0, t0.addMSecs(spanMs));
        QCoreApplication::processEvents();
        const QString at = QStringLiteral("width %1, span %2 ms").arg(width).arg(spanMs);
        QVERIFY2(axis->min() <= t0 && axis->max() >= t0.addMSecs(spanMs), qPrintable(at));
        const int intervals = axis->tickCount() - 1;
        QVERIFY2(intervals >= 1, qPrintable(at));
        const qint64 shown = axis->min().msecsTo(axis->max());
        QVERIFY2(shown % intervals == 0 && (shown / intervals) % 1000 == 0, qPrintable(at));
        QCOMPARE(axis->min().time().msec(), 0);
        QStringList labels;
        for (int k = 0; k <= intervals; ++k)
          labels << axis->min().addMSecs(k * (shown / intervals)).toString(axis->format());
        QVERIFY2(labels.removeDuplicates() == 0, qPrintable(at + ": " + labels.join(' ')));
        const qreal room = view.chart()->plotArea().width() / intervals;
        for (const QString& label : labels)
          QVERIFY2(QFontMetrics(axis->labelsFont()).horizontalAdvance(label) < room,
                   qPrintable(at + ": " + label));
      }
    }
  }

  // At the window's default size every grid shows all its columns without sideways scrolling, and no
  // cell's text is cut (a heading may wrap at its spaces).
  void gridsNeedNoSideScrolling() {
    FMain->show();
    QVERIFY(QTest::qWaitForWindowExposed(FMain.get()));
    auto* pages = FMain->findChild<QTabWidget*>(QStringLiteral("ModBusMenu"));
    auto* archives = FMain->findChild<QTabWidget*>(QStringLiteral("Archive_list"));
    const std::pair<int, int> shown[] = {{3, 0}, {4, 0}, {4, 1}, {4, 2}, {4, 3}};
    for (const auto& [page, archive] : shown) {
      pages->setCurrentIndex(page);
      archives->setCurrentIndex(archive);
      QCoreApplication::processEvents();
      for (auto* grid : FMain->findChildren<QTableWidget*>()) {
        if (!grid->isVisible()) continue;
        QVERIFY2(grid->horizontalScrollBar()->maximum() == 0, qPrintable(grid->objectName()));
        const QFontMetrics fm(grid->font());
        for (int r = 0; r < grid->rowCount(); ++r)
          for (int c = 0; c < grid->columnCount(); ++c) {
            const QTableWidgetItem* item = grid->item(r, c);
            if (!item) continue;
            int widest = 0;
            for (const QString& word : item->text().split(QLatin1Char(' ')))
              widest = std::max(widest, fm.horizontalAdvance(r == 0 ? word : item->text()));
            QVERIFY2(widest < grid->columnWidth(c), qPrintable(grid->objectName() + ": " + item->text()));
          }
      }
    }
    FMain->hide();
  }

  // Qt's own buttons speak the language too.
  void qtOwnTexts() { kavrin::test::VerifyQtOwnTexts(FEnglish); }

  // Every caption of both windows, the charts included, is English; only the data of the archive
  // grids stays as the files have it.
  void nothingLeftInRussian() {
    if (!FEnglish) QSKIP("the English windows only");
    QStringList found = kavrin::test::RussianTexts(FDialog.get());
    found += kavrin::test::RussianTexts(FMain.get(), ArchiveGrid);
    for (auto* view : FMain->findChildren<TChartView*>()) {
      QStringList texts{view->chart()->title()};
      for (auto* axis : view->chart()->axes()) texts << axis->titleText();
      for (auto* series : view->chart()->series()) texts << series->name();
      for (const QString& t : texts)
        if (kavrin::test::HasCyrillic(t)) found << view->objectName() + QStringLiteral(": ") + t;
    }
    kavrin::test::VerifyNoneFound(found);
  }

  // The catalogue in the tree: every entry translated, in English, with its placeholders.
  void catalogue() { kavrin::test::VerifyCatalogue(QStringLiteral(KAVRIN_CATALOGUE)); }

 private:
  bool FEnglish = false;
  std::unique_ptr<TForm1> FMain;
  std::unique_ptr<TForm2> FDialog;
};

QTEST_MAIN(MonitorL10nTest)
#include "monitor_l10n_test.moc"
