// Settings frame of the RS-232/RS-485 transport components.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "client/base_props_frame.h"
#include "client/server_defs.h"

namespace kavrin::client {

class TRSPropsFrame : public TBasePropsFrame {
  Q_OBJECT
 public:
  explicit TRSPropsFrame(QWidget* parent = nullptr);

  // The component settings array of an RS-232 or RS-485 component (element 0 the type).
  TVariant GetProps() const override;
  void SetProps(const TVariant& Value) override;
  void SetButtons() override;
  // The port of the settings: the kept device name of the selected list entry, else the typed text.
  QString SelectedPortName() const;
  // Fills the port list from the machine's serial ports (done at creation).
  void FillPorts();

  QGroupBox* GroupBox1;
  QLabel* lbCOM;
  QComboBox* PortCB;
  QLabel* lbSpeed;
  QComboBox* SpeedCB;
  QLabel* FlowControlL;
  QComboBox* FlowControlCB;
  QLabel* LastByteTimeL;
  QLineEdit* LastByteTimeE;
  QLabel* lbAnswerDelay;
  QLineEdit* AnswerDelayE;
  QLabel* lbRetriesCount;
  QLineEdit* RetriesE;
  QLabel* lbByteTimeout;
  QLineEdit* ByteTimeoutE;
  QCheckBox* UseDCOMCB;
  QLabel* lbRemotePCName;
  QLineEdit* MachineNameE;

 private:
  TTransportType FTransportType = ttRS232;
  int FSpeedShown = cts19200;  // speed of the last SetProps, kept when the list shows none (600 baud)
};

}  // namespace kavrin::client
