// The base of the settings frames that the dialog manager shows for a transport or a master component.
#pragma once

#include <QWidget>

#include "platform/variant.h"

namespace kavrin::client {

class TBasePropsFrame : public QWidget {
  Q_OBJECT
 public:
  explicit TBasePropsFrame(QWidget* parent = nullptr);
  // The component's settings array as the frame shows it; raises EVariantError when a field holds no
  // number.
  virtual TVariant GetProps() const = 0;
  virtual void SetProps(const TVariant& Value) = 0;
  virtual void SetButtons() = 0;
};

}  // namespace kavrin::client
