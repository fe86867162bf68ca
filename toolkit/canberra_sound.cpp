// SPDX-License-Identifier: GPL-3.0-or-later
#include <canberra.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "toolkit/sound_service.h"

namespace quillery {

// Plays short notices and the two file sounds through libcanberra. The constructor makes a context
// only where SoundOutputPresent finds a sign of a sound server or device; without one ctx_ stays
// null and the calls that play return at once. StartFileSound finds its file through SoundFilePath
// and keeps the sound's id in held_, which FileSoundPlaying and ReleaseFileSound then work on.
std::string SoundFilePath(FileSound which) {
  const QString name = which == FileSound::Welcome ? "quillery-welcome.wav" : "quillery-about.wav";
  QStringList folders;
  // applicationDirPath() needs the application object; without one, just the two compiled-in
  // folders are searched. The first readable file wins.
  if (QCoreApplication::instance())
    folders << QCoreApplication::applicationDirPath() + "/../share/quillery/sounds";
  folders << QString(QUILLERY_INSTALLED_DATA_DIR) + "/sounds"
          << QString(QUILLERY_RESOURCE_DIR) + "/sounds";
  for (const QString& f : folders) {
    QFileInfo info(QDir(f), name);
    if (info.isFile() && info.isReadable()) return info.absoluteFilePath().toStdString();
  }
  return "";
}

bool SoundOutputPresent(const std::string& devSnd, const std::string& runtimeDir,
                        bool pulseServerSet) {
  if (pulseServerSet) return true;
  if (!runtimeDir.empty()) {
    // With a runtime folder of /run/user/1000 this looks for /run/user/1000/pulse/native; the
    // socket's existence is enough, no connection is tried.
    for (const char* socket : {"/pulse/native", "/pipewire-0"}) {
      if (QFileInfo::exists(QString::fromStdString(runtimeDir + socket))) return true;
    }
  }
  const QDir dev(QString::fromStdString(devSnd));
  // Device nodes are not regular files, so QDir::Files alone would leave them out; QDir::System
  // lists them.
  return dev.exists() && !dev.entryList({"pcm*"}, QDir::Files | QDir::System).isEmpty();
}

namespace {

// Ids above this are file sounds; the two event sounds share id 1.
constexpr uint32_t kEventId = 1;

class CanberraSoundService : public SoundService {
 public:
  CanberraSoundService() {
    // Without a sound server or device, libcanberra's ALSA backend prints a screen of errors
    // for every sound; there is nothing to play on, so stay quiet instead.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!SoundOutputPresent("/dev/snd", runtime ? runtime : "",
                            std::getenv("PULSE_SERVER") != nullptr))
      return;
    if (ca_context_create(&ctx_) != CA_SUCCESS) {
      ctx_ = nullptr;
      return;
    }
    ca_context_change_props(ctx_, CA_PROP_APPLICATION_NAME, "Quillery", CA_PROP_APPLICATION_ID,
                            "com.vel.Quillery", nullptr);
  }
  ~CanberraSoundService() override {
    if (ctx_) ca_context_destroy(ctx_);
  }

  void PlayNotice() override { PlayEvent("complete"); }
  void PlayAlert() override { PlayEvent("dialog-warning"); }

  void StartFileSound(FileSound which, double volume) override {
    // Cleared before the early returns, so a start that fails leaves nothing held.
    held_ = 0;
    if (!ctx_) return;
    std::string path = SoundFilePath(which);
    if (path.empty()) return;  // a missing file gives no sound
    char db[32];
    // canberra takes the volume in decibels
    std::snprintf(db, sizeof db, "%.2f", volume > 0 ? 20.0 * std::log10(volume) : -96.0);
    // Incremented before use: the first file sound gets id 2, so cancelling it leaves the event
    // sounds on id 1 alone.
    uint32_t id = ++nextId_;
    if (ca_context_play(ctx_, id, CA_PROP_MEDIA_FILENAME, path.c_str(), CA_PROP_CANBERRA_VOLUME, db,
                        CA_PROP_CANBERRA_CACHE_CONTROL, "never", nullptr) == CA_SUCCESS)
      held_ = id;
  }

  // Stays true after the sound has run out, until it is released or another start clears it.
  bool FileSoundHeld() const override { return held_ != 0; }

  bool FileSoundPlaying() override {
    if (!ctx_ || !held_) return false;
    int playing = 0;
    if (ca_context_playing(ctx_, held_, &playing) != CA_SUCCESS) return false;
    return playing != 0;
  }

  void ReleaseFileSound() override {
    if (ctx_ && held_) ca_context_cancel(ctx_, held_);
    held_ = 0;
  }

 private:
  void PlayEvent(const char* event) {
    if (!ctx_) return;
    ca_context_play(ctx_, kEventId, CA_PROP_EVENT_ID, event, nullptr);
  }

  ca_context* ctx_ = nullptr;
  uint32_t nextId_ = kEventId;
  uint32_t held_ = 0;
};

}  // namespace

std::unique_ptr<SoundService> MakeCanberraSoundService() {
  return std::make_unique<CanberraSoundService>();
}

}  // namespace quillery
