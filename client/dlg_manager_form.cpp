/*
 * Builds the TDlgManager dialog in code: a top panel with the transport combo box, the settings
 * frames stacked in the middle, and a button row at the bottom. The constructor fills FTransports
 * from the manager, then ShowFrames recreates the frames whenever the combo box selection changes,
 * and LayoutFrames fixes the window size to fit them. Apply reads every frame value before writing
 * anything to the master and the selected transport, and OK closes the dialog only when Apply
 * succeeds. FTransports holds QPointers, so a transport destroyed while the dialog is open reads
 * as null instead of dangling.
 */
#include "client/dlg_manager_form.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <algorithm>

#include "client/base_props_frame.h"
#include "client/client_strings.h"

namespace kavrin::client {

namespace {
constexpr int kFrameLeft = 8;
constexpr int kTopWhenHidden = 4;
}  // namespace

TDlgManagerForm::TDlgManagerForm(TDlgManager* manager, QWidget* parent) : QDialog(parent), FManager(manager) {
  if (!manager) throw EClientError(strings::NilDlgManager().toStdString());
  setObjectName(QStringLiteral("DlgManagerForm"));
  setWindowTitle(strings::DlgCaption());
  setModal(true);

  TopPanel = new QFrame(this);
  TopPanel->setObjectName(QStringLiteral("TopPanel"));
  TransportLabel = new QLabel(strings::TransportSelect(), TopPanel);
  TransportLabel->setObjectName(QStringLiteral("TransportLabel"));
  TransportListCB = new QComboBox(TopPanel);
  TransportListCB->setObjectName(QStringLiteral("TransportListCB"));
  auto* top = new QHBoxLayout(TopPanel);
  top->setContentsMargins(kFrameLeft, 6, kFrameLeft, 2);
  top->addWidget(TransportLabel);
  top->addWidget(TransportListCB, 1);

  BottomPanel = new QFrame(this);
  BottomPanel->setObjectName(QStringLiteral("BottomPanel"));
  OKBtn = new QPushButton(strings::Ok(), BottomPanel);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  ApplyBtn = new QPushButton(strings::Apply(), BottomPanel);
  ApplyBtn->setObjectName(QStringLiteral("ApplyBtn"));
  CancelBtn = new QPushButton(strings::Cancel(), BottomPanel);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  // Being the default button, OK also answers the Enter key.
  OKBtn->setDefault(true);
  auto* bottom = new QHBoxLayout(BottomPanel);
  bottom->setContentsMargins(kFrameLeft, 6, kFrameLeft, 8);
  bottom->addStretch(1);
  bottom->addWidget(OKBtn);
  bottom->addWidget(ApplyBtn);
  bottom->addWidget(CancelBtn);
  // Closing waits for a successful Apply, so a bad field keeps the dialog open with the message
  // shown.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    if (Apply()) accept();
  });
  connect(ApplyBtn, &QPushButton::clicked, this, [this] { Apply(); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  QList<TAnyTransportCustom*> list;
  manager->GetTransportList(list);
  for (TAnyTransportCustom* t : list) {
    FTransports.append(t);
    // A transport with an empty display name is listed under its object name.
    TransportListCB->addItem(t->DisplayName().isEmpty() ? t->objectName() : t->DisplayName());
  }
  // With zero or one transport there is nothing to choose, so the selector panel is hidden and
  // LayoutFrames starts the frames at kTopWhenHidden.
  TopPanel->setVisible(FTransports.size() > 1);
  if (FTransports.size() > 1) TransportListCB->setCurrentIndex(0);

  int line = 0;
  if (TAnyMasterCustom* master = manager->Master())
    line = std::max<int>(0, FTransports.indexOf(master->Transport()));
  if (!FTransports.isEmpty()) TransportListCB->setCurrentIndex(line);
  // With an empty list, -1 builds only the master frame.
  ShowFrames(FTransports.isEmpty() ? -1 : line);
  // Connected last, so the setCurrentIndex calls above do not build the frames a second time.
  connect(TransportListCB, &QComboBox::currentIndexChanged, this, [this](int i) { ShowFrames(i); });
}

TDlgManagerForm::~TDlgManagerForm() = default;

TAnyTransportCustom* TDlgManagerForm::SelectedTransport() const {
  const int i = TransportListCB->currentIndex();
  // A destroyed transport gives a null QPointer, so data() also answers null.
  return i >= 0 && i < FTransports.size() ? FTransports[i].data() : nullptr;
}

void TDlgManagerForm::ShowFrames(int index) {
  // The master frame is also recreated from the master's current props, so switching transport
  // drops unapplied edits in both frames; when the master frame is not shown, FMasterFrame is left
  // as it is.
  delete FTransportFrame;
  FTransportFrame = nullptr;
  TAnyMasterCustom* master = FManager ? FManager->Master() : nullptr;
  if (master && FManager->ShowMasterProps()) {
    delete FMasterFrame;
    FMasterFrame = master->CreatePropsFrame();
    // Parenting to the dialog lets Qt delete the frames with it, so the destructor needs no
    // deletes.
    FMasterFrame->setParent(this);
    FMasterFrame->SetProps(master->GetProps());
    FMasterFrame->show();
  }
  if (index >= 0 && index < FTransports.size() && FTransports[index]) {
    TAnyTransportCustom* t = FTransports[index];
    FTransportFrame = t->CreatePropsFrame();
    FTransportFrame->setParent(this);
    FTransportFrame->SetProps(t->GetProps());
    FTransportFrame->show();
  }
  LayoutFrames();
}

void TDlgManagerForm::LayoutFrames() {
  // The width is at least 300, else the widest frame plus both margins: a 350-wide frame gives
  // 366.
  int width = 300;
  for (TBasePropsFrame* f : {FTransportFrame, FMasterFrame})
    if (f) width = std::max(width, f->width() + 2 * kFrameLeft);
  int y = kTopWhenHidden;
  // isHidden reflects the setVisible call even before the dialog is shown, when isVisible would
  // still be false.
  if (!TopPanel->isHidden()) {
    TopPanel->setGeometry(0, 0, width, TopPanel->sizeHint().height());
    y = TopPanel->geometry().bottom() + 1;
  }
  // The transport frame goes above the master frame.
  for (TBasePropsFrame* f : {FTransportFrame, FMasterFrame}) {
    if (!f) continue;
    f->move(kFrameLeft, y);
    f->resize(width - 2 * kFrameLeft, f->height());  // one width for the stack
    y += f->height();
  }
  const int bottomHeight = BottomPanel->sizeHint().height();
  BottomPanel->setGeometry(0, y, width, bottomHeight);
  // Example: hidden top panel, one 200-high frame, a 40-high button row: y = 4 + 200 = 204, window
  // height 244.
  setFixedSize(width, y + bottomHeight);
}

bool TDlgManagerForm::Apply() {
  TAnyMasterCustom* master = FManager ? FManager->Master() : nullptr;
  TAnyTransportCustom* transport = SelectedTransport();
  TVariant masterProps, transportProps;
  try {
    // Every field is read before anything changes, so a bad one leaves the components as they were.
    if (master && FMasterFrame && FManager->ShowMasterProps()) masterProps = FMasterFrame->GetProps();
    if (transport && FTransportFrame) transportProps = FTransportFrame->GetProps();
    if (master) {
      if (transport) master->SetTransport(transport);
      // The transport is assigned before the master's own settings are applied.
      if (!masterProps.IsEmpty()) master->SetProps(masterProps);
    }
    if (transport && !transportProps.IsEmpty()) transport->SetProps(transportProps);
    return true;
  } catch (const std::exception& e) {
    ShowMessage(QString::fromStdString(e.what()));
    return false;
  }
}

bool TDlgManagerForm::Execute() {
  // rect() already has the fixed size from LayoutFrames, so the dialog is centred on the primary
  // screen's available area.
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
  return exec() == QDialog::Accepted;
}

}  // namespace kavrin::client
