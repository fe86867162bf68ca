// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The four sounds: two short files of our own (welcome and About) and two desktop events
// (notice: "complete", alert: "dialog-warning"). A machine without a sound device plays
// nothing and reports nothing.
#include <memory>
#include <string>

namespace quillery {

enum class FileSound { Welcome, About };

class SoundService {
 public:
  virtual ~SoundService() = default;
  virtual void PlayNotice() = 0;
  virtual void PlayAlert() = 0;
  // Starts a file sound once from its beginning at the volume (0 to 1) and holds it. A sound
  // held before is let go without being stopped: a welcome still playing plays on.
  virtual void StartFileSound(FileSound which, double volume) = 0;
  virtual bool FileSoundHeld() const = 0;
  virtual bool FileSoundPlaying() = 0;
  // Stops the held file sound if it still plays and lets it go.
  virtual void ReleaseFileSound() = 0;
};

// The sound file for a role, from the installed data folder or the source tree; "" when missing.
std::string SoundFilePath(FileSound which);

// Whether anything can play a sound: a PulseAudio or PipeWire socket in the runtime folder, a
// PULSE_SERVER named, or an ALSA PCM device under devSnd.
bool SoundOutputPresent(const std::string& devSnd, const std::string& runtimeDir,
                        bool pulseServerSet);

std::unique_ptr<SoundService> MakeCanberraSoundService();

}  // namespace quillery
