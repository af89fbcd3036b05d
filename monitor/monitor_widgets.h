// Small controls of the monitor's windows: a radio group with an item index and a click handler that
// also runs when the index is set in code, and a round indicator lamp.
#pragma once

#include <QButtonGroup>
#include <QColor>
#include <QGroupBox>
#include <QStringList>
#include <QTableWidget>
#include <QWidget>

namespace kavrin::monitor {

class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& name, const QString& caption, const QStringList& items, int columns = 1,
              QWidget* parent = nullptr);
  int ItemIndex() const;
  // Selects an item (-1: none) and runs the click handler as a user's click would.
  void SetItemIndex(int index);
  int ItemCount() const;
  int Tag = 0;  // the radio group's tag: for the output types, the type whose page is shown

 signals:
  void Click();

 private:
  QButtonGroup* FGroup;
};

class TLed : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor color READ Color)
 public:
  explicit TLed(const QString& name, QWidget* parent = nullptr);
  QColor Color() const { return FColor; }
  void SetColor(const QColor& c);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor FColor = Qt::lightGray;
};

// Fits a grid's columns to their contents, now and whenever the grid is resized: each column as wide as
// its widest cell (the first row holds headings, which wrap, so its longest word counts) or as the
// sample text of the column, whichever is wider; room left over is shared out in proportion. The grid
// asks for the width its columns need, so at the window's size it has no horizontal scrolling.
void FitColumns(QTableWidget* grid, const QStringList& sample);

}  // namespace kavrin::monitor
