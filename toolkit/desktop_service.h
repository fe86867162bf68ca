// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Opening web pages and bringing the app to the front.
#include <functional>
#include <memory>
#include <string>

namespace quillery {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // A text that is not a valid absolute URL does nothing and says nothing.
  virtual void OpenUrl(const std::string& url) = 0;
};

class WindowActivation {
 public:
  virtual ~WindowActivation() = default;
  // Raises and activates the app's visible windows, even when another app is in front.
  virtual void BringToFront() = 0;
};

// The desktop's file manager.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Asks the file manager to show the file (a file URL) selected in its folder. When no file
  // manager answers, `noAnswer` runs on the main thread instead, at once or on a later turn.
  virtual void ShowItem(const std::string& fileUrl, std::function<void()> noAnswer) = 0;
};

// The file URL of an absolute path given as the file system's bytes. Every byte outside the
// unreserved characters is percent-encoded, so a name that is not UTF-8 reaches the desktop as
// the same bytes.
std::string LocalFileUrl(const std::string& path);

// Whether the text is a URL worth handing to the desktop: valid, absolute, with a host or a
// file path.
bool IsOpenableUrl(const std::string& url);

std::unique_ptr<UrlOpener> MakeQtUrlOpener();
std::unique_ptr<WindowActivation> MakeQtWindowActivation();
// The file manager behind org.freedesktop.FileManager1 on the session bus.
std::unique_ptr<FileManager> MakeDBusFileManager();

}  // namespace quillery
