#include "import/pdf_page_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "import/pdf_reader.h"
#include "import/reader_cancel.h"

extern char** environ;

namespace quillery {

namespace {

constexpr const char* kHelperName = "quillery-pdf-page";
// A thumbnail-sized PNG is a few hundred KiB at most.
constexpr std::size_t kMaxPngBytes = std::size_t{32} << 20;
// How often a waiting import looks at its stop request.
constexpr int kPollMs = 100;

thread_local const std::atomic<bool>* tCancel = nullptr;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Beside the running program (the build tree and bin/), in the installed helper folder, or
// where the build put it.
std::string HelperPath() {
  if (const char* set = std::getenv("QUILLERY_PDF_HELPER"); set && IsExecutable(set)) return set;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + kHelperName, dir + "../libexec/quillery/" + kHelperName}) {
      if (IsExecutable(candidate)) return candidate;
    }
  }
#ifdef QUILLERY_PDF_HELPER_BUILD_PATH
  if (IsExecutable(QUILLERY_PDF_HELPER_BUILD_PATH)) return QUILLERY_PDF_HELPER_BUILD_PATH;
#endif
  return {};
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetReaderCancelFlag(const std::atomic<bool>* flag) { tCancel = flag; }

bool ReaderCancelled() { return tCancel && tCancel->load(); }

std::vector<std::uint8_t> RenderPdfFirstPageBounded(const std::string& path, int budgetMs) {
  const std::string helper = HelperPath();
  if (helper.empty()) return RenderPdfFirstPage(path);
  if (ReaderCancelled()) return {};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string name = kHelperName, file = path;
  char* argv[] = {name.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }

  std::vector<std::uint8_t> png;
  bool complete = false;
  const std::int64_t deadline = NowMs() + budgetMs;
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0 || ReaderCancelled()) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kPollMs)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::uint8_t chunk[65536];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    if (png.size() + static_cast<std::size_t>(got) > kMaxPngBytes) break;
    png.insert(png.end(), chunk, chunk + got);
  }
  ::close(out[0]);
  // Over the budget, cancelled or done: the helper is never waited for beyond this.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return png;
}

int PdfPageHelperMain(int argc, char** argv) {
  if (argc != 2) return 2;
  // Never outlive an import that was killed meanwhile, and never draw for long on our own.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  const rlimit cpu{kPdfPageBudgetMs / 1000 + 2, kPdfPageBudgetMs / 1000 + 3};
  ::setrlimit(RLIMIT_CPU, &cpu);
  // A page that claims a giant image fails its allocation here instead of taking the machine.
  // (A sanitizer's shadow memory needs terabytes of address space: no limit under one.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit memory{kPdfPageMemoryBytes, kPdfPageMemoryBytes};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  std::vector<std::uint8_t> png;
  try {
    png = RenderPdfFirstPage(argv[1]);
  } catch (...) {
    return 1;
  }
  if (png.empty()) return 1;
  return std::fwrite(png.data(), 1, png.size(), stdout) == png.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}

}  // namespace quillery
