// The server's tray icon: its tool tip is the version, a double click opens the log folder, and its menu
// reaches the server window, the log folder and "Выход".
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

namespace kavrin {

class TServerForm;

class TServerTray : public QObject {
  Q_OBJECT
 public:
  explicit TServerTray(TServerForm* form, QObject* parent = nullptr);
  ~TServerTray() override;
  QSystemTrayIcon* Icon() const { return FIcon; }
  QMenu* Menu() const { return FMenu.get(); }

 private:
  std::unique_ptr<QMenu> FMenu;  // TrayPM
  QSystemTrayIcon* FIcon = nullptr;
};

// The icon of the server (a small gauge dial), drawn so that no image plugin is needed.
QIcon ServerIcon();

}  // namespace kavrin
