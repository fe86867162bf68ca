// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The shell's process-wide context, owned by the main thread: the desktop services, the one
// catalogue connection, the window geometry, the internal events and the message boxes. The
// features (browsing, editing, reports) and the app reach it through Shell(); what a feature
// needs of the app itself (a rebuilt window, the menu state) goes through the hooks the app
// installs, so nothing here or in a feature depends on the app.
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/desktop_service.h"
#include "toolkit/file_dialog_service.h"
#include "toolkit/message_service.h"
#include "toolkit/preferences_store.h"
#include "toolkit/sound_service.h"

namespace quillery {

class CatalogDatabase;

// Internal events, posted to the main thread and delivered there in order.
inline constexpr int kImportRequested = 422;
inline constexpr int kImportFinished = 423;
inline constexpr int kImportProgress = 424;
inline constexpr int kPagerRefresh = 425;
// The catalogue file was found damaged after start-up (posted from whichever thread met it).
inline constexpr int kCatalogueDamaged = 426;
// The search's derived data became ready (posted from its upkeep thread): a search on screen
// is run again, now through the index (its rows are the same).
inline constexpr int kDerivedDataReady = 427;
inline constexpr int kUpdateAvailable = 68557;
inline constexpr int kUpToDate = 68558;
// A menu item raised by the app itself (About from the application menu becomes item 0 on a
// later turn).
inline constexpr int kMenuEvent = 1;

// One internal event: its code and the two numbers an event may carry (ImportProgress: the
// batch total in `type`, the files processed in `data`).
class ShellEvent : public QEvent {
 public:
  ShellEvent(int code, std::int64_t type, std::int64_t data);
  static QEvent::Type EventType();
  int code() const { return code_; }
  std::int64_t typeField() const { return type_; }
  std::int64_t dataField() const { return data_; }

 private:
  int code_;
  std::int64_t type_;
  std::int64_t data_;
};

struct WindowGeometry {
  int x = 150;
  int y = 150;
  int width = 800;
  int height = 800;
};

struct ShellState {
  ShellState();
  ~ShellState();

  // Desktop services; tests put scripted ones in their place.
  std::unique_ptr<MessageService> messages;
  std::unique_ptr<FileDialogService> fileDialogs;
  std::unique_ptr<SoundService> sounds;
  std::unique_ptr<PreferencesStore> preferences;
  std::unique_ptr<UrlOpener> urls;
  std::unique_ptr<WindowActivation> activation;
  std::unique_ptr<FileManager> fileManager;

  // The one catalogue connection (null before start-up opens it).
  std::unique_ptr<CatalogDatabase> catalog;
  CatalogDatabase* db() const { return catalog.get(); }
  std::string databasePath;  // "" for the app's own catalogue

  // The main window, as the features see it: a parent for their dialogs.
  QPointer<QMainWindow> mainWindow;
  // Receives the internal events; also the context object of calls queued on the main thread.
  QObject* dispatcher = nullptr;

  WindowGeometry geometry;
  bool dropPending = false;
  std::string pendingBatch;
  std::recursive_mutex importLock;
  std::int64_t wheelTime = 0;
  bool rebuildGuard = false;
  int noWelcome = 0;

  // Ends the event loop with the status; tests replace it to watch for the end.
  std::function<void(int status)> quit;
  bool shutDown = false;
};

ShellState& Shell();
// Replaces the state with a fresh one (the Qt services by default), or with none until the
// next Shell() when `fresh` is false. The application object must still exist.
void ReplaceShellState(bool fresh);

// What the features ask of the app above them. The app installs these before it starts; a hook
// left empty does nothing.
struct ShellHooks {
  // Delivers one internal event on the main thread.
  std::function<void(int code, std::int64_t type, std::int64_t data)> dispatchEvent;
  // Tears the main window down and builds it again.
  std::function<void()> rebuildMainWindow;
  // Brings the menu items that need books in line with the view.
  std::function<void()> updateMenuItems;
  // A click on a cover cell carrying the book id (0 for none).
  std::function<void(std::int64_t bookId, bool rightButton)> coverClicked;
};
ShellHooks& Hooks();
// The two hooks the features call.
void RequestMainWindowRebuild();
void RefreshMenuItems();

// Posts an internal event to the main thread; callable from any thread.
void PostShellEvent(int code, std::int64_t type = 0, std::int64_t data = 0);

// Brings the app's windows to the front; every box and dialog is preceded by it.
void BringToFront();
// The three kinds of boxes with the app's titles: "Error!" (stop icon), a Yes/No
// "Confirmation" (true for Yes) and a plain information box. Each brings the app to the front.
void ShowErrorBox(const std::string& text);
bool AskConfirmation(const std::string& text, MessageKind kind = MessageKind::Confirmation);
void ShowInformationBox(const std::string& title, const std::string& text);

// The maker's web site ("https://host") and donation page, from the settings with defaults.
std::string MakerSite();
std::string DonationPage();

// Monotonic milliseconds.
std::int64_t NowMs();

}  // namespace quillery
