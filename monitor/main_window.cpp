/*
 * Builds and runs the main window: pages of gauge settings reached over ModbusMaster1, and the
 * direct page fed by the serial worker. Buttons queue reads and writes under numeric query ids,
 * and every answer returns to ModbusMaster1Exchange, which routes it by id: 1 completes a connect,
 * 57 leaves for direct setup, archive ids go to TArchivePages, 1000 to 1010 are writes, and the
 * rest fill controls, some queuing the next request of a chain. Edit texts are parsed and
 * range-checked before any write, and Guard shows the EInputError of a bad one. On the direct path
 * Timer1 bounds the wait for the unit, and the worker's messages arrive on this thread in
 * DirectMessage.
 */
#include "monitor/main_window.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "monitor/archive_pages.h"
#include "monitor/charts.h"
#include "monitor/connect_dialog.h"
#include "monitor/direct_page.h"

namespace kavrin::monitor {
namespace {

// Data type codes of the register reads.
// Data type codes of the register reads, as the variants the master takes.
const TVariant dtSingle(int32_t{4}), dtUnsignedByte(int32_t{17}), dtUnsignedWord(int32_t{18}),
    dtUnsignedDoubleWord(int32_t{19});
// Exchange result codes: 0 is success and 1 a missing answer, which the switch to direct setup
// also accepts.
constexpr int32_t mbcOK = 0, mbcNoAnswer = 1;
// The repeat period of the five measurement reads; the one-shot reads elsewhere pass 0 in its
// place.
constexpr int kPeriodMs = 1000;

// A lamp turns kAlarmOn when its status bit is set and kAlarmOff otherwise.
const QColor kAlarmOn = Qt::red;
const QColor kAlarmOff = QColor(0xC0, 0xC0, 0xC0);  // silver

// Three decimals in the user's locale without group separators, so the text can be parsed back by
// ParseNumber.
QString F3(double v) {
  return LocaleDecimal(v, 3);
}

// The element of a read answer: a scalar for one value, an array (from 0) for several.
const TVariant& Elem(const TVariant& v, int i) {
  // A scalar answer is returned for every index, so reading element 1 of a one-value answer gives
  // that same value again.
  if (!v.IsArray()) return v;
  // Arrays are indexed from their own lower bound, so callers can count from 0.
  return v[v.LowBound() + i];
}
int Count(const TVariant& v) {
  return v.IsArray() ? v.Count() : 1;
}

// Decimal text of an integer value, "%.3f" of a floating one.
QString Shown(const TVariant& v) {
  // Single and double values get three decimals; every other type is shown as a whole number, such
  // as 1234 for an unsigned word.
  const TVarType t = v.Type();
  if (t == varSingle || t == varDouble) return F3(v.ToDouble());
  return QString::number(v.ToInt64());
}

// The text must hold an integral number in [min, max]: "12,0" gives 12, while "12,5" or 300 with a
// maximum of 255 raise EInputError. Several callers call it only for this check and ignore the
// result.
int64_t WholeNumber(const QString& text, int64_t min, int64_t max) {
  const double d = ParseNumber(text);
  if (d != std::floor(d) || d < static_cast<double>(min) || d > static_cast<double>(max))
    throw EInputError(
        QCoreApplication::translate("kavrin::monitor",
                                    "Недопустимое значение «%1»: прибор принимает целые числа от %2 до %3.")
            .arg(text.trimmed())
            .arg(min)
            .arg(max)
            .toStdString());
  return static_cast<int64_t>(d);
}

float SingleNumber(const QString& text) {
  const double d = ParseNumber(text);
  // Infinities, NaN and magnitudes beyond the float range are refused; anything else is narrowed
  // to float, losing digits beyond its precision.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
    throw EInputError(QCoreApplication::translate("kavrin::monitor",
                                                  "Недопустимое значение «%1»: число вне диапазона прибора.")
                          .arg(text.trimmed())
                          .toStdString());
  return static_cast<float>(d);
}

}  // namespace

// Codes without an entry give an empty text, which ModbusMaster1Exchange replaces with a generic
// one when the exchange failed. Code 5 has a text only for the object parameter reads.
QString ReadResultText(int32_t result, bool objectParameterRead) {
  switch (result) {
    case 0:
      return QCoreApplication::translate("kavrin::monitor", "Чтение прошло успешно.");
    case 1:
      return QCoreApplication::translate("kavrin::monitor", "Прибор не отвечает.");
    case 2:
      return QCoreApplication::translate("kavrin::monitor", "Ошибка контрольной суммы.");
    case 5:
      return objectParameterRead ? QCoreApplication::translate("kavrin::monitor", "Ошибка соединения.")
                                 : QString();
    case 14:
      return QCoreApplication::translate("kavrin::monitor", "Неизвестная ошибка.");
    case 16:
      return QCoreApplication::translate("kavrin::monitor", "Недостаточно данных.");
    case 18:
      return QCoreApplication::translate("kavrin::monitor", "Нет канала связи.");
    default:
      return {};
  }
}

// Same table as ReadResultText for writes, with 5 and 6 read as value and access errors.
QString WriteResultText(int32_t result) {
  switch (result) {
    case 0:
      return QCoreApplication::translate("kavrin::monitor", "Запись прошла успешно.");
    case 1:
      return QCoreApplication::translate("kavrin::monitor", "Прибор не отвечает.");
    case 2:
      return QCoreApplication::translate("kavrin::monitor", "Ошибка контрольной суммы.");
    case 5:
      return QCoreApplication::translate("kavrin::monitor", "Недопустимое значение.");
    case 6:
      return QCoreApplication::translate("kavrin::monitor", "Нет доступа.");
    case 14:
      return QCoreApplication::translate("kavrin::monitor", "Неизвестная ошибка.");
    case 16:
      return QCoreApplication::translate("kavrin::monitor", "Недостаточно данных.");
    case 18:
      return QCoreApplication::translate("kavrin::monitor", "Нет канала связи.");
    default:
      return {};
  }
}

double ParseNumber(const QString& text) {
  QString t = text.trimmed();
  // Commas become dots before a locale-free conversion, so "3,14" and "3.14" both give 3.14, while
  // a grouped "1 234,5" is refused.
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  const double d = t.toDouble(&ok);
  // The empty check keeps an empty edit from passing as a number.
  if (!ok || t.isEmpty())
    throw EInputError(QCoreApplication::translate("kavrin::monitor", "«%1» не является числом.")
                          .arg(text.trimmed())
                          .toStdString());
  return d;
}

QString LocaleDecimal(double v, int decimals) {
  QLocale locale;
  // Group separators are left out so the shown text survives a round trip through ParseNumber.
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(v, 'f', decimals);
}

QString ShortestDecimal(double v) {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  // Up to ten significant digits, in fixed or exponent form, whichever is shorter.
  return locale.toString(v, 'g', 10);
}

namespace {

bool PseudoFileSystem(const QString& path) {
  struct statfs fs {};
  // A path statfs cannot examine is not treated as a pseudo file system.
  if (statfs(QFile::encodeName(path).constData(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString DialogStartFolder(const QString& wanted) {
  if (!wanted.isEmpty()) {
    const QFileInfo info(wanted);
    // A wanted folder is used only if it exists as a directory on a real file system; otherwise
    // Documents, then the home folder.
    if (info.isDir() && !PseudoFileSystem(info.absoluteFilePath())) return info.absoluteFilePath();
  }
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!docs.isEmpty() && QFileInfo(docs).isDir() && !PseudoFileSystem(docs)) return docs;
  return QDir::homePath();
}

QString DeviceTimeText(uint32_t seconds) {
  // Shown in UTC so the count is shown as it stands, without a local zone shift: 86400 gives
  // "02.01.1970 00:00:00".
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QDateTime DeviceDateTime(const QString& text) {
  // Parsed as date and time apart: a local-time parse would refuse the hour a clock change skips
  // and shift the one it repeats, and the gauge's clock has no zone.
  const QStringList parts = text.simplified().split(QLatin1Char(' '));
  if (parts.size() != 2) return {};
  const QDate d = QDate::fromString(parts[0], QStringLiteral("dd.MM.yyyy"));
  QTime t = QTime::fromString(parts[1], QStringLiteral("HH:mm:ss"));
  // A one-digit hour, as in "9:05:00", is accepted as well.
  if (!t.isValid()) t = QTime::fromString(parts[1], QStringLiteral("H:mm:ss"));
  if (!d.isValid() || !t.isValid()) return {};
  return QDateTime(d, t, Qt::UTC);
}

uint32_t DeviceTimeSeconds(const QString& text) {
  const QDateTime t = DeviceDateTime(text);
  if (!t.isValid())
    throw EInputError(QCoreApplication::translate("kavrin::monitor",
                                                  "«%1» не является датой и временем (дд.мм.гггг чч:мм:сс).")
                          .arg(text.trimmed())
                          .toStdString());
  // The gauge's clock counts its own local time from 1970-01-01 00:00.
  const qint64 s = t.toSecsSinceEpoch();
  // The value has to fit the 32 bits the gauge stores.
  if (s < 0 || s > 0xFFFFFFFFLL)
    throw EInputError(
        QCoreApplication::translate(
            "kavrin::monitor", "Недопустимое значение «%1»: прибор хранит время с 01.01.1970 до 07.02.2106.")
            .arg(text.trimmed())
            .toStdString());
  return static_cast<uint32_t>(s);
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(tr("LevelMonitor — радарный уровнемер"));
  RS485Transport1 = new client::TRS485Transport(this);
  RS485Transport1->setObjectName(QStringLiteral("RS485Transport1"));
  // The transport's settings are applied between BeginUpdate and EndUpdate, and the master is then
  // given that transport.
  RS485Transport1->BeginUpdate();
  RS485Transport1->SetDisplayName(QStringLiteral("RS485"));
  RS485Transport1->SetPort(QStringLiteral("COM1"));
  RS485Transport1->SetAnswerDelay(2000);
  RS485Transport1->SetRetries(3);
  RS485Transport1->EndUpdate();
  ModbusMaster1 = new client::TModbusMaster(this);
  ModbusMaster1->setObjectName(QStringLiteral("ModbusMaster1"));
  ModbusMaster1->SetTransport(RS485Transport1);
  ModbusMaster1->SetQueryType(client::qtNormal);
  ModbusMaster1->SetRetries(3);
  connect(RS485Transport1, &client::TRS485Transport::OnChangeConnected, this,
          [this](QObject*, bool connected) { RS485Transport1ChangeConnected(connected); });
  connect(ModbusMaster1, &client::TModbusMaster::OnExchange, this,
          [this](QObject*, int qid, int mbAddr, int fun, const TVariant& value, int result) {
            ModbusMaster1Exchange(qid, mbAddr, fun, value, result);
          });
  // Messages of the client components (a port name they refuse) do not block the event loop either.
  FPreviousMessageHandler = client::SetMessageHandler([self = QPointer<TForm1>(this)](const QString& text) {
    if (self) self->ShowMessage(text);
  });
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  // Timer1 serves only the direct connect time-out: Timer1Timer adds its interval to ConnectWaitMs
  // on each tick.
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  auto* root = new QVBoxLayout(this);
  auto* statPanel = new QWidget(this);
  statPanel->setObjectName(QStringLiteral("Stat_panel"));
  auto* statLayout = new QHBoxLayout(statPanel);
  statLayout->setContentsMargins(0, 0, 0, 0);
  Stat = new QLineEdit(statPanel);
  Stat->setObjectName(QStringLiteral("Stat"));
  Stat->setReadOnly(true);
  statLayout->addWidget(Stat);
  root->addWidget(statPanel);

  Menu = new QTabWidget(this);
  Menu->setObjectName(QStringLiteral("Menu"));
  auto* modbusPage = new QWidget;
  modbusPage->setObjectName(QStringLiteral("ModBusSetings"));
  auto* mbLayout = new QVBoxLayout(modbusPage);
  ModBusMenu = new QTabWidget(modbusPage);
  ModBusMenu->setObjectName(QStringLiteral("ModBusMenu"));
  mbLayout->addWidget(ModBusMenu);
  ModBusMenu->addTab(BuildMeasurements(), tr("Измерения"));
  ModBusMenu->addTab(BuildProcessing(), tr("Обработка результатов"));
  ModBusMenu->addTab(BuildPeriphery(), tr("Периферия"));
  ModBusMenu->addTab(BuildParamObject(), tr("Параметры объекта"));
  Archives = new TArchivePages(ModbusMaster1, Stat, [this](const QString& text) { ShowMessage(text); });
  // The archive pages ask the transport whether the channel is live before they send.
  Archives->LinkUp = [this] { return RS485Transport1->LiveChannel(); };
  ModBusMenu->addTab(Archives, tr("Архивы"));
  ModBusMenu->addTab(BuildSystem(), tr("Системные настройки"));
  // Tab 0 holds the Modbus pages and tab 1 the direct page; OnDeviceName and DirectMessage show
  // one and hide the other by these indexes.
  Menu->addTab(modbusPage, tr("Настройки  по ModBus"));
  Menu->addTab(BuildDirectPage(), tr("Настройка ZODA"));
  root->addWidget(Menu, 1);

  auto* settingsPanel = new QWidget(this);
  settingsPanel->setObjectName(QStringLiteral("Settings_panel"));
  auto* spLayout = new QHBoxLayout(settingsPanel);
  spLayout->setContentsMargins(0, 0, 0, 0);
  spLayout->addStretch(1);
  // The connect dialog can be reopened from here even without a live channel, which is why Button
  // exempts this name.
  spLayout->addWidget(Button(QStringLiteral("Settings_connect"), tr("Настройка подключения"), [this] {
    DialogFromMain = true;
    if (Dialog) {
      Dialog->show();
      Dialog->raise();
    }
  }));
  root->addWidget(settingsPanel);
  resize(900, 640);
}

TForm1::~TForm1() {
  // FormDestroy: the direct worker goes first, then the server link.
  if (Dialog) Dialog->FreeWorker();
  Timer1->stop();
  client::SetMessageHandler(FPreviousMessageHandler);
}

void TForm1::DropLink() {
  // FLinkWanted is cleared before the work stops, so a following disconnect is not reported as a
  // lost link.
  FLinkWanted = false;
  StopLinkWork();
}

void TForm1::closeEvent(QCloseEvent* e) {
  // The worker is freed and the channel dropped before the explicit quit; main turns off quitting
  // on the last window closed.
  if (Dialog) Dialog->FreeWorker();
  DropLink();
  RS485Transport1->SetLiveChannel(false);
  Timer1->stop();
  if (Dialog) Dialog->hide();
  e->accept();
  qApp->quit();
}

void TForm1::ShowMessage(const QString& text, bool error) {
  auto* box =
      new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Warning, QStringLiteral("LevelMonitor"),
                      text, QMessageBox::Ok, isVisible() ? this : static_cast<QWidget*>(Dialog));
  box->setObjectName(QStringLiteral("MessageBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TForm1::Guard(const std::function<void()>& handler) {
  // Input errors become a message box; any other exception from the handler only sets the status
  // line.
  try {
    handler();
  } catch (const EInputError& e) {
    ShowMessage(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    // The server refused a request (automation error): the status line tells.
    Stat->setText(tr("Ошибка сервера обмена: ") + QString::fromStdString(e.what()));
  }
}

void TForm1::MeasuringButtons(bool measuring) {
  // Start and stop are enabled opposite to each other.
  C<QPushButton>(QStringLiteral("Start_read_mes"))->setEnabled(!measuring);
  C<QPushButton>(QStringLiteral("Stop_read_mes"))->setEnabled(measuring);
  // The log's files are chosen before a start and stay the same until the stop.
  C<QCheckBox>(QStringLiteral("Save_data_Graf"))->setEnabled(!measuring);
}

void TForm1::ShowStale(std::initializer_list<int32_t> qids, bool stale) {
  // The controls each periodic read fills: greyed while their last value is not a current one.
  for (const int32_t qid : qids) {
    QStringList names;
    // The ids 2 to 6 are the periodic reads of the measurement page; any other id changes nothing.
    switch (qid) {
      case 2:
        names = {QStringLiteral("Range_value"), QStringLiteral("SignalLv")};
        break;
      case 3:
        names = {QStringLiteral("Vol")};
        break;
      case 4:
        names = {QStringLiteral("Power")};
        break;
      case 5:
        // Temper_status is a list the user never changes, greyed all the time: the lamps tell.
        names = {QStringLiteral("Err_con"), QStringLiteral("Null_target"), QStringLiteral("Range_lower"),
                 QStringLiteral("Range_upper"), QStringLiteral("UpperMaxD")};
        break;
      case 6:
        names = {QStringLiteral("Temper")};
        break;
      default:
        break;
    }
    for (const QString& name : names) C<QWidget>(name)->setEnabled(!stale);
  }
}

// ---- building -------------------------------------------------------------------------------------

QLineEdit* TForm1::Edit(const QString& name, bool readOnly) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  e->setReadOnly(readOnly);
  return e;
}

QPushButton* TForm1::Button(const QString& name, const QString& caption, std::function<void()> onClick) {
  auto* b = new QPushButton(caption);
  b->setObjectName(name);
  // Every button but Settings_connect checks for a live channel first and shows the "no channel"
  // text instead of running.
  const bool needsLink = name != QStringLiteral("Settings_connect");
  connect(b, &QPushButton::clicked, this, [this, onClick, needsLink] {
    // Without a link the components drop requests unseen: say so instead.
    if (needsLink && !RS485Transport1->LiveChannel()) {
      Stat->setText(ReadResultText(18, false));
      return;
    }
    Guard(onClick);
  });
  return b;
}

QComboBox* TForm1::List(const QString& name, const QStringList& items, bool enabled) {
  auto* c = new QComboBox;
  c->setObjectName(name);
  c->addItems(items);
  // Lists start with no choice, so a write before a read or a choice fails its index check instead
  // of sending item 0.
  c->setCurrentIndex(-1);
  c->setEnabled(enabled);
  return c;
}

QTableWidget* TForm1::Grid(const QString& name) {
  // One header row and 16 value rows, in name, value and unit columns.
  auto* g = new QTableWidget(17, 3);
  g->setObjectName(name);
  g->horizontalHeader()->hide();
  g->verticalHeader()->hide();
  g->setMinimumHeight(200);
  return g;
}

QWidget* TForm1::BuildPlaceholder(const QString& name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  return w;
}

QWidget* TForm1::BuildMeasurements() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Measurements"));
  auto* top = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  auto* values = new QFormLayout;
  values->addRow(tr("Дистанция"), Edit(QStringLiteral("Range_value"), true));
  values->addRow(tr("Уровень"), Edit(QStringLiteral("SignalLv"), true));
  values->addRow(tr("Объем"), Edit(QStringLiteral("Vol"), true));
  values->addRow(tr("Мощность сигнала"), Edit(QStringLiteral("Power"), true));
  left->addLayout(values);

  auto* status = new QGroupBox(tr("Состояние ZODA"));
  status->setObjectName(QStringLiteral("Status_PPUR"));
  auto* sl = new QFormLayout(status);
  sl->addRow(tr("Температура"), Edit(QStringLiteral("Temper"), true));
  sl->addRow(tr("Температурный статус"),
             List(QStringLiteral("Temper_status"), {tr("в норме"), tr("низкая!"), tr("высокая!")}, false));
  left->addWidget(status);

  auto* alarms = new QGroupBox(tr("Нештатные ситуации"));
  alarms->setObjectName(QStringLiteral("Error_ModBus"));
  auto* al = new QGridLayout(alarms);
  const std::pair<const char*, QString> leds[] = {
      {"Err_con", tr("Ошибка связи с ZODA")},
      {"Null_target", tr("Нет обнаруженных целей (дистанция не измерена)")},
      {"Range_lower", tr("Уровень меньше нижней уставки")},
      {"Range_upper", tr("Уровень больше верхней уставки")},
      {"UpperMaxD", tr("D > Dмакс")}};
  int row = 0;
  for (const auto& [name, caption] : leds) {
    auto* led = new TLed(QString::fromLatin1(name));
    led->SetColor(kAlarmOff);
    al->addWidget(led, row, 0);
    auto* label = new QLabel(caption);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("_label"));
    al->addWidget(label, row++, 1);
  }
  left->addWidget(alarms);

  auto* buttons = new QHBoxLayout;
  auto* start = Button(QStringLiteral("Start_read_mes"), tr("Старт чтения"), [this] {
    MeasuringButtons(true);
    auto* log = C<QCheckBox>(QStringLiteral("Save_data_Graf"));
    // A log that Charts cannot start is switched off, so the checkbox shows what really happens.
    if (!Charts->Start(log->isChecked())) log->setChecked(false);
    // Ids 2 to 6 fill distance and level, volume, power, status bits and temperature, as
    // ModbusMaster1Exchange's cases show.
    ModbusMaster1->ReadInputRegs(2, kPeriodMs, 49210, dtSingle, 2);
    ModbusMaster1->ReadInputRegs(3, kPeriodMs, 49214, dtSingle, 1);
    ModbusMaster1->ReadInputRegs(4, kPeriodMs, 16396, dtUnsignedWord, 1);
    ModbusMaster1->ReadInputRegs(5, kPeriodMs, 39, dtUnsignedByte, 2);
    ModbusMaster1->ReadInputRegs(6, kPeriodMs, 49208, dtSingle, 1);
  });
  auto* stop = Button(QStringLiteral("Stop_read_mes"), tr("Стоп чтения"), [this] {
    MeasuringButtons(false);
    // Freeing ids 2 to 6 ends the periodic reads started above.
    for (int32_t qid = 2; qid <= 6; ++qid) ModbusMaster1->FreeTask(qid);
    Charts->Stop();
  });
  stop->setEnabled(false);
  buttons->addWidget(start);
  buttons->addWidget(stop);
  left->addLayout(buttons);
  auto* save = new QCheckBox(tr("Писать данные в файл"));
  save->setObjectName(QStringLiteral("Save_data_Graf"));
  // The files go to a folder the user picks when switching the log on.
  connect(save, &QCheckBox::clicked, this, [this, save](bool on) {
    // Only switching the log on asks for a folder; cancelling the chooser switches it off again.
    if (!on) return;
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Папка для файлов измерений"),
                                                          DialogStartFolder(Charts->Folder));
    if (dir.isEmpty())
      save->setChecked(false);
    else
      Charts->Folder = dir;
  });
  left->addWidget(save);
  auto* grafSave = new QPushButton(tr("Сохранить в bmp"));
  grafSave->setObjectName(QStringLiteral("Graf_Save"));
  connect(grafSave, &QPushButton::clicked, this, [this] {
    // PNG is the default filter; the filter chosen in the dialog picks the format.
    QString filter = QStringLiteral("PNG (*.png)");
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Сохранить графики"),
        QDir(DialogStartFolder(Charts->Folder)).filePath(QStringLiteral("Дистанция.png")),
        QStringLiteral("PNG (*.png);;BMP (*.bmp)"), &filter);
    if (path.isEmpty()) return;
    // The chosen folder is kept only when the pictures went there.
    const QString previous = Charts->Folder;
    Charts->Folder = QFileInfo(path).absolutePath();
    if (!Charts->Save(filter.startsWith(QStringLiteral("BMP")) ? QStringLiteral("bmp")
                                                               : QStringLiteral("png")))
      Charts->Folder = previous;
  });
  left->addWidget(grafSave);
  left->addStretch(1);
  top->addLayout(left);

  auto* charts = new QTabWidget;
  charts->setObjectName(QStringLiteral("Range_Signal_Graf"));
  Charts = new TMeasureCharts([this](const QString& text) { ShowMessage(text, true); }, this);
  charts->addTab(Charts->Range_G, tr("Дистанция"));
  charts->addTab(Charts->Signal_G, tr("Уровень"));
  top->addWidget(charts, 1);
  return page;
}

QWidget* TForm1::BuildProcessing() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Processing_of_results"));
  auto* l = new QVBoxLayout(page);
  auto* f = new QFormLayout;
  f->addRow(tr("Медианный фильтр"), Edit(QStringLiteral("median_filter")));
  f->addRow(tr("Среднее арифметическое"), Edit(QStringLiteral("arithmetic_mean")));
  l->addLayout(f);
  auto* b = new QHBoxLayout;
  b->addWidget(Button(QStringLiteral("Write_res"), tr("Запись"), [this] {
    // The two edits go as two bytes from register 101, the block the read under id 7 fills back.
    WriteBytes(1000, 101,
               {C<QLineEdit>(QStringLiteral("median_filter"))->text(),
                C<QLineEdit>(QStringLiteral("arithmetic_mean"))->text()});
  }));
  b->addWidget(Button(QStringLiteral("Read_res"), tr("Чтение"),
                      [this] { ModbusMaster1->ReadHoldRegs(7, 0, 101, dtUnsignedByte, 2); }));
  b->addStretch(1);
  l->addLayout(b);
  l->addStretch(1);
  return page;
}

QWidget* TForm1::BuildPeriphery() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Periphery"));
  auto* l = new QVBoxLayout(page);
  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("Periphery_output"));
  tabs->addTab(BuildOutput(1), tr("Универсальный выход 1"));
  tabs->addTab(BuildOutput(2), tr("Универсальный выход 2"));
  tabs->addTab(BuildCurrentOutput(), tr("Токовый выход"));
  tabs->addTab(BuildHart(), tr("Настройка параметров HART"));
  // Tab 2, the current output, stays hidden unless ShowCurrentOutput shows it.
  tabs->setTabVisible(2, false);
  l->addWidget(tabs);
  return page;
}

QWidget* TForm1::BuildOutput(int n) {
  const QString N = QString::number(n);
  const QString uo = QStringLiteral("UO") + N, ou = QStringLiteral("OU") + N;
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Universal_output") + N);
  auto* l = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  auto* type = new TRadioGroup(uo + QStringLiteral("_type_output"), tr("Тип выхода"),
                               {tr("откл"), tr("логический"), tr("импульсный"), tr("частотный")});
  // Tag holds the type whose settings page is shown; page 0 is shown at first, and ShowOutputPage
  // hides the page of the old Tag.
  type->Tag = 0;
  connect(type, &TRadioGroup::Click, this, [this, n] { OutputTypeClick(n); });
  left->addWidget(type);
  left->addWidget(new TRadioGroup(uo + QStringLiteral("_activ_lv"), tr("Активный уровень"),
                                  {tr("низкий"), tr("высокий")}));
  auto* rb = new QHBoxLayout;
  rb->addWidget(Button(uo + QStringLiteral("_read"), tr("Чтение"), [this, n] {
    // Output 1 reads three words from 93 under id 8, output 2 from 96 under id 12: type, active
    // level and link.
    ModbusMaster1->ReadHoldRegs(n == 1 ? 8 : 12, 0, n == 1 ? 93 : 96, dtUnsignedWord, 3);
  }));
  rb->addWidget(Button(ou + QStringLiteral("_type_lv_write"), tr("Запись"), [this, n, uo] {
    const int t = C<TRadioGroup>(uo + QStringLiteral("_type_output"))->ItemIndex();
    const int lv = C<TRadioGroup>(uo + QStringLiteral("_activ_lv"))->ItemIndex();
    if (t < 0 || lv < 0) throw EInputError(tr("Выберите тип выхода и активный уровень.").toStdString());
    // Type and active level go to the first two words of that block, so both must be chosen.
    WriteWords(1000, n == 1 ? 93 : 96, {QString::number(t), QString::number(lv)});
  }));
  left->addLayout(rb);
  left->addStretch(1);
  l->addLayout(left);

  auto* setting = new QTabWidget;
  setting->setObjectName(uo + QStringLiteral("_setting"));
  setting->setTabPosition(QTabWidget::West);
  // The link register is the third word of the output's block: 93 + 2 or 96 + 2.
  const int32_t linkReg = n == 1 ? 95 : 98;
  auto linkWrite = [this, linkReg](const QString& group) {
    const int i = C<TRadioGroup>(group)->ItemIndex();
    if (i < 0) throw EInputError(tr("Выберите связь выхода.").toStdString());
    WriteWords(1000, linkReg, {QString::number(i)});
  };

  auto* off = new QWidget;
  off->setObjectName(uo + QStringLiteral("_off"));
  auto* offL = new QVBoxLayout(off);
  offL->addWidget(new QLabel(tr("Настройки отсутствуют")));
  offL->addStretch(1);
  setting->addTab(off, tr("Выключен"));

  auto* logic = new QWidget;
  logic->setObjectName(uo + QStringLiteral("_logic"));
  auto* logicL = new QVBoxLayout(logic);
  logicL->addWidget(new TRadioGroup(uo + QStringLiteral("_logic_con"), tr("Связь"),
                                    {tr("Нет сигнала"), tr("H < Hмин"), tr("H > Hмакс"),
                                     tr("H вне диапазона"), tr("Наличие питания"), tr("Любая ошибка")}));
  logicL->addWidget(Button(uo + QStringLiteral("_logic_con_write"), tr("Запись"),
                           [linkWrite, uo] { linkWrite(uo + QStringLiteral("_logic_con")); }));
  logicL->addStretch(1);
  setting->addTab(logic, tr("Логический"));

  // The impulse and frequency pages write their coefficient to the same register of the output.
  const int32_t coefReg = n == 1 ? 0xC0D8 : 0xC0DA;
  auto* imp = new QWidget;
  imp->setObjectName(uo + QStringLiteral("_imp"));
  auto* impL = new QGridLayout(imp);
  const QString perName = uo + QStringLiteral("_imp_period_imp");
  const QString perWrite =
      n == 1 ? QStringLiteral("UO1_per_imp_write") : QStringLiteral("UO2_imp_per_imp_write");
  impL->addWidget(new QLabel(tr(" Период импульсов, мс")), 0, 0);
  impL->addWidget(Edit(perName), 0, 1);
  impL->addWidget(Button(perWrite, tr("Запись"),
                         [this, n, perName] {
                           WriteWords(1000, n == 1 ? 0x400D : 0x400E, {C<QLineEdit>(perName)->text()});
                         }),
                  0, 2);
  const QString kpName = uo + QStringLiteral("_imp_KP");
  impL->addWidget(new QLabel(tr("Коэффициент КР, имп/м")), 1, 0);
  impL->addWidget(Edit(kpName), 1, 1);
  impL->addWidget(
      Button(uo + QStringLiteral("_imp_KP_write"), tr("Запись"),
             [this, coefReg, kpName] { WriteSingles(1000, coefReg, {C<QLineEdit>(kpName)->text()}); }),
      1, 2);
  impL->addWidget(new QLabel(tr("Состояние")), 2, 0);
  impL->addWidget(List(uo + QStringLiteral("_imp_stat"), {tr("норма"), QStringLiteral("F>Fmax")}, false), 2,
                  1);
  impL->addWidget(
      new TRadioGroup(uo + QStringLiteral("_Imp_con"), tr("Связь"), {tr("Уровень"), tr("Дистанция")}), 3, 0,
      1, 2);
  impL->addWidget(Button(uo + QStringLiteral("_imp_con_write"), tr("Запись"),
                         [linkWrite, uo] { linkWrite(uo + QStringLiteral("_Imp_con")); }),
                  3, 2);
  impL->setRowStretch(4, 1);
  setting->addTab(imp, tr("Импульсный"));

  auto* freq = new QWidget;
  freq->setObjectName(uo + QStringLiteral("_freq"));
  auto* fL = new QGridLayout(freq);
  const QString maxName = uo + QStringLiteral("_freq_max_freq");
  fL->addWidget(new QLabel(tr("Максимальная частота, Гц")), 0, 0);
  fL->addWidget(Edit(maxName), 0, 1);
  fL->addWidget(Button(uo + QStringLiteral("_freq_max_freq_write"), tr("Запись"),
                       [this, n, maxName] {
                         WriteWords(1000, n == 1 ? 0x400B : 0x400C, {C<QLineEdit>(maxName)->text()});
                       }),
                0, 2);
  // The frequency coefficient edit carries the OU prefix, and OutputDetail looks it up under that
  // prefix, so both names change together.
  const QString fkpName = ou + QStringLiteral("_freq_KP");
  fL->addWidget(new QLabel(tr("Коэффициент КР, имп/м")), 1, 0);
  fL->addWidget(Edit(fkpName), 1, 1);
  fL->addWidget(
      Button(uo + QStringLiteral("_freq_KP_write"), tr("Запись"),
             [this, coefReg, fkpName] { WriteSingles(1000, coefReg, {C<QLineEdit>(fkpName)->text()}); }),
      1, 2);
  fL->addWidget(new QLabel(tr("Текущая частота, Гц")), 2, 0);
  fL->addWidget(Edit(uo + QStringLiteral("_freq_cur_freq"), true), 2, 1);
  fL->addWidget(new QLabel(tr("Состояние")), 3, 0);
  fL->addWidget(List(uo + QStringLiteral("_freq_stat"), {tr("норма"), QStringLiteral("F>Fmax")}, false), 3,
                1);
  fL->addWidget(
      new TRadioGroup(uo + QStringLiteral("_freq_con"), tr("Связь"), {tr("Уровень"), tr("Дистанция")}), 4, 0,
      1, 2);
  fL->addWidget(Button(uo + QStringLiteral("_freq_con_write"), tr("Запись"),
                       [linkWrite, uo] { linkWrite(uo + QStringLiteral("_freq_con")); }),
                4, 2);
  fL->setRowStretch(5, 1);
  setting->addTab(freq, tr("Частотный"));
  // Only page 0, "Выключен", is visible at first; ShowOutputPage reveals the page of the chosen
  // type.
  for (int i = 1; i < 4; ++i) setting->setTabVisible(i, false);  // only the page of the shown type
  l->addWidget(setting, 1);
  return page;
}

QWidget* TForm1::BuildCurrentOutput() {
  // The gauge's current output: built, its tab shown only with --show-current-output (ShowCurrentOutput).
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Current_output"));
  auto* l = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  auto* range = new QFormLayout;
  range->addRow(tr("Диапазон"),
                List(QStringLiteral("Cur_out_diap"), {tr("0-5 мА"), tr("0-20 мА"), tr("4-20 мА")}));
  left->addLayout(range);
  auto* link = new TRadioGroup(QStringLiteral("Cur_our_con"), tr("Связь"),
                               {tr(" Нет"), tr("Уровень"), tr("Дистанция")});
  // Tag tracks the shown link page, as it does for the universal outputs.
  link->Tag = 0;
  connect(link, &TRadioGroup::Click, this, [this] {
    auto* group = C<TRadioGroup>(QStringLiteral("Cur_our_con"));
    const int index = group->ItemIndex();
    // A click on the link already shown does nothing; a new link shows its page and, when the
    // channel is live, reads that page's values.
    if (index < 0 || index == group->Tag) return;
    ShowCurrentOutputPage(index);
    if (index > 0 && RS485Transport1->LiveChannel()) Guard([this] { ReadCurrentOutputLink(); });
  });
  left->addWidget(link);
  auto* rb = new QHBoxLayout;
  rb->addWidget(Button(QStringLiteral("Cur_output_read"), tr("Чтение"), [this] {
    // Ids 16 to 23 come back to CurrentOutputRead, one control each.
    ModbusMaster1->ReadHoldRegs(16, 0, 57, dtUnsignedByte, 1);
    ModbusMaster1->ReadHoldRegs(17, 0, 55, dtUnsignedByte, 1);
    ModbusMaster1->ReadHoldRegs(18, 0, 61, dtUnsignedByte, 1);
    ModbusMaster1->ReadHoldRegs(19, 0, 49198, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(20, 0, 49202, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(21, 0, 49206, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(22, 0, 49210, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(23, 0, 63, dtUnsignedWord, 1);
  }));
  rb->addWidget(Button(QStringLiteral("Cur_out_write"), tr("Запись"), [this] {
    const int r = C<QComboBox>(QStringLiteral("Cur_out_diap"))->currentIndex();
    const int k = C<TRadioGroup>(QStringLiteral("Cur_our_con"))->ItemIndex();
    if (r < 0 || k < 0) throw EInputError(tr("Выберите диапазон и связь токового выхода.").toStdString());
    // Range and link go as two single-byte writes under the same id, each answered on its own.
    WriteBytes(1000, 57, {QString::number(r)});
    WriteBytes(1000, 55, {QString::number(k)});
  }));
  left->addLayout(rb);

  // Calibration: the calibration step and the measured current chosen from lists, and the currents the
  // output gives at 0, 4, 5 and 20 mA.
  auto* calib = new QGroupBox(tr("Калибровка"));
  calib->setObjectName(QStringLiteral("Cur_out_calib"));
  auto* cg = new QGridLayout(calib);
  int row = 0;
  auto calibRow = [&](const QString& caption, QWidget* w, QPushButton* write) {
    cg->addWidget(new QLabel(caption), row, 0);
    cg->addWidget(w, row, 1);
    cg->addWidget(write, row, 2);
    ++row;
  };
  auto listWrite = [this](const QString& list, int32_t reg) {
    // The chosen list index is written as one word.
    return Button(list + QStringLiteral("_write"), tr("Запись"), [this, list, reg] {
      const int i = C<QComboBox>(list)->currentIndex();
      if (i < 0) throw EInputError(tr("Выберите значение из списка.").toStdString());
      WriteWords(1000, reg, {QString::number(i)});
    });
  };
  calibRow(tr("Запуск калибровки"), List(QStringLiteral("Cur_out_calib_start"), {tr("выкл"), tr("вкл")}),
           listWrite(QStringLiteral("Cur_out_calib_start"), 61));
  calibRow(tr("Измеряемый ток"),
           List(QStringLiteral("Cur_out_calib_izm_cur"), {tr("0 мА"), tr("4 мА"), tr("5 мА"), tr("20 мА")}),
           listWrite(QStringLiteral("Cur_out_calib_izm_cur"), 63));
  // The same point order is used by CurrentOutputRead, which maps ids 19 to 22 back to these
  // edits.
  const std::pair<const char*, int32_t> points[] = {{"0", 49198}, {"4", 49202}, {"5", 49206}, {"20", 49210}};
  for (const auto& [mA, reg] : points) {
    const QString name = QStringLiteral("Cur_out_calib_%1").arg(QLatin1String(mA));
    calibRow(tr("Ток при %1 мА").arg(QLatin1String(mA)), Edit(name),
             Button(name + QStringLiteral("_write"), tr("Запись"),
                    [this, name, reg = reg] { WriteSingles(1000, reg, {C<QLineEdit>(name)->text()}); }));
  }
  cg->setRowStretch(row, 1);
  left->addWidget(calib);
  left->addStretch(1);
  l->addLayout(left);

  // One page a link, as the universal outputs have one a type: the level's and the distance's.
  auto* pages = new QTabWidget;
  pages->setObjectName(QStringLiteral("Cur_out_setting"));
  pages->setTabPosition(QTabWidget::West);
  auto* off = new QWidget;
  off->setObjectName(QStringLiteral("Cur_out_off"));
  auto* offL = new QVBoxLayout(off);
  offL->addWidget(new QLabel(tr("Настройки отсутствуют")));
  offL->addStretch(1);
  pages->addTab(off, tr("Нет"));
  // The level and the distance pages write the same registers, so which page shows an answer is
  // decided by the link shown.
  for (const bool level : {true, false}) {
    const QString p = level ? QStringLiteral("Cur_out_lv") : QStringLiteral("Cur_out_rang");
    auto* w = new QWidget;
    w->setObjectName(p);
    auto* g = new QGridLayout(w);
    const QString filter = p + QStringLiteral("_filter"), lower = p + QStringLiteral("_lower"),
                  upper = p + QStringLiteral("_upper");
    g->addWidget(new QLabel(tr("Фильтр")), 0, 0);
    g->addWidget(Edit(filter), 0, 1);
    g->addWidget(Button(filter + QStringLiteral("_write"), tr("Запись"),
                        [this, filter] { WriteWords(1000, 59, {C<QLineEdit>(filter)->text()}); }),
                 0, 2);
    g->addWidget(new QLabel(tr("Нижняя граница, м")), 1, 0);
    g->addWidget(Edit(lower), 1, 1);
    g->addWidget(Button(lower + QStringLiteral("_write"), tr("Запись"),
                        [this, lower] { WriteSingles(1000, 49194, {C<QLineEdit>(lower)->text()}); }),
                 1, 2);
    g->addWidget(new QLabel(tr("Верхняя граница, м")), 2, 0);
    g->addWidget(Edit(upper), 2, 1);
    g->addWidget(Button(upper + QStringLiteral("_write"), tr("Запись"),
                        [this, upper] { WriteSingles(1000, 49190, {C<QLineEdit>(upper)->text()}); }),
                 2, 2);
    g->addWidget(new QLabel(tr("Ток, А")), 3, 0);
    g->addWidget(Edit(p + QStringLiteral("_current"), true), 3, 1);
    g->addWidget(new QLabel(tr("Состояние")), 4, 0);
    g->addWidget(
        List(p + QStringLiteral("_stat"), {tr("Без ошибок"), tr("Знач. > ВГ"), tr("Знач. < НГ")}, false), 4,
        1);
    g->setRowStretch(5, 1);
    pages->addTab(w, level ? tr("Уровень") : tr("Дистанция"));
  }
  // Only the "Нет" page is visible at first; ShowCurrentOutputPage reveals the page of the chosen
  // link.
  for (int i = 1; i < 3; ++i) pages->setTabVisible(i, false);  // only the page of the shown link
  l->addWidget(pages, 1);
  return page;
}

void TForm1::ShowCurrentOutput(bool show) {
  C<QTabWidget>(QStringLiteral("Periphery_output"))
      ->setTabVisible(C<QTabWidget>(QStringLiteral("Periphery_output"))
                          ->indexOf(C<QWidget>(QStringLiteral("Current_output"))),
                      show);
}

// The new page is shown before the old one is hidden, so the tab widget never has all its pages
// hidden; a link outside 0 to 2 changes nothing.
void TForm1::ShowCurrentOutputPage(int link) {
  auto* group = C<TRadioGroup>(QStringLiteral("Cur_our_con"));
  auto* pages = C<QTabWidget>(QStringLiteral("Cur_out_setting"));
  if (link < 0 || link > 2) return;
  pages->setTabVisible(link, true);
  pages->setCurrentIndex(link);
  if (group->Tag != link) pages->setTabVisible(group->Tag, false);
  group->Tag = link;
}

void TForm1::ReadCurrentOutputLink() {
  // Ids 24 to 28 fill the filter, the limits, the current and the state of the shown link page.
  ModbusMaster1->ReadHoldRegs(24, 0, 59, dtUnsignedWord, 1);
  ModbusMaster1->ReadHoldRegs(25, 0, 49194, dtSingle, 1);
  ModbusMaster1->ReadHoldRegs(26, 0, 49190, dtSingle, 1);
  ModbusMaster1->ReadInputRegs(27, 0, 16391, dtUnsignedWord, 1);
  ModbusMaster1->ReadInputRegs(28, 0, 21, dtUnsignedWord, 1);
}

void TForm1::CurrentOutputRead(int32_t qid, const TVariant& v) {
  auto* link = C<TRadioGroup>(QStringLiteral("Cur_our_con"));
  switch (qid) {
    case 16:
      C<QComboBox>(QStringLiteral("Cur_out_diap"))->setCurrentIndex(v.ToInt32());
      return;
    case 17: {
      const int k = v.ToInt32();
      // SetItemIndex fires the click handler only when the choice changes; otherwise the page and
      // its reads are done here.
      if (link->ItemIndex() != k) {
        link->SetItemIndex(k);  // runs the click handler: the link's page and its reads
      } else {
        ShowCurrentOutputPage(k);
        if (k > 0) ReadCurrentOutputLink();
      }
      return;
    }
    case 18:
      C<QComboBox>(QStringLiteral("Cur_out_calib_start"))->setCurrentIndex(v.ToInt32());
      return;
    case 19:
    case 20:
    case 21:
    case 22: {
      static const char* const kPoints[] = {"0", "4", "5", "20"};
      C<QLineEdit>(QStringLiteral("Cur_out_calib_%1").arg(QLatin1String(kPoints[qid - 19])))
          ->setText(Shown(v));
      return;
    }
    case 23:
      C<QComboBox>(QStringLiteral("Cur_out_calib_izm_cur"))->setCurrentIndex(v.ToInt32());
      return;
    default:
      break;
  }
  // 24..28 go to the page of the link shown; with no link there is none.
  const int shown = link->Tag;
  if (shown != 1 && shown != 2) return;
  const QString p = shown == 1 ? QStringLiteral("Cur_out_lv") : QStringLiteral("Cur_out_rang");
  switch (qid) {
    case 24:
      C<QLineEdit>(p + QStringLiteral("_filter"))->setText(Shown(v));
      break;
    case 25:
      C<QLineEdit>(p + QStringLiteral("_lower"))->setText(Shown(v));
      break;
    case 26:
      C<QLineEdit>(p + QStringLiteral("_upper"))->setText(Shown(v));
      break;
    case 27:
      C<QLineEdit>(p + QStringLiteral("_current"))->setText(F3(v.ToDouble() / 10000000.0));
      break;
    case 28:
      C<QComboBox>(p + QStringLiteral("_stat"))->setCurrentIndex(v.ToInt32());
      break;
    default:
      break;
  }
}

QWidget* TForm1::BuildHart() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("HART"));
  auto* g = new QGridLayout(page);
  int r = 0;
  auto row = [&](const QString& label, QWidget* w, QWidget* button = nullptr) {
    g->addWidget(new QLabel(label), r, 0);
    g->addWidget(w, r, 1);
    if (button) g->addWidget(button, r, 2);
    ++r;
  };
  // Short address and current signalling are written one by one, to 105 and 106, and read back
  // together as two bytes under id 49.
  row(tr("Короткий адрес HART"), Edit(QStringLiteral("Short_adr_HART")),
      Button(QStringLiteral("Short_adr_HART_write"), tr("Запись"),
             [this] { WriteWords(1000, 105, {C<QLineEdit>(QStringLiteral("Short_adr_HART"))->text()}); }));
  row(tr("Формирование токового сигнала"),
      List(QStringLiteral("Formation_cur_signal"), {tr("выкл"), tr("вкл")}),
      Button(QStringLiteral("Formation_cur_signal_write"), tr("Запись"), [this] {
        const int i = C<QComboBox>(QStringLiteral("Formation_cur_signal"))->currentIndex();
        if (i < 0) throw EInputError(tr("Выберите формирование токового сигнала.").toStdString());
        WriteWords(1000, 106, {QString::number(i)});
      }));
  row(tr("Время установления тока, с"), Edit(QStringLiteral("Time_cur")));
  row(tr("Значение фиксированного тока, мА"), Edit(QStringLiteral("Fixed_cur")));
  row(tr("Hнижн. (для тока 4 мА), м"), Edit(QStringLiteral("Hlow")));
  row(tr("Hверх. (для тока 20 мА), м"), Edit(QStringLiteral("Hup")));
  auto* b = new QHBoxLayout;
  b->addWidget(Button(QStringLiteral("HART_setting_read"), tr("Чтение"), [this] {
    ModbusMaster1->ReadHoldRegs(49, 0, 105, dtUnsignedByte, 2);
    ModbusMaster1->ReadHoldRegs(50, 0, 49514, dtSingle, 4);
  }));
  b->addWidget(Button(QStringLiteral("HART_setting_write"), tr("Запись"), [this] {
    // The four edits go as four single values from 49514, the block the read under id 50 fills.
    WriteSingles(
        1000, 49514,
        {C<QLineEdit>(QStringLiteral("Time_cur"))->text(), C<QLineEdit>(QStringLiteral("Fixed_cur"))->text(),
         C<QLineEdit>(QStringLiteral("Hlow"))->text(), C<QLineEdit>(QStringLiteral("Hup"))->text()});
  }));
  b->addStretch(1);
  g->addLayout(b, r++, 0, 1, 3);
  g->setRowStretch(r, 1);
  g->setColumnStretch(3, 1);
  return page;
}

QWidget* TForm1::BuildParamObject() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("Param_object"));
  auto* l = new QVBoxLayout(page);
  auto* top = new QHBoxLayout;
  auto* f = new QFormLayout;
  f->addRow(tr("База для вычисления уровня, м"), Edit(QStringLiteral("Basis_for_calculating_level")));
  f->addRow(tr("Нижняя уставка, м"), Edit(QStringLiteral("Lower_ustavka")));
  f->addRow(tr("Верхняя уставка, м"), Edit(QStringLiteral("Upper_ustavka")));
  top->addLayout(f);
  auto* b = new QVBoxLayout;
  b->addWidget(Button(QStringLiteral("Param_obj_read"), tr("Чтение"), [this] {
    // The button stays disabled until the read chain ends: ObjectParamRead re-enables it after its
    // last block, ModbusMaster1Exchange after a failed one.
    C<QPushButton>(QStringLiteral("Param_obj_read"))->setEnabled(false);
    ModbusMaster1->ReadHoldRegs(31, 0, 0xC0E0, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(32, 0, 0xC0D4, dtSingle, 2);
  }));
  b->addWidget(Button(QStringLiteral("Param_obj_write"), tr("Запись"), [this] {
    // Both writes are checked before either is sent.
    const QString lower = C<QLineEdit>(QStringLiteral("Lower_ustavka"))->text();
    const QString upper = C<QLineEdit>(QStringLiteral("Upper_ustavka"))->text();
    const QString basis = C<QLineEdit>(QStringLiteral("Basis_for_calculating_level"))->text();
    // The comma operator checks all three in order; a bad one throws before either write is
    // queued.
    SingleNumber(lower), SingleNumber(upper), SingleNumber(basis);
    WriteSingles(1000, 0xC0D4, {lower, upper});
    WriteSingles(1000, 0xC0E0, {basis});
  }));
  b->addStretch(1);
  top->addLayout(b);
  top->addStretch(1);
  l->addLayout(top);

  auto* flow = new QGroupBox(tr("Расходная характеристика"));
  flow->setObjectName(QStringLiteral("Flow_characteristic"));
  auto* g = new QGridLayout(flow);
  g->addWidget(new QLabel(tr("Уровни")), 0, 0, 1, 2, Qt::AlignHCenter);
  g->addWidget(new QLabel(tr("Объёмы")), 0, 2, 1, 2, Qt::AlignHCenter);
  FGrids[0] = Grid(QStringLiteral("Param_obj_lv1"));
  FGrids[1] = Grid(QStringLiteral("Param_obj_lv2"));
  FGrids[2] = Grid(QStringLiteral("Param_obj_vol1"));
  FGrids[3] = Grid(QStringLiteral("Param_obj_vol2"));
  for (int i = 0; i < 4; ++i) g->addWidget(FGrids[i], 1, i);
  g->addWidget(
      Button(QStringLiteral("Param_obj_Q_write"), tr("Запись"),
             [this] {
               // All 64 values are read and checked first: a bad cell sends nothing.
               std::vector<float> values;
               // Values are taken grid by grid and row by row, so eight blocks of eight follow:
               // H1..H16, H17..H32, V1..V16, V17..V32.
               for (int gi = 0; gi < 4; ++gi)
                 for (int row = 1; row <= 16; ++row) {
                   auto* item = FGrids[gi]->item(row, 1);
                   const QString t = item ? item->text() : QString();
                   try {
                     values.push_back(SingleNumber(t));
                   } catch (const EInputError& e) {
                     FGrids[gi]->setCurrentCell(row, 1);
                     // The table and the point as the page shows them: "Уровни, H2: …".
                     throw EInputError(QStringLiteral("%1, %2: %3")
                                           .arg(gi < 2 ? tr("Уровни") : tr("Объёмы"),
                                                FGrids[gi]->item(row, 0) ? FGrids[gi]->item(row, 0)->text()
                                                                         : QString::number(row),
                                                QString::fromStdString(e.what()))
                                           .toStdString());
                   }
                 }
               // The values are kept for the write chain, which sends one block per answer; the
               // button stays disabled until the chain ends or fails.
               FCharacteristic = values;
               C<QPushButton>(QStringLiteral("Param_obj_Q_write"))->setEnabled(false);
               SendCharacteristicStep(0);
             }),
      2, 3);
  l->addWidget(flow, 1);
  FillCharacteristicGrids();
  // Columns are sized for the widest expected texts: a name, a signed value with three decimals
  // and a unit.
  for (auto* grid : FGrids) FitColumns(grid, {QStringLiteral("H00"), F3(-9999.999), tr("м3")});
  return page;
}

QWidget* TForm1::BuildSystem() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("System_setting"));
  auto* l = new QGridLayout(page);
  auto* dev = new QGridLayout;
  auto* numbLabel = new QLabel(tr("Серийный номер"));
  numbLabel->setObjectName(QStringLiteral("Serial_numb_label"));
  dev->addWidget(numbLabel, 0, 0);
  dev->addWidget(Edit(QStringLiteral("Serial_numb")), 0, 1);
  dev->addWidget(
      Button(QStringLiteral("Serial_numb_write"), tr("Запись"),
             [this] { WriteLong(1000, 0x800A, C<QLineEdit>(QStringLiteral("Serial_numb"))->text(), true); }),
      0, 2);
  dev->addWidget(new QLabel(tr("Версия прибора")), 1, 0);
  dev->addWidget(Edit(QStringLiteral("Ver_device"), true), 1, 1);
  dev->addWidget(new QLabel(tr("Режим работы")), 2, 0);
  dev->addWidget(List(QStringLiteral("Mode"), {tr("Работа"), tr("Сервис"), tr("Настройка")}, false), 2, 1);
  dev->addWidget(new QLabel(tr("Текущее время прибора")), 3, 0);
  dev->addWidget(Edit(QStringLiteral("Time_device")), 3, 1);
  dev->addWidget(Button(QStringLiteral("Time_device_write"), tr("Запись"),
                        [this] {
                          const uint32_t s =
                              DeviceTimeSeconds(C<QLineEdit>(QStringLiteral("Time_device"))->text());
                          WriteLong(1000, 0x8000, QString::number(s), false);
                        }),
                 3, 2);
  l->addLayout(dev, 0, 0);

  auto* display = new QGroupBox(tr("Настройка индикации"));
  display->setObjectName(QStringLiteral("Display_setting"));
  auto* dl = new QGridLayout(display);
  dl->addWidget(new QLabel(tr("Контрастность")), 0, 0);
  dl->addWidget(Edit(QStringLiteral("Contrast_indicator")), 0, 1);
  dl->addWidget(new QLabel(tr("Диапазон контрастности")), 1, 0);
  dl->addWidget(List(QStringLiteral("Contrast_range"), {tr("Низкий"), tr("Высокий")}), 1, 1);
  dl->addWidget(Button(QStringLiteral("Display_setting_read"), tr("Чтение"),
                       [this] { ModbusMaster1->ReadHoldRegs(43, 0, 99, dtUnsignedByte, 2); }),
                2, 0);
  dl->addWidget(
      Button(QStringLiteral("Display_setting_write"), tr("Запись"),
             [this] {
               const int i = C<QComboBox>(QStringLiteral("Contrast_range"))->currentIndex();
               if (i < 0) throw EInputError(tr("Выберите диапазон контрастности.").toStdString());
               WriteBytes(1000, 99,
                          {C<QLineEdit>(QStringLiteral("Contrast_indicator"))->text(), QString::number(i)});
             }),
      2, 1);
  l->addWidget(display, 1, 0);

  auto* conn = new QGroupBox(tr("Настройки связи"));
  conn->setObjectName(QStringLiteral("Connect_setting"));
  auto* cl = new QGridLayout(conn);
  cl->addWidget(new QLabel(tr("Адрес прибора")), 0, 0);
  cl->addWidget(Edit(QStringLiteral("Addres")), 0, 1);
  cl->addWidget(Button(QStringLiteral("Addres_write"), tr("Запись"),
                       [this] {
                         const QString t = C<QLineEdit>(QStringLiteral("Addres"))->text();
                         // The check is made before the write; the text itself goes to WriteWords,
                         // which converts it again.
                         WholeNumber(t, 1, 247);  // a Modbus slave address
                         // Id 1005 lets ModbusMaster1Exchange reconnect with the new address once
                         // the write is answered.
                         WriteWords(1005, 0, {t});
                       }),
                0, 2);
  cl->addWidget(new QLabel(tr("Скорость")), 1, 0);
  cl->addWidget(
      List(QStringLiteral("Speed"), {QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"),
                                     QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"),
                                     QStringLiteral("57600"), QStringLiteral("115200")}),
      1, 1);
  cl->addWidget(Button(QStringLiteral("Speed_write"), tr("Запись"),
                       [this] {
                         const int i = C<QComboBox>(QStringLiteral("Speed"))->currentIndex();
                         if (i < 0) throw EInputError(tr("Выберите скорость.").toStdString());
                         // Id 1006 makes ModbusMaster1Exchange reconnect; the list index itself is
                         // handed to the transport as its speed value, so the list order matters.
                         WriteWords(1006, 2, {QString::number(i)});
                       }),
                1, 2);
  cl->addWidget(new QLabel(tr("Задержка ответа, мс")), 2, 0);
  cl->addWidget(Edit(QStringLiteral("Response_delay")), 2, 1);
  cl->addWidget(new QLabel(tr("Межбайтовая задержка, мс")), 3, 0);
  cl->addWidget(Edit(QStringLiteral("Interbyte_delay")), 3, 1);
  cl->addWidget(Button(QStringLiteral("Delay_write"), tr("Запись"),
                       [this] {
                         const QString resp = C<QLineEdit>(QStringLiteral("Response_delay"))->text();
                         const QString gap = C<QLineEdit>(QStringLiteral("Interbyte_delay"))->text();
                         // Both delays are checked before either write is sent.
                         WholeNumber(resp, 0, 255), WholeNumber(gap, 0, 255);
                         WriteBytes(1000, 1, {resp});
                         WriteBytes(1000, 0x4000, {gap});
                       }),
                2, 2, 2, 1);
  cl->addWidget(Button(QStringLiteral("Connect_setting_read"), tr("Чтение"),
                       [this] {
                         // Three bytes from register 0 are address, response delay and speed
                         // index, as SystemRead shows them.
                         ModbusMaster1->ReadHoldRegs(44, 0, 0, dtUnsignedByte, 3);
                         ModbusMaster1->ReadHoldRegs(45, 0, 0x4000, dtUnsignedWord, 1);
                       }),
                4, 0);
  l->addWidget(conn, 0, 1, 2, 1);

  auto* b = new QHBoxLayout;
  b->addWidget(Button(QStringLiteral("System_setting_read"), tr("Чтение"), [this] {
    ModbusMaster1->ReadHoldRegs(41, 0, 0x800A, dtUnsignedDoubleWord, 1);
    ModbusMaster1->ReadHoldRegs(42, 0, 90, dtUnsignedByte, 1);
    ModbusMaster1->ReadHoldRegs(43, 0, 99, dtUnsignedByte, 2);
    ModbusMaster1->ReadHoldRegs(44, 0, 0, dtUnsignedByte, 3);
    ModbusMaster1->ReadHoldRegs(45, 0, 0x4000, dtUnsignedWord, 1);
    ModbusMaster1->ReadHoldRegs(46, 0, 0x8000, dtUnsignedDoubleWord, 1);
  }));
  b->addWidget(Button(QStringLiteral("PPUR_mode"), tr("Переход в режим настройки ZODA"), [this] {
    // Id 57 is answered in ModbusMaster1Exchange, which leaves for direct setup even if no answer
    // comes.
    ModbusMaster1->WriteHoldRegs(57, 0, 109, TVariant::Array({TVariant(uint8_t{1})}, 0, varByte));
  }));
  b->addStretch(1);
  l->addLayout(b, 2, 0, 1, 2);
  l->setRowStretch(3, 1);
  return page;
}

QWidget* TForm1::BuildDirectPage() {
  // The page gets its worker through the dialog each time, and null while none exists.
  DirectPage = new TDirectPage(
      Direct, [this]() -> Work_comport* { return Dialog ? Dialog->ThreadR.get() : nullptr; },
      [this](const QString& text) { ShowMessage(text); });
  DirectPage->SetSettingsEnabled = [this](bool on) {
    C<QPushButton>(QStringLiteral("Settings_connect"))->setEnabled(on);
  };
  return DirectPage;
}

void TForm1::FillCharacteristicGrids() {
  for (int gi = 0; gi < 4; ++gi) {
    QTableWidget* g = FGrids[gi];
    const bool level = gi < 2;
    // The first grid of each pair names points 1 to 16 and the second 17 to 32, as in H17.
    const int first = gi % 2 == 0 ? 1 : 17;
    const QString head[] = {tr("Имя"), tr("Значение"), tr("Разм.")};
    for (int c = 0; c < 3; ++c) {
      auto* item = new QTableWidgetItem(head[c]);
      // Header, name and unit cells are enabled but not editable; only the value column can be
      // typed in.
      item->setFlags(Qt::ItemIsEnabled);
      item->setBackground(palette().button());
      g->setItem(0, c, item);
    }
    for (int r = 1; r <= 16; ++r) {
      auto* name = new QTableWidgetItem(QString::asprintf(level ? "H%d" : "V%d", first + r - 1));
      name->setFlags(Qt::ItemIsEnabled);
      g->setItem(r, 0, name);
      // The values start at zero on each connect.
      g->setItem(r, 1, new QTableWidgetItem(F3(0)));
      auto* unit = new QTableWidgetItem(level ? tr("м") : tr("м3"));
      unit->setFlags(Qt::ItemIsEnabled);
      g->setItem(r, 2, unit);
    }
  }
}

// ---- writes --------------------------------------------------------------------------------------

void TForm1::WriteBytes(int32_t qid, int32_t reg, const std::vector<QString>& texts) {
  std::vector<TVariant> items;
  // All texts are converted before the request, so one bad value sends nothing.
  for (const auto& t : texts) items.emplace_back(static_cast<uint8_t>(WholeNumber(t, 0, 255)));
  ModbusMaster1->WriteHoldRegs(qid, 0, reg, TVariant::Array(std::move(items), 0, varByte));
}

void TForm1::WriteWords(int32_t qid, int32_t reg, const std::vector<QString>& texts) {
  std::vector<TVariant> items;
  for (const auto& t : texts) items.emplace_back(static_cast<uint16_t>(WholeNumber(t, 0, 65535)));
  ModbusMaster1->WriteHoldRegs(qid, 0, reg, TVariant::Array(std::move(items), 0, varWord));
}

void TForm1::WriteSingles(int32_t qid, int32_t reg, const std::vector<QString>& texts) {
  std::vector<TVariant> items;
  for (const auto& t : texts) items.emplace_back(SingleNumber(t));
  // The coefficients and the current output's limits and calibration currents go as scalars.
  static const int32_t kScalars[] = {0xC0D8, 0xC0DA, 0xC026, 0xC02A, 0xC02E, 0xC032, 0xC036, 0xC03A};
  const bool scalar = std::find(std::begin(kScalars), std::end(kScalars), reg) != std::end(kScalars);
  if (items.size() == 1 && scalar)
    ModbusMaster1->WriteHoldRegs(qid, 0, reg, items[0]);
  else
    ModbusMaster1->WriteHoldRegs(qid, 0, reg, TVariant::Array(std::move(items), 0, varSingle));
}

void TForm1::WriteLong(int32_t qid, int32_t reg, const QString& text, bool scalar) {
  const auto v = static_cast<uint32_t>(WholeNumber(text, 0, 0xFFFFFFFFLL));
  // The serial number goes as a scalar, the device time as a one-element array.
  if (scalar)
    ModbusMaster1->WriteHoldRegs(qid, 0, reg, TVariant(v));
  else
    ModbusMaster1->WriteHoldRegs(qid, 0, reg, TVariant::Array({TVariant(v)}, 0, varLongWord));
}

void TForm1::SendCharacteristicStep(int index) {
  // Ids 1005 and 1006 are skipped, being the address and speed writes. Registers lie 16 apart:
  // eight singles of two registers each.
  static const std::pair<int32_t, int32_t> kSteps[] = {{1001, 0xC0E2}, {1002, 0xC0F2}, {1003, 0xC102},
                                                       {1004, 0xC112}, {1007, 0xC122}, {1008, 0xC132},
                                                       {1009, 0xC142}, {1010, 0xC152}};
  // An index past the last step, or values not from a full 64-cell check, send nothing.
  if (index < 0 || index >= 8 || FCharacteristic.size() != 64) return;
  std::vector<TVariant> items;
  for (int i = 0; i < 8; ++i) items.emplace_back(FCharacteristic[static_cast<std::size_t>(index * 8 + i)]);
  ModbusMaster1->WriteHoldRegs(kSteps[index].first, 0, kSteps[index].second,
                               TVariant::Array(std::move(items), 0, varSingle));
}

// ---- connection over the server -------------------------------------------------------------------

void TForm1::RS485Transport1ChangeConnected(bool connected) {
  // Outside a connect, only a drop while the link is wanted is reported, as a lost link with stale
  // values.
  if (!ModbusConnecting) {
    if (!connected && FLinkWanted) {
      // The link went away under us (device gone, server gone, or it did not come back with a new
      // address or speed): every request of the page went with it.
      FLinkWanted = false;
      StopLinkWork();
      Stat->setText(ReadResultText(18, false));
      ShowStale({2, 3, 4, 5, 6});
    }
    return;
  }
  if (connected) {
    // A live channel is confirmed by asking the device name under id 1, which
    // ModbusMaster1Exchange completes.
    ModbusMaster1->GetDeviceName(1);
  } else {
    ModbusConnecting = false;
    RS485Transport1->SetLiveChannel(false);
    ShowMessage(tr("Не удалось открыть канал связи. Проверьте соединение и попробуйте снова."), true);
  }
}

void TForm1::OnDeviceName() {
  if (Dialog) Dialog->hide();
  show();
  // The Modbus tab is shown and the direct one hidden, the reverse of DirectMessage.
  Menu->setTabVisible(0, true);
  Menu->setCurrentIndex(0);
  ModBusMenu->setCurrentIndex(0);
  Menu->setTabVisible(1, false);
  ModbusConnecting = false;
  FLinkWanted = true;
  // The window's own edits start at 0; the editors inside spin boxes, date and time pickers and lists
  // are parts of those controls and keep their values.
  for (auto* e : findChildren<QLineEdit*>()) {
    QWidget* owner = e->parentWidget();
    // Stat is excluded so the status of the connect stays visible.
    if (e != Stat && !qobject_cast<QAbstractSpinBox*>(owner) && !qobject_cast<QComboBox*>(owner))
      e->setText(QStringLiteral("0"));
  }
  // The pickers start at now: a program left open for days would read stale ranges.
  const QDate today = QDate::currentDate();
  const QTime now = QTime::currentTime();
  for (auto* p : findChildren<QDateTimeEdit*>()) {
    if (auto* t = qobject_cast<QTimeEdit*>(p))
      t->setTime(now);
    else if (auto* d = qobject_cast<QDateEdit*>(p))
      d->setDate(today);
    else
      p->setDateTime(QDateTime(today, now));
  }
  // The characteristic tables and the archive pages start afresh for each device.
  FillCharacteristicGrids();
  Archives->Reset();
  Archives->ReadPeriod();
}

void TForm1::Reconnect(const std::function<void()>& change) {
  // The link goes down and comes back on a new server master: the requests of the old one are gone.
  // The transport component brings the link back even though the old one's going down is not
  // reported yet; a link that does not come back is reported as lost (FLinkWanted stays set).
  StopLinkWork();
  // The channel is dropped before the change and raised after it, so the new address or speed
  // takes effect.
  RS485Transport1->SetLiveChannel(false);
  change();
  RS485Transport1->SetLiveChannel(true);
}

void TForm1::StopLinkWork() {
  // Chains that stop with the link never send their last answer, so their buttons are enabled
  // here.
  MeasuringButtons(false);
  Charts->Stop();
  C<QPushButton>(QStringLiteral("Param_obj_read"))->setEnabled(true);
  C<QPushButton>(QStringLiteral("Param_obj_Q_write"))->setEnabled(true);
  Archives->LinkLost();
}

void TForm1::SwitchToDirectSetup() {
  // The dialog is prepared before the link is dropped, and this window is hidden once the dialog
  // shows.
  if (Dialog) Dialog->PrepareDirectSetup();
  DropLink();
  RS485Transport1->SetLiveChannel(false);
  Timer1->stop();
  Stat->setText(tr("Канал связи отключен."));
  if (Dialog) {
    Dialog->show();
    Dialog->raise();
  }
  hide();
}

void TForm1::ModbusMaster1Exchange(int32_t qid, int32_t, int32_t, const TVariant& value, int32_t result) {
  const bool ok = result == mbcOK;
  // Ids 1000 to 1010 are writes; every other id is a read.
  const bool write = qid >= 1000 && qid <= 1010;
  static const int32_t kObjectReads[] = {31, 32, 38, 39, 40, 48, 51, 52, 53, 54};
  bool objectRead = false;
  // These ids are the object parameter reads, whose code 5 gets its own text.
  for (int32_t q : kObjectReads) objectRead = objectRead || q == qid;

  if (qid == 1) {  // device name, while connecting
    if (ok) {
      OnDeviceName();
      Stat->setText(ReadResultText(0, false));
      C<QLineEdit>(QStringLiteral("Ver_device"))->setText(QString::fromStdString(value.ToString()));
    } else {
      RS485Transport1->SetLiveChannel(false);
      ModbusConnecting = false;
      ShowMessage(tr("Прибор не отвечает"), true);
    }
    return;
  }
  if (qid == 57) {  // switch to direct setup: the unit stops answering Modbus right after the write
    if (const QString t = WriteResultText(result); !t.isEmpty()) Stat->setText(t);
    if (result == mbcOK || result == mbcNoAnswer) SwitchToDirectSetup();
    return;
  }

  // Archive ids are consumed by the archive pages and go no further.
  if (Archives->Exchange(qid, value, result)) return;

  QString text = write ? WriteResultText(result) : ReadResultText(result, objectRead);
  if (text.isEmpty() && !ok)  // a result the table has no text for must not vanish
    text = tr("Ошибка обмена (код %1).").arg(result);
  if (!text.isEmpty()) Stat->setText(text);
  // A failed periodic read greys its controls and a good one enables them again.
  if (qid >= 2 && qid <= 6) ShowStale({qid}, !ok);  // a failed periodic read leaves no current value

  if (write) {
    if (!ok) {
      // A failed characteristic step ends the chain; re-enabling the button lets the user send all
      // blocks again.
      if (qid >= 1001) C<QPushButton>(QStringLiteral("Param_obj_Q_write"))->setEnabled(true);
      return;
    }
    static const int32_t kChain[] = {1001, 1002, 1003, 1004, 1007, 1008, 1009, 1010};
    // Each answered step sends the next block; after the last, id 1010, the button is enabled.
    for (int i = 0; i < 8; ++i)
      if (kChain[i] == qid) {
        if (i == 7)
          C<QPushButton>(QStringLiteral("Param_obj_Q_write"))->setEnabled(true);
        else
          SendCharacteristicStep(i + 1);
      }
    if (qid == 1005) {
      // The address is taken again from the edit, which the write already checked.
      const auto addr =
          static_cast<int32_t>(WholeNumber(C<QLineEdit>(QStringLiteral("Addres"))->text(), 1, 247));
      Reconnect([this, addr] { ModbusMaster1->SetDeviceAddress(addr); });
    } else if (qid == 1006) {
      const int speed = C<QComboBox>(QStringLiteral("Speed"))->currentIndex();
      Reconnect([this, speed] { RS485Transport1->SetSpeed(static_cast<client::TComTransportSpeed>(speed)); });
    }
    return;
  }

  if (!ok) {
    if (objectRead) C<QPushButton>(QStringLiteral("Param_obj_read"))->setEnabled(true);
    return;
  }
  try {
    switch (qid) {
      case 2:
        C<QLineEdit>(QStringLiteral("Range_value"))->setText(F3(Elem(value, 0).ToDouble()) + tr(" м"));
        C<QLineEdit>(QStringLiteral("SignalLv"))->setText(F3(Elem(value, 1).ToDouble()) + tr(" м"));
        // The same pair feeds the distance and level charts.
        Charts->Add(Elem(value, 0).ToDouble(), Elem(value, 1).ToDouble());
        break;
      case 3:
        C<QLineEdit>(QStringLiteral("Vol"))->setText(F3(value.ToDouble()) + tr(" м3"));
        break;
      case 4:
        C<QLineEdit>(QStringLiteral("Power"))->setText(F3(value.ToDouble() / 1000000.0) + tr(" дБ"));
        break;
      case 5: {
        C<QComboBox>(QStringLiteral("Temper_status"))->setCurrentIndex(Elem(value, 0).ToInt32());
        // Bit 0 lights Err_con and bits 2 to 5 the other lamps; bits = 0x09 lights Err_con and
        // Range_lower.
        const int bits = Elem(value, 1).ToInt32();
        const std::pair<const char*, int> leds[] = {
            {"Err_con", 0}, {"Null_target", 2}, {"Range_lower", 3}, {"Range_upper", 4}, {"UpperMaxD", 5}};
        for (const auto& [name, bit] : leds)
          C<TLed>(QString::fromLatin1(name))->SetColor(bits & (1 << bit) ? kAlarmOn : kAlarmOff);
        break;
      }
      case 6:
        C<QLineEdit>(QStringLiteral("Temper"))->setText(F3(value.ToDouble()) + tr(" °С"));
        break;
      case 7:
        C<QLineEdit>(QStringLiteral("median_filter"))->setText(Shown(Elem(value, 0)));
        C<QLineEdit>(QStringLiteral("arithmetic_mean"))->setText(Shown(Elem(value, 1)));
        break;
      case 8:
        OutputRead(1, value);
        break;
      case 12:
        OutputRead(2, value);
        break;
      case 9:
      case 10:
      case 11:
      case 29:
      case 55:
        // Output 1's detail ids are 9, 10, 11, 29 and 55; output 2's are 13, 14, 15, 30 and 56.
        OutputDetail(1, qid, value);
        break;
      case 13:
      case 14:
      case 15:
      case 30:
      case 56:
        OutputDetail(2, qid, value);
        break;
      case 16:
      case 17:
      case 18:
      case 19:
      case 20:
      case 21:
      case 22:
      case 23:
      case 24:
      case 25:
      case 26:
      case 27:
      case 28:
        CurrentOutputRead(qid, value);
        break;
      case 31:
      case 32:
      case 38:
      case 39:
      case 40:
      case 48:
      case 51:
      case 52:
      case 53:
      case 54:
        ObjectParamRead(qid, value);
        break;
      case 41:
      case 42:
      case 43:
      case 44:
      case 45:
      case 46:
        SystemRead(qid, value);
        break;
      case 49:
        C<QLineEdit>(QStringLiteral("Short_adr_HART"))->setText(Shown(Elem(value, 0)));
        C<QComboBox>(QStringLiteral("Formation_cur_signal"))->setCurrentIndex(Elem(value, 1).ToInt32());
        break;
      case 50:
        C<QLineEdit>(QStringLiteral("Time_cur"))->setText(LocaleDecimal(Elem(value, 0).ToDouble(), 2));
        C<QLineEdit>(QStringLiteral("Fixed_cur"))->setText(F3(Elem(value, 1).ToDouble()));
        C<QLineEdit>(QStringLiteral("Hlow"))->setText(F3(Elem(value, 2).ToDouble()));
        C<QLineEdit>(QStringLiteral("Hup"))->setText(F3(Elem(value, 3).ToDouble()));
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // An answer of an unexpected shape: say so rather than show half of it.
    Stat->setText(
        tr("Ошибка в ответе прибора (запрос %1): %2").arg(qid).arg(QString::fromStdString(e.what())));
  }
}

void TForm1::ShowOutputPage(int n, int type) {
  auto* group = C<TRadioGroup>(QStringLiteral("UO%1_type_output").arg(n));
  auto* pages = C<QTabWidget>(QStringLiteral("UO%1_setting").arg(n));
  // Same show-then-hide order as ShowCurrentOutputPage, over the four type pages 0 to 3.
  if (type < 0 || type > 3) return;
  pages->setTabVisible(type, true);
  pages->setCurrentIndex(type);
  if (group->Tag != type) pages->setTabVisible(group->Tag, false);
  group->Tag = type;
}

void TForm1::OutputTypeClick(int n) {
  auto* group = C<TRadioGroup>(QStringLiteral("UO%1_type_output").arg(n));
  const int type = group->ItemIndex();
  // A click on the type already shown reads nothing; a new type reads only the values its page
  // shows.
  if (type < 0 || type == group->Tag) return;
  ShowOutputPage(n, type);
  const bool one = n == 1;
  const int32_t linkQ = one ? 29 : 30, coefQ = one ? 9 : 13, tenQ = one ? 10 : 14, curQ = one ? 11 : 15,
                statQ = one ? 55 : 56;
  if (type >= 1) ModbusMaster1->ReadHoldRegs(linkQ, 0, one ? 95 : 98, dtUnsignedWord, 1);
  if (type == 2) {
    ModbusMaster1->ReadHoldRegs(coefQ, 0, one ? 0xC0D8 : 0xC0DA, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(tenQ, 0, one ? 0x400D : 0x400E, dtUnsignedWord, 1);
    ModbusMaster1->ReadInputRegs(statQ, 0, one ? 42 : 43, dtUnsignedByte, 1);
  } else if (type == 3) {
    ModbusMaster1->ReadHoldRegs(coefQ, 0, one ? 0xC0D8 : 0xC0DA, dtSingle, 1);
    ModbusMaster1->ReadHoldRegs(tenQ, 0, one ? 0xC0DC : 0xC0DE, dtSingle, 1);
    ModbusMaster1->ReadInputRegs(curQ, 0, one ? 0xC034 : 0xC036, dtSingle, 1);
    ModbusMaster1->ReadInputRegs(statQ, 0, one ? 42 : 43, dtUnsignedByte, 1);
  }
}

void TForm1::OutputRead(int n, const TVariant& v) {
  const QString uo = QStringLiteral("UO%1").arg(n);
  const int type = Elem(v, 0).ToInt32();
  auto* group = C<TRadioGroup>(uo + QStringLiteral("_type_output"));
  // A type that differs from the radio choice goes through the click handler; a page out of step
  // with the choice is only switched.
  if (group->ItemIndex() != type) {
    group->SetItemIndex(type);  // runs the click handler, as a user's click would
  } else if (group->Tag != type) {
    ShowOutputPage(n, type);
  }
  C<TRadioGroup>(uo + QStringLiteral("_activ_lv"))->SetItemIndex(Elem(v, 1).ToInt32());
  const int link = Elem(v, 2).ToInt32();
  const bool one = n == 1;
  // The link word goes to the link group of the type's page; types 2 and 3 also read their page's
  // details.
  if (type == 1) {
    C<TRadioGroup>(uo + QStringLiteral("_logic_con"))->SetItemIndex(link);
  } else if (type == 2 || type == 3) {
    C<TRadioGroup>(uo + (type == 2 ? QStringLiteral("_Imp_con") : QStringLiteral("_freq_con")))
        ->SetItemIndex(link);
    ModbusMaster1->ReadHoldRegs(one ? 9 : 13, 0, one ? 0xC0D8 : 0xC0DA, dtSingle, 1);
    if (type == 2) {
      ModbusMaster1->ReadHoldRegs(one ? 10 : 14, 0, one ? 0x400D : 0x400E, dtUnsignedWord, 1);
    } else {
      ModbusMaster1->ReadHoldRegs(one ? 10 : 14, 0, one ? 0x400B : 0x400C, dtUnsignedWord, 1);
      ModbusMaster1->ReadInputRegs(one ? 11 : 15, 0, one ? 0xC034 : 0xC036, dtSingle, 1);
    }
    ModbusMaster1->ReadInputRegs(one ? 55 : 56, 0, one ? 42 : 43, dtUnsignedByte, 1);
  }
}

void TForm1::OutputDetail(int n, int32_t qid, const TVariant& v) {
  const QString uo = QStringLiteral("UO%1").arg(n), ou = QStringLiteral("OU%1").arg(n);
  const int type = C<TRadioGroup>(uo + QStringLiteral("_type_output"))->Tag;
  const int kind =
      n == 1 ? qid : qid - (qid >= 30 && qid <= 56 ? 1 : 4);  // the output 1 QID of the same read
  if (kind == 29) {
    const QString group = type == 1   ? QStringLiteral("_logic_con")
                          : type == 2 ? QStringLiteral("_Imp_con")
                          : type == 3 ? QStringLiteral("_freq_con")
                                      : QString();
    if (!group.isEmpty()) C<TRadioGroup>(uo + group)->SetItemIndex(v.ToInt32());
    return;
  }
  if (type != 2 && type != 3) return;  // answers for a page not shown are dropped
  switch (kind) {
    case 9:
      C<QLineEdit>(type == 2 ? uo + QStringLiteral("_imp_KP") : ou + QStringLiteral("_freq_KP"))
          ->setText(Shown(v));
      break;
    case 10:
      C<QLineEdit>(type == 2 ? uo + QStringLiteral("_imp_period_imp") : uo + QStringLiteral("_freq_max_freq"))
          ->setText(type == 2 ? Shown(v) : QString::number(std::lround(v.ToDouble())));
      break;
    case 11:
      if (type == 3) C<QLineEdit>(uo + QStringLiteral("_freq_cur_freq"))->setText(Shown(v));
      break;
    case 55:
      C<QComboBox>(uo + (type == 2 ? QStringLiteral("_imp_stat") : QStringLiteral("_freq_stat")))
          ->setCurrentIndex(v.ToInt32());
      break;
    default:
      break;
  }
}

void TForm1::ObjectParamRead(int32_t qid, const TVariant& v) {
  struct Block {
    int32_t Qid;
    int Grid, FirstRow;
    int32_t NextQid, NextReg;
  };
  // The read chain runs 31 → 48 → 39 → 38 → 40 → 51 → 52 → 53 → 54, reading eight singles each
  // from the registers SendCharacteristicStep writes, filling rows 1–8 then 9–16 of each grid in
  // turn.
  static const Block kBlocks[] = {{48, 0, 1, 39, 0xC0F2}, {39, 0, 9, 38, 0xC102}, {38, 1, 1, 40, 0xC112},
                                  {40, 1, 9, 51, 0xC122}, {51, 2, 1, 52, 0xC132}, {52, 2, 9, 53, 0xC142},
                                  {53, 3, 1, 54, 0xC152}, {54, 3, 9, 0, 0}};
  if (qid == 31) {
    C<QLineEdit>(QStringLiteral("Basis_for_calculating_level"))->setText(F3(v.ToDouble()));
    // Id 31 starts the table chain; id 32, the set points, stands apart.
    ModbusMaster1->ReadHoldRegs(48, 0, 0xC0E2, dtSingle, 8);
    return;
  }
  if (qid == 32) {
    C<QLineEdit>(QStringLiteral("Lower_ustavka"))->setText(F3(Elem(v, 0).ToDouble()));
    C<QLineEdit>(QStringLiteral("Upper_ustavka"))->setText(F3(Elem(v, 1).ToDouble()));
    return;
  }
  for (const auto& b : kBlocks) {
    if (b.Qid != qid) continue;
    // At most eight values per block; a shorter answer fills fewer rows.
    for (int i = 0; i < 8 && i < Count(v); ++i) {
      auto* item = FGrids[b.Grid]->item(b.FirstRow + i, 1);
      // Missing value cells are created, so the rows fill even after the table was cleared.
      if (!item) FGrids[b.Grid]->setItem(b.FirstRow + i, 1, item = new QTableWidgetItem);
      item->setText(F3(Elem(v, i).ToDouble()));
    }
    if (b.NextQid != 0)
      ModbusMaster1->ReadHoldRegs(b.NextQid, 0, b.NextReg, dtSingle, 8);
    else
      C<QPushButton>(QStringLiteral("Param_obj_read"))->setEnabled(true);
  }
}

void TForm1::SystemRead(int32_t qid, const TVariant& v) {
  switch (qid) {
    case 41:
      C<QLineEdit>(QStringLiteral("Serial_numb"))->setText(Shown(v));
      break;
    case 42:
      C<QComboBox>(QStringLiteral("Mode"))->setCurrentIndex(v.ToInt32());
      break;
    case 43:
      C<QLineEdit>(QStringLiteral("Contrast_indicator"))->setText(Shown(Elem(v, 0)));
      C<QComboBox>(QStringLiteral("Contrast_range"))->setCurrentIndex(Elem(v, 1).ToInt32());
      break;
    case 44:
      C<QLineEdit>(QStringLiteral("Addres"))->setText(Shown(Elem(v, 0)));
      C<QLineEdit>(QStringLiteral("Response_delay"))->setText(Shown(Elem(v, 1)));
      C<QComboBox>(QStringLiteral("Speed"))->setCurrentIndex(Elem(v, 2).ToInt32());
      break;
    case 45:
      C<QLineEdit>(QStringLiteral("Interbyte_delay"))->setText(Shown(v));
      break;
    case 46:
      // The time is shown in UTC like every other use of DeviceTimeText, so writing it back gives
      // the same count.
      C<QLineEdit>(QStringLiteral("Time_device"))->setText(DeviceTimeText(v.ToUInt32()));
      break;
    default:
      break;
  }
}

// ---- direct path ---------------------------------------------------------------------------------

Work_comport::Poster TForm1::DirectPoster() {
  QPointer<TForm1> self(this);
  // The call is queued to the application's thread; done() runs even when this window is gone, so
  // the worker's Send wait always ends.
  return [self](int32_t msg, int32_t lParam, std::function<void()> done) {
    QMetaObject::invokeMethod(
        qApp,
        [self, msg, lParam, done] {
          if (self) self->DirectMessage(msg, lParam);
          done();
        },
        Qt::QueuedConnection);
  };
}

Work_comport::FailureFn TForm1::DirectFailure() {
  QPointer<TForm1> self(this);
  // Port failures reach only the status line, again on the application's thread.
  return [self](const std::string& text) {
    const QString t = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        qApp,
        [self, t] {
          if (self) self->Stat->setText(tr("Ошибка порта: ") + t);
        },
        Qt::QueuedConnection);
  };
}

void TForm1::ComPort1AfterOpen() {
  // A new queue drops any commands left from an earlier connection; the survey is queued before
  // ComReady lets the worker run.
  ConnectWaitMs = 0;
  auto queue = Direct.NewComQueue();
  Timer1->start();
  queue->Enqueue(cmdSurvey);
  Direct.ComAbort = false;
  Direct.ComReady = true;
}

void TForm1::Timer1Timer() {
  ConnectWaitMs += Timer1->interval();
  // Ticks of 1000 ms give 1000, 2000, then 3000 > 2000, so the third tick without a connect ends
  // the wait; ComAbort stops FirstRead.
  if (ConnectWaitMs > 2000 && !DirectConnected) {
    Timer1->stop();
    Direct.ComAbort = true;
    ShowMessage(tr("Прибор не отвечает"), true);
    if (Dialog) Dialog->MessegesErrCon();
  }
}

void TForm1::DirectMessage(int32_t msg, int32_t) {
  switch (msg) {
    case MessegesConnect: {
      DirectConnected = true;
      Timer1->stop();
      if (Dialog) Dialog->hide();
      show();
      Menu->setTabVisible(0, false);
      Menu->setTabVisible(1, true);
      Menu->setCurrentIndex(1);
      DirectPage->Connected();
      auto queue = Direct.ComQueue();
      // Eight parameter reads are queued; each reads the step ParamStep holds and advances it.
      for (int i = 0; i < 8; ++i) queue->Enqueue(cmdParam);
      // The survey left ComReady cleared; setting it here lets the queued reads run.
      Direct.ComReady = true;
      break;
    }
    case MessegesStatusErr:
      Stat->setText(tr("Прибор не отвечает"));
      break;
    case MessegesStatusOk:
      Stat->setText(tr("Выполнено успешно"));
      break;
    case MessegesReadParam:
      DirectPage->ReadParam();
      break;
    case MessegesDirect:
      DirectPage->ShowDump();
      break;
    case MessegesTarget:
      DirectPage->ShowTargets();
      break;
    default:
      break;
  }
}

}  // namespace kavrin::monitor
