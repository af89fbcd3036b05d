// The dialog of TDlgManager: a transport selector, the settings frames of the selected transport and of
// the master, and OK / Применить / Отмена.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>

#include "client/server_defs.h"

namespace kavrin::client {

class TBasePropsFrame;

class TDlgManagerForm : public QDialog {
  Q_OBJECT
 public:
  // Fills the transport list and shows the frames of the master's transport (the first line when the
  // master has none or it is not listed). A null manager raises EClientError "ADlgManager не может быть nil".
  explicit TDlgManagerForm(TDlgManager* manager, QWidget* parent = nullptr);
  ~TDlgManagerForm() override;

  // Runs the dialog modally; true when closed with OK.
  bool Execute();
  // "Применить": the master gets the selected transport (and the master frame's settings), the selected
  // transport the transport frame's settings. A field that holds no number shows the message, changes
  // nothing and answers false.
  bool Apply();

  TAnyTransportCustom* SelectedTransport() const;
  TBasePropsFrame* TransportFrame() const { return FTransportFrame; }
  TBasePropsFrame* MasterFrame() const { return FMasterFrame; }

  QFrame* TopPanel;
  QLabel* TransportLabel;
  QComboBox* TransportListCB;
  QFrame* BottomPanel;
  QPushButton* OKBtn;
  QPushButton* ApplyBtn;
  QPushButton* CancelBtn;

 private:
  void ShowFrames(int index);
  void LayoutFrames();

  QPointer<TDlgManager> FManager;
  QList<QPointer<TAnyTransportCustom>> FTransports;
  TBasePropsFrame* FTransportFrame = nullptr;
  TBasePropsFrame* FMasterFrame = nullptr;
};

class EClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kavrin::client
