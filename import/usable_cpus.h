// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How many CPUs this process may really use: the machine's cores are not the answer under a
// CPU affinity mask (taskset, a container's cpuset) or a cgroup CPU quota, and a pool sized by
// the cores then runs more threads than it can feed, each holding its memory.
#include <optional>
#include <string>
#include <string_view>

namespace quillery {

// The smallest of: the CPUs of the affinity mask, the cgroup v2 quota (cpu.max), the cgroup v1
// quota (cpu.cfs_quota_us / cpu.cfs_period_us); a quota rounds up. At least 1.
int UsableCpus();

// The CPUs a quota allows, from the text of cgroup v2's cpu.max ("max 100000" or
// "200000 100000"); nothing when there is no quota or the text is not understood.
std::optional<int> CpusFromCgroupV2Max(std::string_view text);
// The same from cgroup v1's two files (quota -1 means none).
std::optional<int> CpusFromCgroupV1(std::string_view quota, std::string_view period);
// The cgroup path of this process from /proc/self/cgroup text: the v2 line ("0::/path"), or
// for v1 the line whose controllers include "cpu".
std::string CgroupPathFromProc(std::string_view procSelfCgroup, bool v2);

}  // namespace quillery
