// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rating shown as stars beside its number in the editor.
#include <QWidget>

namespace quillery {

// Ten stars, as many filled as the value; display only.
class StarRating : public QWidget {
  Q_OBJECT
 public:
  explicit StarRating(QWidget* parent = nullptr);
  int value() const { return value_; }
  int maximum() const { return 10; }
  void setValue(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int value_ = 0;
};

}  // namespace quillery
