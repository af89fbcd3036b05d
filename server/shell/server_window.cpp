/*
 * Builds the server's window and the views it can host. The left tree's group nodes carry a view
 * type. Selecting one deletes the current view and creates a new one in the right-hand host. Link
 * and master rows carry a worker ID instead, and their statistics columns are filled from the
 * server factory by RefreshStatistics. A one-second timer drives that, running only while the
 * window is shown. Transport rows appear only when "Показать" calls ShowTransports. GetVersion and
 * OpenLogFolder are also used by the tray.
 */
#include "server/shell/server_window.h"

#include <cxxabi.h>

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/link_statistics.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus_tcp/modbus_tcp_service.h"

namespace kavrin {

namespace {

// Tree nodes carry their view type in this role; nodes without it show nothing.
constexpr int kFrameTypeRole = Qt::UserRole + 1;

// Tree rows of links and masters carry the worker's ID in this role, for their statistics columns.
constexpr int kWorkerIdRole = Qt::UserRole + 2;

// Columns of the tree after the name: the statistics of a link or master row.
enum TStatsColumn { scRequests = 1, scErrors, scP50, scP99, scLastError, kStatsColumnCount };

// Fills the statistics columns of one row from a snapshot and right-aligns them. Column indexes
// come from TStatsColumn, so the tree must have kStatsColumnCount columns.
void ShowStats(QTreeWidgetItem* item, const TStatsSnapshot& s) {
  item->setText(scRequests, QString::number(s.RequestCount()));
  item->setText(scErrors, QString::number(s.ErrorCount()));
  item->setText(scP50, QString::fromStdString(LatencyText(s.LatencyQuantile(0.5))));
  item->setText(scP99, QString::fromStdString(LatencyText(s.LatencyQuantile(0.99))));
  // A negative LastErrorCode means no error yet and shows "-". Otherwise the row reads "code
  // (time)", with the time formatted by StatsTimeText.
  item->setText(scLastError, s.LastErrorCode < 0
                                 ? QString("-")
                                 : QString("%1 (%2)")
                                       .arg(s.LastErrorCode)
                                       .arg(QString::fromStdString(StatsTimeText(s.LastErrorTimeMs))));
  for (int c = scRequests; c < kStatsColumnCount; ++c) item->setTextAlignment(c, Qt::AlignRight);
}

// The class name of a live transport, as the window lists it ("TRS232Transport").
std::string ClassNameOf(const TBaseTransport& transport) {
  const char* mangled = typeid(transport).name();
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence std::free as the deleter. On failure (status not
  // 0) the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Keeps only the part after the last "::": "kavrin::TRS232Transport" becomes "TRS232Transport".
  if (const size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

QAction* NewAction(QObject* owner, const char* name, const QString& caption) {
  auto* action = new QAction(caption, owner);
  action->setObjectName(name);
  return action;
}

}  // namespace

std::string GetVersion() {
  std::vector<std::string> parts;
  std::string version = KAVRIN_VERSION;
  size_t start = 0;
  while (parts.size() < 4 && start <= version.size()) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 4) parts.push_back("0");
  return parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
}

void OpenLogFolder() {
  // Prefers the running log keeper's folder and falls back to the default log folder when no
  // keeper exists.
  const std::string dir = LogKeeper() ? LogKeeper()->LogDir() : GetLogDir();
  if (!QDir(QString::fromStdString(dir)).exists()) return;
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(dir))))
    LogDebug("KavrinSrv: the desktop did not open the log folder " + dir);
}

TBaseServerFrame::TBaseServerFrame(QWidget* parent) : QWidget(parent) {
  resize(443, 277);
}

TLVServerFrame::TLVServerFrame(QWidget* parent) : TBaseServerFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  LV = new QTreeWidget(this);
  LV->setObjectName("LV");
  LV->setRootIsDecorated(false);
  LV->setUniformRowHeights(true);
  layout->addWidget(LV);
}

// Any type other than the three lists, such as ftDiag, gives a cleared list with zero columns.
void TLVServerFrame::Init(TServerFrameType frameType) {
  LV->clear();
  std::vector<std::pair<QString, int>> columns;
  switch (frameType) {
    case ftObjList:
      columns = {{"Название", 300}};
      break;
    case ftActionLog:
      columns = {{"№", 60}, {"Дата/Время", 120}, {"Действие", 200}, {"Дополнительно", 100}};
      break;
    case ftIOLog:
      columns = {{"№", 60},         {"Дата/Время", 120}, {"ID канала", 50},
                 {"Действие", 100}, {"Результат", 100},  {"Данные", 300}};
      break;
    default:
      break;
  }
  QStringList captions;
  for (const auto& c : columns) captions << c.first;
  LV->setColumnCount(static_cast<int>(columns.size()));
  LV->setHeaderLabels(captions);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) LV->setColumnWidth(i, columns[i].second);
}

void TLVServerFrame::Process(const TVariant&) {
  // The views are laid out only: nothing in the server feeds them rows.
}

namespace {

// Widths apply by index, so a widths list shorter than the captions leaves the remaining columns
// at Qt's default width.
QTreeWidget* NewList(QWidget* parent, const char* name, const QStringList& captions,
                     const QList<int>& widths) {
  auto* lv = new QTreeWidget(parent);
  lv->setObjectName(name);
  lv->setRootIsDecorated(false);
  lv->setUniformRowHeights(true);
  lv->setColumnCount(static_cast<int>(captions.size()));
  lv->setHeaderLabels(captions);
  for (int i = 0; i < widths.size(); ++i) lv->setColumnWidth(i, widths[i]);
  return lv;
}

// Any state other than "open" or "opening", unknown ones included, shows as closed.
QString LinkStateText(const std::string& state) {
  if (state == "open") return "открыт";
  if (state == "opening") return "открывается";
  return "закрыт";
}

}  // namespace

TModbusTcpServerFrame::TModbusTcpServerFrame(QWidget* parent) : TBaseServerFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* connectionsLabel = new QLabel("Соединения", this);
  connectionsLabel->setObjectName("ConnectionsLabel");
  layout->addWidget(connectionsLabel);
  ConnectionsLV = NewList(this, "ConnectionsLV", {"№", "Клиент", "Запросов", "Ожидают"}, {30, 150, 70, 70});
  layout->addWidget(ConnectionsLV);
  auto* unitsLabel = new QLabel("Адреса", this);
  unitsLabel->setObjectName("UnitsLabel");
  layout->addWidget(unitsLabel);
  UnitsLV = NewList(this, "UnitsLV", {"Адрес", "Канал", "Устройство", "Состояние"}, {45, 130, 75, 80});
  layout->addWidget(UnitsLV);
  // The timer is a child of the frame, so it stops and is deleted with the frame when the window
  // switches views.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &TModbusTcpServerFrame::Refresh);
  timer->start(1000);
}

void TModbusTcpServerFrame::Init(TServerFrameType) {
  Refresh();
}

void TModbusTcpServerFrame::Process(const TVariant&) {
  Refresh();
}

void TModbusTcpServerFrame::Refresh() {
  // Both lists are rebuilt from scratch on every call. When the frontend is not running, they stay
  // empty.
  ConnectionsLV->clear();
  UnitsLV->clear();
  mbtcp::TModbusTcpService* service = mbtcp::ModbusTcp();
  if (service == nullptr) return;
  for (const mbtcp::TConnectionInfo& c : service->Connections())
    ConnectionsLV->addTopLevelItem(
        new QTreeWidgetItem(QStringList{QString::number(c.Number), QString::fromStdString(c.Peer),
                                        QString::number(c.Requests), QString::number(c.Pending)}));
  const std::vector<mbtcp::TLinkInfo> links = service->Links();
  for (const mbtcp::TUnitRoute& u : service->Units()) {
    // u.Link indexes the Links() snapshot taken just above. An out-of-range index leaves the
    // channel and state cells blank instead of reading past the vector.
    const mbtcp::TLinkInfo* link = u.Link < links.size() ? &links[u.Link] : nullptr;
    UnitsLV->addTopLevelItem(new QTreeWidgetItem(
        QStringList{QString::number(u.Unit), link ? QString::fromStdString(link->Name) : QString(),
                    QString::number(u.DevAddr), link ? LinkStateText(link->State) : QString()}));
  }
}

TServerForm::TServerForm(QWidget* parent) : QMainWindow(parent) {
  setObjectName("TServerForm");
  setWindowTitle("Каврин Сервер 10.ftp");

  auto* ExitA = NewAction(this, "ExitA", "Выход");
  auto* KeepLogA = NewAction(this, "KeepLogA", "Вести журнал");
  auto* ClearLogA = NewAction(this, "ClearLogA", "Очистить журналы");
  auto* AboutA = NewAction(this, "AboutA", "Версия...");
  // Without an operation: present, and disabled so that nobody expects one.
  KeepLogA->setEnabled(false);
  ClearLogA->setEnabled(false);
  AboutA->setEnabled(false);
  // Shows and hides the window from the tray icon's menu.
  ShowHideFormA = NewAction(this, "ShowHideFormA", "Окно сервера");
  ShowHideFormA->setCheckable(true);
  // The action is checkable, so its checked state is the requested visibility. showEvent and
  // closeEvent keep it in step when the window changes by other means.
  connect(ShowHideFormA, &QAction::triggered, this, [this](bool on) { setVisible(on); });
  // "Выход" only raises the signal; the window's owner decides how the program ends.
  connect(ExitA, &QAction::triggered, this, &TServerForm::ExitRequested);

  QMenuBar* MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  QMenu* controlMenu = MainMenu1->addMenu("&Управление");
  controlMenu->setObjectName("ControlMI");
  controlMenu->addAction(ExitA);
  QMenu* logsMenu = MainMenu1->addMenu("&Журналы");
  logsMenu->setObjectName("LogsMI");
  logsMenu->addAction(KeepLogA);
  logsMenu->addAction(ClearLogA);
  QAction* showMI = NewAction(this, "ShowMI", "Показать");
  connect(showMI, &QAction::triggered, this, &TServerForm::ShowTransports);
  logsMenu->addAction(showMI);
  QAction* logMI = NewAction(this, "LogMI", "Лог");
  connect(logMI, &QAction::triggered, this, [] { OpenLogFolder(); });
  logsMenu->addAction(logMI);
  QMenu* helpMenu = MainMenu1->addMenu("?");
  helpMenu->setObjectName("HelpMI");
  helpMenu->addAction(AboutA);

  Splitter1 = new QSplitter(Qt::Horizontal, this);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(4);
  Splitter1->setChildrenCollapsible(false);
  FrameSelectionTV = new QTreeWidget(Splitter1);
  FrameSelectionTV->setObjectName("FrameSelectionTV");
  FrameSelectionTV->setColumnCount(kStatsColumnCount);
  FrameSelectionTV->setHeaderLabels({"", "Запросы", "Ошибки", "p50", "p99", "Последняя ошибка"});
  FrameSelectionTV->header()->setStretchLastSection(false);
  FrameSelectionTV->setColumnWidth(0, 140);
  for (int c = scRequests; c < kStatsColumnCount; ++c)
    FrameSelectionTV->setColumnWidth(c, c == scLastError ? 160 : 64);
  FrameSelectionTV->setIndentation(19);
  FFrameHost = new QWidget(Splitter1);
  FFrameHost->setObjectName("FrameHost");
  auto* hostLayout = new QVBoxLayout(FFrameHost);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  // The tree gets 145 px. The view gets the rest of the 506 px window minus the 4 px handle, which
  // is 357 px.
  Splitter1->setSizes({145, 506 - 145 - 4});
  setCentralWidget(Splitter1);

  QStatusBar* StatusBar1 = statusBar();
  StatusBar1->setObjectName("StatusBar1");
  auto* panel = new QWidget(StatusBar1);
  panel->setFixedWidth(100);
  StatusBar1->addWidget(panel);

  // Created stopped: showEvent starts it and hideEvent stops it, so a hidden window polls nothing.
  FStatsTimer = new QTimer(this);
  FStatsTimer->setInterval(1000);
  connect(FStatsTimer, &QTimer::timeout, this, &TServerForm::RefreshStatistics);

  // The tree is built before currentItemChanged is connected, so filling it creates no view.
  BuildTree();
  connect(FrameSelectionTV, &QTreeWidget::currentItemChanged, this, [this] { FrameSelectionChanged(); });
  // Height: 272 px of client area plus whatever the menu bar and status bar need.
  resize(506, 272 + MainMenu1->sizeHint().height() + StatusBar1->sizeHint().height());
}

TServerForm::~TServerForm() = default;

void TServerForm::BuildTree() {
  // Only these group nodes get kFrameTypeRole. Transport and master rows added later lack it, so
  // selecting them shows no view.
  auto node = [](const QString& text, int frameType) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setData(0, kFrameTypeRole, frameType);
    return item;
  };
  FLogsTN = node("Журнал", ftObjList);
  FLogsTN->addChild(node("Действий", ftActionLog));
  FLogsTN->addChild(node("Ввода/вывода", ftIOLog));
  FMastersTN = node("Мастеры", ftObjList);
  FTrTN = node("Транспорты", ftObjList);
  // ftDiag has no view: FrameSelectionChanged returns for it without creating a frame.
  FDiagTN = node("Diag", ftDiag);
  FrameSelectionTV->addTopLevelItems({FLogsTN, FMastersTN, FTrTN, FDiagTN});
  // Checked once, when the window is built. A frontend that starts later gets no node.
  if (mbtcp::ModbusTcp() != nullptr) {
    FModbusTcpTN = node("Modbus TCP", ftModbusTcp);
    FrameSelectionTV->addTopLevelItem(FModbusTcpTN);
  }
  FLogsTN->setExpanded(true);
}

void TServerForm::ShowTransports() {
  std::vector<std::pair<std::string, int32_t>> links;
  // Names and IDs are gathered first, then the old rows are replaced. The tree is untouched while
  // the factory is being walked.
  if (TServerFactory* factory = ServerFactory()) {
    // Index by index through the factory's own locks: a link closed meanwhile is simply not listed.
    const int32_t count = factory->TransportCount();
    for (int32_t i = 0; i < count; ++i)
      if (auto transport = factory->GetTransportByIndex(i))
        links.emplace_back(ClassNameOf(*transport), transport->GetID());
  }
  for (QTreeWidgetItem* child : FTrTN->takeChildren()) delete child;
  for (const auto& [name, id] : links) {
    auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(name)});
    item->setData(0, kWorkerIdRole, id);
    FTrTN->addChild(item);
  }
  FTrTN->setExpanded(true);
  // Gives the new rows their numbers at once instead of after the next timer tick.
  RefreshStatistics();
}

void TServerForm::RefreshStatistics() {
  TServerFactory* factory = ServerFactory();
  if (factory == nullptr) return;
  std::map<int32_t, TStatsSnapshot> links;
  std::map<int32_t, TMasterReport> masters;
  for (const TLinkReport& link : CollectLinkReports(*factory, kNoID)) {
    // Links without an ID cannot be matched to a row and are dropped.
    if (link.ID != kNoID) links[link.ID] = link.Stats;
  }
  // Masters without a link are shown too: their requests end with "no transport".
  for (const auto& master : factory->LiveMasters()) {
    TMasterReport m;
    m.ID = master->GetID();
    m.Kind = MasterTypeName(master->GetMasterType());
    m.Address = master->DeviceAddress();
    m.Stats = master->Stats().Snapshot();
    masters[m.ID] = std::move(m);
  }
  // A transport row whose link is no longer reported keeps its last numbers; the row stays until
  // the next "Показать".
  for (int i = 0; i < FTrTN->childCount(); ++i) {
    QTreeWidgetItem* item = FTrTN->child(i);
    const auto found = links.find(item->data(0, kWorkerIdRole).toInt());
    if (found != links.end()) ShowStats(item, found->second);
  }
  // Master rows follow the live masters: gone ones leave, new ones come at the end.
  for (int i = FMastersTN->childCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* item = FMastersTN->child(i);
    const auto found = masters.find(item->data(0, kWorkerIdRole).toInt());
    if (found == masters.end()) {
      // The loop runs backwards, so takeChild shifts only rows already visited. Example: rows 3
      // and 5 with live masters 5 and 7 leave row 3 deleted, row 5 updated and 7 appended below.
      delete FMastersTN->takeChild(i);
      continue;
    }
    ShowStats(item, found->second.Stats);
    // Matched masters leave the map, so whatever remains after this loop is new and gets a row.
    masters.erase(found);
  }
  for (const auto& [id, m] : masters) {
    auto* item = new QTreeWidgetItem(
        QStringList{QString("%1 [%2] адрес %3").arg(QString::fromStdString(m.Kind)).arg(id).arg(m.Address)});
    item->setData(0, kWorkerIdRole, id);
    ShowStats(item, m.Stats);
    FMastersTN->addChild(item);
    FMastersTN->setExpanded(true);
  }
}

void TServerForm::FrameSelectionChanged() {
  // Recursive, so a nested switch of views on the same thread does not deadlock.
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // The old view is deleted before anything else. Selecting a node without a view therefore leaves
  // the host empty.
  if (FCurrFrame) {
    delete FCurrFrame;
    FCurrFrame = nullptr;
  }
  QTreeWidgetItem* item = FrameSelectionTV->currentItem();
  if (!item) return;
  const QVariant type = item->data(0, kFrameTypeRole);
  if (!type.isValid()) return;
  const int frameType = type.toInt();
  if (frameType == ftModbusTcp) {
    auto* frame = new TModbusTcpServerFrame(FFrameHost);
    frame->setObjectName("ModbusTcpServerFrame");
    frame->Init(ftModbusTcp);
    FFrameHost->layout()->addWidget(frame);
    FCurrFrame = frame;
    return;
  }
  // ftMaster, ftTransport, ftTransportMonitor and ftDiag have no view here; only the three list
  // types get a TLVServerFrame.
  if (frameType != ftObjList && frameType != ftActionLog && frameType != ftIOLog) return;
  auto* frame = new TLVServerFrame(FFrameHost);
  frame->setObjectName("LVServerFrame");
  frame->Init(static_cast<TServerFrameType>(frameType));
  FFrameHost->layout()->addWidget(frame);
  FCurrFrame = frame;
}

void TServerForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Keeps the tray's "Окно сервера" checked when the window is shown by any means.
  if (ShowHideFormA) ShowHideFormA->setChecked(true);
  // Refreshes at once so the window never opens with stale numbers, then ticks every second.
  RefreshStatistics();
  FStatsTimer->start();
  if (QScreen* s = screen()) {
    const QRect screenRect = s->geometry();
    const QRect frame = frameGeometry();
    // Places the window at the screen's bottom right, 10 px from the right edge and 40 px from the
    // bottom. On a 1920×1080 screen with a 506×320 frame, it moves to (1404, 720).
    move(screenRect.x() + screenRect.width() - frame.width() - 10,
         screenRect.y() + screenRect.height() - frame.height() - 40);
  }
}

void TServerForm::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  FStatsTimer->stop();
}

void TServerForm::closeEvent(QCloseEvent* event) {
  // The window never ends the program ("Выход" or the last released object does); it only goes back
  // to the tray.
  event->ignore();
  hide();
  if (ShowHideFormA) ShowHideFormA->setChecked(false);
}

void TServerForm::mouseReleaseEvent(QMouseEvent* event) {
  QMainWindow::mouseReleaseEvent(event);
  // Only releases that reach the main window itself, inside its rect, count; clicks taken by child
  // widgets do not.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OpenLogFolder();
}

}  // namespace kavrin
