// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writing a file the user named (an export, a backup) without harm to what is already there.
// The target is checked first: never the catalogue or its companions, never a folder or a device.
// The bytes go into a hidden file beside the target, which replaces the target only once it is
// complete and on disk, so a failed or killed write leaves no partial file under the user's name.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillery {

// Why a target is refused; None when it is a regular file or a new name.
enum class OutputRefusal { None, Catalogue, Folder, NotRegularFile };

// The path writing to `target` would replace: symbolic links followed (also one that points to a
// name not there yet) and the folder made canonical.
std::string ResolveOutputTarget(const std::string& target);

// True when the target, through any spelling, link or hard link, is the catalogue file or one of
// its "-wal"/"-shm" companions (also one that does not exist at the moment).
bool IsCatalogFile(const std::string& catalogPath, const std::string& target);

// What stops the target from being written; catalogPath may be "" (no catalogue to protect).
OutputRefusal CheckOutputTarget(const std::string& catalogPath, const std::string& target);

// The line said after the writer's own failure text: "That is a folder.\n" and so on.
std::string OutputRefusalReason(OutputRefusal refusal);

// The hidden names of our temporary files: the prefix, then six letters or digits.
inline constexpr const char* kExportTempPrefix = ".qy_export_";
inline constexpr const char* kBackupTempPrefix = ".qy_backup_";

// Removes, from the folder, temporary files of ours that a killed run left behind: regular files
// of this user named by one of our prefixes, that no running writer holds locked and that are
// older than this process or than a minute, and then what SQLite left beside a backup's copy
// that is gone ("-wal", "-shm", "-journal"). Returns how many files were removed.
int RemoveStaleOutputTemporaries(const std::string& folder);

// One file being written. Open checks the target and creates the temporary file; Write buffers;
// Commit flushes, syncs and renames it into place. Destroyed uncommitted, it removes the
// temporary file and leaves the target as it was.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False when the target is refused (refusal() says why) or the temporary file cannot be made.
  // mode: the new file's permission bits; by default those of the file it replaces, or the
  // usual ones of a new file (0666 less the umask).
  bool Open(const std::string& catalogPath, const std::string& target, const char* tempPrefix,
            std::optional<mode_t> mode = std::nullopt);
  OutputRefusal refusal() const { return refusal_; }
  // The temporary file, for writers that fill it by other means (SQLite's backup).
  const std::string& tempPath() const { return tempPath_; }
  const std::string& targetPath() const { return target_; }

  // False once any write has failed; later writes are dropped.
  bool Write(std::string_view bytes);
  // Moves the complete file into place. False (and the target untouched) when anything failed.
  bool Commit();

 private:
  bool Flush();
  void Discard();

  int fd_ = -1;
  bool failed_ = false;
  OutputRefusal refusal_ = OutputRefusal::None;
  std::string tempPath_;
  std::string target_;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes written to the temporary file
  std::uint64_t synced_ = 0;   // of which the disk was asked to start on this many
};

}  // namespace quillery
