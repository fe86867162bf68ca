// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Message boxes, the two-button choice dialog and the alert with a suppression box. Every modal
// question the app asks goes through one of these, so tests can answer them without a screen.
#include <memory>
#include <string>

namespace quillery {

enum class MessageKind {
  Information,   // OK button, no special icon
  Error,         // OK button, stop icon
  Confirmation,  // Yes and No, Yes the default
  // Yes and No for a question whose Yes destroys data: No is the default, so a stray Return
  // keeps everything.
  DestructiveConfirmation,
};

inline bool IsQuestion(MessageKind kind) {
  return kind == MessageKind::Confirmation || kind == MessageKind::DestructiveConfirmation;
}

// Answers of ShowMessage: the toolkit's numbers for the buttons.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

class MessageService {
 public:
  virtual ~MessageService() = default;
  // kAnswerYes or kAnswerNo for a confirmation, kAnswerOk otherwise.
  virtual int ShowMessage(const std::string& title, const std::string& text, MessageKind kind) = 0;
  // The choice dialog: selector 1 or 2 names the default button (the one Return presses);
  // an empty second title means one button. Returns 1 for the first title's button, 2 for
  // the second's.
  virtual int ShowChoice(const std::string& message, const std::string& informative, int selector,
                         const std::string& firstTitle, const std::string& secondTitle) = 0;
  // An alert with an OK button and, when suppressionTitle is not empty, a check box with that
  // title. Returns whether the box was ticked.
  virtual bool ShowAlert(const std::string& message, const std::string& informative,
                         const std::string& suppressionTitle) = 0;
};

// QMessageBox on the active window; the window that was active gets its focus back afterwards.
std::unique_ptr<MessageService> MakeQtMessageService();

}  // namespace quillery
