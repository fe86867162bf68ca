// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/ui/star_rating.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace quillery {

// Paints a rating as a row of ten stars, filled from the left. setValue clamps and stores the
// number and asks for a repaint only when it changes; mouse events pass through to what lies
// beneath.
StarRating::StarRating(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StarRating::setValue(int value) {
  value = std::clamp(value, 0, maximum());
  if (value == value_) return;
  value_ = value;
  update();
}

void StarRating::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A star must fit both the height and a tenth of the width: at 200 by 16 the side is min(16, 20)
  // = 16.
  const double side = std::min(static_cast<double>(height()), width() / double(maximum()));
  const double r = side / 2.0;
  QPainterPath star;
  for (int k = 0; k < 10; ++k) {
    const double angle = -M_PI / 2 + k * M_PI / 5;
    // Even steps are outer points, odd ones inner, 36 degrees apart from the top.
    const double radius = (k % 2 == 0) ? r : r * 0.45;
    const QPointF p(r + radius * std::cos(angle), r + radius * std::sin(angle));
    if (k == 0)
      star.moveTo(p);
    else
      star.lineTo(p);
  }
  star.closeSubpath();
  for (int i = 0; i < maximum(); ++i) {
    painter.save();
    painter.translate(i * (width() / double(maximum())), (height() - side) / 2.0);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 0.8));
    painter.setBrush(i < value_ ? palette().color(QPalette::WindowText) : Qt::transparent);
    painter.drawPath(star);
    painter.restore();
  }
}

}  // namespace quillery
