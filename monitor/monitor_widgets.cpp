#include "monitor/monitor_widgets.h"

#include <QGridLayout>
#include <QPainter>
#include <QRadioButton>

namespace kavrin::monitor {

TRadioGroup::TRadioGroup(const QString& name, const QString& caption, const QStringList& items, int columns,
                         QWidget* parent)
    : QGroupBox(caption, parent), FGroup(new QButtonGroup(this)) {
  setObjectName(name);
  auto* grid = new QGridLayout(this);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], this);
    b->setObjectName(QStringLiteral("%1_%2").arg(name).arg(i));
    FGroup->addButton(b, i);
    grid->addWidget(b, i / columns, i % columns);
  }
  connect(FGroup, &QButtonGroup::idClicked, this, [this](int) { emit Click(); });
}

int TRadioGroup::ItemIndex() const {
  return FGroup->checkedId();
}

int TRadioGroup::ItemCount() const {
  return static_cast<int>(FGroup->buttons().size());
}

void TRadioGroup::SetItemIndex(int index) {
  if (index < 0 || index >= ItemCount()) {
    FGroup->setExclusive(false);
    for (auto* b : FGroup->buttons()) b->setChecked(false);
    FGroup->setExclusive(true);
  } else {
    FGroup->button(index)->setChecked(true);
  }
  emit Click();
}

TLed::TLed(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  setFixedSize(16, 16);
}

void TLed::SetColor(const QColor& c) {
  FColor = c;
  update();
}

void TLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::darkGray, 1));
  p.setBrush(FColor);
  p.drawEllipse(rect().adjusted(1, 1, -1, -1));
}

}  // namespace kavrin::monitor
