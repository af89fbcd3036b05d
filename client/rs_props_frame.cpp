/*
 * Builds the settings frame of the RS-232 and RS-485 transport components: a port list filled from
 * the machine's serial ports, a speed list, flow control, timing and retry fields, and the remote
 * machine options. SetProps reads a component settings array whose layout depends on the transport
 * type in element 0, and GetProps writes the same layout back. The type and an out-of-list speed
 * index from the last SetProps are kept in private fields, so they round-trip unchanged.
 * SetButtons enables the machine-name field only while UseDCOMCB is checked; it runs at creation,
 * on each toggle of that box and at the end of SetProps.
 */
#include "client/rs_props_frame.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "client/client_strings.h"
#include "platform/serial/serial_port.h"

namespace kavrin::client {

namespace {

// Sets the object name and hands back the same pointer, so creating and naming a widget fit in one
// expression.
template <typename T>
T* Named(T* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// Surrounding spaces are trimmed first, so " 50 " gives 50; a conversion error leaves GetProps
// through this call.
int32_t EditNumber(const QLineEdit* e) {
  // The platform's conversion: decimal text, a readable error otherwise.
  return TVariant(e->text().trimmed().toStdString()).ToInt32();
}

}  // namespace

TRSPropsFrame::TRSPropsFrame(QWidget* parent) : TBasePropsFrame(parent) {
  setObjectName(QStringLiteral("RSPropsFrame"));
  GroupBox1 = Named(new QGroupBox(strings::TransportGroup(), this), "GroupBox1");
  // These widgets start without a parent; they are reparented to GroupBox1 once their layout is
  // placed inside it.
  lbCOM = Named(new QLabel(strings::ComPort()), "lbCOM");
  PortCB = Named(new QComboBox(), "PortCB");
  // Editable so that a port missing from the list can be typed; NoInsert keeps typed text out of
  // the list, which SelectedPortName relies on to tell the two apart.
  PortCB->setEditable(true);
  PortCB->setInsertPolicy(QComboBox::NoInsert);
  lbSpeed = Named(new QLabel(strings::Speed()), "lbSpeed");
  SpeedCB = Named(new QComboBox(), "SpeedCB");
  // The settings hold the position in this list, not the baud rate: "9600" is index 3.
  SpeedCB->addItems({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
  lbSpeed->setToolTip(strings::SpeedHint());
  SpeedCB->setToolTip(strings::SpeedHint());
  FlowControlL = Named(new QLabel(strings::FlowControl()), "FlowControlL");
  FlowControlCB = Named(new QComboBox(), "FlowControlCB");
  FlowControlCB->addItems({strings::FlowNone(), strings::FlowHardware()});
  LastByteTimeL = Named(new QLabel(strings::LastByteTime()), "LastByteTimeL");
  LastByteTimeE = Named(new QLineEdit(), "LastByteTimeE");
  lbAnswerDelay = Named(new QLabel(strings::AnswerDelay()), "lbAnswerDelay");
  AnswerDelayE = Named(new QLineEdit(), "AnswerDelayE");
  lbRetriesCount = Named(new QLabel(strings::RetriesCount()), "lbRetriesCount");
  RetriesE = Named(new QLineEdit(), "RetriesE");
  lbByteTimeout = Named(new QLabel(strings::ByteTimeout()), "lbByteTimeout");
  ByteTimeoutE = Named(new QLineEdit(), "ByteTimeoutE");
  UseDCOMCB = Named(new QCheckBox(strings::UseDCOM()), "UseDCOMCB");
  lbRemotePCName = Named(new QLabel(strings::RemotePCName()), "lbRemotePCName");
  MachineNameE = Named(new QLineEdit(), "MachineNameE");
  lbRemotePCName->setToolTip(strings::RemotePCName());
  MachineNameE->setToolTip(strings::RemotePCName());
  for (QLineEdit* e : {LastByteTimeE, AnswerDelayE, RetriesE, ByteTimeoutE}) e->setMaximumWidth(70);

  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(3);
  grid->addWidget(lbCOM, 0, 0);
  grid->addWidget(PortCB, 0, 1);
  grid->addWidget(lbSpeed, 1, 0);
  grid->addWidget(SpeedCB, 1, 1);
  grid->addWidget(FlowControlL, 2, 0);
  grid->addWidget(FlowControlCB, 2, 1);
  // Shares row 2 with the flow-control pair; the last-byte pair is hidden below, so that row shows
  // flow control for RS-232 and stays empty otherwise.
  grid->addWidget(LastByteTimeL, 2, 0);
  grid->addWidget(LastByteTimeE, 2, 1);
  grid->addWidget(lbAnswerDelay, 0, 2);
  grid->addWidget(AnswerDelayE, 0, 3);
  grid->addWidget(lbByteTimeout, 1, 2);
  grid->addWidget(ByteTimeoutE, 1, 3);
  grid->addWidget(lbRetriesCount, 2, 2);
  grid->addWidget(RetriesE, 2, 3);
  // Only the column of the port and speed lists takes spare width.
  grid->setColumnStretch(1, 1);
  auto* remote = new QHBoxLayout();
  remote->addWidget(UseDCOMCB);
  remote->addWidget(lbRemotePCName);
  remote->addWidget(MachineNameE, 1);
  auto* inner = new QVBoxLayout(GroupBox1);
  inner->setContentsMargins(8, 4, 8, 6);
  inner->setSpacing(4);
  inner->addLayout(grid);
  inner->addLayout(remote);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(GroupBox1);

  // The last-byte time passes through the frame unchanged; it is never shown.
  LastByteTimeL->setVisible(false);
  LastByteTimeE->setVisible(false);
  // The lambda drops the toggled state, since SetButtons reads the check box itself.
  connect(UseDCOMCB, &QCheckBox::toggled, this, [this] { SetButtons(); });
  FillPorts();
  const QSize hint = sizeHint();
  resize(std::max(450, hint.width()), std::max(155, hint.height()));
  // Run once here so the machine-name field starts disabled and greyed while the box is unchecked.
  SetButtons();
}

void TRSPropsFrame::FillPorts() {
  // Clearing also drops any entry SetProps added for a port that was not found.
  PortCB->clear();
  std::vector<SerialPortInfo> ports;
  try {
    ports = ListSerialPorts();
  } catch (const std::exception&) {
    // An unreadable port list leaves it empty; a port name can still be typed.
  }
  // A plain string comparison: "/dev/ttyS1" sorts before "/dev/ttyS10", which sorts before
  // "/dev/ttyS2".
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.Path < b.Path; });
  for (const auto& p : ports) {
    QString text = QString::fromStdString(p.Path);
    if (!p.Description.empty()) text += QStringLiteral(" - ") + QString::fromStdString(p.Description);
    // The shown text may carry a description, while the item data keeps the bare path that
    // SetProps looks up and SelectedPortName returns.
    PortCB->addItem(text, QString::fromStdString(p.Path));
  }
}

QString TRSPropsFrame::SelectedPortName() const {
  const int i = PortCB->currentIndex();
  // The item's path is used only while the shown text still equals that item's text; as soon as
  // the text is edited, the trimmed typed text wins. For an entry "/dev/ttyS0 - x" left as chosen,
  // the result is "/dev/ttyS0".
  if (i >= 0 && PortCB->currentText() == PortCB->itemText(i)) return PortCB->itemData(i).toString();
  return PortCB->currentText().trimmed();
}

void TRSPropsFrame::SetProps(const TVariant& Value) {
  // Layout: [0] type, [1] port, [2] speed index; for RS-232, [3] flow control, [4] answer delay,
  // [5] byte timeout, [6] retries; otherwise, [3] answer delay, [4] byte timeout, [5] retries, [6]
  // last-byte time; then [7] machine name and [8] the remote flag.
  FTransportType = static_cast<TTransportType>(Value[0].ToInt32());
  const QString port = QString::fromStdString(Value[1].ToString());
  int index = PortCB->findData(port);
  if (index < 0) {
    // An unknown port is added with itself as both text and data, so it shows as selected and
    // comes back unchanged from SelectedPortName.
    PortCB->addItem(port, port);
    index = PortCB->count() - 1;
  }
  PortCB->setCurrentIndex(index);
  FSpeedShown = Value[2].ToInt32();
  // An index outside the list, such as 9 with eight entries, shows no selection; FSpeedShown keeps
  // it so that GetProps can write it back.
  SpeedCB->setCurrentIndex(FSpeedShown >= 0 && FSpeedShown < SpeedCB->count() ? FSpeedShown : -1);
  if (FTransportType != ttRS232) {
    FlowControlL->setVisible(false);
    FlowControlCB->setVisible(false);
    AnswerDelayE->setText(QString::fromStdString(Value[3].ToString()));
    ByteTimeoutE->setText(QString::fromStdString(Value[4].ToString()));
    RetriesE->setText(QString::fromStdString(Value[5].ToString()));
    LastByteTimeE->setText(QString::fromStdString(Value[6].ToString()));
  } else {
    FlowControlL->setVisible(true);
    FlowControlCB->setVisible(true);
    LastByteTimeL->setVisible(false);
    LastByteTimeE->setVisible(false);
    FlowControlCB->setCurrentIndex(Value[3].ToInt32());
    AnswerDelayE->setText(QString::fromStdString(Value[4].ToString()));
    ByteTimeoutE->setText(QString::fromStdString(Value[5].ToString()));
    RetriesE->setText(QString::fromStdString(Value[6].ToString()));
  }
  MachineNameE->setText(QString::fromStdString(Value[7].ToString()));
  UseDCOMCB->setChecked(Value[8].ToBool());
  SetButtons();
}

TVariant TRSPropsFrame::GetProps() const {
  std::vector<TVariant> a;
  // The type, speed and flow control are written as 8-bit values, although SetProps reads them as
  // 32-bit integers.
  a.push_back(TVariant(static_cast<uint8_t>(FTransportType)));
  a.push_back(TVariant(SelectedPortName().toStdString()));
  // With nothing selected, the speed from the last SetProps is kept.
  const int speed = SpeedCB->currentIndex() >= 0 ? SpeedCB->currentIndex() : FSpeedShown;
  a.push_back(TVariant(static_cast<uint8_t>(speed)));
  if (FTransportType == ttRS232) {
    // With no flow-control choice (-1), 0 is written.
    a.push_back(TVariant(static_cast<uint8_t>(std::max(0, FlowControlCB->currentIndex()))));
    a.push_back(TVariant(EditNumber(AnswerDelayE)));
    a.push_back(TVariant(EditNumber(ByteTimeoutE)));
    a.push_back(TVariant(EditNumber(RetriesE)));
  } else {
    a.push_back(TVariant(EditNumber(AnswerDelayE)));
    a.push_back(TVariant(EditNumber(ByteTimeoutE)));
    a.push_back(TVariant(EditNumber(RetriesE)));
    a.push_back(TVariant(EditNumber(LastByteTimeE)));
  }
  a.push_back(TVariant(MachineNameE->text().toStdString()));
  a.push_back(TVariant(UseDCOMCB->isChecked()));
  return TVariant::Array(std::move(a));
}

void TRSPropsFrame::SetButtons() {
  // Besides enabling the field, the text colour is set explicitly: black when enabled, grey when
  // not.
  const bool on = UseDCOMCB->isChecked();
  MachineNameE->setEnabled(on);
  QPalette p = MachineNameE->palette();
  p.setColor(QPalette::Text, on ? Qt::black : Qt::gray);
  MachineNameE->setPalette(p);
}

}  // namespace kavrin::client
