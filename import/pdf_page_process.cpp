// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/pdf_page_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// The page fits 240 x 360 pixels, which as a BMP is about 256 KiB.
constexpr std::size_t kMaxPageBytes = std::size_t{1} << 20;
// Longer than any path the system opens.
constexpr std::size_t kMaxPathBytes = std::size_t{1} << 16;
// How often a waiting import looks at its stop request.
constexpr int kPollMs = 100;

thread_local const std::atomic<bool>* tCancel = nullptr;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

#ifndef QUILLERY_HELPER_FROM_BIN
#define QUILLERY_HELPER_FROM_BIN "../libexec/quillery"
#endif

// Beside the running program (the build tree, a copy run from one folder), then in the
// installation's helper folder, found from where the program itself lies so that an installed
// tree may be moved. Empty when there is none: PDFs are then stored without covers, since
// drawing a page in the import itself could take any time and memory.
std::string HelperPath() {
  if (const char* set = std::getenv("QUILLERY_PDF_HELPER"); set && IsExecutable(set)) return set;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + kHelperName, dir + QUILLERY_HELPER_FROM_BIN "/" + kHelperName}) {
    if (IsExecutable(candidate)) return candidate;
  }
  return {};
}

std::atomic<std::int64_t> gPagesWithoutHelper{0};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PutLength(std::uint8_t* out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::uint32_t GetLength(const std::uint8_t* in) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{in[i]} << (8 * i);
  return n;
}

// The calling thread's helper. The thread ends it when it ends at the latest; the helper
// itself dies with that thread (PR_SET_PDEATHSIG follows the thread that started it).
struct Helper {
  pid_t pid = -1;
  int fd = -1;     // our end of the socket that is the helper's standard input and output
  int scopes = 0;  // PdfPageHelperScope objects alive on the thread

  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { End(); }

  // A socket rather than pipes: a write to a helper that died must fail with EPIPE, not
  // raise SIGPIPE in the import.
  bool Start(const std::string& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string name = kHelperName;
    char* argv[] = {name.data(), nullptr};
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      ::close(ends[0]);
      pid = -1;
      return false;
    }
    fd = ends[0];
    return true;
  }

  // Idle, stuck or gone: it is killed and collected here, never waited for.
  void End() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
};

thread_local Helper tHelper;

// The CPU time a process has used, in milliseconds; -1 when it cannot be read.
std::int64_t ProcessCpuMs(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<std::int64_t>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

// One page's allowance. The budget is counted in the helper's CPU time, so a busy machine that
// gives the helper a small share of a core delays the cover instead of losing it. A helper that
// waits without drawing (a path that blocks when opened, say) still meets a wall-clock limit.
class PageBudget {
 public:
  PageBudget(pid_t helper, int budgetMs)
      : helper_(helper),
        cpuBudgetMs_(budgetMs),
        cpuStart_(ProcessCpuMs(helper)),
        wallDeadline_(NowMs() + static_cast<std::int64_t>(budgetMs) * kWallFactor) {}

  // Milliseconds until the budget could be spent at the earliest; 0 once it is.
  std::int64_t Left() const {
    const std::int64_t wallLeft = wallDeadline_ - NowMs();
    if (wallLeft <= 0) return 0;
    if (cpuStart_ < 0)
      return std::max<std::int64_t>(0, wallLeft - cpuBudgetMs_ * (kWallFactor - 1));
    const std::int64_t used = ProcessCpuMs(helper_);
    if (used < 0) return 0;  // gone
    return std::max<std::int64_t>(0, std::min(wallLeft, cpuBudgetMs_ - (used - cpuStart_)));
  }

 private:
  static constexpr int kWallFactor = 8;
  pid_t helper_;
  std::int64_t cpuBudgetMs_;
  std::int64_t cpuStart_;
  std::int64_t wallDeadline_;
};

// Until fd is ready for `events`; false once the budget is spent, the reader is cancelled or
// poll fails.
bool WaitFor(int fd, short events, const PageBudget& budget) {
  for (;;) {
    const std::int64_t left = budget.Left();
    if (left <= 0 || ReaderCancelled()) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kPollMs)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size, const PageBudget& budget) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, budget)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* data, std::size_t size, const PageBudget& budget) {
  while (size > 0) {
    if (!WaitFor(fd, POLLIN, budget)) return false;
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got > 0) {
      data += got;
      size -= static_cast<std::size_t>(got);
    } else if (got == 0) {
      return false;  // the helper is gone
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

// One request to a running helper. False when it did not answer with a page in time and
// within bounds: it must not serve another.
bool Exchange(pid_t helper, int fd, const std::string& path, int budgetMs,
              std::vector<std::uint8_t>& page) {
  const PageBudget budget(helper, budgetMs);
  std::vector<std::uint8_t> request(4 + path.size());
  PutLength(request.data(), static_cast<std::uint32_t>(path.size()));
  std::copy(path.begin(), path.end(), request.begin() + 4);
  if (!SendAll(fd, request.data(), request.size(), budget)) return false;
  std::uint8_t head[5];
  if (!ReceiveAll(fd, head, sizeof head, budget)) return false;
  const std::uint32_t size = GetLength(head + 1);
  if (head[0] != 0 || size == 0 || size > kMaxPageBytes) return false;
  page.resize(size);
  return ReceiveAll(fd, page.data(), page.size(), budget);
}

// Helper side: exactly `size` bytes, or false at the end of input or on an error.
bool ReadFull(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Each page gets the whole CPU allowance again, counted from what the helper used so far. The
// hard limit stays as inherited: a lowered one could not be raised for the next page.
void AllowCpuForOnePage() {
  rusage used{};
  rlimit cpu{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &cpu) != 0) return;
  const rlim_t seconds = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 +
                         kPdfPageBudgetMs / 1000 + 2;
  cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? seconds : std::min(seconds, cpu.rlim_max);
  ::setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace

std::int64_t PdfPagesWithoutHelper() { return gPagesWithoutHelper.load(); }

void SetReaderCancelFlag(const std::atomic<bool>* flag) { tCancel = flag; }

bool ReaderCancelled() { return tCancel && tCancel->load(); }

PdfPageHelperScope::PdfPageHelperScope() { ++tHelper.scopes; }

PdfPageHelperScope::~PdfPageHelperScope() {
  if (--tHelper.scopes == 0) tHelper.End();
}

std::vector<std::uint8_t> RenderPdfFirstPageBounded(const std::string& path, int budgetMs) {
  Helper& helper = tHelper;
  if (helper.pid > 0 && ::waitpid(helper.pid, nullptr, WNOHANG) == helper.pid) {
    // It died while idle (killed from outside, say): collected here, and a fresh one draws
    // this page, so a book does not lose its cover to the one before.
    helper.pid = -1;
    helper.End();
  }
  if (helper.pid <= 0) {
    const std::string program = HelperPath();
    if (program.empty()) {
      ++gPagesWithoutHelper;
      return {};
    }
    if (ReaderCancelled() || path.empty() || path.size() > kMaxPathBytes) return {};
    if (!helper.Start(program)) return {};
  } else if (ReaderCancelled() || path.empty() || path.size() > kMaxPathBytes) {
    return {};
  }

  std::vector<std::uint8_t> page;
  // Over the budget, cancelled, gone, or a page it could not draw (which may have left its
  // memory in any state): the next page gets a fresh helper.
  const bool served = Exchange(helper.pid, helper.fd, path, budgetMs, page);
  if (!served) page.clear();
  if (!served || helper.scopes == 0) helper.End();
  return page;
}

int PdfPageHelperMain(int argc, char** /*argv*/) {
  if (argc != 1) return 2;
  // Never outlive an import that was killed meanwhile, and never draw for long on our own.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
    // A page that claims a giant image fails its allocation here instead of taking the machine.
    // (A sanitizer's shadow memory needs terabytes of address space: no limit under one.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit memory{kPdfPageMemoryBytes, kPdfPageMemoryBytes};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  // The answers get a descriptor of their own: whatever poppler or a library under it might
  // print on standard output must not be read as one.
  const int answers = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) return 1;
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  for (;;) {
    std::uint8_t head[4];
    // The end of input: the import is done with this helper.
    if (!ReadFull(0, head, sizeof head)) return 0;
    const std::uint32_t length = GetLength(head);
    if (length == 0 || length > kMaxPathBytes) return 1;
    std::string path(length, '\0');
    if (!ReadFull(0, reinterpret_cast<std::uint8_t*>(path.data()), length)) return 1;
    AllowCpuForOnePage();
    std::vector<std::uint8_t> page;
    try {
      page = RenderPdfFirstPage(path);
    } catch (...) {
      page.clear();
    }
    std::uint8_t answer[5] = {static_cast<std::uint8_t>(page.empty() ? 1 : 0)};
    PutLength(answer + 1, static_cast<std::uint32_t>(page.size()));
    if (!WriteFull(answers, answer, sizeof answer) ||
        !WriteFull(answers, page.data(), page.size())) {
      return 1;
    }
  }
}

}  // namespace quillery
