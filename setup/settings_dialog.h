// SrvSetup's only window: three switches of the server's settings file.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kavrin {

// What the dialog shows with no settings file or a missing key: the values the server itself uses then
// (the log on, two stop bits without parity, no Ethernet converter), so that "Ok" changes nothing unasked.
struct TSetupSwitches {
  bool KeepLog = true;
  bool TenBitsForAll = true;
  bool EthernetRs = false;
};

class TForm1 : public QDialog {
  Q_OBJECT
 public:
  // Reads the settings file (the data folder is created when missing) and writes LogKeeper/LogDir back,
  // so the key exists whatever button is pressed later. A file that cannot be read is never written.
  explicit TForm1(QWidget* parent = nullptr);

  TSetupSwitches Switches() const;
  // The last error shown to the user (empty when none).
  const QString& LastError() const { return FLastError; }

  QCheckBox* chbLog = nullptr;
  QCheckBox* chbTen = nullptr;
  QCheckBox* chbEthernetRs = nullptr;
  QPushButton* Button1 = nullptr;  // "Ok"
  QPushButton* Button2 = nullptr;  // "Отмена"

 public slots:
  // "Ok": writes the three switches as "1"/"0" and closes; on failure the dialog stays open with the cause.
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Load();
  void ShowError(const QString& text);

  QString FIniFile;
  QString FPendingError;  // found before the window was shown
  QString FLastError;
};

}  // namespace kavrin
