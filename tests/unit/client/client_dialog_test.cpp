// The settings frames and the dialog manager's window, driven offscreen: selector rules, layout, apply,
// cancel, and the frames' arrays. The components are design-time ones: no server is involved.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include "client/com_transports.h"
#include "client/dlg_manager_form.h"
#include "client/modbus_master.h"
#include "client/modbus_props_frame.h"
#include "client/rs_props_frame.h"
#include "tests/support/property_arrays.h"

using namespace kavrin;
using namespace kavrin::client;

namespace {

using kavrin::test::Arr;

// Finds a child control by object name and type and aborts with that name if none matches, so a
// renamed control fails loudly instead of as a null pointer.
template <typename T>
T* Child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QString::fromLatin1(name));
  if (!c) qFatal("no control %s", name);
  return c;
}

}  // namespace

class ClientDialogTest : public QObject {
  Q_OBJECT

  QStringList messages_;

 private slots:
  void init() {
    messages_.clear();
    // Collects user messages so tests can count refusals.
    SetMessageHandler([this](const QString& text) { messages_ << text; });
  }

  void oneTransportShowsNoSelector() {
    TDlgManager mgr;
    TRS485Transport t;
    TModbusMaster m;
    t.SetDlgManager(&mgr);
    mgr.SetMaster(&m);
    TDlgManagerForm form(&mgr);
    QCOMPARE(form.windowTitle(), QString("Настройка связи"));
    QVERIFY(form.TopPanel->isHidden());
    QVERIFY(qobject_cast<TRSPropsFrame*>(form.TransportFrame()));
    QVERIFY(!form.MasterFrame());  // ShowMasterProps is off
    // With no selector, the transport frame sits at the top, 8 pixels in and 4 down. The window
    // height is then just that 4 plus the frame and the bottom panel.
    QCOMPARE(form.TransportFrame()->pos(), QPoint(8, 4));
    QCOMPARE(form.height(), 4 + form.TransportFrame()->height() + form.BottomPanel->height());
    QCOMPARE(form.OKBtn->text(), QString("OK"));
    QCOMPARE(form.ApplyBtn->text(), QString("Применить"));
    QCOMPARE(form.CancelBtn->text(), QString("Отмена"));
  }

  void noTransportShowsOnlyTheMasterFrame() {
    TDlgManager mgr;
    TModbusMaster m;
    mgr.SetMaster(&m);
    mgr.SetShowMasterProps(true);
    TDlgManagerForm form(&mgr);
    QVERIFY(form.TopPanel->isHidden());
    QVERIFY(!form.TransportFrame());
    QVERIFY(qobject_cast<TModbusPropsFrame*>(form.MasterFrame()));
    QVERIFY(form.Apply());
  }

  void twoTransportsShowTheSelectorAndSwitchFrames() {
    TDlgManager mgr;
    TRS232Transport a;
    TRS485Transport b;
    b.SetDisplayName("");
    // The selector falls back to the object name when the display name is empty.
    b.setObjectName("LineB");
    TModbusMaster m;
    a.SetDlgManager(&mgr);
    b.SetDlgManager(&mgr);
    mgr.SetMaster(&m);
    mgr.SetShowMasterProps(true);
    m.SetDesignTime(true);
    // The master is design-time, so setting its transport makes no traffic, and the selector
    // starts on this transport.
    m.SetTransport(&b);
    TDlgManagerForm form(&mgr);
    QVERIFY(!form.TopPanel->isHidden());
    QCOMPARE(Child<QLabel>(&form, "TransportLabel")->text(), QString("Выбор транспорта:"));
    QCOMPARE(form.TransportListCB->count(), 2);
    QCOMPARE(form.TransportListCB->itemText(0), QString("RS232"));
    QCOMPARE(form.TransportListCB->itemText(1), QString("LineB"));  // no display name: the object name
    QCOMPARE(form.TransportListCB->currentIndex(), 1);              // the master's transport
    auto* frame = qobject_cast<TRSPropsFrame*>(form.TransportFrame());
    QVERIFY(frame->FlowControlCB->isHidden());  // RS-485
    // Frames are stacked downward, each starting one pixel under the previous one's bottom row.
    QCOMPARE(frame->pos(), QPoint(8, form.TopPanel->geometry().bottom() + 1));
    QCOMPARE(form.MasterFrame()->pos(), QPoint(8, frame->geometry().bottom() + 1));
    QCOMPARE(form.height(), form.MasterFrame()->geometry().bottom() + 1 + form.BottomPanel->height());

    // Changing the selection replaces the transport frame with one for the chosen transport.
    form.TransportListCB->setCurrentIndex(0);
    frame = qobject_cast<TRSPropsFrame*>(form.TransportFrame());
    QVERIFY(!frame->FlowControlCB->isHidden());  // RS-232
    QCOMPARE(form.SelectedTransport(), &a);
  }

  void applySetsTheMastersTransportAndBothComponentsProps() {
    TDlgManager mgr;
    TRS232Transport a;
    TRS485Transport b;
    TModbusMaster m;
    for (auto* t : std::initializer_list<TAnyTransportCustom*>{&a, &b}) {
      t->SetDesignTime(true);
      t->SetDlgManager(&mgr);
    }
    m.SetDesignTime(true);
    mgr.SetMaster(&m);
    mgr.SetShowMasterProps(true);
    TDlgManagerForm form(&mgr);
    QCOMPARE(form.TransportListCB->currentIndex(), 0);  // the master has no transport yet
    form.TransportListCB->setCurrentIndex(1);
    // Shown and exposed so the mouse clicks below hit real widget geometry.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* frame = form.TransportFrame();
    Child<QLineEdit>(frame, "AnswerDelayE")->setText("750");
    Child<QComboBox>(frame, "PortCB")->setEditText("/dev/ttyUSB3");
    Child<QComboBox>(frame, "SpeedCB")->setCurrentIndex(7);
    Child<QSpinBox>(form.MasterFrame(), "AddrUD")->setValue(17);
    // On the indicator: a radio button takes clicks on its indicator and text only.
    for (const char* name : {"ParityRG2", "ModeRG1"}) {
      auto* radio = Child<QRadioButton>(form.MasterFrame(), name);
      // A click at x = 6, half way down, lands on the indicator.
      QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
    }
    QTest::mouseClick(form.ApplyBtn, Qt::LeftButton);
    QVERIFY(form.isVisible());  // Применить does not close
    QCOMPARE(m.DeviceAddress(), 17);
    QCOMPARE(m.Parity(), mpEven);
    QCOMPARE(m.Mode(), mmASCII);
    QCOMPARE(b.AnswerDelay(), 750);
    QCOMPARE(b.Port(), QString("/dev/ttyUSB3"));
    QCOMPARE(b.Speed(), cts115200);
    // The RS-485 frame hides the last-byte time, yet Apply keeps its value.
    QCOMPARE(b.LastByteTime(), 5);  // passed through unseen
    // The transport that was not selected keeps its defaults.
    QCOMPARE(a.AnswerDelay(), 500);
    // The master's transport: design-time components do not subscribe, so this is the stored link only.
    QCOMPARE(m.Transport(), &b);
  }

  void aFieldThatIsNoNumberChangesNothing() {
    TDlgManager mgr;
    TRS485Transport t;
    TModbusMaster m;
    t.SetDesignTime(true);
    m.SetDesignTime(true);
    t.SetDlgManager(&mgr);
    mgr.SetMaster(&m);
    mgr.SetShowMasterProps(true);
    TDlgManagerForm form(&mgr);
    Child<QSpinBox>(form.MasterFrame(), "AddrUD")->setValue(9);
    Child<QLineEdit>(form.TransportFrame(), "RetriesE")->setText("many");
    // Apply fails as a whole: one message is shown, and neither the valid address 9 nor the
    // master's transport is applied.
    QVERIFY(!form.Apply());
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(m.DeviceAddress(), 1);
    QCOMPARE(t.Retries(), 10);
    QVERIFY(!m.Transport());
  }

  void okAppliesAndCancelChangesNothing() {
    TDlgManager mgr;
    TRS485Transport t;
    t.SetDesignTime(true);
    t.SetDlgManager(&mgr);
    // The zero-delay timer fires inside the modal loop that Execute runs. It finds the dialog,
    // changes a field and presses the given button.
    auto edit = [](const char* button) {
      QTimer::singleShot(0, [button] {
        QWidget* dlg = QApplication::activeModalWidget();
        QVERIFY(dlg);
        Child<QLineEdit>(dlg, "ByteTimeoutE")->setText("33");
        QTest::mouseClick(Child<QPushButton>(dlg, button), Qt::LeftButton);
      });
    };
    // Scheduled before each Execute, because Execute blocks until the dialog closes.
    edit("CancelBtn");
    QVERIFY(!mgr.Execute());
    // Cancel returns false and leaves the default of 10.
    QCOMPARE(t.ByteTimeout(), 10);
    edit("OKBtn");
    QVERIFY(mgr.Execute());
    QCOMPARE(t.ByteTimeout(), 33);
  }

  void aMissingManagerIsRefused() {
    // Constructing with a null manager throws, and the second attempt checks the message text.
    QVERIFY_THROWS_EXCEPTION(EClientError, TDlgManagerForm(nullptr));
    try {
      TDlgManagerForm form(nullptr);
    } catch (const EClientError& e) {
      QCOMPARE(QString::fromUtf8(e.what()), QString("ADlgManager не может быть nil"));
    }
  }

  void rsFrameShowsAndReadsBackItsArrays() {
    TRSPropsFrame f;
    QCOMPARE(f.GroupBox1->title(), QString("Параметры транспорта"));
    QCOMPARE(Child<QLabel>(&f, "lbCOM")->text(), QString("COM-порт"));
    QCOMPARE(Child<QLabel>(&f, "lbSpeed")->toolTip(), QString("Выбор скорости передачи"));
    QCOMPARE(f.SpeedCB->count(), 8);
    // RS-485 unchanged round trip keeps its last-byte time; 600 baud shows no speed and is kept.
    const TVariant rs485 = Arr({TVariant(uint8_t{1}), TVariant("/dev/pts/9"), TVariant(uint8_t{8}),
                                TVariant(int32_t{700}), TVariant(int32_t{12}), TVariant(int32_t{3}),
                                TVariant(int32_t{44}), TVariant("far"), TVariant(false)});
    f.SetProps(rs485);
    // The speed value 8 matches no list entry, so nothing is selected, yet GetProps below returns
    // 8 unchanged.
    QCOMPARE(f.SpeedCB->currentIndex(), -1);
    QVERIFY(f.FlowControlCB->isHidden());
    QVERIFY(f.LastByteTimeE->isHidden());
    QCOMPARE(f.PortCB->currentText(), QString("/dev/pts/9"));  // not listed: added
    // The machine name field is enabled only while UseDCOM is ticked.
    QVERIFY(!f.MachineNameE->isEnabled());
    // The hidden last-byte time at position 6 survives the round trip.
    QCOMPARE(f.GetProps()[6].ToInt32(), 44);
    QCOMPARE(f.GetProps()[2].ToInt32(), 8);
    QCOMPARE(f.GetProps()[1].ToString(), std::string("/dev/pts/9"));
    f.UseDCOMCB->click();
    QVERIFY(f.MachineNameE->isEnabled());
    // RS-232 layout: flow control at 3.
    f.SetProps(Arr({TVariant(uint8_t{0}), TVariant("COM2"), TVariant(uint8_t{3}), TVariant(uint8_t{1}),
                    TVariant(int32_t{500}), TVariant(int32_t{10}), TVariant(int32_t{10}), TVariant(""),
                    TVariant(true)}));
    QVERIFY(!f.FlowControlCB->isHidden());
    QVERIFY(f.LastByteTimeE->isHidden());
    // Flow control 1 in the array shows as hardware flow control.
    QCOMPARE(f.FlowControlCB->currentText(), QString("Аппаратное"));
    const TVariant back = f.GetProps();
    QCOMPARE(back.Count(), 9);
    QCOMPARE(back[1].ToString(), std::string("COM2"));
    QCOMPARE(back[3].ToInt32(), 1);
    QVERIFY(back[8].ToBool());
  }

  void modbusFrameShowsAndReadsBackItsArray() {
    TModbusPropsFrame f;
    QCOMPARE(f.GroupBox1->title(), QString("Параметры ModBus"));
    QCOMPARE(f.Label1->text(), QString("Адрес устройства"));
    QCOMPARE(f.ModeRG->title(), QString("Режим работы"));
    QCOMPARE(f.ParityRG->title(), QString("Четность"));
    QCOMPARE(Child<QRadioButton>(&f, "ParityRG1")->text(), QString("Нечет"));
    QCOMPARE(f.AddrUD->maximum(), 255);
    QCOMPARE(f.Edit1, f.findChild<QLineEdit*>("Edit1"));
    // A fresh frame reports address 0.
    QCOMPARE(f.GetProps()[0].ToInt32(), 0);
    f.SetProps(Arr({TVariant(int32_t{247}), TVariant(uint8_t{1}), TVariant(uint8_t{2})}));
    const TVariant p = f.GetProps();
    QCOMPARE(p[0].ToInt32(), 247);
    QCOMPARE(p[1].ToInt32(), 1);
    QCOMPARE(p[2].ToInt32(), 2);
    // Values come back as varInteger, whatever type they were set with.
    QCOMPARE(p[2].Type(), varInteger);
  }
};

QTEST_MAIN(ClientDialogTest)
#include "client_dialog_test.moc"
