// The page "Настройка ZODA": the radar unit's detection settings, each change one queued worker
// command, values read from the unit shown without being written back, and live signal dumps and
// target lists drawn on charts between "Старт" and "Стоп".
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QScatterSeries>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <functional>

#include "monitor/charts.h"
#include "monitor/direct_worker.h"
#include "monitor/monitor_widgets.h"

namespace kavrin::monitor {

class TDirectPage : public QWidget {
  Q_OBJECT
 public:
  // worker: the direct worker while one exists; linkButton: the main window's "Настройка подключения".
  TDirectPage(TDirectState& state, std::function<Work_comport*()> worker,
              std::function<void(QString)> message, QWidget* parent = nullptr);

  // A direct connection was made: counters reset, the bars of the targets chart cleared.
  void Connected();
  // Worker messages, on the window's thread.
  void ReadParam();
  void ShowDump();
  void ShowTargets();
  void StopLive();
  bool LiveStopped() const { return FLiveStopped; }
  std::function<void(bool)> SetSettingsEnabled;

  QTabWidget* PPRUMenu;
  TChartView* Detection_graf;
  TChartView* Target;
  TChartView* Target_of_time;
  QLineSeries* FFTMagnitude;  // bars composed as impulses: (i, 0) (i, v) (i, 0)
  QLineSeries* Threshold;
  QScatterSeries* Target_point;
  QLineSeries* Target_poly;
  std::vector<QLineSeries*> Target_time;  // one bar a target, the visible window's

 private:
  QSlider* Bar(const QString& name, int min, int max, int tick);
  QLineEdit* Edit(const QString& name, const QString& text);
  void Queue(int32_t command);
  void AfterData();  // the polling step after a dump or a target list
  void Reload_pol();
  void RangeBarChanged(int which);
  void RangeEditDone(int which);
  void SingleFilterClicked();
  void EnableFilters(bool on);

  TDirectState& FState;
  std::function<Work_comport*()> FWorker;
  std::function<void(QString)> FMessage;
  bool FLiveStopped = true;
  QSlider* FLimits;
  QSpinBox* FShift;
  QLineEdit* FLimitsEdit;
  QComboBox* FFilterType;
  QCheckBox* FSingle;
  QSlider* FSmoothBar;
  QSpinBox* FSmoothEdit;
  TRadioGroup* FTargetMode;  // its Tag: the mode last known to be in the unit (-1: not read yet)
  QSlider* FBars[4];         // min_range, max_range, min_signal, max_signal
  QLineEdit* FEdits[4];      // their edits
  QPushButton* FStart;
  QPushButton* FStop;
};

}  // namespace kavrin::monitor
