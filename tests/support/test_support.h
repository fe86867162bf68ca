// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared helpers for the tests: temporary folders and small real files.
#include <sys/types.h>
#include <cstdint>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillery::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A small tmpfs of the test's own inside a temporary folder, for a disk that fills; only root may
// mount one (mounted() is false otherwise, and the test skips). Fill() takes every free block
// but `leave` bytes with a file of its own, Unfill() gives them back.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void Fill(std::size_t leave = 0);
  void Unfill();

 private:
  std::string path_;
  bool mounted_ = false;
};

// Writes bytes to a file, creating its folder.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A ZIP archive written with libarchive, entries in the order given (name, bytes).
// deflate=false stores the entries uncompressed; a passphrase encrypts them (traditional ZIP
// encryption), as a locked download would be.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = true,
              const std::string& passphrase = "");

// While it lives, the calling thread, and every thread it starts, is held to file permissions
// as an ordinary user is: a root process drops the overrides of permission checks from its
// effective capabilities and takes them back at the end. Without root, nothing changes.
class PermissionChecksApply {
 public:
  PermissionChecksApply();
  ~PermissionChecksApply();
  PermissionChecksApply(const PermissionChecksApply&) = delete;
  PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;
  // Whether a file of mode 000 is now refused to this thread (false if dropping failed).
  bool active() const { return active_; }

 private:
  bool dropped_ = false;
  bool active_ = false;
};

// The whole run's own home: HOME, the XDG data, config and runtime folders point into a new
// temporary folder, so that the user's own catalogue, settings and running app are never
// touched; the folder goes when the run ends. It also names the build tree's PDF page helper,
// since a test program does not lie beside it (a test may still take it away). Each test
// program's main holds one.
class TestRunHome {
 public:
  TestRunHome();
  ~TestRunHome();
  TestRunHome(const TestRunHome&) = delete;
  TestRunHome& operator=(const TestRunHome&) = delete;

 private:
  std::string path_;
};

// A program's run: its exit status (-1 when it could not start or did not exit) and what it
// wrote to its standard output and error.
struct ProcessResult {
  int status = -1;
  std::string out, err;
};

// Starts `args` (the first names the program, looked up on PATH when it names no folder) with
// its standard input, output and error on the files given, in the environment `env` ("NAME=value"
// each; this process's own when null). Returns its id, or -1 when it could not start.
pid_t StartProcess(const std::vector<std::string>& args, const std::string& in,
                   const std::string& out, const std::string& err,
                   const std::vector<std::string>* env = nullptr);

// Waits for a started program and reads the files its output and error went to.
ProcessResult FinishProcess(pid_t pid, const std::string& out, const std::string& err);

// Both: the program run to its end, its output and error caught in files of `dir`.
ProcessResult RunProcess(const TempDir& dir, const std::vector<std::string>& args,
                         const std::string& in = "/dev/null",
                         const std::vector<std::string>* env = nullptr);

// A PDF file of these objects (numbered from 1; object 1 is the document catalogue) with its
// cross-reference table; `trailer` goes into the trailer's dictionary after /Size and /Root.
std::string PdfOfObjects(const std::vector<std::string>& objects, const std::string& trailer = "");

// The catalogue's `books` columns in the table's order.
std::vector<std::string> BooksColumns();

// The shared corpus of real book files (../shared/corpus), with a trailing "/".
std::string CorpusDir();
bool HaveCorpus();

}  // namespace quillery::test

// A test that reads the corpus starts with this: in a checkout without it, the test is skipped
// with a message saying so rather than failing.
#define QUILLERY_NEEDS_CORPUS()                                         \
  do {                                                                  \
    if (!::quillery::test::HaveCorpus())                                \
      GTEST_SKIP() << "needs the corpus of real book files, absent at " \
                   << ::quillery::test::CorpusDir();                    \
  } while (false)

namespace quillery::test {}  // namespace quillery::test
