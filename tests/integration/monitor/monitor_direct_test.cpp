// LevelMonitor's page "Настройка ZODA", offscreen, against the simulated gauge in its direct protocol:
// the unit's settings read into the controls, a change written and read back, live signal dumps and
// target lists on the charts until "Стоп".
#include <pty.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "monitor/connect_dialog.h"
#include "monitor/direct_page.h"
#include "monitor/main_window.h"
#include "tests/integration/monitor/monitor_test_child.h"

using namespace kavrin;
using namespace kavrin::monitor;

class DirectTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;
  std::unique_ptr<Child> FSim;
  std::unique_ptr<TForm1> FMain;
  std::unique_ptr<TForm2> FDialog;

  template <class T>
  T* M(const QString& name) {
    T* w = FMain->findChild<T*>(name);
    if (!w) qFatal("no control %s", qPrintable(name));
    return w;
  }
  QString Text(const QString& name) { return M<QLineEdit>(name)->text(); }
  bool Idle() { return FMain->Direct.ComReady && FMain->Direct.ComQueue()->isEmpty(); }
  void Type(const QString& name, const QString& text) {
    auto* e = M<QLineEdit>(name);
    e->setText(text);
    e->setModified(true);
    emit e->editingFinished();
  }
  // Reads steps 1..8 again, as a connection does.
  void ReadAll() {
    QTRY_VERIFY_WITH_TIMEOUT(Idle(), kLong);
    FMain->Direct.ParamStep = 1;
    for (int i = 0; i < 8; ++i) FMain->Direct.ComQueue()->Enqueue(cmdParam);
    QTRY_VERIFY_WITH_TIMEOUT(FMain->Direct.ParamStep == 9 && Idle(), kLong);
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", (FDir.path() + "/config").toUtf8());
    FSim = std::make_unique<Child>(
        qEnvironmentVariable("KAVRIN_BUILD_DIR") + "/tools/kavrin-gauge-sim/kavrin-gauge-sim",
        QStringList{"--pty", "--seed", "3", "--direct"});
    const QString port = FSim->FirstLine();
    QVERIFY2(port.startsWith("/dev/"), qPrintable(port));
    FMain = std::make_unique<TForm1>();
    FDialog = std::make_unique<TForm2>(FMain.get());
    FMain->Dialog = FDialog.get();
    FDialog->FormCreate();
    FDialog->show();
    FDialog->Mode_Radar->SetItemIndex(1);
    FDialog->Com_port->setCurrentText(port);
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(FMain->isVisible() && FMain->DirectConnected, kLong);
    QTRY_VERIFY_WITH_TIMEOUT(FMain->Direct.ParamStep == 9 && Idle(), kLong);
  }

  void cleanupTestCase() {
    CloseMessageBoxes();
    FDialog.reset();
    FMain.reset();
    FSim.reset();
  }

  void settingsOfTheUnitFillTheControls() {
    QCOMPARE(Text("Limits_threshold_visual"), QString("5"));
    QCOMPARE(M<QSlider>("Limits_threshold")->value(), 5);
    QCOMPARE(M<TRadioGroup>("Target_mode")->ItemIndex(), 0);
    QCOMPARE(M<QRadioButton>("Target_mode_0")->text(), QString("Многоцелевой режим"));
    QCOMPARE(M<QRadioButton>("Target_mode_1")->text(), QString("Одноцелевой режим"));
    QCOMPARE(Text("min_range_visual"), QString("0,5"));
    QCOMPARE(Text("max_range_visual"), QString("30"));
    QCOMPARE(M<QSlider>("max_range_bar")->value(), 30);
    QCOMPARE(Text("min_signal_visual"), QString("10"));
    QCOMPARE(Text("max_signal_visual"), QString("150"));
    QCOMPARE(M<QComboBox>("Filter_type")->currentIndex(), 0);
    QVERIFY(!M<QCheckBox>("SingleFilter_check")->isChecked());
    QVERIFY(!M<QComboBox>("Filter_type")->isEnabled());
    // Read values are not written back: nothing was queued by showing them.
    QVERIFY(FMain->Direct.ComQueue()->isEmpty());
    QCOMPARE(M<QPushButton>("WriteAllEEProm")->text(), QString("Записать все параметры в EEProm"));
  }

  void changesReachTheUnitAndReadBack() {
    Type("max_range_visual", "45");  // above the unit's limit
    QCOMPARE(Text("max_range_visual"), QString("40,0"));
    QCOMPARE(FDialog->ThreadR->MaxRange(), 40.0);
    Type("max_range_visual", "12,5");
    QCOMPARE(M<QSlider>("max_range_bar")->value(), 12);
    Type("min_signal_visual", "20");
    M<QSlider>("Limits_threshold")->setValue(-7);  // as the keyboard moves it
    QCOMPARE(Text("Limits_threshold_visual"), QString("-7"));
    ReadAll();
    QCOMPARE(Text("max_range_visual"), QString("12,5"));
    QCOMPARE(Text("min_signal_visual"), QString("20"));
    QCOMPARE(Text("Limits_threshold_visual"), QString("-7"));
    // An upper edge typed below the lower one pulls the lower one under it, in the unit too.
    Type("max_signal_visual", "15");
    QCOMPARE(Text("min_signal_visual"), QString("14,9"));
    ReadAll();
    QCOMPARE(Text("max_signal_visual"), QString("15"));
    QCOMPARE(Text("min_signal_visual"), QString("14,9"));
    // The working-window rectangle follows the edits.
    const QList<QPointF> poly = FMain->DirectPage->Target_poly->points();
    QCOMPARE(poly.size(), 5);
    QCOMPARE(poly[2], QPointF(12.5, 15));
    Type("min_signal_visual", "0");
    Type("max_signal_visual", "150");
    Type("max_range_visual", "30");
  }

  // The lower edge stays under the upper one whichever control moves: a lower bar moved above the
  // upper one stops one under it, a lower value typed above the upper one goes 0.1 under it, and the
  // unit never gets an inverted window.
  void lowerEdgeStaysUnderTheUpperFromBothSides() {
    QTRY_VERIFY_WITH_TIMEOUT(Idle(), kLong);
    Type("max_range_visual", "20");
    Type("max_signal_visual", "150");
    M<QSlider>("min_range_bar")->setValue(30);  // as the keyboard moves it
    QCOMPARE(M<QSlider>("min_range_bar")->value(), 19);
    QCOMPARE(Text("min_range_visual"), QString("19,0"));
    QCOMPARE(FDialog->ThreadR->MinRange(), 19.0);
    M<QSlider>("min_signal_bar")->setValue(200);
    QCOMPARE(M<QSlider>("min_signal_bar")->value(), 149);
    ReadAll();
    QCOMPARE(Text("min_range_visual"), QString("19"));
    QCOMPARE(Text("max_range_visual"), QString("20"));
    QCOMPARE(Text("min_signal_visual"), QString("149"));
    Type("min_range_visual", "30");
    QCOMPARE(Text("min_range_visual"), QString("19,9"));
    QCOMPARE(M<QSlider>("min_range_bar")->value(), 19);
    Type("min_signal_visual", "150");
    QCOMPARE(Text("min_signal_visual"), QString("149,9"));
    ReadAll();
    QCOMPARE(Text("min_range_visual"), QString("19,9"));
    QCOMPARE(Text("max_range_visual"), QString("20"));
    QCOMPARE(Text("min_signal_visual"), QString("149,9"));
    // An upper bar moved under the lower one pushes the lower one down.
    M<QSlider>("max_range_bar")->setValue(10);
    QCOMPARE(M<QSlider>("min_range_bar")->value(), 9);
    ReadAll();
    QCOMPARE(Text("min_range_visual"), QString("9"));
    QCOMPARE(Text("max_range_visual"), QString("10"));
    Type("min_range_visual", "0,5");
    Type("max_range_visual", "30");
    Type("min_signal_visual", "0");
  }

  // The target mode is a radio group: a click switches the unit's mode, the mode reads back from the
  // unit, and a mode read from the unit is not written again.
  void targetModeRoundTrip() {
    QTRY_VERIFY_WITH_TIMEOUT(Idle(), kLong);
    auto* group = M<TRadioGroup>("Target_mode");
    QCOMPARE(group->ItemIndex(), 0);
    QCOMPARE(group->Tag, 0);
    auto* single = M<QCheckBox>("SingleFilter_check");
    QVERIFY(!single->isChecked());
    QTest::mouseClick(M<QRadioButton>("Target_mode_1"), Qt::LeftButton);
    QCOMPARE(group->Tag, 1);
    QCOMPARE(FDialog->ThreadR->TargMode(), 1);
    // Single-target mode forces the filter on and keeps it on.
    QVERIFY(single->isChecked());
    QVERIFY(M<QComboBox>("Filter_type")->isEnabled());
    single->click();
    QVERIFY(single->isChecked());
    ReadAll();
    QCOMPARE(group->ItemIndex(), 1);
    QVERIFY(single->isChecked());
    QVERIFY(FMain->Direct.ComQueue()->isEmpty());  // what was read is not written back

    QTest::mouseClick(M<QRadioButton>("Target_mode_0"), Qt::LeftButton);
    QCOMPARE(FDialog->ThreadR->TargMode(), 0);
    ReadAll();
    QCOMPARE(group->ItemIndex(), 0);
    QCOMPARE(group->Tag, 0);
    single->click();  // off again, as the unit started
    ReadAll();
    QVERIFY(!single->isChecked());
  }

  // The commands a click queues, on a page of its own whose worker never runs, so the queue holds
  // them: three mode frames and the non-volatile memory, and the filter for single-target mode.
  void targetModeQueuesItsCommands() {
    int master = -1, slave = -1;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    TDirectState state;
    auto worker = std::make_unique<Work_comport>(
        true, ptsname(master), 115200, state, [](int32_t, int32_t, std::function<void()> done) { done(); });
    TDirectPage page(
        state, [&] { return worker.get(); }, [](const QString&) {});
    page.show();
    auto queued = [&] {
      QList<int32_t> out;
      for (int32_t c; (c = state.ComQueue()->Dequeue()) != 0;) out << c;
      return out;
    };
    auto* group = page.findChild<TRadioGroup*>("Target_mode");
    QVERIFY(group);
    state.ParamStep = 3;  // the unit reports single-target mode (0)
    state.ParamValue = 0;
    page.ReadParam();
    QCOMPARE(group->ItemIndex(), 1);
    QCOMPARE(queued(), QList<int32_t>{});
    state.ParamStep = 3;  // and multi-target mode (1)
    state.ParamValue = 1;
    page.ReadParam();
    QCOMPARE(group->ItemIndex(), 0);
    QCOMPARE(queued(), QList<int32_t>{});
    QTest::mouseClick(page.findChild<QRadioButton*>("Target_mode_1"), Qt::LeftButton);
    QCOMPARE(queued(), (QList<int32_t>{cmdTargetMode, cmdTargetMode, cmdTargetMode, cmdSaveToEEProm,
                                       cmdSingleFilterCheck}));
    QCOMPARE(state.ParamStep.load(), 0);
    QVERIFY(worker->SingleFilter());
    QTest::mouseClick(page.findChild<QRadioButton*>("Target_mode_1"), Qt::LeftButton);  // no change
    QCOMPARE(queued(), QList<int32_t>{});
    QTest::mouseClick(page.findChild<QRadioButton*>("Target_mode_0"), Qt::LeftButton);
    QCOMPARE(queued(), (QList<int32_t>{cmdTargetMode, cmdTargetMode, cmdTargetMode, cmdSaveToEEProm}));
    worker.reset();
    ::close(slave);
    ::close(master);
  }

  void livePollingDrawsUntilStop() {
    TDirectPage* page = FMain->DirectPage;
    QTRY_VERIFY_WITH_TIMEOUT(Idle(), kLong);
    page->PPRUMenu->setCurrentIndex(0);
    M<QPushButton>("Start_Live")->click();
    QVERIFY(!M<QPushButton>("Settings_connect")->isEnabled());
    QVERIFY(M<QPushButton>("Start_Live")->isHidden() && !M<QPushButton>("Stop_Live")->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(page->FFTMagnitude->count(), 3 * kDumpBins, kLong);
    QCOMPARE(page->Threshold->count(), kDumpBins);
    QTRY_VERIFY_WITH_TIMEOUT(
        Text("Count_detect").startsWith("  ") && Text("Count_detect").trimmed().toInt() > 0, kLong);
    // The surface echo stands above the threshold somewhere.
    bool above = false;
    for (int i = 0; i < kDumpBins; ++i)
      above = above || page->FFTMagnitude->at(3 * i + 1).y() > page->Threshold->at(i).y();
    QVERIFY(above);
    // Switching the page switches to target lists while polling runs.
    page->PPRUMenu->setCurrentIndex(1);
    QTRY_VERIFY_WITH_TIMEOUT(page->Target_point->count() > 0 && page->Target_time.size() >= 3, kLong);
    QVERIFY(Text("Target_count").startsWith("   "));
    // Under the test's Russian locale, with the decimal comma the rest of the page has.
    QCOMPARE(Text("Range_visual"),
             QString::asprintf("%.3f", page->Target_point->points().last().x()).replace(".", ","));
    M<QPushButton>("Stop_Live")->click();
    QVERIFY(M<QPushButton>("Settings_connect")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Idle(), kLong);
    const std::size_t bars = page->Target_time.size();
    QTest::qWait(2000);  // polling would have added bars by now
    QCOMPARE(page->Target_time.size(), bars);
  }
};

QTEST_MAIN(DirectTest)
#include "monitor_direct_test.moc"
