// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "toolkit/message_service.h"

namespace quillery {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Whatever window had the focus before a box gets it back after, as the system's sheets do.
class FocusKeeper {
 public:
  FocusKeeper() : previous_(QApplication::activeWindow()) {}
  ~FocusKeeper() {
    if (previous_ && previous_->isVisible()) previous_->activateWindow();
  }

 private:
  QPointer<QWidget> previous_;
};

// A box belongs to the active window, unless one of the app's windows is kept above the others
// (the import's progress window): then to that one, so the box is not hidden behind it.
QWidget* BoxOwner() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && !qobject_cast<QMenu*>(w) && (w->windowFlags() & Qt::WindowStaysOnTopHint))
      return w;
  }
  return QApplication::activeWindow();
}

// A box in the app's name and with its icon: the message, and the informative text below it.
void ShowAsTheApp(QMessageBox& box, const std::string& message, const std::string& informative) {
  box.setWindowTitle(QApplication::applicationDisplayName());
  box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
  box.setText(Q(message));
  box.setInformativeText(Q(informative));
}

class QtMessageService : public MessageService {
 public:
  int ShowMessage(const std::string& title, const std::string& text, MessageKind kind) override {
    FocusKeeper keep;
    QMessageBox box(BoxOwner());
    box.setWindowTitle(Q(title));
    box.setText(Q(text));
    box.setIcon(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon);
    if (IsQuestion(kind)) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(kind == MessageKind::Confirmation ? QMessageBox::Yes : QMessageBox::No);
      return box.exec() == QMessageBox::Yes ? kAnswerYes : kAnswerNo;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return kAnswerOk;
  }

  int ShowChoice(const std::string& message, const std::string& informative, int selector,
                 const std::string& firstTitle, const std::string& secondTitle) override {
    FocusKeeper keep;
    QMessageBox box(BoxOwner());
    ShowAsTheApp(box, message, informative);
    QPushButton* second = nullptr;
    // The button added first takes the primary place.
    if (!secondTitle.empty()) second = box.addButton(Q(secondTitle), QMessageBox::RejectRole);
    QPushButton* first = box.addButton(Q(firstTitle), QMessageBox::AcceptRole);
    box.setDefaultButton(second && selector == 2 ? second : first);
    box.setEscapeButton(second ? second : first);
    box.exec();
    return second && box.clickedButton() == second ? 2 : 1;
  }

  bool ShowAlert(const std::string& message, const std::string& informative,
                 const std::string& suppressionTitle) override {
    FocusKeeper keep;
    QMessageBox box(BoxOwner());
    ShowAsTheApp(box, message, informative);
    box.setStandardButtons(QMessageBox::Ok);
    QCheckBox* check = nullptr;
    if (!suppressionTitle.empty()) {
      check = new QCheckBox(Q(suppressionTitle));
      box.setCheckBox(check);  // the box owns it
    }
    box.exec();
    return check && check->isChecked();
  }
};

}  // namespace

std::unique_ptr<MessageService> MakeQtMessageService() {
  return std::make_unique<QtMessageService>();
}

}  // namespace quillery
