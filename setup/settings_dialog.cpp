/*
 * Reads three switches from the server's settings file into check boxes and writes them back when
 * Ok is pressed. The constructor lays out the widgets and then calls Load, which records a read or
 * permission problem in FPendingError and FLastError, and otherwise writes LogKeeper/LogDir back
 * at once. showEvent centres the window and shows any pending error once the window is up. accept
 * reads the file again, writes the three booleans and closes only if the write succeeded.
 * ShowError is the single place that logs an error to stderr, keeps it as LastError and opens a
 * message box.
 */
#include "setup/settings_dialog.h"

#include <unistd.h>

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ini.h"
#include "platform/paths.h"

namespace kavrin {

namespace {

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

// A sunken horizontal line, used to separate the three option rows of the grid.
QFrame* NewPanel(QWidget* parent, const char* name) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameShape(QFrame::HLine);
  panel->setFrameShadow(QFrame::Sunken);
  return panel;
}

// Reports whatever errno holds at the moment of the call, so it describes the last failing system
// call made before it.
QString SystemError() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

// The file is written through a temporary file and a rename, which the file's own mode would not stop:
// a settings file made read-only is left alone on purpose.
bool ReadOnlyFile(const std::string& path) {
  // A missing file gives false, because the F_OK test fails first, so a file not yet created
  // counts as writable.
  return access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QDialog(parent) {
  setObjectName("TForm1");
  setWindowTitle(tr("Конфигуратор для Сервера"));
  setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::WindowContextHelpButtonHint);

  chbLog = new QCheckBox(tr("Вести логи"), this);
  chbLog->setObjectName("chbLog");
  chbTen = new QCheckBox(tr("Конвертер USB/RS-232 (RS-485)"), this);
  chbTen->setObjectName("chbTen");
  chbEthernetRs = new QCheckBox(tr("Конвертер Ethernet/RS-232 (RS-485)"), this);
  chbEthernetRs->setObjectName("chbEthernetRs");

  // Where the server keeps its data and logs on this machine, in place of the Windows folders.
  auto* logLabels = new QVBoxLayout;
  logLabels->addWidget(NewLabel(this, "Label3", tr("Включает ведение логов:")));
  logLabels->addWidget(NewLabel(this, "Label5", QString::fromStdString(GetServerDataDir())));
  logLabels->addWidget(NewLabel(this, "Label6", QString::fromStdString(GetLogDir() + "/")));
  // Starts at 1 to skip the heading label, so only the two path labels become selectable and their
  // paths can be copied.
  for (int i = 1; i < logLabels->count(); ++i)
    static_cast<QLabel*>(logLabels->itemAt(i)->widget())->setTextInteractionFlags(Qt::TextSelectableByMouse);

  QLabel* Label1 = NewLabel(this, "Label1",
                            tr("Включите эту опцию, если вы используете для\n"
                               "связи с приборами переходник USB-COM, и во время\n"
                               "работы выдаются сплошные ошибки. (Всегда 10 бит)"));
  QLabel* Label2 = NewLabel(this, "Label2",
                            tr("Включите эту опцию, если для связи вы используете\n"
                               "адаптер Ethernet/RS-232 (RS-485) (например, Moxa),\n"
                               "и связь при этом крайне нестабильна"));
  QLabel* Label4 = NewLabel(
      this, "Label4",
      tr("Важно! Перед применением настроек остановите сервер (отключившись от него всеми клиентами)"));
  QFont bold = Label4->font();
  bold.setBold(true);
  Label4->setFont(bold);
  Label4->setWordWrap(true);

  auto* grid = new QGridLayout;
  // Column 0 holds the check boxes at a fixed minimum width; column 1, with the explanations,
  // takes all extra width.
  grid->setColumnMinimumWidth(0, 230);
  grid->setColumnStretch(1, 1);
  grid->addWidget(chbLog, 0, 0, Qt::AlignTop);
  grid->addLayout(logLabels, 0, 1);
  // Each separator spans both columns and sits between the option rows 0, 2 and 4.
  grid->addWidget(NewPanel(this, "Panel1"), 1, 0, 1, 2);
  grid->addWidget(chbTen, 2, 0, Qt::AlignTop);
  grid->addWidget(Label1, 2, 1);
  grid->addWidget(NewPanel(this, "Panel2"), 3, 0, 1, 2);
  grid->addWidget(chbEthernetRs, 4, 0, Qt::AlignTop);
  grid->addWidget(Label2, 4, 1);

  Button1 = new QPushButton(tr("Ok"), this);
  Button1->setObjectName("Button1");
  // Enter triggers Ok; Cancel has autoDefault off, so giving it focus does not make it the Enter
  // button.
  Button1->setDefault(true);
  Button1->setAutoDefault(true);
  Button2 = new QPushButton(tr("Отмена"), this);
  Button2->setObjectName("Button2");
  Button2->setAutoDefault(false);
  connect(Button1, &QPushButton::clicked, this, &TForm1::accept);
  connect(Button2, &QPushButton::clicked, this, &TForm1::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button2);
  buttons->addStretch(1);
  buttons->addWidget(Button1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(Label4);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // expandedTo takes the larger value of each dimension: a size hint of 650×200 gives 650×230.
  resize(QSize(610, 230).expandedTo(sizeHint()));

  // Load must come last, because it sets the check boxes created above.
  Load();
}

void TForm1::Load() {
  FIniFile = QString::fromStdString(GetIniFileName(true));
  TIniFile ini(FIniFile.toStdString());
  // Fallbacks for absent keys, so an unreadable file still shows the server's own values.
  const TSetupSwitches defaults;
  if (!ini.Loaded()) {
    // Shown with the server's defaults; nothing is written to a file that could not be read.
    FPendingError =
        tr("Не удалось прочитать файл настроек %1: %2. Файл оставлен как есть.").arg(FIniFile, SystemError());
    // FLastError is set now, so LastError reports the problem even if the window is never shown.
    FLastError = FPendingError;
  } else if (ReadOnlyFile(FIniFile.toStdString())) {
    FPendingError = tr("Файл настроек %1 недоступен для записи: %2.").arg(FIniFile, SystemError());
    FLastError = FPendingError;
  } else {
    // An existing LogDir value is kept; the default is the log folder with a trailing slash.
    const std::string logDir = ini.ReadString("LogKeeper", "LogDir", GetLogDir() + "/");
    ini.WriteString("LogKeeper", "LogDir", logDir);
    // A failed write is only recorded; the check boxes are still filled below.
    if (!ini.UpdateFile()) {
      FPendingError = tr("Не удалось записать файл настроек %1: %2.").arg(FIniFile, SystemError());
      FLastError = FPendingError;
    }
  }
  // These reads run in every branch, so the boxes show what the file holds, or the defaults where
  // a key is absent.
  chbLog->setChecked(ini.ReadBool("LogKeeper", "KeepLog", defaults.KeepLog));
  chbTen->setChecked(ini.ReadBool("Main", "TenBitsForAll", defaults.TenBitsForAll));
  chbEthernetRs->setChecked(ini.ReadBool("Main", "EthernetRs", defaults.EthernetRs));
}

TSetupSwitches TForm1::Switches() const {
  // Positional aggregate initialisation: the order must match the field order of TSetupSwitches,
  // or values would be swapped silently.
  return {chbLog->isChecked(), chbTen->isChecked(), chbEthernetRs->isChecked()};
}

void TForm1::accept() {
  // Read afresh, so that keys the server or an editor wrote since the dialog opened are kept.
  const std::string path = FIniFile.toStdString();
  TIniFile ini(path);
  // The same two checks as in Load; returning without QDialog::accept keeps the dialog open.
  if (!ini.Loaded()) {
    ShowError(
        tr("Не удалось прочитать файл настроек %1: %2. Ничего не записано.").arg(FIniFile, SystemError()));
    return;
  }
  if (ReadOnlyFile(path)) {
    ShowError(
        tr("Файл настроек %1 недоступен для записи: %2. Ничего не записано.").arg(FIniFile, SystemError()));
    return;
  }
  const TSetupSwitches s = Switches();
  ini.WriteBool("LogKeeper", "KeepLog", s.KeepLog);
  ini.WriteBool("Main", "TenBitsForAll", s.TenBitsForAll);
  ini.WriteBool("Main", "EthernetRs", s.EthernetRs);
  // A failed write also returns early, so the dialog stays open with the cause shown.
  if (!ini.UpdateFile()) {
    ShowError(
        tr("Не удалось записать файл настроек %1: %2. Файл оставлен как был.").arg(FIniFile, SystemError()));
    return;
  }
  QDialog::accept();
}

void TForm1::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QScreen* s = screen()) {
    QRect r = frameGeometry();
    // frameGeometry includes the window frame, so the whole window, not just its client area, is
    // centred on the screen's available area.
    r.moveCenter(s->availableGeometry().center());
    move(r.topLeft());
  }
  if (!FPendingError.isEmpty()) {
    const QString text = FPendingError;
    // Cleared before scheduling, so showing the window a second time does not repeat the message.
    FPendingError.clear();
    // A zero timer defers the box until the show has finished; the text is captured by value
    // because the member is already empty.
    QTimer::singleShot(0, this, [this, text] { ShowError(text); });
  }
}

void TForm1::ShowError(const QString& text) {
  FLastError = text;
  std::fprintf(stderr, "SrvSetup: %s\n", text.toLocal8Bit().constData());
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName("ErrorBox");
  // The box deletes itself when closed; open() is window-modal but does not block, so the caller
  // returns at once.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace kavrin
