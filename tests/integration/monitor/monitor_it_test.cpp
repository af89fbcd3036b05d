// LevelMonitor's windows, offscreen, against the real exchange server and the simulated gauge: the
// connection dialog on both paths, the Modbus pages' reads and writes, result texts, alarm colours.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "monitor/connect_dialog.h"
#include "monitor/main_window.h"
#include "tests/integration/monitor/monitor_test_child.h"
#include "tests/support/pty_pair.h"

using namespace kavrin;
using namespace kavrin::monitor;

// Runs the server once for the whole run, while each test starts its own simulator and windows.
// cleanup drops the simulator and windows after every test, so no test sees another's gauge state
// or open dialog.
class MonitorTest : public QObject {
  Q_OBJECT

 private:
  // Holds the server's socket and the config home that initTestCase points the environment at; the
  // directory and everything in it are removed when the test object ends.
  QTemporaryDir FDir;
  // FServer lives from initTestCase to cleanupTestCase, except that silentGaugeAndLostLink ends it
  // and starts a new one. FSim is replaced by StartSim and dropped by cleanup.
  std::unique_ptr<Child> FServer, FSim;
  // The pseudo-terminal path the simulator prints as its first line; the dialog's port is set to
  // it, and the settings file is expected to contain it.
  QString FSimPath;
  std::unique_ptr<TForm1> FMain;
  // NewWindows and cleanup reset the dialog before the main window it was constructed with, so it
  // never outlives that window.
  std::unique_ptr<TForm2> FDialog;

  // Looks a control up by object name in the main window only. A missing name aborts the whole run
  // with qFatal, because QVERIFY returns from the function and cannot be used where a pointer must
  // be returned.
  template <class T>
  T* M(const char* name) {
    T* w = FMain->findChild<T*>(QString::fromLatin1(name));
    if (!w) qFatal("no control %s", name);
    return w;
  }
  QString Text(const char* name) { return M<QLineEdit>(name)->text(); }
  // A disabled button fails the test without being clicked. QVERIFY2 returns only from this
  // helper, so the calling test goes on and its next wait reports the result.
  void Click(const char* name) {
    auto* b = M<QPushButton>(name);
    QVERIFY2(b->isEnabled(), name);
    b->click();
  }

  // Dropping the old simulator first stops it and frees its pseudo-terminal before a new one is
  // spawned. The fixed seed keeps the gauge's values the same from run to run, and extra passes
  // test-specific switches such as --clock 0 or --direct.
  void StartSim(const QStringList& extra = {}) {
    FSim.reset();
    // With KAVRIN_BUILD_DIR unset the path starts at the root. The spawn then fails, the first
    // line comes back empty, and the check below fails.
    const QString bin = qEnvironmentVariable("KAVRIN_BUILD_DIR") + "/tools/kavrin-gauge-sim/kavrin-gauge-sim";
    FSim = std::make_unique<Child>(bin, QStringList{"--pty", "--seed", "3"} + extra);
    FSimPath = FSim->FirstLine();
    // The line is printed on failure so a wrong first line of output can be seen.
    QVERIFY2(FSimPath.startsWith("/dev/"), qPrintable(FSimPath));
  }

  // Every connection starts from fresh windows. The main window learns its dialog through the
  // Dialog field, and FormCreate is called before show. The settings test expects the settings
  // file to exist once this returns.
  void NewWindows() {
    FDialog.reset();
    FMain.reset();
    FMain = std::make_unique<TForm1>();
    FDialog = std::make_unique<TForm2>(FMain.get());
    FMain->Dialog = FDialog.get();
    FDialog->FormCreate();
    FDialog->show();
  }

  // Needs KAVRIN_ENDPOINT set beforehand, as initTestCase does. The spawned server inherits the
  // environment, and its socket file appearing in FDir is taken as the sign that it listens.
  void StartServer() {
    FServer = std::make_unique<Child>(qEnvironmentVariable("KAVRIN_BUILD_DIR") + "/server/shell/KavrinSrv",
                                      QStringList{});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(FDir.path() + "/kavrinsrv.sock"), kLong);
  }

  // Item 0 of Mode_Radar is the Modbus path through the server; the tests use item 1 for the
  // direct connection. The main window becoming visible is the only sign of success waited for,
  // and a failed connect lets the wait run out after kLong.
  void ConnectModbus() {
    NewWindows();
    FDialog->Mode_Radar->SetItemIndex(0);
    FDialog->Com_port->setCurrentText(FSimPath);
    FDialog->Baud_rate->setCurrentText("9600");
    FDialog->DeviceAdr->setText("1");
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(FMain->isVisible(), kLong);
  }

 private slots:
  // The environment is set before the server is spawned so the child gets the same endpoint.
  // XDG_CONFIG_HOME moves XDG-style configuration lookups into the temporary directory.
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("KAVRIN_ENDPOINT", ("unix:" + FDir.path() + "/kavrinsrv.sock").toUtf8());
    qputenv("XDG_CONFIG_HOME", (FDir.path() + "/config").toUtf8());
    StartServer();
  }

  // Open message boxes are closed first, then the windows, then the simulator, so no window
  // outlives the gauge it talks to.
  void cleanup() {
    CloseMessageBoxes();
    FDialog.reset();
    FMain.reset();
    FSim.reset();
  }

  // silentGaugeAndLostLink restarts the server at its end, so this always has one to stop when
  // that test passes.
  void cleanupTestCase() { FServer.reset(); }

  // Pure conversions with no server or gauge. Code 5's read text depends on the second argument:
  // true gives the connection-error text, false an empty string.
  void resultTextsOfTheTable() {
    const std::pair<int, const char*> reads[] = {
        {0, "Чтение прошло успешно."}, {1, "Прибор не отвечает."},   {2, "Ошибка контрольной суммы."},
        {14, "Неизвестная ошибка."},   {16, "Недостаточно данных."}, {18, "Нет канала связи."}};
    for (const auto& [code, text] : reads) QCOMPARE(ReadResultText(code, false), QString::fromUtf8(text));
    QCOMPARE(ReadResultText(5, true), QString("Ошибка соединения."));
    QVERIFY(ReadResultText(5, false).isEmpty());
    const std::pair<int, const char*> writes[] = {
        {0, "Запись прошла успешно."}, {1, "Прибор не отвечает."}, {2, "Ошибка контрольной суммы."},
        {5, "Недопустимое значение."}, {6, "Нет доступа."},        {14, "Неизвестная ошибка."},
        {16, "Недостаточно данных."},  {18, "Нет канала связи."}};
    for (const auto& [code, text] : writes) QCOMPARE(WriteResultText(code), QString::fromUtf8(text));
    // The device clock's text and numbers typed with either decimal separator.
    QCOMPARE(DeviceTimeSeconds("01.01.1970 00:01:00"), 60u);
    QCOMPARE(DeviceTimeText(60), QString("01.01.1970 00:01:00"));
    // A comma and a point are both taken as the decimal separator, and surrounding blanks are
    // ignored.
    QCOMPARE(ParseNumber("12,5"), 12.5);
    QCOMPARE(ParseNumber(" 3.25 "), 3.25);
    QVERIFY_THROWS_EXCEPTION(EInputError, ParseNumber("abc"));
    // Dates that do not exist, such as 31 February, are refused with EInputError rather than
    // rolled over into March.
    QVERIFY_THROWS_EXCEPTION(EInputError, DeviceTimeSeconds("31.02.2024 10:00:00"));
  }

  void dialogDefaultsAndSettingsFile() {
    StartSim();
    const QString settings = SettingsFileName();
    // With the file removed, only window creation can have made the file that the next check
    // expects.
    QFile::remove(settings);
    NewWindows();
    QVERIFY2(QFile::exists(settings), "made empty at start");
    QVERIFY(!FMain->isVisible());
    QCOMPARE(FDialog->windowTitle(), QString("Настройки подключения"));
    // These are the defaults with no saved settings: Modbus mode, 1200 baud and address 1.
    QCOMPARE(FDialog->Baud_rate->currentText(), QString("1200"));
    QCOMPARE(FDialog->Mode_Radar->ItemIndex(), 0);
    QCOMPARE(FDialog->DeviceAdr->text(), QString("1"));
    QCOMPARE(FDialog->Connect->text(), QString("Подключение"));
    QCOMPARE(FDialog->Disconnect->text(), QString("Отключение"));
    QCOMPARE(FDialog->DevAdr_lable->text(), QString("Адрес прибора"));
    // Direct mode proposes 115200 and hides the address.
    FDialog->Mode_Radar->SetItemIndex(1);
    QCOMPARE(FDialog->Baud_rate->currentText(), QString("115200"));
    QVERIFY(FDialog->DeviceAdr->isHidden());
    // Going back to Modbus mode shows the address again. The baud rate is not checked here.
    FDialog->Mode_Radar->SetItemIndex(0);
    QVERIFY(!FDialog->DeviceAdr->isHidden());
    // A file of a direct connection: its third line becomes the address; a port not present is replaced.
    {
      QFile f(settings);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Three lines: port, baud and address. The port does not exist, so the dialog substitutes
      // another one.
      f.write("/dev/no-such-port\n38400\n1\n");
    }
    NewWindows();
    // Only the inequality is checked, since the substitute depends on the ports of the host.
    QVERIFY(FDialog->Com_port->currentText() != "/dev/no-such-port");
    QCOMPARE(FDialog->Baud_rate->currentText(), QString("38400"));
    QCOMPARE(FDialog->DeviceAdr->text(), QString("1"));
    // A device the enumeration does not show but that exists (the simulator's pseudo-terminal) is kept.
    {
      QFile f(settings);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // A two-line file without an address line, naming the simulator's existing pseudo-terminal.
      f.write((FSimPath + "\n600\n").toUtf8());
    }
    NewWindows();
    QCOMPARE(FDialog->Com_port->currentText(), FSimPath);
    QCOMPARE(FDialog->Baud_rate->currentText(), QString("600"));
    // "Отключение" without a connection.
    FDialog->Disconnect->click();
    // The status text is set even though no link was ever open.
    QCOMPARE(FMain->Stat->text(), QString("Канал связи отключен."));
    // An address that is no number ends the connect before the link is touched.
    FDialog->DeviceAdr->setText("x1");
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    // The failed parse stops the connect before the flag is raised.
    QVERIFY(!FMain->ModbusConnecting);
  }

  void connectsThroughTheServerAndMeasures() {
    StartSim();
    ConnectModbus();
    // A successful connect hides the dialog.
    QVERIFY(!FDialog->isVisible());
    auto* menu = M<QTabWidget>("Menu");
    QVERIFY(menu->isTabVisible(0));
    // Tab 1 is the direct setup page; switchToDirectSetupThenDirectConnection shows the reverse
    // after a direct connect.
    QVERIFY(!menu->isTabVisible(1));
    QCOMPARE(menu->tabText(0), QString("Настройки  по ModBus"));
    auto* pages = M<QTabWidget>("ModBusMenu");
    const char* captions[] = {"Измерения", "Обработка результатов", "Периферия", "Параметры объекта",
                              "Архивы",    "Системные настройки"};
    for (int i = 0; i < 6; ++i) QCOMPARE(pages->tabText(i), QString::fromUtf8(captions[i]));
    QCOMPARE(pages->currentIndex(), 0);
    // Connecting performs a read on its own, and that read's success text is what the status line
    // shows.
    QCOMPARE(FMain->Stat->text(), QString("Чтение прошло успешно."));
    QVERIFY2(Text("Ver_device").startsWith("ZODA"), qPrintable(Text("Ver_device")));
    auto* lv2 = M<QTableWidget>("Param_obj_lv2");
    QCOMPARE(lv2->item(0, 1)->text(), QString("Значение"));
    QCOMPARE(lv2->item(1, 0)->text(), QString("H17"));
    QCOMPARE(M<QTableWidget>("Param_obj_vol1")->item(16, 2)->text(), QString("м3"));
    {
      QFile f(SettingsFileName());
      QVERIFY(f.open(QIODevice::ReadOnly));
      // After a Modbus connect the file holds two lines, port and baud. A direct connect writes a
      // third line with the address, as switchToDirectSetupThenDirectConnection checks.
      QCOMPARE(QString::fromUtf8(f.readAll()), FSimPath + "\n9600\n");
    }

    // The level basis, for distance + level.
    Click("Param_obj_read");
    // The read button is disabled while the read runs, so its return to enabled marks the end of
    // the read.
    QTRY_VERIFY_WITH_TIMEOUT(M<QPushButton>("Param_obj_read")->isEnabled(), kLong);
    const double basis = ParseNumber(Text("Basis_for_calculating_level"));
    QCOMPARE(basis, 20.0);

    Click("Start_read_mes");
    // Start and Stop swap their enabled states as soon as the click is handled.
    QVERIFY(!M<QPushButton>("Start_read_mes")->isEnabled());
    QVERIFY(M<QPushButton>("Stop_read_mes")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Text("Range_value").endsWith(" м") && Text("Vol").endsWith(" м3") &&
                                 Text("Temper").endsWith(" °С") && Text("Power").endsWith(" дБ"),
                             kLong);
    // Updating each second: three different distances in a row, each with its level.
    QStringList seen;
    // Each pass waits for a new distance and then checks that distance plus level equals the
    // basis. For example, 12.345 m plus 7.655 m gives 20.000. The 0.0105 margin allows for the
    // rounding of the two shown values.
    for (int i = 0; i < 3; ++i) {
      const QString before = Text("Range_value");
      QTRY_VERIFY_WITH_TIMEOUT(Text("Range_value") != before, kLong);
      const double d = Text("Range_value").chopped(2).toDouble(), l = Text("SignalLv").chopped(2).toDouble();
      QVERIFY2(std::fabs(d + l - basis) < 0.0105, qPrintable(Text("Range_value") + " + " + Text("SignalLv")));
      seen << Text("Range_value");
    }
    QCOMPARE(M<QComboBox>("Temper_status")->currentText(), QString("в норме"));
    Click("Stop_read_mes");
    QVERIFY(M<QPushButton>("Start_read_mes")->isEnabled());
  }

  void objectParametersWriteAndReadBack() {
    StartSim();
    ConnectModbus();
    Click("Param_obj_read");
    QTRY_VERIFY_WITH_TIMEOUT(M<QPushButton>("Param_obj_read")->isEnabled(), kLong);
    // These are the simulator's stored values before anything is written.
    QCOMPARE(Text("Lower_ustavka"), QString("4.000"));
    QCOMPARE(M<QTableWidget>("Param_obj_lv2")->item(16, 1)->text(), QString("20.000"));  // H32

    // A value the gauge cannot hold: refused before anything is written, the typed text stays.
    M<QLineEdit>("Basis_for_calculating_level")->setText("1e40");
    M<QLineEdit>("Lower_ustavka")->setText("2,5");
    M<QLineEdit>("Upper_ustavka")->setText("16.25");
    // The status is cleared so that any text afterwards would show that an exchange took place.
    FMain->Stat->clear();
    Click("Param_obj_write");
    // The box is checked without waiting: the refusal happens inside the click, before any
    // exchange.
    QVERIFY(OpenMessageBox() != nullptr);
    CloseMessageBoxes();
    QCOMPARE(Text("Basis_for_calculating_level"), QString("1e40"));
    QVERIFY2(FMain->Stat->text().isEmpty(), "nothing was sent");

    // Only the basis is corrected; the already typed 2,5 and 16.25 are written along with it, as
    // the read-back below confirms.
    M<QLineEdit>("Basis_for_calculating_level")->setText("18.5");
    Click("Param_obj_write");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);
    // The characteristic: one point changed, all eight blocks written in turn.
    auto* lv1 = M<QTableWidget>("Param_obj_lv1");
    lv1->item(2, 1)->setText("0,75");
    Click("Param_obj_Q_write");
    // The button stays disabled for the whole eight-block write and is enabled again only after
    // the last block.
    QVERIFY(!M<QPushButton>("Param_obj_Q_write")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(M<QPushButton>("Param_obj_Q_write")->isEnabled(), kLong);
    QCOMPARE(FMain->Stat->text(), QString("Запись прошла успешно."));
    // A cell that is no number: a message, nothing written.
    lv1->item(3, 1)->setText("abc");
    Click("Param_obj_Q_write");
    QVERIFY(OpenMessageBox() != nullptr);
    CloseMessageBoxes();
    QVERIFY(M<QPushButton>("Param_obj_Q_write")->isEnabled());
    // The refused cell keeps the typed text.
    QCOMPARE(lv1->item(3, 1)->text(), QString("abc"));

    // All read-back targets are set to 0 first so the values checked below must come from the
    // gauge.
    for (const char* e : {"Basis_for_calculating_level", "Lower_ustavka", "Upper_ustavka"})
      M<QLineEdit>(e)->setText("0");
    lv1->item(2, 1)->setText("0");
    Click("Param_obj_read");
    // Waiting on the cell as well as the button keeps the checks from running before the table is
    // refilled.
    QTRY_VERIFY_WITH_TIMEOUT(M<QPushButton>("Param_obj_read")->isEnabled() && lv1->item(2, 1)->text() != "0",
                             kLong);
    // Read-back values come as three decimals with a point, whatever separator was typed.
    QCOMPARE(Text("Basis_for_calculating_level"), QString("18.500"));
    QCOMPARE(Text("Lower_ustavka"), QString("2.500"));
    QCOMPARE(Text("Upper_ustavka"), QString("16.250"));
    QCOMPARE(lv1->item(2, 1)->text(), QString("0.750"));
  }

  void systemSettingsAndPeriphery() {
    // --clock 0 starts the simulated device clock at the epoch, which the Time_device check relies
    // on.
    StartSim({"--clock", "0"});
    ConnectModbus();
    Click("System_setting_read");
    QTRY_VERIFY_WITH_TIMEOUT(Text("Serial_numb") == "210001" && Text("Interbyte_delay") == "2" &&
                                 Text("Time_device").startsWith("01.01.1970"),
                             kLong);
    QCOMPARE(Text("Addres"), QString("1"));
    QCOMPARE(M<QComboBox>("Speed")->currentText(), QString("9600"));
    QCOMPARE(M<QComboBox>("Mode")->currentText(), QString("Работа"));
    QCOMPARE(M<QComboBox>("Contrast_range")->currentText(), QString("Высокий"));
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value, 4294967295, so it must be
    // refused before sending.
    M<QLineEdit>("Serial_numb")->setText("4294967296");  // one more than a long word holds
    Click("Serial_numb_write");
    QVERIFY(OpenMessageBox() != nullptr);
    CloseMessageBoxes();
    M<QLineEdit>("Serial_numb")->setText("123456");
    Click("Serial_numb_write");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);
    // The field is cleared so that only the read that follows can put 123456 back.
    M<QLineEdit>("Serial_numb")->clear();
    Click("System_setting_read");
    QTRY_COMPARE_WITH_TIMEOUT(Text("Serial_numb"), QString("123456"), kLong);

    // Output 1 of the simulator is a frequency output, output 2 a pulse output.
    Click("UO1_read");
    QTRY_VERIFY_WITH_TIMEOUT(Text("UO1_freq_max_freq") == "1000" && !Text("UO1_freq_cur_freq").isEmpty() &&
                                 Text("UO1_freq_cur_freq") != "0",
                             kLong);
    auto* type1 = M<TRadioGroup>("UO1_type_output");
    QCOMPARE(type1->ItemIndex(), 3);
    // Both the radio group's index and its Tag must follow the output type read from the gauge.
    QCOMPARE(type1->Tag, 3);
    auto* pages1 = M<QTabWidget>("UO1_setting");
    QVERIFY(pages1->isTabVisible(3));
    // Only the page of the read output type is shown; the other pages are hidden.
    QVERIFY(!pages1->isTabVisible(0) && !pages1->isTabVisible(1) && !pages1->isTabVisible(2));
    QCOMPARE(Text("OU1_freq_KP"), QString("10.000"));
    Click("UO2_read");
    QTRY_VERIFY_WITH_TIMEOUT(Text("UO2_imp_period_imp") == "100" && Text("UO2_imp_KP") == "10.000", kLong);
    QCOMPARE(M<TRadioGroup>("UO2_Imp_con")->ItemIndex(), 1);
    QVERIFY(M<QTabWidget>("UO2_setting")->isTabVisible(2));
    // Tab 2 of the periphery pages is the current output, hidden by default.
    QVERIFY2(!M<QTabWidget>("Periphery_output")->isTabVisible(2), "the current output stays hidden");
  }

  // The current output's page, hidden unless LevelMonitor is started with --show-current-output: its
  // reads fill the page of the output's link, its writes reach the gauge and read back.
  void currentOutputBehindItsSwitch() {
    StartSim();
    ConnectModbus();
    auto* periphery = M<QTabWidget>("Periphery_output");
    // The tab index is looked up by its page widget rather than assumed.
    const int tab = periphery->indexOf(M<QWidget>("Current_output"));
    QVERIFY(!periphery->isTabVisible(tab));
    // ShowCurrentOutput shows the page at run time, as the start switch does.
    FMain->ShowCurrentOutput(true);
    QVERIFY(periphery->isTabVisible(tab));
    QCOMPARE(periphery->tabText(tab), QString("Токовый выход"));

    // The simulator's output: 4-20 mA linked to the level over 0..20 m.
    Click("Cur_output_read");
    // The page's fields are waited for one by one below, so no check assumes that every field
    // arrives with the first answer.
    QTRY_VERIFY_WITH_TIMEOUT(Text("Cur_out_lv_upper") == "20.000" && Text("Cur_out_calib_20") == "20.000" &&
                                 M<QComboBox>("Cur_out_lv_stat")->currentIndex() >= 0,
                             kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<QComboBox>("Cur_out_diap")->currentText(), QString("4-20 мА"), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<TRadioGroup>("Cur_our_con")->ItemIndex(), 1, kLong);
    auto* pages = M<QTabWidget>("Cur_out_setting");
    QVERIFY(pages->isTabVisible(1) && !pages->isTabVisible(0) && !pages->isTabVisible(2));
    QTRY_COMPARE_WITH_TIMEOUT(Text("Cur_out_lv_filter"), QString("5"), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(Text("Cur_out_lv_lower"), QString("0.000"), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(Text("Cur_out_calib_4"), QString("4.000"), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<QComboBox>("Cur_out_calib_start")->currentIndex(), 0, kLong);

    // Range 0-20 mA, linked to the distance: the click shows the distance page and reads it.
    M<QComboBox>("Cur_out_diap")->setCurrentIndex(1);
    // Changing the link to item 2 switches the visible settings page at once; the values on that
    // page arrive later, hence the wait that follows.
    M<TRadioGroup>("Cur_our_con")->SetItemIndex(2);
    QVERIFY(pages->isTabVisible(2) && !pages->isTabVisible(1));
    QTRY_COMPARE_WITH_TIMEOUT(Text("Cur_out_rang_upper"), QString("20.000"), kLong);
    Click("Cur_out_write");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);
    const std::pair<const char*, const char*> values[] = {
        {"Cur_out_rang_lower", "2,5"}, {"Cur_out_rang_filter", "7"}, {"Cur_out_calib_5", "5.25"}};
    // Each edit has its own write button, named after it with _write appended. The status is
    // cleared before each click so an earlier success is not taken for this one.
    for (const auto& [edit, value] : values) {
      M<QLineEdit>(edit)->setText(value);
      FMain->Stat->clear();
      Click((QByteArray(edit) + "_write").constData());
      QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);
    }
    M<QComboBox>("Cur_out_calib_izm_cur")->setCurrentIndex(3);
    FMain->Stat->clear();
    Click("Cur_out_calib_izm_cur_write");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);

    // Read back into a fresh window.
    ConnectModbus();
    FMain->ShowCurrentOutput(true);
    Click("Cur_output_read");
    QTRY_VERIFY_WITH_TIMEOUT(Text("Cur_out_rang_lower") == "2.500" && Text("Cur_out_calib_5") == "5.250",
                             kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<QComboBox>("Cur_out_diap")->currentIndex(), 1, kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<TRadioGroup>("Cur_our_con")->ItemIndex(), 2, kLong);
    QTRY_COMPARE_WITH_TIMEOUT(Text("Cur_out_rang_filter"), QString("7"), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(M<QComboBox>("Cur_out_calib_izm_cur")->currentIndex(), 3, kLong);
    // The current the output gives: within 0..20 mA, as amperes.
    const double amperes = ParseNumber(Text("Cur_out_rang_current"));
    QVERIFY2(amperes >= 0 && amperes <= 0.0066, qPrintable(Text("Cur_out_rang_current")));
  }

  void alarmBitsColourTheirIndicators() {
    StartSim();
    ConnectModbus();
    // The level stays between 3 and 17 m: setpoints 19 and 1 put it below the lower and above the upper.
    M<QLineEdit>("Basis_for_calculating_level")->setText("20");
    M<QLineEdit>("Lower_ustavka")->setText("19");
    M<QLineEdit>("Upper_ustavka")->setText("1");
    Click("Param_obj_write");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Запись прошла успешно."), kLong);
    Click("Start_read_mes");
    // Silver, C0C0C0, is the colour of a lamp that is off; red marks a set alarm bit.
    const QColor red(Qt::red), silver(0xC0, 0xC0, 0xC0);
    QTRY_VERIFY_WITH_TIMEOUT(M<TLed>("Range_lower")->Color() == red && M<TLed>("Range_upper")->Color() == red,
                             kLong);
    QCOMPARE(M<TLed>("Err_con")->Color(), silver);
    QCOMPARE(M<TLed>("Null_target")->Color(), silver);
    QCOMPARE(M<TLed>("UpperMaxD")->Color(), silver);
    // With measurements still running, writing setpoints that enclose the level must turn both
    // lamps back to silver without a new start.
    M<QLineEdit>("Lower_ustavka")->setText("0");
    M<QLineEdit>("Upper_ustavka")->setText("20");
    Click("Param_obj_write");
    QTRY_VERIFY_WITH_TIMEOUT(
        M<TLed>("Range_lower")->Color() == silver && M<TLed>("Range_upper")->Color() == silver, kLong);
  }

  void silentGaugeAndLostLink() {
    StartSim();
    ConnectModbus();
    // SIGSTOP freezes the simulator, so requests reach the pseudo-terminal but no answer comes
    // back.
    FSim->Signal(SIGSTOP);  // the gauge falls silent
    Click("Read_res");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Прибор не отвечает."), 60000);
    // SIGCONT resumes the simulator, and the next read must succeed again without reconnecting.
    FSim->Signal(SIGCONT);
    Click("Read_res");
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Чтение прошло успешно."), kLong);
    QCOMPARE(Text("median_filter"), QString("5"));
    QCOMPARE(Text("arithmetic_mean"), QString("3"));
    Click("Start_read_mes");
    QTRY_VERIFY_WITH_TIMEOUT(Text("Range_value").endsWith(" м"), kLong);
    // The log checkbox is locked while measurements run and is unlocked when they stop, as checked
    // after the link is lost.
    QVERIFY2(!M<QCheckBox>("Save_data_Graf")->isEnabled(), "the log is chosen before the start");
    // The gauge falls silent under running measurements: the distance it showed is greyed, not passed
    // off as current, until fresh values arrive.
    FSim->Signal(SIGSTOP);
    // The distance field is disabled while answers are missing and enabled again when they return.
    QTRY_VERIFY_WITH_TIMEOUT(!M<QLineEdit>("Range_value")->isEnabled(), kLong);
    FSim->Signal(SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(M<QLineEdit>("Range_value")->isEnabled(), kLong);
    // The link goes away under running measurements (the server ends): every value and lamp is greyed.
    FServer.reset();
    QTRY_COMPARE_WITH_TIMEOUT(FMain->Stat->text(), QString("Нет канала связи."), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(!FMain->RS485Transport1->LiveChannel(), kLong);
    // Losing the link stops the measurements, so Start is enabled again.
    QVERIFY(M<QPushButton>("Start_read_mes")->isEnabled());
    QVERIFY(M<QCheckBox>("Save_data_Graf")->isEnabled());
    for (const char* name : {"Range_value", "SignalLv", "Vol", "Power", "Temper", "Err_con", "Null_target",
                             "Range_lower", "Range_upper", "UpperMaxD"})
      QVERIFY2(!M<QWidget>(name)->isEnabled(), name);
    FMain->Stat->clear();
    Click("Read_res");
    // No wait: without a link the status is set inside the click.
    QCOMPARE(FMain->Stat->text(), QString("Нет канала связи."));
    // Later tests need a server at the same socket path.
    StartServer();
  }

  void noDeviceAnswersTheDeviceName() {
    StartSim();
    // The simulator is frozen before the windows exist, so the connect's first query gets no
    // answer.
    FSim->Signal(SIGSTOP);
    NewWindows();
    FDialog->Mode_Radar->SetItemIndex(0);
    FDialog->Com_port->setCurrentText(FSimPath);
    FDialog->Baud_rate->setCurrentText("9600");
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, 60000);
    QCOMPARE(OpenMessageBox()->text(), QString("Прибор не отвечает"));
    // The failed connect leaves the main window hidden and then closes the channel.
    QVERIFY(!FMain->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!FMain->RS485Transport1->LiveChannel(), kLong);
    CloseMessageBoxes();
    // A port the server cannot open.
    FDialog->Com_port->setCurrentText("/dev/kavrin-no-such-tty");
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    QCOMPARE(OpenMessageBox()->text(),
             QString("Не удалось открыть канал связи. Проверьте соединение и попробуйте снова."));
  }

  void switchToDirectSetupThenDirectConnection() {
    StartSim();
    ConnectModbus();
    // Page 5 is the system settings page, where the switch to direct mode is.
    M<QTabWidget>("ModBusMenu")->setCurrentIndex(5);
    Click("PPUR_mode");
    // The switch closes the Modbus link and brings back the dialog in direct mode with 115200 baud
    // and no address.
    QTRY_VERIFY_WITH_TIMEOUT(FDialog->isVisible() && !FMain->isVisible(), kLong);
    QCOMPARE(FMain->Stat->text(), QString("Канал связи отключен."));
    QCOMPARE(FDialog->Mode_Radar->ItemIndex(), 1);
    QCOMPARE(FDialog->Baud_rate->currentText(), QString("115200"));
    QVERIFY(FDialog->DeviceAdr->isHidden() && FDialog->DevAdr_lable->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!FMain->RS485Transport1->LiveChannel(), kLong);
    // The gauge now speaks the direct protocol: the dialog's direct connection surveys it.
    FDialog->Connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(FMain->isVisible() && FMain->DirectConnected, kLong);
    auto* menu = M<QTabWidget>("Menu");
    QVERIFY(!menu->isTabVisible(0));
    QVERIFY(menu->isTabVisible(1));
    QCOMPARE(menu->tabText(1), QString("Настройка ZODA"));
    // The counters are padded with leading blanks to widths of five and four.
    QCOMPARE(Text("Count_detect"), QString("    0"));
    QCOMPARE(Text("Target_count"), QString("   0"));
    // The eight parameter reads run and the queue empties.
    QTRY_VERIFY_WITH_TIMEOUT(FMain->Direct.ParamStep == 9 && FMain->Direct.ComReady, kLong);
    QCOMPARE(FMain->Stat->text(), QString("Выполнено успешно"));
    QFile f(SettingsFileName());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A direct connect saves a third line with the address.
    QCOMPARE(QString::fromUtf8(f.readAll()), FSimPath + "\n115200\n1\n");
    FDialog->Disconnect->click();
    // Disconnect frees the direct worker inside the click.
    QVERIFY(!FDialog->ThreadR);
    QCOMPARE(FMain->Stat->text(), QString("Канал связи отключен."));
  }

  void directConnectionToAGaugeStartedInDirectMode() {
    StartSim({"--direct"});
    NewWindows();
    FDialog->Mode_Radar->SetItemIndex(1);
    FDialog->Com_port->setCurrentText(FSimPath);
    FDialog->Connect->click();
    // The direct worker is created inside the click, before any answer arrives.
    QVERIFY(FDialog->ThreadR != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(FMain->isVisible() && FMain->DirectConnected, kLong);
    QVERIFY(!FDialog->isVisible());
    QVERIFY(!M<QTabWidget>("Menu")->isTabVisible(0));
    QCOMPARE(M<QTabWidget>("PPRUMenu")->currentIndex(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(FMain->Direct.ParamStep == 9 && FMain->Direct.ComReady, kLong);
    QCOMPARE(FMain->Direct.ParamValue, 0.0);  // step 8, the single-target filter: off
    // Closing the dialog opened from the main window leaves the program running.
    FMain->findChild<QPushButton*>("Settings_connect")->click();
    // Opening the dialog from the main window sets DialogFromMain; closing it then hides only the
    // dialog and leaves the worker running.
    QVERIFY(FMain->DialogFromMain && FDialog->isVisible());
    FDialog->close();
    QVERIFY(FMain->isVisible());
    QVERIFY(FDialog->ThreadR != nullptr);
  }

  void directSurveyWithoutAnAnswerTimesOut() {
    // A line nobody answers on: the slave side of a pseudo-terminal pair whose master side stays quiet.
    test::TPtyPair silent({.KeepSlaveOpen = false});
    NewWindows();
    FDialog->Mode_Radar->SetItemIndex(1);
    FDialog->Com_port->setCurrentText(QString::fromStdString(silent.Path()));
    FDialog->Connect->click();
    QVERIFY(FDialog->ThreadR != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, kLong);
    QCOMPARE(OpenMessageBox()->text(), QString("Прибор не отвечает"));
    // After the timeout the worker is freed and the dialog stays visible for another try.
    QVERIFY2(!FDialog->ThreadR, "the worker is freed");
    QVERIFY(!FMain->isVisible());
    QVERIFY(FDialog->isVisible());
    silent.Close();
    // A port that cannot be opened: a message, no worker, the settings file unchanged.
    CloseMessageBoxes();
    QFile f(SettingsFileName());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file as it is after the timed-out attempt; the failed open below must leave it
    // unchanged.
    const QByteArray before = f.readAll();
    f.close();
    FDialog->Com_port->setCurrentText("/dev/kavrin-no-such-tty");
    FDialog->Connect->click();
    // No wait: a port that cannot be opened is reported inside the click, and no worker is left
    // behind.
    QVERIFY(OpenMessageBox() != nullptr);
    QVERIFY(!FDialog->ThreadR);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
  }
};

QTEST_MAIN(MonitorTest)
#include "monitor_it_test.moc"
