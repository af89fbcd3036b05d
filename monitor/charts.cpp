/*
 * Draws two live charts against time, one for distance and one for level, logs each point to two
 * text files when asked, and saves both charts as images. TChartView adds wheel zoom and
 * double-click reset to a chart view. A time axis keeps the range it was asked to show as
 * properties, and FitTimeAxis turns that range into aligned ticks that fit the plot width, again
 * on each plotAreaChanged. TMeasureCharts needs Start before Add so that the series are cleared
 * and the log files are open. Add appends a point, slides both axes and writes the log lines, and
 * Save grabs each view into an image in Folder.
 */
#include "monitor/charts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontMetrics>
#include <QLocale>
#include <QSaveFile>
#include <QWheelEvent>
#include <algorithm>
#include <iterator>

namespace kavrin::monitor {

TChartView::TChartView(const QString& name, QWidget* parent) : QChartView(new QChart, parent) {
  setObjectName(name);
  setRenderHint(QPainter::Antialiasing);
  // Axis labels with the locale's decimal separator, like every other number of the windows.
  chart()->setLocalizeNumbers(true);
  setMinimumSize(320, 240);
}

void TChartView::wheelEvent(QWheelEvent* e) {
  const int dy = e->angleDelta().y();
  // One notch up zooms by 1.25 and one down by 0.8, so an up and a down notch return to the same
  // scale (1.25 × 0.8 = 1).
  if (dy != 0) chart()->zoom(dy > 0 ? 1.25 : 0.8);
  e->accept();
}

void TChartView::mouseDoubleClickEvent(QMouseEvent* e) {
  chart()->zoomReset();
  e->accept();
}

namespace {

// The range a time axis was asked to show, kept on the axis for the fit after a resize.
const char* const kWantedFrom = "kavrinWantedFrom";
const char* const kWantedTo = "kavrinWantedTo";

// Picks the smallest step in kSteps whose interval count fits the width. With 80-pixel labels on
// 400 pixels, maxIntervals is 5, and a 60 s span fails at step 1 (61 intervals) but fits at step
// 15 (4 + 1 = 5).
void FitTimeAxis(QDateTimeAxis* axis) {
  const QDateTime from = axis->property(kWantedFrom).toDateTime();
  const QDateTime to = axis->property(kWantedTo).toDateTime();
  if (!from.isValid() || !to.isValid()) return;
  // Room for the labels: the plot area once the chart is laid out, else the chart's own width.
  qreal width = 0;
  if (auto* chart = qobject_cast<QChart*>(axis->parent())) {
    width = chart->plotArea().width();
    // Before the first layout the plot area is near zero, so the chart's width less 100 is used,
    // and 400 is used when that is too small as well.
    if (width < 50) width = chart->size().width() - 100;
  }
  if (width < 50) width = 400;
  const QFontMetrics fm(axis->labelsFont());
  const qreal label = fm.horizontalAdvance(QStringLiteral("00:00:00")) * 1.6;  // with a gap between labels
  const int maxIntervals = std::max(1, static_cast<int>(width / label));
  // At least one second, so an empty or reversed range still gets a step.
  const qint64 spanMs = std::max<qint64>(1000, from.msecsTo(to));
  static const int kSteps[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600};
  // When no step fits, the largest one, six hours, is used.
  int step = kSteps[std::size(kSteps) - 1];
  for (const int s : kSteps)
    if ((spanMs + qint64{s} * 1000 - 1) / (qint64{s} * 1000) + 1 <= maxIntervals) {  // +1: the aligned start
      step = s;
      break;
    }
  // Ticks on whole multiples of the step of the time of day: the start goes back to one.
  const qint64 stepMs = qint64{step} * 1000;
  // The UTC offset is added so that steps align to local time of day, and the double modulo keeps
  // back non-negative. At step 5 s, 10:00:07 goes back 2 s to 10:00:05.
  const qint64 localFrom = from.toMSecsSinceEpoch() + qint64{from.offsetFromUtc()} * 1000;
  const qint64 back = ((localFrom % stepMs) + stepMs) % stepMs;
  const QDateTime start = from.addMSecs(-back);
  // Rounded up so the last tick reaches or passes to, with at least one interval.
  const qint64 intervals = std::max<qint64>(1, (start.msecsTo(to) + stepMs - 1) / stepMs);
  const QDateTime end = start.addMSecs(intervals * stepMs);
  const QString format = step >= 60 ? QStringLiteral("h:mm") : QStringLiteral("h:mm:ss");
  // Each property is set only when it differs, so a refit that changes nothing leaves the axis
  // untouched.
  if (axis->format() != format) axis->setFormat(format);
  if (axis->tickCount() != intervals + 1) axis->setTickCount(static_cast<int>(intervals + 1));
  if (axis->min() != start || axis->max() != end) axis->setRange(start, end);
}

}  // namespace

// The wanted range is stored before fitting, so a later refit after a resize starts from it and
// not from the widened, aligned range.
void SetTimeRange(QDateTimeAxis* axis, const QDateTime& from, const QDateTime& to) {
  axis->setProperty(kWantedFrom, from);
  axis->setProperty(kWantedTo, to);
  FitTimeAxis(axis);
}

// The Y axis is fixed at 0–30, and X starts at the next 30 s. A null series only gets the axes.
void SetTimeAxes(QChart* chart, QXYSeries* series, const QString& leftTitle) {
  auto* x = new QDateTimeAxis;
  x->setFormat(QStringLiteral("h:mm:ss"));
  x->setTitleText(QCoreApplication::translate("kavrin::monitor", "Время"));
  const QDateTime now = QDateTime::currentDateTime();
  auto* y = new QValueAxis;
  y->setRange(0, 30);
  y->setTickType(QValueAxis::TicksDynamic);
  y->setTickAnchor(0);
  // A label every 5 m with a minor tick each metre: thirty labels a metre apart do not fit a chart.
  y->setTickInterval(5);
  y->setMinorTickCount(4);
  y->setLabelFormat(QStringLiteral("%.0f"));
  if (!leftTitle.isEmpty()) y->setTitleText(leftTitle);
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  SetTimeRange(x, now, now.addSecs(30));
  QObject::connect(chart, &QChart::plotAreaChanged, x, [x] { FitTimeAxis(x); });
  if (series) {
    series->attachAxis(x);
    series->attachAxis(y);
  }
}

namespace {

// The series is added to the chart before SetTimeAxes, because attaching an axis needs the series
// already in the chart.
QLineSeries* MeasureSeries(TChartView* view, const QString& name) {
  auto* s = new QLineSeries;
  s->setObjectName(name);
  s->setColor(Qt::blue);
  s->setPointsVisible(true);
  s->setMarkerSize(2);
  view->chart()->addSeries(s);
  view->chart()->legend()->hide();
  SetTimeAxes(view->chart(), s, QString());
  return s;
}

}  // namespace

TMeasureCharts::TMeasureCharts(std::function<void(QString)> message, QObject* parent)
    : QObject(parent), FMessage(std::move(message)) {
  Range_G = new TChartView(QStringLiteral("Range_G"));
  Signal_G = new TChartView(QStringLiteral("Signal_G"));
  Graf_Range = MeasureSeries(Range_G, QStringLiteral("Graf_Range"));
  Graf_Signal = MeasureSeries(Signal_G, QStringLiteral("Graf_Signal"));
  // Log files and images go to the working directory unless Folder is changed.
  Folder = QDir::currentPath();
}

bool TMeasureCharts::Start(bool log) {
  // Any open logs are closed before reopening. If the second file fails, Stop also closes the
  // first, and false is returned.
  Graf_Range->clear();
  Graf_Signal->clear();
  Stop();
  if (!log) return true;
  const QString names[] = {QStringLiteral("Дистанция.txt"), QStringLiteral("Уровень.txt")};
  for (int i = 0; i < 2; ++i) {
    FFiles[i].setFileName(QDir(Folder).filePath(names[i]));
    if (!FFiles[i].open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      FMessage(tr("Не удалось создать файл «%1»: %2")
                   .arg(QDir::toNativeSeparators(FFiles[i].fileName()), FFiles[i].errorString()));
      Stop();
      return false;
    }
  }
  return true;
}

void TMeasureCharts::Stop() {
  for (auto& f : FFiles)
    if (f.isOpen()) f.close();
}

void TMeasureCharts::Add(double distance, double level, const QDateTime& now) {
  const auto x = static_cast<qreal>(now.toMSecsSinceEpoch());
  Graf_Range->append(x, distance);
  Graf_Signal->append(x, level);
  // The time axes follow the points: the last minute, or all points while there are fewer.
  for (auto* s : {Graf_Range, Graf_Signal}) {
    // The first attached axis is the time axis, since SetTimeAxes attaches X before Y.
    auto* axis = qobject_cast<QDateTimeAxis*>(s->attachedAxes().value(0));
    if (!axis) continue;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(s->at(0).x()));
    // A first point 90 s old gives the last 60 s, and one 30 s old gives all 30 s. The extra
    // second keeps the newest point off the edge.
    const QDateTime from = first.secsTo(now) > 60 ? now.addSecs(-60) : first;
    SetTimeRange(axis, from, now.addSecs(1));
  }
  if (!Logging()) return;
  const QLocale loc;
  // Each line is the locale's short date, HH:mm:ss, a tab and the value with 3 decimals in the
  // locale's separator, ending in CRLF.
  const QString when = loc.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                       now.time().toString(QStringLiteral("HH:mm:ss"));
  const double values[] = {distance, level};
  for (int i = 0; i < 2; ++i) {
    const QByteArray line =
        (when + QLatin1Char('\t') + loc.toString(values[i], 'f', 3) + QStringLiteral("\r\n")).toUtf8();
    // A short write or a failed flush stops both logs, and each line is flushed so the files hold
    // every point logged so far.
    if (FFiles[i].write(line) != line.size() || !FFiles[i].flush()) {
      // The charts keep every point; only the log stops.
      const QString why = FFiles[i].errorString();
      FMessage(tr("Не удалось записать в файл «%1»: %2. Запись в файлы остановлена.")
                   .arg(QDir::toNativeSeparators(FFiles[i].fileName()), why));
      Stop();
      return;
    }
  }
}

// The suffix is both the extension and the image format: "png" gives "Дистанция.png" in format
// PNG.
bool TMeasureCharts::Save(const QString& suffix) {
  const std::pair<TChartView*, QString> charts[] = {{Range_G, QStringLiteral("Дистанция.")},
                                                    {Signal_G, QStringLiteral("Уровень.")}};
  for (const auto& [view, name] : charts) {
    const QString path = QDir(Folder).filePath(name + suffix);
    QSaveFile f(path);
    const QPixmap image = view->grab();
    // QSaveFile replaces an existing file only when commit succeeds. A failure on the first chart
    // returns before the second is saved, and "ошибка записи" stands in when no error text is
    // left.
    if (!f.open(QIODevice::WriteOnly) || !image.save(&f, suffix.toUpper().toLatin1().constData()) ||
        !f.commit()) {
      FMessage(tr("Не удалось сохранить рисунок «%1»: %2")
                   .arg(QDir::toNativeSeparators(path),
                        f.errorString().isEmpty() ? tr("ошибка записи") : f.errorString()));
      return false;
    }
  }
  return true;
}

}  // namespace kavrin::monitor
