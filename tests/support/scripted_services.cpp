// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/scripted_services.h"

#include <cstdio>

namespace quillery {

// Answers message boxes and file dialogs from queues the test fills, and logs them along with file
// sounds. A box method fills a RecordedBox, passes it to onShow, takes an answer through Next,
// forces that into a value the box can return, and only then appends the record. So onShow runs
// while the answer is still open: it may push one, and the box is not yet in boxes. File dialogs
// log the call first, then pop their answer.
int ScriptedMessageService::Next(int fallback) {
  if (answers.empty()) return fallback;
  int a = answers.front();
  answers.pop_front();
  return a;
}

void ScriptedMessageService::Show(RecordedBox& box) {
  if (onShow) onShow(box);
}

int ScriptedMessageService::ShowMessage(const std::string& title, const std::string& text,
                                        MessageKind kind) {
  RecordedBox box;
  box.form = RecordedBox::Form::Message;
  box.kind = kind;
  box.title = title;
  box.text = text;
  Show(box);
  int answer = Next(IsQuestion(kind) ? kAnswerNo : kAnswerOk);
  if (IsQuestion(kind)) {
    // A scripted value other than kAnswerYes counts as No here, and other boxes return OK whatever
    // was scripted. The value is used up either way.
    if (answer != kAnswerYes) answer = kAnswerNo;
  } else {
    answer = kAnswerOk;
  }
  box.answer = answer;
  boxes.push_back(box);
  return answer;
}

int ScriptedMessageService::ShowChoice(const std::string& message, const std::string& informative,
                                       int selector, const std::string& firstTitle,
                                       const std::string& secondTitle) {
  RecordedBox box;
  box.form = RecordedBox::Form::Choice;
  box.text = message;
  box.informative = informative;
  // Button 2 can be the default only if it has a title: selector 2 with an empty secondTitle
  // becomes 1, as does a selector of 0 or 3.
  box.selector = secondTitle.empty() ? 1 : (selector == 2 ? 2 : 1);
  box.firstTitle = firstTitle;
  box.secondTitle = secondTitle;
  Show(box);
  int answer = Next(box.selector);
  if (answer != 2 || secondTitle.empty()) answer = 1;
  box.answer = answer;
  boxes.push_back(box);
  return answer;
}

bool ScriptedMessageService::ShowAlert(const std::string& message, const std::string& informative,
                                       const std::string& suppressionTitle) {
  RecordedBox box;
  box.form = RecordedBox::Form::Alert;
  box.text = message;
  box.informative = informative;
  box.suppressionTitle = suppressionTitle;
  Show(box);
  // Next stands first in the condition, so an answer is taken even when there is no box to tick;
  // the other way round, it would slip on to the next box.
  bool ticked = Next(0) != 0 && !suppressionTitle.empty();
  box.answer = ticked ? 1 : 0;
  boxes.push_back(box);
  return ticked;
}

std::vector<std::string> ScriptedMessageService::Texts() const {
  std::vector<std::string> texts;
  for (const RecordedBox& b : boxes) texts.push_back(b.text);
  return texts;
}

std::string ScriptedFileDialogService::OpenFile(const std::string& title,
                                                const std::string& filter) {
  calls.push_back({false, false, title, "", filter});
  if (answers.empty()) return "";
  std::string a = answers.front();
  answers.pop_front();
  return a;
}

std::string ScriptedFileDialogService::SaveFile(const std::string& title,
                                                const std::string& defaultName,
                                                const std::string& filter) {
  calls.push_back({true, false, title, defaultName, filter});
  if (answers.empty()) return "";
  std::string a = answers.front();
  answers.pop_front();
  return a;
}

std::vector<std::string> ScriptedFileDialogService::OpenFiles(const std::string& title,
                                                              const std::string& filter) {
  calls.push_back({false, false, title, "", filter});
  std::vector<std::string> paths;
  if (answers.empty()) return paths;
  const std::string a = answers.front();
  answers.pop_front();
  std::size_t from = 0;
  // "a\nb" gives "a" (from 0, end 1), then "b" (from 2, end 3). A final line feed adds no path,
  // but two in a row give an empty one.
  while (from < a.size()) {
    std::size_t end = a.find('\n', from);
    if (end == std::string::npos) end = a.size();
    paths.push_back(a.substr(from, end - from));
    from = end + 1;
  }
  return paths;
}

std::string ScriptedFileDialogService::OpenFolder(const std::string& title) {
  calls.push_back({false, true, title, "", ""});
  if (answers.empty()) return "";
  std::string a = answers.front();
  answers.pop_front();
  return a;
}

void RecordingSoundService::StartFileSound(FileSound which, double volume) {
  char v[32];
  // %g drops trailing zeros, so 1.0 is logged as "1".
  std::snprintf(v, sizeof v, "%g", volume);
  played.push_back(std::string(which == FileSound::Welcome ? "welcome " : "about ") + v);
  held_ = true;
}

void RecordingSoundService::ReleaseFileSound() {
  // Releasing twice logs one "release"; without a held sound nothing is logged.
  if (!held_) return;
  played.push_back("release");
  held_ = false;
}

}  // namespace quillery
