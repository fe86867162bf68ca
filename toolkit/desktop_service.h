// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Opening web pages and bringing the app to the front.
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

// Whether the text is a URL worth handing to the desktop: valid, absolute, with a host or a
// file path.
bool IsOpenableUrl(const std::string& url);

std::unique_ptr<UrlOpener> MakeQtUrlOpener();
std::unique_ptr<WindowActivation> MakeQtWindowActivation();

}  // namespace quillery
