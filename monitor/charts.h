// Charts of LevelMonitor: a chart view zoomed by the mouse wheel, and the measurements page's live
// distance and level charts with their text-file log and image saving.
#pragma once

#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFile>
#include <QLineSeries>
#include <QValueAxis>
#include <functional>

namespace kavrin::monitor {

// A chart view: the wheel zooms (never pans), a double click undoes the zoom.
class TChartView : public QChartView {
  Q_OBJECT
 public:
  explicit TChartView(const QString& name, QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
};

// Bottom time-of-day axis "h:mm:ss" titled "Время", left axis manual 0..30 by 1 with 4 minor ticks.
void SetTimeAxes(QChart* chart, QXYSeries* series, const QString& leftTitle);
// Shows at least [from, to] on a time axis of SetTimeAxes with labels that fit the chart: ticks a whole
// number of seconds or minutes apart (never two labels of the same second), as many as the labels' width
// allows, "h:mm:ss" or, for minute steps, "h:mm". The axis keeps the range and fits it again whenever
// the chart's plot area changes size.
void SetTimeRange(QDateTimeAxis* axis, const QDateTime& from, const QDateTime& to);

class TMeasureCharts : public QObject {
  Q_OBJECT
 public:
  explicit TMeasureCharts(std::function<void(QString)> message, QObject* parent = nullptr);

  TChartView* Range_G;
  TChartView* Signal_G;
  QLineSeries* Graf_Range;
  QLineSeries* Graf_Signal;
  // Where "Дистанция.txt", "Уровень.txt" and the chart images go; the user picks it.
  QString Folder;

  // Measuring starts: the charts are cleared; with a log the two files are made anew. False when a
  // file cannot be made (the message says why; the charts still run).
  bool Start(bool log);
  void Stop();
  // One answer: a point on each chart, a line in each file.
  void Add(double distance, double level, const QDateTime& now = QDateTime::currentDateTime());
  // The two charts as "Дистанция.<suffix>" and "Уровень.<suffix>" in Folder (png or bmp), replacing
  // existing files. False with a message when one cannot be written.
  bool Save(const QString& suffix);
  bool Logging() const { return FFiles[0].isOpen(); }

 private:
  std::function<void(QString)> FMessage;
  QFile FFiles[2];
};

}  // namespace kavrin::monitor
