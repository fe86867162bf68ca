#pragma once
// The shell's process-wide state, owned by the main thread. Other parts of the app reach the
// catalogue, the main window and the desktop services through Shell().
#include <QEvent>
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
class MainWindow;
class ShellDispatcher;

// Internal events, posted to the main thread and delivered there in order.
inline constexpr int kImportRequested = 422;
inline constexpr int kImportFinished = 423;
inline constexpr int kImportProgress = 424;
inline constexpr int kPagerRefresh = 425;
inline constexpr int kUpdateAvailable = 68557;
inline constexpr int kUpToDate = 68558;
// A menu item raised by the app itself (About from the application menu becomes item 0 on a
// later turn).
inline constexpr int kMenuEvent = 1;

// Menu items and shortcuts, as the dispatch numbers them.
inline constexpr int kItemAboutBox = 0;
inline constexpr int kItemAbout = -3;
inline constexpr int kItemQuit = -4;
inline constexpr int kItemUserGuide = 102;
inline constexpr int kItemExportCsv = 103;
inline constexpr int kItemExportJson = 104;
inline constexpr int kItemBackup = 105;
inline constexpr int kItemAnalytics = 106;
inline constexpr int kItemDonate = 107;
inline constexpr int kItemClearCatalog = 108;
inline constexpr int kItemCheckUpdates = 109;
inline constexpr int kItemPreferences = 110;  // shown, does nothing
inline constexpr int kItemAddBooks = 120;
inline constexpr int kItemAddFolder = 121;
inline constexpr int kShortcutFind = 851;     // Ctrl+G, taken and ignored
inline constexpr int kShortcutAnalytics = 852;
inline constexpr int kShortcutUp = 853;
inline constexpr int kShortcutDown = 854;
inline constexpr int kShortcutFirst = 855;
inline constexpr int kShortcutLast = 856;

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

struct BrowseState;
struct ImportSession;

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

  // The one catalogue connection (null before start-up opens it).
  std::unique_ptr<CatalogDatabase> catalog;
  CatalogDatabase* db() const { return catalog.get(); }
  std::string databasePath;  // "" for the app's own catalogue

  QPointer<MainWindow> mainWindow;
  ShellDispatcher* dispatcher = nullptr;

  WindowGeometry geometry;
  int pageIndex = 0;
  int viewCount = 0;
  int pageCount = 0;
  std::string sortFragment = "title COLLATE NOCASE ASC";
  bool dropPending = false;
  std::string pendingBatch;
  std::recursive_mutex importLock;
  std::int64_t wheelTime = 0;
  bool rebuildGuard = false;
  int noWelcome = 0;

  // The grid's books and covers (browse/ui) and the running import (app).
  std::unique_ptr<BrowseState> browse;
  std::unique_ptr<ImportSession> import;

  // Ends the event loop with the status; tests replace it to watch for the end.
  std::function<void(int status)> quit;
  bool shutDown = false;
};

ShellState& Shell();
// Builds a fresh state (tests start each case from one); the Qt services by default.
void ResetShell();
// Destroys the state with its windows and services; the application object must still exist.
void ReleaseShell();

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

namespace quillery {

// The shell's operations that other parts call.
// Builds the main window at the stored geometry, loads the catalogue, applies the saved sort
// order, posts PagerRefresh and accepts file drops again. A main window still open is closed.
void BuildMainWindow();
// Tears the main window down and builds it again; a nested call does nothing.
void RebuildMainWindow();
// Frees the decoded covers of the cache.
void ReleaseCoverCache();
// Frees every decoded cover and lets SQLite give back its cache memory.
void ReleaseAllCoverImages();
// Stops a running import between two files, closes the catalogue and ends the event loop
// with status 0.
void Shutdown();
// Page moves; each one that changes the page draws it and brings the pager in line.
void NextPage();
void PreviousPage();
void FirstPage();
void LastPage();
// Enables the five catalogue menu items while the view holds books.
void UpdateCatalogMenuItems();

}  // namespace quillery
