/*
 * The direct-setup page of the radar unit has two tabs. One shows the signal dump: amplitude per
 * distance bin against the detection threshold. The other shows targets on a distance–signal plane
 * and over time, next to the threshold, filter, target-mode, range and signal controls. Each
 * change the user makes passes the value to the worker (FWorker is called each time and may return
 * null) and queues a command on FState's queue. Values read back from the unit come in through
 * ReadParam, picked by FState.ParamStep, and are shown with signals blocked so they are not sent
 * back. ShowDump and ShowTargets draw FState's data, and through AfterData queue the next cmdData
 * until StopLive.
 */
#include "monitor/direct_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

#include "monitor/main_window.h"

namespace kavrin::monitor {
namespace {

// Upper and lower limits of the range and signal edits: min_range, max_range, min_signal, max_signal.
constexpr double kHigh[] = {39.9, 40, 249.9, 250}, kLow[] = {0, 0.1, 0, 0.1};
// Indexed like FBars and FEdits: 0 min range, 1 max range, 2 min signal, 3 max signal. Pairs are
// (0,1) and (2,3), so i & ~1 gives a pair's lower edge and i | 1 its upper edge.
constexpr int32_t kCommands[] = {cmdWriteMinRange, cmdWriteMaxRange, cmdWriteMinSignal, cmdWriteMaxSignal};

// Decimal texts with the separator of the user's locale: "40,0" under a Russian one, "40.0" under an
// English one; both separators are accepted when typed.
QString Decimal(double v) {
  return ShortestDecimal(v);
}
QString Whole(int v) {
  return LocaleDecimal(v, 1);
}

}  // namespace

// The worker is fetched through a function at every use, not kept, because a direct connection can
// start and end while the page exists.
TDirectPage::TDirectPage(TDirectState& state, std::function<Work_comport*()> worker,
                         std::function<void(QString)> message, QWidget* parent)
    : QWidget(parent), FState(state), FWorker(std::move(worker)), FMessage(std::move(message)) {
  setObjectName(QStringLiteral("PPURSetings"));
  auto* l = new QVBoxLayout(this);
  PPRUMenu = new QTabWidget;
  PPRUMenu->setObjectName(QStringLiteral("PPRUMenu"));

  // Page 0: the signal dump.
  auto* detection = new QWidget;
  detection->setObjectName(QStringLiteral("Detection"));
  auto* dl = new QHBoxLayout(detection);
  Detection_graf = new TChartView(QStringLiteral("Detection_graf"));
  QChart* dc = Detection_graf->chart();
  dc->setTitle(tr("Визуализация целей"));
  FFTMagnitude = new QLineSeries;
  FFTMagnitude->setObjectName(QStringLiteral("FFTMagnitude"));
  FFTMagnitude->setName(tr("Амплитуда сигнала"));
  FFTMagnitude->setColor(Qt::blue);
  Threshold = new QLineSeries;
  Threshold->setObjectName(QStringLiteral("Threshold"));
  Threshold->setName(tr("Порог обнаружения"));
  Threshold->setColor(Qt::green);
  dc->addSeries(FFTMagnitude);
  dc->addSeries(Threshold);
  dc->createDefaultAxes();
  dc->axes(Qt::Horizontal).first()->setTitleText(tr("Дискрет дистанции"));
  dc->axes(Qt::Vertical).first()->setTitleText(tr("Амплитуда"));
  // One x unit for each distance bin of the dump.
  dc->axes(Qt::Horizontal).first()->setRange(0, kDumpBins - 1);
  dl->addWidget(Detection_graf, 1);
  auto* dside = new QVBoxLayout;
  auto* count = new QGroupBox(tr("Количество целей"));
  auto* cl = new QHBoxLayout(count);
  cl->addWidget(Edit(QStringLiteral("Count_detect"), QStringLiteral("    0")));
  dside->addWidget(count);
  auto* thr = new QGroupBox(tr("Порог обнаружения"));
  thr->setObjectName(QStringLiteral("Threshold_limit"));
  auto* tl = new QGridLayout(thr);
  tl->addWidget(new QLabel(tr("Минимум")), 0, 0);
  // The threshold bar, its text field and the spin box all span -30..30 and mirror one another.
  FLimits = Bar(QStringLiteral("Limits_threshold"), -30, 30, 5);
  tl->addWidget(FLimits, 1, 0, 1, 2);
  FLimitsEdit = Edit(QStringLiteral("Limits_threshold_visual"), QStringLiteral("0"));
  FLimitsEdit->setMaxLength(3);  // a sign and two digits
  tl->addWidget(FLimitsEdit, 2, 0);
  FShift = new QSpinBox;
  FShift->setObjectName(QStringLiteral("shift_limits"));
  FShift->setRange(-30, 30);
  tl->addWidget(FShift, 2, 1);
  dside->addWidget(thr);
  dside->addStretch(1);
  dl->addLayout(dside);
  PPRUMenu->addTab(detection, tr("Визуализация целей"));

  // Page 1: targets and settings.
  auto* output = new QWidget;
  output->setObjectName(QStringLiteral("Output"));
  auto* ol = new QGridLayout(output);
  Target = new TChartView(QStringLiteral("Target"));
  QChart* tc = Target->chart();
  tc->legend()->hide();
  Target_point = new QScatterSeries;
  Target_point->setObjectName(QStringLiteral("Target_point"));
  Target_point->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  Target_point->setMarkerSize(6);
  Target_point->setColor(Qt::blue);
  Target_poly = new QLineSeries;
  Target_poly->setObjectName(QStringLiteral("Target_poly"));
  QColor light(0x80, 0xFF, 0x80);
  // A translucent outline, so the target points drawn on top of it stay visible.
  light.setAlphaF(0.61);
  Target_poly->setPen(QPen(light, 3));
  tc->addSeries(Target_poly);
  tc->addSeries(Target_point);
  tc->createDefaultAxes();
  tc->axes(Qt::Horizontal).first()->setTitleText(tr("Дистанция[м]"));
  tc->axes(Qt::Horizontal).first()->setRange(0, 40);
  tc->axes(Qt::Vertical).first()->setTitleText(tr("Сигнал[дБ]"));
  tc->axes(Qt::Vertical).first()->setRange(0, 250);
  ol->addWidget(Target, 0, 0);
  Target_of_time = new TChartView(QStringLiteral("Target_of_time"));
  Target_of_time->chart()->legend()->hide();
  // No series is given here; ShowTargets attaches its Gantt bars to these axes itself.
  SetTimeAxes(Target_of_time->chart(), nullptr, tr("Дистанция[м]"));
  ol->addWidget(Target_of_time, 1, 0);

  auto* side = new QVBoxLayout;
  auto* targets = new QGroupBox(tr("Число целей"));
  targets->setObjectName(QStringLiteral("Targets"));
  auto* tgl = new QHBoxLayout(targets);
  tgl->addWidget(Edit(QStringLiteral("Target_count"), QStringLiteral("   0")));
  side->addWidget(targets);
  auto* rv = Edit(QStringLiteral("Range_visual"), QStringLiteral("    0"));
  side->addWidget(rv);
  auto* filt = new QGroupBox(tr("   Критерий обнаружения цели"));
  filt->setObjectName(QStringLiteral("TargetFilterType"));
  auto* fl = new QGridLayout(filt);
  FSingle = new QCheckBox(tr("Одиночная цель"));
  FSingle->setObjectName(QStringLiteral("SingleFilter_check"));
  fl->addWidget(FSingle, 0, 0, 1, 3);
  FFilterType = new QComboBox;
  FFilterType->setObjectName(QStringLiteral("Filter_type"));
  FFilterType->addItems({tr("наибольшая амплитуда"), tr("средняя дистанция"), tr("медианная дистанция"),
                         tr("минимальная дистанция"), tr("максимальная дистанция")});
  fl->addWidget(FFilterType, 1, 0, 1, 3);
  // The smoothing controls are hidden, as in the unit's own service program.
  auto* smoothLabel = new QLabel(tr("Сглаживающий фильтр"));
  FSmoothBar = Bar(QStringLiteral("Smoothing_filter_bar"), 0, 100, 10);
  FSmoothEdit = new QSpinBox;
  FSmoothEdit->setObjectName(QStringLiteral("Smoothing_filter_visual"));
  FSmoothEdit->setRange(0, 100);
  for (QWidget* w : {static_cast<QWidget*>(smoothLabel), static_cast<QWidget*>(FSmoothBar),
                     static_cast<QWidget*>(FSmoothEdit)})
    w->hide();
  fl->addWidget(smoothLabel, 2, 0);
  fl->addWidget(FSmoothBar, 2, 1);
  fl->addWidget(FSmoothEdit, 2, 2);
  side->addWidget(filt);
  auto* range = new QGroupBox(tr("Рабочий диапозон прибора[м]"));
  range->setObjectName(QStringLiteral("Range_group"));
  auto* rl = new QGridLayout(range);
  // Tag holds the last mode written or read, and -1 means none is known yet; the Click handler
  // compares the new index against it.
  FTargetMode = new TRadioGroup(QStringLiteral("Target_mode"), QString(),
                                {tr("Многоцелевой режим"), tr("Одноцелевой режим")}, 2);
  FTargetMode->Tag = -1;
  rl->addWidget(FTargetMode, 0, 0, 1, 2);
  const char* names[] = {"min_range", "max_range", "min_signal", "max_signal"};
  auto* signal = new QGroupBox(tr("Диапазон RF-сигнала[дБ]"));
  signal->setObjectName(QStringLiteral("Signal_group"));
  auto* sl = new QGridLayout(signal);
  for (int i = 0; i < 4; ++i) {
    const QString n = QString::fromLatin1(names[i]);
    // Range bars span 0..40 with a tick every 1; signal bars span 0..250 with a tick every 10.
    // Lower edges go in row 1 and upper edges in row 2 of their group.
    FBars[i] = Bar(n + QStringLiteral("_bar"), 0, i < 2 ? 40 : 250, i < 2 ? 1 : 10);
    FEdits[i] = Edit(n + QStringLiteral("_visual"), QStringLiteral("0"));
    QGridLayout* g = i < 2 ? rl : sl;
    g->addWidget(FBars[i], 1 + i % 2, 0);
    g->addWidget(FEdits[i], 1 + i % 2, 1);
    connect(FBars[i], &QSlider::valueChanged, this, [this, i] { RangeBarChanged(i); });
    // editingFinished also fires when focus leaves a field unchanged; isModified keeps that from
    // sending a write.
    connect(FEdits[i], &QLineEdit::editingFinished, this, [this, i] {
      if (FEdits[i]->isModified()) RangeEditDone(i);
    });
  }
  side->addWidget(range);
  side->addWidget(signal);
  side->addStretch(1);
  ol->addLayout(side, 0, 1, 2, 1);
  ol->setColumnStretch(0, 1);
  PPRUMenu->addTab(output, tr("Настройка параметров"));
  l->addWidget(PPRUMenu, 1);

  auto* buttons = new QHBoxLayout;
  FStart = new QPushButton(tr("Старт"));
  FStart->setObjectName(QStringLiteral("Start_Live"));
  FStop = new QPushButton(tr("Стоп"));
  FStop->setObjectName(QStringLiteral("Stop_Live"));
  // Stop stays hidden until Start is clicked.
  FStop->hide();
  auto* eeprom = new QPushButton(tr("Записать все параметры в EEProm"));
  eeprom->setObjectName(QStringLiteral("WriteAllEEProm"));
  buttons->addWidget(FStart);
  buttons->addWidget(FStop);
  buttons->addWidget(eeprom);
  buttons->addStretch(1);
  l->addLayout(buttons);

  // User changes: each one queued command.
  connect(FLimits, &QSlider::valueChanged, this, [this](int v) {
    FLimitsEdit->setText(QString::number(v));
    {
      // Blocked so the spin box's own handler does not set the bar again.
      const QSignalBlocker b(FShift);
      FShift->setValue(v);
    }
    if (auto* w = FWorker()) w->SetLimThres(v);
    Queue(cmdWriteThreshold);
  });
  connect(FShift, &QSpinBox::valueChanged, this, [this](int v) { FLimits->setValue(v); });
  connect(FLimitsEdit, &QLineEdit::editingFinished, this, [this] {
    if (!FLimitsEdit->isModified()) return;
    FLimitsEdit->setModified(false);
    bool ok = false;
    int v = FLimitsEdit->text().trimmed().toInt(&ok);
    if (!ok) {
      FMessage(tr("«%1» не является целым числом.").arg(FLimitsEdit->text()));
      return;
    }
    // For example, "45" becomes 30 and "-99" becomes -30, and the field then shows the clamped
    // value.
    v = std::clamp(v, -30, 30);
    FLimitsEdit->setText(QString::number(v));
    if (FLimits->value() == v) {  // no change of the bar: the write goes from here
      if (auto* w = FWorker()) w->SetLimThres(v);
      Queue(cmdWriteThreshold);
    }
    // When the value differs, setValue fires the bar's handler, which sends the write.
    FLimits->setValue(v);
  });
  connect(FFilterType, &QComboBox::currentIndexChanged, this, [this](int i) {
    // -1 comes from a cleared combo box and sends nothing.
    if (i < 0) return;
    if (auto* w = FWorker()) w->SetFilterType(i);
    Queue(cmdWriteFilterType);
  });
  connect(FSingle, &QCheckBox::clicked, this, [this] { SingleFilterClicked(); });
  connect(FSmoothBar, &QSlider::valueChanged, this, [this](int v) { FSmoothEdit->setValue(v); });
  connect(FSmoothEdit, &QSpinBox::valueChanged, this, [this](int v) {
    // Blocked so the bar's handler does not set the spin box again in a loop.
    const QSignalBlocker b(FSmoothBar);
    FSmoothBar->setValue(v);
    if (auto* w = FWorker()) w->SetSmoothFil(v);
    Queue(cmdSmoothingFilter);
  });
  // Also runs when the index is set in code: a mode read from the unit sets Tag first, so it is shown
  // and not written back.
  connect(FTargetMode, &TRadioGroup::Click, this, [this] {
    const int i = FTargetMode->ItemIndex();
    // A click caused by a mode read from the unit (TargetModeEcho) is not written back.
    if (i >= 0 && i != FTargetMode->Tag && !FState.TargetModeEcho) {
      if (auto* w = FWorker()) w->SetTargMode(i);
      FTargetMode->Tag = i;
      FState.ParamStep = 0;
      // Switch-on frame, mode write, switch-off frame, then the non-volatile memory.
      for (int32_t c : {cmdTargetMode, cmdTargetMode, cmdTargetMode, cmdSaveToEEProm}) Queue(c);
      // Single-target mode switches on the single-target filter and sends that setting too.
      if (i == 1) {
        FSingle->setChecked(true);
        EnableFilters(true);
        if (auto* w = FWorker()) w->SetSingleFilter(true);
        Queue(cmdSingleFilterCheck);
      }
    }
    FState.TargetModeEcho = false;
  });
  connect(eeprom, &QPushButton::clicked, this, [this] {
    // ReadParam picks its case from ParamStep; 3 is the target-mode case.
    FState.ParamStep = 3;
    Queue(cmdSaveToEEProm);
  });
  connect(FStart, &QPushButton::clicked, this, [this] {
    // Settings are disabled while live reading runs. The time window opens 20 s back and 30 s
    // ahead, and the first cmdData starts the loop that AfterData keeps going.
    if (SetSettingsEnabled) SetSettingsEnabled(false);
    FStop->show();
    FStart->hide();
    FLiveStopped = false;
    auto* x = qobject_cast<QDateTimeAxis*>(Target_of_time->chart()->axes(Qt::Horizontal).value(0));
    const QDateTime now = QDateTime::currentDateTime();
    if (x) SetTimeRange(x, now.addSecs(-20), now.addSecs(30));
    if (auto* w = FWorker()) w->SetTabIndex(PPRUMenu->currentIndex());
    Queue(cmdData);
  });
  connect(FStop, &QPushButton::clicked, this, [this] { StopLive(); });
  // The filter controls stay disabled until the single-target filter is on.
  EnableFilters(false);
}

QSlider* TDirectPage::Bar(const QString& name, int min, int max, int tick) {
  auto* s = new QSlider(Qt::Horizontal);
  s->setObjectName(name);
  s->setRange(min, max);
  s->setTickInterval(tick);
  s->setTickPosition(QSlider::TicksBelow);
  // A drag writes once, when the bar is let go: not a command per pixel.
  s->setTracking(false);
  return s;
}

QLineEdit* TDirectPage::Edit(const QString& name, const QString& text) {
  auto* e = new QLineEdit(text);
  e->setObjectName(name);
  return e;
}

void TDirectPage::Queue(int32_t command) {
  // Without a worker nothing is queued, so changes made while disconnected only change the screen.
  if (!FWorker()) return;
  FState.ComQueue()->Enqueue(command);
}

void TDirectPage::StopLive() {
  if (SetSettingsEnabled) SetSettingsEnabled(true);
  FStop->hide();
  FStart->show();
  // AfterData reads this flag and stops queuing cmdData; a request already queued still gets its
  // answer.
  FLiveStopped = true;
}

void TDirectPage::Connected() {
  // Clears the previous connection's Gantt bars. Tag is reset so the first mode chosen is written,
  // and the counters go back to their initial text.
  for (auto* s : Target_time) {
    Target_of_time->chart()->removeSeries(s);
    delete s;
  }
  Target_time.clear();
  FTargetMode->Tag = -1;
  PPRUMenu->setCurrentIndex(0);
  findChild<QLineEdit*>(QStringLiteral("Count_detect"))->setText(QStringLiteral("    0"));
  findChild<QLineEdit*>(QStringLiteral("Target_count"))->setText(QStringLiteral("   0"));
  findChild<QLineEdit*>(QStringLiteral("Range_visual"))->setText(QStringLiteral("    0"));
}

void TDirectPage::EnableFilters(bool on) {
  FFilterType->setEnabled(on);
  FSmoothBar->setEnabled(on);
  FSmoothEdit->setEnabled(on);
}

void TDirectPage::SingleFilterClicked() {
  // In single-target mode a click cannot switch the filter off; the box is ticked again.
  if (FTargetMode->ItemIndex() == 1) {  // single-target mode keeps the filter on
    FSingle->setChecked(true);
    EnableFilters(true);
    return;
  }
  if (auto* w = FWorker()) w->SetSingleFilter(FSingle->isChecked());
  Queue(cmdSingleFilterCheck);
  EnableFilters(FSingle->isChecked());
}

void TDirectPage::Reload_pol() {
  double v[4];
  // If any of the four fields is not a number, the old outline is kept.
  for (int i = 0; i < 4; ++i) {
    try {
      v[i] = ParseNumber(FEdits[i]->text());
    } catch (const EInputError&) {
      return;
    }
  }
  // The corners run (min range, min signal) → (min range, max signal) → (max range, max signal) →
  // (max range, min signal) and back to the start. For example, 0, 40, 0, 250 outlines the whole
  // chart.
  Target_poly->replace(QList<QPointF>{{v[0], v[2]}, {v[0], v[3]}, {v[1], v[3]}, {v[1], v[2]}, {v[0], v[2]}});
}

void TDirectPage::RangeBarChanged(int i) {
  const int lower = i & ~1, upper = i | 1;
  int pos = FBars[i]->value();
  // An upper edge is never 0, so there is room for a lower edge of 0 below it.
  if (i == upper && pos == 0) {
    const QSignalBlocker b(FBars[i]);
    FBars[i]->setValue(pos = 1);
  }
  if (i == lower && pos >= FBars[upper]->value()) {
    // The lower edge stays under the upper one from this side too: the unit never gets an inverted
    // window.
    const QSignalBlocker b(FBars[i]);
    // For example, with the upper bar at 10, a lower bar dragged to 12 goes back to 9.
    FBars[i]->setValue(std::max(0, FBars[upper]->value() - 1));
    pos = FBars[i]->value();
  }
  // An upper bar at or below the lower one pushes it down first (one more write), so the unit's window
  // is never inverted in between.
  if (i == upper && pos <= FBars[lower]->value()) FBars[lower]->setValue(pos - 1);
  FEdits[i]->setText(Whole(pos));
  if (auto* w = FWorker()) {
    const double v = pos;
    if (i == 0) w->SetMinRange(v);
    if (i == 1) w->SetMaxRange(v);
    if (i == 2) w->SetMinSignal(v);
    if (i == 3) w->SetMaxSignal(v);
  }
  Queue(kCommands[i]);
  Reload_pol();
}

void TDirectPage::RangeEditDone(int i) {
  // Cleared first, so a rejected text does not fire again on the next focus change.
  FEdits[i]->setModified(false);
  double v;
  try {
    v = ParseNumber(FEdits[i]->text());
  } catch (const EInputError& e) {
    FMessage(QString::fromStdString(e.what()));
    return;
  }
  v = std::clamp(v, kLow[i], kHigh[i]);
  // Clamped to the edge's limits and rounded to tenths. For example, max range "45.27" becomes 40
  // and is shown as a whole number; min range "3.14" becomes 3.1.
  v = std::round(v * 10) / 10;
  FEdits[i]->setText(v == std::floor(v) ? Whole(static_cast<int>(v)) : Decimal(v));
  const int lower = i & ~1, upper = i | 1;
  if (i == lower) {
    try {
      const double hi = ParseNumber(FEdits[upper]->text());
      if (v >= hi) {
        // A lower edge typed at or above the upper one goes 0.1 under it.
        v = std::max(kLow[i], std::round((hi - 0.1) * 10) / 10);
        FEdits[i]->setText(Decimal(v));
      }
    } catch (const EInputError&) {
      // An upper edge that is no number yet bounds nothing.
    }
  }
  if (i == upper) {
    double lo = 0;
    try {
      lo = ParseNumber(FEdits[lower]->text());
    } catch (const EInputError&) {
    }
    if (v <= lo) {
      // The lower edge moves below the new upper one, and goes to the unit too, so the unit's window
      // is never left inverted.
      const double nl = std::round((v - 0.1) * 10) / 10;
      // For example, max signal 50 typed with min signal 60 moves min signal to 49.9, and that
      // write is queued before the max signal write.
      FEdits[lower]->setText(Decimal(nl));
      if (auto* w = FWorker()) (lower == 0 ? w->SetMinRange(nl) : w->SetMinSignal(nl));
      Queue(kCommands[lower]);
      const QSignalBlocker b(FBars[lower]);
      FBars[lower]->setValue(static_cast<int>(nl));
    }
  }
  if (auto* w = FWorker()) {
    if (i == 0) w->SetMinRange(v);
    if (i == 1) w->SetMaxRange(v);
    if (i == 2) w->SetMinSignal(v);
    if (i == 3) w->SetMaxSignal(v);
  }
  Queue(kCommands[i]);
  const QSignalBlocker b(FBars[i]);
  // The bar gets the value cut to a whole number and is blocked, so it does not send its own
  // write.
  FBars[i]->setValue(static_cast<int>(v));
  Reload_pol();
}

void TDirectPage::ReadParam() {
  // Values from the unit: shown, never written back.
  double pv = FState.ParamValue;
  const int step = FState.ParamStep;
  if (step == 2) {
    // A negative threshold comes back as it went out: the 16-bit ones' complement of its tenths.
    const auto raw = static_cast<int32_t>(std::lround(pv * 10));
    // For example, -5 goes out as -50 tenths and comes back as 65485; since 65485 > 0x7FFF, it
    // turns into -(65535 - 65485) / 10 = -5.0.
    if (raw > 0x7FFF) pv = -(0xFFFF - raw) / 10.0;
  }
  // The cast cuts toward zero, so bars and indices get the whole part of the value.
  const int v = static_cast<int>(pv);
  auto setBar = [this, pv, v](int i) {
    const QSignalBlocker b(FBars[i]);
    FBars[i]->setValue(v);
    FEdits[i]->setText(Decimal(pv));
  };
  switch (step) {
    case 2: {
      const QSignalBlocker b1(FLimits), b2(FShift);
      FLimits->setValue(v);
      FShift->setValue(v);
      FLimitsEdit->setText(QString::number(v));
      break;
    }
    case 3:
      // The unit's value is the reverse of the radio index: 1 selects index 0 and 0 selects index
      // 1. Tag is set first, so the Click handler treats the index as current and does not write
      // it.
      FTargetMode->Tag = v ^ 1;
      FTargetMode->SetItemIndex(v ^ 1);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
      // Steps 4 to 7 map to edges 0 to 3; the outline is redrawn after the last one, when all four
      // are in.
      setBar(step - 4);
      if (step == 7) Reload_pol();
      break;
    case 8: {
      const QSignalBlocker b(FFilterType);
      FFilterType->setCurrentIndex(v);
      break;
    }
    case 9: {
      const QSignalBlocker b(FSingle);
      // The unit reports 2 when the filter is on.
      FSingle->setChecked(v == 2);
      EnableFilters(v == 2);
      break;
    }
    case 10: {
      const QSignalBlocker b1(FSmoothBar), b2(FSmoothEdit);
      // The unit's value is inverted on screen: for example, 30 from the unit is shown as 70.
      FSmoothBar->setValue(100 - v);
      FSmoothEdit->setValue(100 - v);
      Reload_pol();
      break;
    }
    default:
      break;
  }
  // These flags are cleared, and the channel marked ready, after every parameter, whatever the
  // step.
  FState.EchoSuppress = false;
  FState.TargetModeEcho = false;
  FState.ComReady = true;
}

void TDirectPage::ShowDump() {
  QList<QPointF> bars, thr;
  bars.reserve(3 * kDumpBins);
  thr.reserve(kDumpBins);
  double lo = 0, hi = 1;
  for (int i = 0; i < kDumpBins; ++i) {
    const double s = FState.SignalData[static_cast<std::size_t>(i)];
    const double t = FState.ThresholdData[static_cast<std::size_t>(i)];
    // Each bin becomes a vertical stroke, up to its amplitude and back to zero, so a line series
    // draws it as a bar.
    bars << QPointF(i, 0) << QPointF(i, s) << QPointF(i, 0);
    thr << QPointF(i, t);
    lo = std::min({lo, s, t});
    hi = std::max({hi, s, t});
  }
  FFTMagnitude->replace(bars);
  Threshold->replace(thr);
  if (!Detection_graf->chart()->isZoomed())
    Detection_graf->chart()->axes(Qt::Vertical).first()->setRange(lo, hi * 1.05);
  findChild<QLineEdit*>(QStringLiteral("Count_detect"))
      ->setText(QString::asprintf("  %d", FState.DetectCount));
  AfterData();
}

void TDirectPage::ShowTargets() {
  QChart* tt = Target_of_time->chart();
  auto* x = qobject_cast<QDateTimeAxis*>(tt->axes(Qt::Horizontal).value(0));
  auto* y = tt->axes(Qt::Vertical).value(0);
  const QDateTime now = QDateTime::currentDateTime();
  // The window is set before the new bars are attached, and moved 500 ms later at the end.
  SetTimeRange(x, now.addSecs(-20), now.addSecs(10));
  QList<QPointF> points;
  for (const TTargetPoint& t : FState.TargetList) {
    points << QPointF(t.Distance, t.Amplitude);
    // With several targets, the field ends up showing the last target's distance to three
    // decimals.
    findChild<QLineEdit*>(QStringLiteral("Range_visual"))->setText(LocaleDecimal(t.Distance, 3));
    // A Gantt bar: from now to 500 ms later at the target's distance.
    auto* bar = new QLineSeries;
    bar->setPen(QPen(Qt::blue, 4));
    bar->append(static_cast<qreal>(now.toMSecsSinceEpoch()), t.Distance);
    bar->append(static_cast<qreal>(now.addMSecs(500).toMSecsSinceEpoch()), t.Distance);
    tt->addSeries(bar);
    bar->attachAxis(x);
    bar->attachAxis(y);
    Target_time.push_back(bar);
  }
  Target_point->replace(points);
  findChild<QLineEdit*>(QStringLiteral("Target_count"))
      ->setText(QString::asprintf("   %d", FState.TargetCount));
  // Bars that left the visible window go: a connection's worth of them would slow every redraw.
  const auto oldest = static_cast<qreal>(now.addSecs(-30).toMSecsSinceEpoch());
  // Bars are appended in time order, so the oldest is at the front. A bar goes once its end is
  // more than 30 s old, which is already outside the window starting 19.5 s back.
  while (!Target_time.empty() && Target_time.front()->at(1).x() < oldest) {
    tt->removeSeries(Target_time.front());
    delete Target_time.front();
    Target_time.erase(Target_time.begin());
  }
  SetTimeRange(x, now.addSecs(-20).addMSecs(500), now.addSecs(10).addMSecs(500));
  AfterData();
}

void TDirectPage::AfterData() {
  // The worker is told the current tab on every answer, so a tab switch during live reading is
  // passed on with the next request.
  if (auto* w = FWorker()) w->SetTabIndex(PPRUMenu->currentIndex());
  // The next cmdData is queued here, which keeps the live loop running until StopLive sets
  // FLiveStopped.
  if (!FLiveStopped) Queue(cmdData);
  FState.ComReady = true;
}

}  // namespace kavrin::monitor
