/*
 * Builds the settings frame of a Modbus master component: a spin box for the device address (0 to
 * 255) and two radio groups for mode (RTU or ASCII) and parity (none, odd or even). GetProps reads
 * the three controls into a three-element array of 32-bit integers, and SetProps reads the same
 * array back by position. SetButtons has nothing to enable or disable here.
 */
#include "client/modbus_props_frame.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/client_strings.h"

namespace kavrin::client {

namespace {

// A radio group: items in columns, the index of each button is its item number.
QButtonGroup* Radios(QGroupBox* box, const QStringList& items, int columns) {
  // The group and the grid are both parented to the box, so they are deleted with it, and the grid
  // becomes the box's layout.
  auto* group = new QButtonGroup(box);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(8, 2, 8, 4);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], box);
    // The box must be named before this runs, as the constructor does, or the buttons get bare
    // names such as "0" and "1"; ModeRG's second button becomes "ModeRG1".
    b->setObjectName(box->objectName() + QString::number(i));
    group->addButton(b, i);
    // Item i goes to row i / columns and column i % columns: with three items in two columns, item
    // 2 lands at row 1, column 0.
    grid->addWidget(b, i / columns, i % columns);
  }
  // Checking the first item means checkedId starts at 0, not -1; this requires at least one item.
  group->button(0)->setChecked(true);
  return group;
}

void Check(QButtonGroup* group, int index) {
  // An index with no button, such as 5 for parity, leaves the current choice unchanged.
  if (QAbstractButton* b = group->button(index)) b->setChecked(true);
}

}  // namespace

TModbusPropsFrame::TModbusPropsFrame(QWidget* parent) : TBasePropsFrame(parent) {
  setObjectName(QStringLiteral("ModbusPropsFrame"));
  GroupBox1 = new QGroupBox(strings::ModbusGroup(), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  Label1 = new QLabel(strings::DeviceAddress(), GroupBox1);
  Label1->setObjectName(QStringLiteral("Label1"));
  AddrUD = new QSpinBox(GroupBox1);
  AddrUD->setObjectName(QStringLiteral("AddrUD"));
  AddrUD->setRange(0, 255);
  // Edit1 is the spin box's own text field, found among its children, not a separate widget.
  Edit1 = AddrUD->findChild<QLineEdit*>();
  Edit1->setObjectName(QStringLiteral("Edit1"));
  ModeRG = new QGroupBox(strings::Mode(), GroupBox1);
  ModeRG->setObjectName(QStringLiteral("ModeRG"));
  ModeButtons = Radios(ModeRG, {QStringLiteral("RTU"), QStringLiteral("ASCII")}, 2);
  ParityRG = new QGroupBox(strings::Parity(), GroupBox1);
  ParityRG->setObjectName(QStringLiteral("ParityRG"));
  ParityButtons = Radios(ParityRG, {strings::ParityNone(), strings::ParityOdd(), strings::ParityEven()}, 3);

  auto* addr = new QHBoxLayout();
  addr->addWidget(Label1);
  addr->addWidget(AddrUD);
  addr->addStretch(1);
  auto* groups = new QHBoxLayout();
  // The stretch factors 2 and 3 split spare width between the mode and parity boxes.
  groups->addWidget(ModeRG, 2);
  groups->addWidget(ParityRG, 3);
  auto* inner = new QVBoxLayout(GroupBox1);
  inner->setContentsMargins(8, 4, 8, 6);
  inner->setSpacing(4);
  inner->addLayout(addr);
  inner->addLayout(groups);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(GroupBox1);
  const QSize hint = sizeHint();
  // The frame is at least 450 by 95, or larger if its layout asks for more.
  resize(std::max(450, hint.width()), std::max(95, hint.height()));
}

TVariant TModbusPropsFrame::GetProps() const {
  // Should no button be checked, checkedId gives -1, and it is written as 0.
  return TVariant::Array({TVariant(static_cast<int32_t>(AddrUD->value())),
                          TVariant(static_cast<int32_t>(std::max(0, ModeButtons->checkedId()))),
                          TVariant(static_cast<int32_t>(std::max(0, ParityButtons->checkedId())))});
}

void TModbusPropsFrame::SetProps(const TVariant& Value) {
  // Element 0 is the address, which the spin box clamps to 0..255; elements 1 and 2 are the mode
  // and parity button indices.
  AddrUD->setValue(Value[0].ToInt32());
  Check(ModeButtons, Value[1].ToInt32());
  Check(ParityButtons, Value[2].ToInt32());
}

}  // namespace kavrin::client
