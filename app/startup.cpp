// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/startup.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLockFile>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <memory>

#include "app/build_window.h"
#include "app/command_line.h"
#include "app/dispatch.h"
#include "app/import_session.h"
#include "app/import_ui.h"
#include "app/journey_probe.h"
#include "app/main_window.h"
#include "app/quit_signals.h"
#include "app/shell_state.h"
#include "app/single_instance.h"
#include "browse/kept_lists.h"
#include "catalog/catalog_database.h"
#include "generated/version.h"
#include "import/folder_walk.h"
#include "import/import_file.h"
#include "import/usable_cpus.h"
#include "reports/job_progress.h"

namespace quillery {

namespace {

// The installed data folder, or resources/ in the source tree when running from a build.
QString DataFolder() {
  const QStringList candidates = {
      QCoreApplication::applicationDirPath() + "/../share/quillery",
      QString(QUILLERY_INSTALLED_DATA_DIR),
      QString(QUILLERY_RESOURCE_DIR),
  };
  for (const QString& c : candidates)
    if (QFileInfo(c).isDir()) return QDir(c).absolutePath();
  return QString();
}

void SetNumbersLocale() {
  if (!std::setlocale(LC_ALL, "en_US.UTF-8")) std::setlocale(LC_ALL, "C.UTF-8");
  std::setlocale(LC_NUMERIC, "C");
}

bool gFirstStart = false;

}  // namespace

void ReportCatalogueDamage() {
  ShellState& s = Shell();
  // An import running reports its own failure, in its own box.
  if (!s.catalog || Import().window) return;
  ShowErrorBox(DamagedCatalogText(s.catalog->path(), s.catalog->damageMessage()));
}

bool StartUp(const QStringList& filesToImport) {
  ShellState& s = Shell();
  BringToFront();
  QApplication::setQuitOnLastWindowClosed(false);
  SetNumbersLocale();
  if (QString data = DataFolder(); !data.isEmpty()) QDir::setCurrent(data);

  // Whether this is the first start is decided before anything writes a preference: the main
  // window stores the sort order while it is built.
  gFirstStart = !s.preferences->Exists();
  // The window's lists are sorted on the CPUs the process may use.
  KeptLists::SortThreads() = UsableCpus();
  // An export's sort by title runs beside its reading on a second CPU where there is one; more
  // would each hold another sort buffer for little more speed.
  CatalogueReader::SortHelpers() = std::min(UsableCpus(), 2);

  s.catalog = s.databasePath.empty() ? std::make_unique<CatalogDatabase>()
                                     : std::make_unique<CatalogDatabase>(s.databasePath);
  // The opening never builds the search's derived data: the window comes at once, and a thread
  // of the catalogue's brings the data up to date meanwhile (the search reads the table until
  // then, giving the same rows).
  s.catalog->setDerivedDataListener([](bool ready) {
    if (ready) PostShellEvent(kDerivedDataReady);
  });
  if (!s.catalog->open()) {
    ShowErrorBox(s.catalog->damaged()
                     ? DamagedCatalogText(s.catalog->path(), s.catalog->damageMessage())
                     : "Cannot open the database: " + s.catalog->lastError() + "\n");
    s.catalog.reset();
    return false;
  }
  BuildMainWindow();
  // A damaged page met while the books were loaded: an empty or short grid would mislead.
  if (s.catalog->damaged()) {
    ShowErrorBox(DamagedCatalogText(s.catalog->path(), s.catalog->damageMessage()));
    return false;
  }
  // Damage met later (a list, a search, the editor) would otherwise show as missing books.
  s.catalog->setDamageListener([] { PostShellEvent(kCatalogueDamaged); });
  // Said once, before anything is tried: every write would otherwise fail with no warning.
  if (s.catalog->readOnly()) {
    ShowInformationBox(kReadOnlyCatalogTitle,
                       ReadOnlyCatalogText(s.catalog->path(), s.catalog->readOnlyReason()));
  }
  ReadPreferences();
  ShowWelcome();
  if (!filesToImport.isEmpty()) {
    QStringList files;
    for (const QString& f : filesToImport) files << QFileInfo(f).absoluteFilePath();
    // Like a drop, once the loop runs.
    QMetaObject::invokeMethod(
        s.dispatcher, [files] { ImportGivenFiles(files, false); }, Qt::QueuedConnection);
  }
  return true;
}

void ImportGivenFiles(const QStringList& files, bool raise) {
  ShellState& s = Shell();
  if (s.shutDown) return;
  if (raise) {
    if (MainWindow* w = TheMainWindow()) {
      if (w->isMinimized()) w->showNormal();
      w->raise();
      w->activateWindow();
    }
    BringToFront();
  }
  if (files.isEmpty()) return;
  const bool anyBook = std::any_of(files.begin(), files.end(), [](const QString& f) {
    return QFileInfo(f).isDir() || HasReader(f.toStdString());
  });
  if (!anyBook) {
    QStringList names;
    for (const QString& f : files.mid(0, 5)) names << QFileInfo(f).fileName();
    if (files.size() > 5) names << QString("and %1 more").arg(files.size() - 5);
    ShowErrorBox(
        ("None of the files is an EPUB, MOBI, AZW3, PDF or CBZ book:\n" + names.join("\n") + "\n")
            .toStdString());
    return;
  }
  if (ImportRunning()) {
    ShowImportInProgress();
    return;
  }
  // The editor, a question or the analytics window runs its own loop over the main window,
  // which the import's rebuild would close under it: the books wait until it is closed.
  if (QApplication::activeModalWidget()) {
    QTimer::singleShot(200, s.dispatcher, [files] { ImportGivenFiles(files, false); });
    return;
  }
  // The batch is one path per line: such a name would turn into two other paths.
  QStringList batch = files;
  batch.removeIf([](const QString& p) { return p.contains('\n'); });
  OnFilesDropped(batch);
}

int RunApplication(QApplication& app) {
  QApplication::setApplicationName("Quillery");
  QApplication::setOrganizationName("vel");
  // Every window's icon, and the About box's: the desktop's theme first (where it is installed).
  QApplication::setWindowIcon(QIcon::fromTheme("com.vel.Quillery", QIcon(":/quillery.svg")));
  // The installed desktop entry, by which a task switcher finds the name and icon.
  QGuiApplication::setDesktopFileName("com.vel.Quillery");
  const CommandLine line = ParseCommandLine(app.arguments());
  QStringList files = line.files;
  if (line.exitStatus >= 0) {
    // Options of a host program (a test runner): only the paths are ours.
    files = app.arguments().mid(1);
    files.removeIf([](const QString& a) { return a.startsWith('-'); });
  }
  if (!line.databasePath.isEmpty()) Shell().databasePath = line.databasePath.toStdString();
  for (QString& f : files) f = QFileInfo(f).absoluteFilePath();

  // A second start on the same catalogue gives its books to the running app and ends. The
  // lock keeps two starts at the same moment from both becoming the running app.
  const QString catalogue = Shell().databasePath.empty()
                                ? QString::fromStdString(DefaultCatalogPath())
                                : QString::fromStdString(Shell().databasePath);
  std::unique_ptr<InstanceServer> instance;
  {
    QLockFile lock(InstanceSocketPath(catalogue) + ".lock");
    lock.tryLock(2000);
    switch (HandToRunningInstance(catalogue, files)) {
      case HandOff::Taken:
        return 0;
      case HandOff::NoAnswer:
        std::fputs("quillery: Quillery is running on this catalogue but does not answer.\n",
                   stderr);
        return 1;
      case HandOff::NoneRunning:
        break;
    }
    instance = std::make_unique<InstanceServer>(
        catalogue, [](const QStringList& given) { ImportGivenFiles(given, true); });
  }
  InstallShellHooks();
  StartJourneyProbe();
  InstallQuitSignals();
  // A signal during start-up (the welcome message, say) has already run the shutdown.
  if (StartUp(files) && !Shell().shutDown) {
    // The session ending asks the app to quit: the same as Quit in the menu.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { Shutdown(); });
    app.exec();
  }
  return 0;
}

void ReadPreferences() {
  ShellState& s = Shell();
  if (gFirstStart || !s.preferences->Exists()) {
    gFirstStart = false;
    s.noWelcome = 0;
    s.preferences->WriteInteger("NoWelcome", 0);
    s.preferences->WriteInteger("Sort", 1);
    // On the disk before the welcome shows: a run that ends in the box starts as a second run.
    s.preferences->Flush();
  } else {
    s.noWelcome = s.preferences->ReadInteger("NoWelcome");
  }
}

void ShowWelcome() {
  ShellState& s = Shell();
  if (s.noWelcome != 0) return;
  BringToFront();
  s.sounds->StartFileSound(FileSound::Welcome, 0.8);
  const bool ticked = s.messages->ShowAlert(kWelcomeMessage, kWelcomeText, kWelcomeSuppression);
  s.noWelcome = ticked ? 1 : 0;
  // A sound still playing plays to its end.
  if (!s.sounds->FileSoundPlaying()) s.sounds->ReleaseFileSound();
  if (MainWindow* w = TheMainWindow()) w->activateWindow();
  if (ticked) {
    s.preferences->WriteInteger("NoWelcome", 1);
    s.preferences->Flush();
  }
}

void ShowAbout() {
  ShellState& s = Shell();
  BringToFront();
  s.sounds->StartFileSound(FileSound::About, 1.0);
  const int answer =
      s.messages->ShowChoice("Quillery " QUILLERY_VERSION "\n(Intel)",
                             "A lightweight E-book cataloging app\nmade with great angst\n\r"
                             "Copyright \u00A9 Vel Software\n2026\nquillery@vel.example",
                             2, "See My Other Apps", "Ok");
  s.sounds->ReleaseFileSound();
  if (answer == 1) s.urls->OpenUrl(MakerSite() + "/apps");
}

void OpenUserGuide() { Shell().urls->OpenUrl(MakerSite() + "/resources/Quillery_Guide.pdf"); }

void OpenDonationPage() { Shell().urls->OpenUrl(DonationPage()); }

}  // namespace quillery
