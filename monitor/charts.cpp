#include "monitor/charts.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QSaveFile>
#include <QWheelEvent>

namespace kavrin::monitor {

TChartView::TChartView(const QString& name, QWidget* parent) : QChartView(new QChart, parent) {
  setObjectName(name);
  setRenderHint(QPainter::Antialiasing);
  setMinimumSize(320, 240);
}

void TChartView::wheelEvent(QWheelEvent* e) {
  const int dy = e->angleDelta().y();
  if (dy != 0) chart()->zoom(dy > 0 ? 1.25 : 0.8);
  e->accept();
}

void TChartView::mouseDoubleClickEvent(QMouseEvent* e) {
  chart()->zoomReset();
  e->accept();
}

void SetTimeAxes(QChart* chart, QXYSeries* series, const QString& leftTitle) {
  auto* x = new QDateTimeAxis;
  x->setFormat(QStringLiteral("h:mm:ss"));
  x->setTitleText(QCoreApplication::translate("kavrin::monitor", "Время"));
  x->setTickCount(7);
  const QDateTime now = QDateTime::currentDateTime();
  x->setRange(now, now.addSecs(30));
  auto* y = new QValueAxis;
  y->setRange(0, 30);
  y->setTickType(QValueAxis::TicksDynamic);
  y->setTickAnchor(0);
  // A label every 5 m with a minor tick each metre: thirty labels a metre apart do not fit a chart.
  y->setTickInterval(5);
  y->setMinorTickCount(4);
  y->setLabelFormat(QStringLiteral("%d"));
  if (!leftTitle.isEmpty()) y->setTitleText(leftTitle);
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  if (series) {
    series->attachAxis(x);
    series->attachAxis(y);
  }
}

namespace {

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
  Folder = QDir::currentPath();
}

bool TMeasureCharts::Start(bool log) {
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
    auto* axis = qobject_cast<QDateTimeAxis*>(s->attachedAxes().value(0));
    if (!axis) continue;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(s->at(0).x()));
    const QDateTime from = first.secsTo(now) > 60 ? now.addSecs(-60) : first;
    axis->setRange(from, now.addSecs(1));
  }
  if (!Logging()) return;
  const QLocale loc;
  const QString when = loc.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                       now.time().toString(QStringLiteral("HH:mm:ss"));
  const double values[] = {distance, level};
  for (int i = 0; i < 2; ++i) {
    const QByteArray line =
        (when + QLatin1Char('\t') + loc.toString(values[i], 'f', 3) + QStringLiteral("\r\n")).toUtf8();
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

bool TMeasureCharts::Save(const QString& suffix) {
  const std::pair<TChartView*, QString> charts[] = {{Range_G, QStringLiteral("Дистанция.")},
                                                    {Signal_G, QStringLiteral("Уровень.")}};
  for (const auto& [view, name] : charts) {
    const QString path = QDir(Folder).filePath(name + suffix);
    QSaveFile f(path);
    const QPixmap image = view->grab();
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
