// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The focus of a cover, in the grid and in the editor: a ring in the highlight colour over the
// widget's edge, drawn after the widget itself while it has the focus.
class QWidget;

namespace quillery {

void PaintFocusRing(QWidget& widget);

}  // namespace quillery
