/*
 * Implements the radio group, the indicator lamp and the column fitting of grids. The radio group
 * numbers its buttons by position in a QButtonGroup, so the checked button's id is the item index,
 * and both a user's click and SetItemIndex end in the Click signal. The lamp keeps a colour and
 * paints it only while enabled. FitColumns attaches a filter object, owned by the grid, that
 * recomputes the column widths on each resize or show of the grid.
 */
#include "monitor/monitor_widgets.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QRadioButton>
#include <QScrollBar>
#include <algorithm>

namespace kavrin::monitor {

TRadioGroup::TRadioGroup(const QString& name, const QString& caption, const QStringList& items, int columns,
                         QWidget* parent)
    : QGroupBox(caption, parent), FGroup(new QButtonGroup(this)) {
  setObjectName(name);
  auto* grid = new QGridLayout(this);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], this);
    // Each button is named after the group and its index, e.g. "Type_2" for the third item of
    // "Type", so it can be found by name.
    b->setObjectName(QStringLiteral("%1_%2").arg(name).arg(i));
    FGroup->addButton(b, i);
    // Items fill rows of the given width: with 3 columns, item 4 lands in row 4/3 = 1, column 4%3
    // = 1.
    grid->addWidget(b, i / columns, i % columns);
  }
  // idClicked comes only from clicks on a button, not from setChecked in code, which is why
  // SetItemIndex emits Click itself.
  connect(FGroup, &QButtonGroup::idClicked, this, [this](int) { emit Click(); });
}

int TRadioGroup::ItemIndex() const {
  // -1 when no button is checked.
  return FGroup->checkedId();
}

int TRadioGroup::ItemCount() const {
  return static_cast<int>(FGroup->buttons().size());
}

void TRadioGroup::SetItemIndex(int index) {
  // An exclusive group will not let its checked button be unchecked, so exclusivity is switched
  // off while every button is cleared and then restored.
  if (index < 0 || index >= ItemCount()) {
    FGroup->setExclusive(false);
    for (auto* b : FGroup->buttons()) b->setChecked(false);
    FGroup->setExclusive(true);
  } else {
    FGroup->button(index)->setChecked(true);
  }
  // Emitted on every call, even when the index is unchanged or out of range, as a user's click
  // would.
  emit Click();
}

TLed::TLed(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  setFixedSize(16, 16);
}

void TLed::SetColor(const QColor& c) {
  FColor = c;
  // Schedules a repaint so the new colour shows.
  update();
}

void TLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A disabled lamp shows no current state (the link is lost): grey with a dashed rim, whatever its colour.
  p.setPen(QPen(Qt::darkGray, 1, isEnabled() ? Qt::SolidLine : Qt::DotLine));
  p.setBrush(isEnabled() ? FColor : palette().color(QPalette::Disabled, QPalette::Window));
  // Inset by one pixel so the rim is not clipped at the edge of the 16x16 widget.
  p.drawEllipse(rect().adjusted(1, 1, -1, -1));
}

namespace {

// A child of the grid, so it is destroyed with it; nothing else holds it.
class TColumnFitter : public QObject {
 public:
  TColumnFitter(QTableWidget* grid, QStringList sample)
      : QObject(grid), FGrid(grid), FSample(std::move(sample)) {
    grid->setWordWrap(true);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->installEventFilter(this);
    Fit();
  }

  bool eventFilter(QObject* watched, QEvent* e) override {
    // Returns false so the grid still handles its own resize and show events.
    if (watched == FGrid && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) Fit();
    return false;
  }

 private:
  void Fit() {
    const QFontMetrics fm(FGrid->font());
    // Padding for each column: twice the style's focus-frame margin plus 10 pixels.
    const int pad = 2 * FGrid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, FGrid) + 10;
    std::vector<int> need(static_cast<std::size_t>(FGrid->columnCount()), 0);
    int sum = 0;
    for (int c = 0; c < FGrid->columnCount(); ++c) {
      // The column's sample text sets a floor; columns beyond the samples start at zero.
      int w = c < FSample.size() ? fm.horizontalAdvance(FSample[c]) : 0;
      for (int r = 0; r < FGrid->rowCount(); ++r) {
        const QTableWidgetItem* item = FGrid->item(r, c);
        if (!item || item->text().isEmpty()) continue;
        if (r == 0) {
          // Headings wrap, so only their widest word must fit; cells of other rows must fit whole.
          for (const QString& word : item->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            w = std::max(w, fm.horizontalAdvance(word));
        } else {
          w = std::max(w, fm.horizontalAdvance(item->text()));
        }
      }
      need[static_cast<std::size_t>(c)] = w + pad;
      sum += w + pad;
    }
    // Nothing to size, as with no columns; this also keeps the divisions below from being by zero.
    if (sum == 0) return;
    const int frame = 2 * FGrid->frameWidth();
    const int scroll = FGrid->verticalScrollBar()->sizeHint().width();
    FGrid->setMinimumWidth(sum + frame + scroll);
    // Spare width beyond what the columns need, never negative: while the grid is narrower than
    // that, no column gets extra.
    const int room = std::max(0, FGrid->width() - frame - scroll - sum);
    int given = 0;
    for (int c = 0; c < FGrid->columnCount(); ++c) {
      const auto i = static_cast<std::size_t>(c);
      // Extra width is shared in proportion to need, and the last column takes what is left so
      // rounding loses no pixel: room 10, needs 30 and 70 (sum 100) give 10*30/100 = 3, then 10-3
      // = 7.
      const int extra = c + 1 == FGrid->columnCount() ? room - given : room * need[i] / sum;
      given += extra;
      FGrid->setColumnWidth(c, need[i] + extra);
    }
    // The new widths change how the headings wrap, so the heading row's height is fitted again.
    if (FGrid->rowCount() > 0) FGrid->resizeRowToContents(0);
  }

  QTableWidget* FGrid;
  QStringList FSample;
};

}  // namespace

void FitColumns(QTableWidget* grid, const QStringList& sample) {
  // The pointer need not be kept: the fitter is parented to the grid.
  new TColumnFitter(grid, sample);
}

}  // namespace kavrin::monitor
