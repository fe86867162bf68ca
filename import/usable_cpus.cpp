// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillery {

namespace {

// Works out a CPU count from the affinity mask and the cgroup quotas. UsableCpus counts the mask
// first, then takes this process's cgroup path from /proc/self/cgroup and walks from that folder
// up to the mount, keeping the smallest quota on the way; the v1 folders are tried only when v2
// gives no quota. The parsers work on text alone and answer nothing for what they do not
// understand, so a missing file, which reads as empty text, counts as no limit. Nothing is kept
// between calls.
std::optional<long long> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be one number: empty text, "12x" and a value too big for long long all
  // give nothing.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<int> QuotaCpus(long long quota, long long period) {
  // The -1 that v1 writes for "no quota" ends here, and a zero period never reaches the division.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a part of a CPU counts as one: 150000 per 100000 gives 249999 / 100000 = 2.
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::clamp<long long>(cpus, 1, 1 << 16));
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (s.size() > 65536) s.resize(65536);
  return s;
}

// "/sys/fs/cgroup" + path, and each folder above it: a limit set on a parent holds too.
std::optional<int> SmallestQuotaUpward(const std::string& mount, std::string path, bool v2) {
  std::optional<int> smallest;
  while (true) {
    const std::string dir = mount + (path == "/" ? std::string() : path);
    std::optional<int> here;
    if (v2) {
      here = CpusFromCgroupV2Max(ReadSmallFile(dir + "/cpu.max"));
    } else {
      here = CpusFromCgroupV1(ReadSmallFile(dir + "/cpu.cfs_quota_us"),
                              ReadSmallFile(dir + "/cpu.cfs_period_us"));
    }
    if (here && (!smallest || *here < *smallest)) smallest = here;
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    // "/a/b" becomes "/a", then "/", which reads the mount itself and ends the loop; a path
    // without any slash also goes to "/", so the walk always ends.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return smallest;
}

}  // namespace

std::optional<int> CpusFromCgroupV2Max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = ParseInteger(quota);
  // The line feed that ends the file is still in this part; ParseInteger strips it.
  const auto p = ParseInteger(text.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return QuotaCpus(*q, *p);
}

std::optional<int> CpusFromCgroupV1(std::string_view quota, std::string_view period) {
  const auto q = ParseInteger(quota);
  const auto p = ParseInteger(period);
  if (!q || !p) return std::nullopt;
  return QuotaCpus(*q, *p);
}

std::string CgroupPathFromProc(std::string_view procSelfCgroup, bool v2) {
  while (!procSelfCgroup.empty()) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    procSelfCgroup =
        end == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(end + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (v2) {
      if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    std::size_t start = 0;
    while (start <= controllers.size()) {
      const std::size_t comma = controllers.find(',', start);
      // Names are compared whole, so "cpu,cpuacct" matches at its first name while "cpuset" does
      // not match.
      const std::string_view name = controllers.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (name == "cpu") return std::string(path);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return {};
}

int UsableCpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the core count stands in, and
  // it may itself be 0 when unknown.
  if (cpus <= 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    cpus = cores > 0 ? static_cast<int>(cores) : 1;
  }
  const std::string proc = ReadSmallFile("/proc/self/cgroup");
  std::optional<int> quota;
  const std::string v2 = CgroupPathFromProc(proc, true);
  if (!v2.empty()) quota = SmallestQuotaUpward("/sys/fs/cgroup", v2, true);
  if (!quota) {
    const std::string v1 = CgroupPathFromProc(proc, false);
    if (!v1.empty()) {
      quota = SmallestQuotaUpward("/sys/fs/cgroup/cpu,cpuacct", v1, false);
      if (!quota) quota = SmallestQuotaUpward("/sys/fs/cgroup/cpu", v1, false);
    }
  }
  // A quota only lowers the count: 2 CPUs of quota on an 8-CPU mask give 2, 16 leave 8.
  if (quota && *quota < cpus) cpus = *quota;
  return std::max(cpus, 1);
}

}  // namespace quillery
