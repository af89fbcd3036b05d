// Settings frame of the Modbus master component: device address, mode and parity.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "client/base_props_frame.h"

namespace kavrin::client {

class TModbusPropsFrame : public TBasePropsFrame {
  Q_OBJECT
 public:
  explicit TModbusPropsFrame(QWidget* parent = nullptr);

  // [address, mode index, parity index] as 32-bit integers.
  TVariant GetProps() const override;
  void SetProps(const TVariant& Value) override;
  void SetButtons() override {}

  QGroupBox* GroupBox1;
  QLabel* Label1;
  QSpinBox* AddrUD;  // its text box is Edit1
  QLineEdit* Edit1;
  QGroupBox* ModeRG;
  QButtonGroup* ModeButtons;
  QGroupBox* ParityRG;
  QButtonGroup* ParityButtons;
};

}  // namespace kavrin::client
