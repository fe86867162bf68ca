// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tags control: a box of tokens with a line for typing new ones. A "," or Return turns the
// typed text into tokens; a paste that holds several becomes several tokens in one request, and
// the veto accepts or refuses each request as a whole.
#include <QStringList>
#include <QWidget>
#include <functional>

class QLineEdit;
class QHBoxLayout;

namespace quillery {

class TokenField : public QWidget {
  Q_OBJECT
 public:
  explicit TokenField(QWidget* parent = nullptr);

  QStringList tokens() const { return tokens_; }
  // Replaces every token without asking the veto (the editor's initial tags).
  void setTokens(const QStringList& tokens);
  // Asked before tokens are added: (tokens held, tokens being added) → accept them all.
  void setVeto(std::function<bool(int held, int adding)> veto) { veto_ = std::move(veto); }
  // The user's request to add tokens: all of them, or none when the veto refuses.
  bool addTokens(const QStringList& tokens);
  void removeToken(int index);
  // Shown in the typing line while a refused request is the last word, so a refusal is seen.
  void setRefusalText(const QString& text) { refusal_ = text; }
  QLineEdit* input() const { return input_; }

 signals:
  void tokensChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // A click on the box outside a tag reaches here: the typing line takes the keys.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // Turns the typed text, split at ",", into one request.
  void TakeTypedText();
  void Relayout();

  QStringList tokens_;
  QString refusal_ = QStringLiteral("No more tags");
  std::function<bool(int, int)> veto_;
  QLineEdit* input_ = nullptr;
  QWidget* chips_ = nullptr;
};

}  // namespace quillery
