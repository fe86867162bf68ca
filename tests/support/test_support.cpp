// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// Builds the surroundings tests run in and takes them down again: a private home, temporary
// folders, a small tmpfs, reduced capabilities, child processes, and ZIP and PDF files. The
// classes do their work in the constructor and undo it in the destructor, so scope decides the
// order. A TempDir must outlive the SmallDisk mounted inside it. RunProcess joins StartProcess and
// FinishProcess, which meet only through the process id and the output files.
extern char** environ;

namespace quillery::test {

TestRunHome::TestRunHome() {
  // The final 0 keeps a helper path already set in the environment, whereas the home variables
  // below are replaced.
  setenv("QUILLERY_PDF_HELPER", QUILLERY_BINARY_DIR "/import/quillery-pdf-page", 0);
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillery-home-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string itself. On failure path_ stays
  // empty, which tells the destructor that there is nothing to remove.
  if (!mkdtemp(tmpl.data())) return;
  path_ = tmpl;
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
}

TestRunHome::~TestRunHome() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillery-test-XXXXXX").string();
  // Throwing here means that a constructed TempDir had its folder, so the destructor needs no
  // check.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The calling thread's capabilities (capset and capget act on one thread).
bool Capabilities(__user_cap_data_struct (&data)[2]) {
  // Version 3 splits the capability sets over two 32-bit structures, hence the array of two. The 0
  // stands for the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}
bool SetCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}
// These are capabilities 1 and 2, so the mask is 2 | 4 = 6 and lies wholly in data[0].
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Whether a file nobody may read is refused to this thread.
bool PermissionsChecked() {
  char name[] = "/tmp/quillery-perm-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return false;
  ::close(fd);
  ::chmod(name, 0);
  // Permission is checked at open, so the file has to be opened again after the chmod; the
  // descriptor from mkstemp would have gone on reading.
  const int again = ::open(name, O_RDONLY);
  const bool refused = again < 0;
  if (again >= 0) ::close(again);
  ::unlink(name);
  return refused;
}

}  // namespace

PermissionChecksApply::PermissionChecksApply() {
  if (::geteuid() == 0) {
    __user_cap_data_struct data[2] = {};
    if (Capabilities(data) && (data[0].effective & kOverrides) != 0) {
      // Only the effective set loses the bits. They stay in the permitted set, which is what lets
      // the destructor raise them again.
      data[0].effective &= ~kOverrides;
      dropped_ = SetCapabilities(data);
    }
  }
  // Found by trying rather than from dropped_, so it is also true for an ordinary user, who had
  // nothing to drop.
  active_ = PermissionsChecked();
}

PermissionChecksApply::~PermissionChecksApply() {
  if (!dropped_) return;
  // The sets are read afresh, so other changes made meanwhile survive. This must run on the thread
  // that ran the constructor, since only that one lost the bits.
  __user_cap_data_struct data[2] = {};
  if (Capabilities(data)) {
    // capset refuses an effective bit that is not permitted, hence the mask.
    data[0].effective |= kOverrides & data[0].permitted;
    SetCapabilities(data);
  }
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields "", the same as an empty one.
  ss << in.rdbuf();
  return ss.str();
}

void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries, bool deflate,
              const std::string& passphrase) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store");
  // Encryption is set before the archive is opened and entries are written. If libarchive refuses
  // either call, this throws instead of leaving a readable archive that a test takes for a locked
  // one.
  if (!passphrase.empty() &&
      (archive_write_set_options(a, "zip:encryption=traditional") != ARCHIVE_OK ||
       archive_write_set_passphrase(a, passphrase.c_str()) != ARCHIVE_OK)) {
    archive_write_free(a);
    throw std::runtime_error("cannot encrypt " + path);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path);
  }
  for (const auto& [name, bytes] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The header is written before the data, so the size must be known by then.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string CorpusDir() { return std::string(QUILLERY_CORPUS_DIR) + "/"; }

bool HaveCorpus() { return std::filesystem::is_directory(QUILLERY_CORPUS_DIR); }

SmallDisk::SmallDisk(const TempDir& dir, const char* size) : path_(dir.file("disk")) {
  std::filesystem::create_directories(path_);
  const std::string options = std::string("size=") + size;
  // When the mount fails, path_ is still an ordinary folder in the TempDir and only mounted_ tells
  // the difference.
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // A lazy unmount succeeds even while a file on the disk is still open; a plain one would fail as
  // busy and leave the mount in the way of the TempDir's removal.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

// Call this only when mounted() is true: otherwise the loops would fill the file system holding
// the temporary folder.
void SmallDisk::Fill(std::size_t leave) {
  const int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block, byte by byte.
  while (::write(fd, block.data(), 1) > 0) {
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // The room is made by cutting the filler's end: with 1048576 bytes written and leave 8192, it
  // shrinks to 1040384. A leave as large as the filler or larger empties it. As tmpfs frees whole
  // pages, leave is best a multiple of the page size.
  if (leave > 0 && size > 0)
    (void)::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0);
  ::close(fd);
}

void SmallDisk::Unfill() { ::unlink(file(".filler").c_str()); }

pid_t StartProcess(const std::vector<std::string>& args, const std::string& in,
                   const std::string& out, const std::string& err,
                   const std::vector<std::string>* env) {
  if (args.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The argument array needs writable strings, so args is copied. Pointers are taken only once the
  // copy is complete, as growing it could move them.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An empty env is not the same as null: it starts the program with no variables at all.
  std::vector<std::string> environment = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error, and pid has no defined value after a failure, so it is set
  // back to -1.
  if (posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(),
                   env ? envp.data() : environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ProcessResult FinishProcess(pid_t pid, const std::string& out, const std::string& err) {
  ProcessResult r;
  int status = 0;
  // The pid > 0 test matters because waitpid(-1) would wait for any child. A program ended by a
  // signal keeps status -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

ProcessResult RunProcess(const TempDir& dir, const std::vector<std::string>& args,
                         const std::string& in, const std::vector<std::string>* env) {
  // The names are fixed, so runs at the same time need a folder each; one after another is fine,
  // since the result holds copies.
  const std::string out = dir.file("process.out"), err = dir.file("process.err");
  return FinishProcess(StartProcess(args, in, out, err, env), out, err);
}

std::string PdfOfObjects(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // Taken before the object is appended, so it is where "N 0 obj" begins. The first is 9, the
    // length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 heads the list of free objects, which is why the table counts one more than objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, as readers find entry N by multiplying; the space
    // before the line feed makes up the length. Offset 9 becomes "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (!trailer.empty()) pdf += " " + trailer;
  pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::vector<std::string> BooksColumns() {
  return {"id",
          "collection_id",
          "type",
          "title",
          "author",
          "publisher",
          "description",
          "isbn",
          "date",
          "number",
          "count",
          "creation_date",
          "modification_date",
          "notes",
          "cost",
          "currency",
          "link",
          "imageData",
          "pages",
          "rights",
          "language",
          "copyright",
          "genre",
          "tags",
          "identifier",
          "rating"};
}

}  // namespace quillery::test
