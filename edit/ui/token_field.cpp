// SPDX-License-Identifier: GPL-3.0-or-later
#include "edit/ui/token_field.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quillery {
namespace {

// Holds a list of tags as clickable chips with a typing line after the last one. Typed text is
// split at commas and goes through addTokens, where the veto can refuse it; setTokens and
// removeToken change the list directly. Each change to the list calls Relayout, which rebuilds the
// chips from tokens_, and then emits tokensChanged. Resizing also rebuilds them, without the
// signal.
constexpr int kGap = 4;
constexpr int kRowHeight = 22;

// Blank pieces are dropped and duplicates kept: "a, ,b c ,a" gives "a", "b c" and "a".
QStringList Pieces(const QString& text) {
  QStringList out;
  for (const QString& piece : text.split(QLatin1Char(','))) {
    // Only spaces are trimmed, as everywhere else in the editor.
    qsizetype first = 0;
    qsizetype last = piece.size();
    while (first < last && piece[first] == QLatin1Char(' ')) ++first;
    while (last > first && piece[last - 1] == QLatin1Char(' ')) --last;
    if (last > first) out << piece.mid(first, last - first);
  }
  return out;
}

}  // namespace

TokenField::TokenField(QWidget* parent) : QWidget(parent) {
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(false);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes to the tags and the typing line, not to the frame around them.
  scroll->setFocusPolicy(Qt::NoFocus);
  chips_ = new QWidget;
  scroll->setWidget(chips_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  input_ = new QLineEdit(chips_);
  input_->setFrame(false);
  input_->installEventFilter(this);
  connect(input_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (text.contains(QLatin1Char(','))) TakeTypedText();
  });
  connect(input_, &QLineEdit::returnPressed, this, [this] { TakeTypedText(); });
  // Leaving the line also takes its text, so a half-typed tag is put forward when focus moves
  // away.
  connect(input_, &QLineEdit::editingFinished, this, [this] { TakeTypedText(); });
  Relayout();
}

void TokenField::setTokens(const QStringList& tokens) {
  tokens_ = tokens;
  input_->setPlaceholderText(QString());
  Relayout();
  emit tokensChanged();
}

bool TokenField::addTokens(const QStringList& tokens) {
  // Counts as success with no veto, layout or signal, so TakeTypedText may run on an empty line.
  if (tokens.isEmpty()) return true;
  if (veto_ && !veto_(static_cast<int>(tokens_.size()), static_cast<int>(tokens.size()))) {
    input_->setPlaceholderText(refusal_);
    QApplication::beep();
    return false;
  }
  tokens_ << tokens;
  Relayout();
  emit tokensChanged();
  return true;
}

void TokenField::removeToken(int index) {
  if (index < 0 || index >= tokens_.size()) return;
  tokens_.removeAt(index);
  input_->setPlaceholderText(QString());
  Relayout();
  emit tokensChanged();
}

void TokenField::TakeTypedText() {
  const QStringList pieces = Pieces(input_->text());
  // A refused request is dropped with the typed text, as the field never holds it.
  addTokens(pieces);
  // clear() does not emit textEdited, so this cannot re-enter; emptying the line also lets the
  // placeholder show, which carries the refusal text.
  input_->clear();
}

bool TokenField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Return ends a token here; it reaches the dialog's default button only from an empty line.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        !input_->text().isEmpty()) {
      TakeTypedText();
      return true;
    }
    if (key->key() == Qt::Key_Backspace && input_->text().isEmpty() && !tokens_.isEmpty()) {
      removeToken(static_cast<int>(tokens_.size()) - 1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TokenField::mousePressEvent(QMouseEvent* event) {
  input_->setFocus(Qt::MouseFocusReason);
  event->accept();
}

void TokenField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

void TokenField::Relayout() {
  // A chip's click can lead here through removeToken while that chip is still sending its signal,
  // so it is hidden now and deleted only once control is back in the event loop.
  for (QToolButton* chip : chips_->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
    chip->hide();
    chip->deleteLater();
  }
  const int width = std::max(100, this->width() - 20);
  int x = kGap;
  int y = kGap;
  for (int i = 0; i < tokens_.size(); ++i) {
    auto* chip = new QToolButton(chips_);
    chip->setText(tokens_[i] + QStringLiteral(" \u00D7"));
    chip->setToolTip(tokens_[i]);
    chip->setAccessibleName(QStringLiteral("Remove tag ") + tokens_[i]);
    chip->setAutoRaise(false);
    const int w = std::min(width - 2 * kGap, chip->sizeHint().width());
    // At width 200, two chips of 90 sit at x 4 and 98; a third at 192 would end at 282, so it
    // starts a row at y 30. The first chip in a row never wraps.
    if (x + w > width && x > kGap) {
      x = kGap;
      y += kRowHeight + kGap;
    }
    chip->setGeometry(x, y, w, kRowHeight);
    // The captured index stays right because each change to tokens_ rebuilds the chips.
    connect(chip, &QToolButton::clicked, this, [this, i] { removeToken(i); });
    chip->show();
    x += w + kGap;
  }
  const int inputWidth = std::max(80, width - x - kGap);
  if (x + inputWidth > width && x > kGap) {
    x = kGap;
    y += kRowHeight + kGap;
  }
  // The width is worked out again because wrapping moves x: 80 at x 192 becomes 192 at x 4.
  input_->setGeometry(x, y, std::max(80, width - x - kGap), kRowHeight);
  chips_->resize(width, y + kRowHeight + kGap);
}

}  // namespace quillery
