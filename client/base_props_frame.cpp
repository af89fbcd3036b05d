/*
 * Gives every component settings frame the same starting size of 443 by 95 pixels.
 */
#include "client/base_props_frame.h"

namespace kavrin::client {

TBasePropsFrame::TBasePropsFrame(QWidget* parent) : QWidget(parent) {
  resize(443, 95);
}

}  // namespace kavrin::client
