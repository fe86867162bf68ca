// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Stand-ins for the desktop services in tests: every box is recorded and answered from a
// script, sounds, URLs and activations are only recorded. They never open a window.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/desktop_service.h"
#include "toolkit/file_dialog_service.h"
#include "toolkit/message_service.h"
#include "toolkit/sound_service.h"

namespace quillery {

struct RecordedBox {
  enum class Form { Message, Choice, Alert };
  Form form = Form::Message;
  MessageKind kind = MessageKind::Information;  // Message only
  std::string title;                            // Message only
  std::string text;                             // the text, or the alert's main text
  std::string informative;                      // Choice and Alert
  int selector = 1;                             // Choice
  std::string firstTitle, secondTitle;          // Choice
  std::string suppressionTitle;                 // Alert
  int answer = 0;                               // what the script answered
};

class ScriptedMessageService : public MessageService {
 public:
  // Answers are taken in order. With none left: OK for information and errors, No for a
  // confirmation (so an unscripted question changes nothing), the default button for a
  // choice, and an unticked box for an alert. For an alert, a non-zero answer ticks the box.
  std::deque<int> answers;
  std::vector<RecordedBox> boxes;
  // Called while the box is "open", before it is answered.
  std::function<void(const RecordedBox&)> onShow;

  int ShowMessage(const std::string& title, const std::string& text, MessageKind kind) override;
  int ShowChoice(const std::string& message, const std::string& informative, int selector,
                 const std::string& firstTitle, const std::string& secondTitle) override;
  bool ShowAlert(const std::string& message, const std::string& informative,
                 const std::string& suppressionTitle) override;

  // The texts of every box shown, in order.
  std::vector<std::string> Texts() const;

 private:
  int Next(int fallback);
  void Show(RecordedBox& box);
};

class ScriptedFileDialogService : public FileDialogService {
 public:
  // "" (cancel) when none is left; several files of one answer are separated by line feeds.
  std::deque<std::string> answers;
  struct Call {
    bool save = false;
    bool folder = false;
    std::string title, defaultName, filter;
  };
  std::vector<Call> calls;

  std::string OpenFile(const std::string& title, const std::string& filter) override;
  std::string SaveFile(const std::string& title, const std::string& defaultName,
                       const std::string& filter) override;
  std::vector<std::string> OpenFiles(const std::string& title, const std::string& filter) override;
  std::string OpenFolder(const std::string& title) override;
};

class RecordingSoundService : public SoundService {
 public:
  // "notice", "alert", "welcome 0.8", "about 1", "release".
  std::vector<std::string> played;
  // Whether a started file sound still counts as playing when asked.
  bool filesKeepPlaying = false;

  void PlayNotice() override { played.push_back("notice"); }
  void PlayAlert() override { played.push_back("alert"); }
  void StartFileSound(FileSound which, double volume) override;
  bool FileSoundHeld() const override { return held_; }
  bool FileSoundPlaying() override { return held_ && filesKeepPlaying; }
  void ReleaseFileSound() override;

 private:
  bool held_ = false;
};

class RecordingUrlOpener : public UrlOpener {
 public:
  std::vector<std::string> opened;
  void OpenUrl(const std::string& url) override {
    if (IsOpenableUrl(url)) opened.push_back(url);
  }
};

class RecordingFileManager : public FileManager {
 public:
  // The file URLs asked for, answered or not.
  std::vector<std::string> shown;
  // Whether a file manager answers; when none does, the caller's fallback runs at once.
  bool answers = true;
  void ShowItem(const std::string& fileUrl, std::function<void()> noAnswer) override {
    shown.push_back(fileUrl);
    if (!answers && noAnswer) noAnswer();
  }
};

class CountingWindowActivation : public WindowActivation {
 public:
  int count = 0;
  void BringToFront() override { ++count; }
};

}  // namespace quillery
