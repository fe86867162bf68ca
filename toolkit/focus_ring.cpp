// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/focus_ring.h"

#include <QPainter>
#include <QPen>
#include <QWidget>

namespace quillery {

// Draws a ring on a focused widget, from its paintEvent; the 1.5 inset, half the pen's 3, keeps
// the stroke's outer half unclipped.
void PaintFocusRing(QWidget& widget) {
  if (!widget.hasFocus()) return;
  QPainter painter(&widget);
  QPen pen(widget.palette().color(QPalette::Highlight), 3);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.drawRect(QRectF(widget.rect()).adjusted(1.5, 1.5, -1.5, -1.5));
}

}  // namespace quillery
