// The server's window: a small browser of the server's objects (a tree of views on the left, the chosen
// view on the right) with a main menu. It stays hidden unless the user opens it from the tray icon.
#pragma once

#include <QMainWindow>
#include <QWidget>
#include <cstdint>
#include <mutex>
#include <string>

class QAction;
class QMenu;
class QSplitter;
class QStatusBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace kavrin {

class TVariant;

enum TServerFrameType : uint8_t {
  ftObjList = 0,
  ftActionLog = 1,
  ftIOLog = 2,
  ftMaster = 3,
  ftTransport = 4,
  ftTransportMonitor = 5,
  ftDiag = 6,
  ftModbusTcp = 7  // the Modbus TCP frontend's connections and units (only while it runs)
};

// The program's version as four decimal numbers joined by "." (the build's version, missing parts 0).
std::string GetVersion();

// Asks the desktop to open the log folder in a file manager when the folder exists. Errors are ignored:
// the server has nothing better to offer than the folder; a refusal goes to the log as a debug line.
void OpenLogFolder();

class TBaseServerFrame : public QWidget {
  Q_OBJECT
 public:
  explicit TBaseServerFrame(QWidget* parent = nullptr);
  virtual void Init(TServerFrameType frameType) = 0;
  virtual void Process(const TVariant& data) = 0;
};

// A view with one report-style list.
class TLVServerFrame : public TBaseServerFrame {
  Q_OBJECT
 public:
  explicit TLVServerFrame(QWidget* parent = nullptr);
  // Clears the list and sets the columns of the view type.
  void Init(TServerFrameType frameType) override;
  void Process(const TVariant& data) override;
  QTreeWidget* LV = nullptr;
};

// The Modbus TCP frontend: its client connections and its units with the state of their links,
// refreshed once a second while shown.
class TModbusTcpServerFrame : public TBaseServerFrame {
  Q_OBJECT
 public:
  explicit TModbusTcpServerFrame(QWidget* parent = nullptr);
  void Init(TServerFrameType frameType) override;
  void Process(const TVariant& data) override;
  // Reads the frontend's lists again.
  void Refresh();
  QTreeWidget* ConnectionsLV = nullptr;
  QTreeWidget* UnitsLV = nullptr;
};

class TServerForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TServerForm(QWidget* parent = nullptr);
  ~TServerForm() override;

  // "Показать": one child of "Транспорты" per live transport, named by its class.
  void ShowTransports();
  // The statistics columns of the links and masters of the tree (requests, errors, p50, p99, last
  // error); "Мастеры" gets one child per live master. Runs every second while the window is shown.
  void RefreshStatistics();
  TBaseServerFrame* CurrentFrame() const { return FCurrFrame; }
  // The tray icon's menu entry that shows and hides the window.
  QAction* ShowHideFormA = nullptr;

 signals:
  // "Выход": the owner ends the main loop.
  void ExitRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void BuildTree();
  void FrameSelectionChanged();

  TBaseServerFrame* FCurrFrame = nullptr;
  QTreeWidget* FrameSelectionTV = nullptr;
  QSplitter* Splitter1 = nullptr;
  QWidget* FFrameHost = nullptr;
  QTreeWidgetItem* FLogsTN = nullptr;
  QTreeWidgetItem* FMastersTN = nullptr;
  QTreeWidgetItem* FTrTN = nullptr;
  QTreeWidgetItem* FDiagTN = nullptr;
  QTimer* FStatsTimer = nullptr;
  QTreeWidgetItem* FModbusTcpTN = nullptr;  // only while the Modbus TCP frontend runs
  std::recursive_mutex FLock;               // guards the switch of views
};

}  // namespace kavrin
