// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the desktop window's benchmarks share: a temporary home, the shell started with quiet
// services, the event loop run dry, and the memory counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "app/build_window.h"
#include "app/main_window.h"
#include "app/shell_state.h"
#include "bench/generated_catalogue.h"
#include "browse/ui/browse_state.h"
#include "browse/ui/browse_ui.h"
#include "catalog/catalog_database.h"
#include "tests/support/scripted_services.h"

namespace quillery_bench {

// Points HOME and the XDG folders at a new temporary folder (settings and catalogue paths of
// the app resolve under it) and selects Qt's offscreen platform. Returns the folder, or "" when
// it could not be made.
inline std::string TemporaryHome(const char* pattern, const char* config = "/.config",
                                 const char* data = "/.local/share") {
  std::string home = (std::filesystem::temp_directory_path() / pattern).string();
  if (!::mkdtemp(home.data())) return {};
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + config).c_str(), 1);
  setenv("XDG_DATA_HOME", (home + data).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return home;
}

inline void NameApplication() {
  QApplication::setApplicationName("Quillery");
  QApplication::setOrganizationName("vel");
}

// A fresh shell on `path` with scripted boxes and dialogs, no sounds and no browser; the
// catalogue is not opened.
inline void QuietShell(const std::string& path) {
  using namespace quillery;
  ResetShell();
  ShellState& s = Shell();
  s.messages = std::make_unique<ScriptedMessageService>();
  s.sounds = std::make_unique<RecordingSoundService>();
  s.urls = std::make_unique<RecordingUrlOpener>();
  s.fileDialogs = std::make_unique<ScriptedFileDialogService>();
  s.activation = std::make_unique<CountingWindowActivation>();
  s.databasePath = path;
  s.quit = [](int) {};
}

// Runs the posted events and timers (the warming of the neighbouring pages among them).
inline void Settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The same between timed steps.
inline void SettleUntimed(benchmark::State& state) {
  state.PauseTiming();
  Settle();
  state.ResumeTiming();
}

inline void Draw() {
  if (quillery::MainWindow* w = quillery::TheMainWindow()) w->repaint();
}

// A quiet shell on the catalogue file, opened and built as start-up does (the welcome box
// aside), and drawn.
inline void StartShell(const std::string& path) {
  using namespace quillery;
  QuietShell(path);
  Shell().catalog = std::make_unique<CatalogDatabase>(path);
  Shell().catalog->open();
  BuildMainWindow();
  Draw();
}

// Times `change()` and the window drawn after it; untimed after each step, `afterwards()` and
// the event loop run dry.
template <class Change, class Afterwards>
void TimeDrawn(benchmark::State& state, Change change, Afterwards afterwards) {
  for (auto _ : state) {
    change();
    Draw();
    state.PauseTiming();
    afterwards();
    Settle();
    state.ResumeTiming();
  }
}

template <class Change>
void TimeDrawn(benchmark::State& state, Change change) {
  TimeDrawn(state, change, [] {});
}

// The same, each step labelled with the number of books it leaves shown ("12 found").
template <class Change>
void TimeShownChange(benchmark::State& state, const char* shown, Change change) {
  TimeDrawn(state, change, [&state, shown] {
    state.SetLabel(std::to_string(quillery::Browse().shownBooks.size()) + " " + shown);
  });
}

// The window narrowed to the books of one type (the type bar's segment).
inline void TimeTypeFilter(benchmark::State& state, int segment) {
  TimeShownChange(state, "shown", [segment] {
    quillery::ShowType(quillery::Browse(), quillery::Catalogue(), segment);
  });
}

// The process's resident memory and its high-water mark.
inline void Memory(benchmark::State& state) {
  state.counters["RSS_MB"] = StatusMb("VmRSS");
  state.counters["HWM_MB"] = StatusMb("VmHWM");
}

// Registers a benchmark (a function and the arguments it is called with after the state), timed
// in milliseconds over the given number of iterations.
template <class... Args>
void RegisterMs(const std::string& name, int iterations, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), args...)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

}  // namespace quillery_bench
