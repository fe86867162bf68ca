// SPDX-License-Identifier: GPL-3.0-or-later
#include "import/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace quillery {
namespace {

// Checks how the CPU count is worked out from cgroup quota texts, from the cgroup path of a
// process and from the scheduler's affinity mask. The first two are tried on literal texts, so
// they give the same result on every machine. The last asks the running system and compares
// UsableCpus with the mask.
TEST(UsableCpus, QuotaTexts) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  // Quota divided by period, rounded up: 150000 over 100000 gives 2, and half a CPU still gives 1.
  // No limit, unreadable text, a zero period or a negative quota gives no value.
  const Case v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},      {"150000 100000", 2},
      {"50000 100000\n", 1},          {"", std::nullopt},          {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"-1 100000", std::nullopt},
  };
  for (const Case& c : v2) EXPECT_EQ(CpusFromCgroupV2Max(c.text), c.cpus) << c.text;
  EXPECT_EQ(CpusFromCgroupV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CpusFromCgroupV1("300000\n", "100000\n"), 3);
  EXPECT_EQ(CpusFromCgroupV1("", "100000"), std::nullopt);
}

// With true the "0::" line is used, with false the line whose controller list holds "cpu" as a
// whole name, so "cpuacct" alone does not match.
TEST(UsableCpus, CgroupPathOfThisProcess) {
  const char* v1 =
      "12:cpuset:/\n11:cpu,cpuacct:/user.slice/job\n0::/user.slice/user-0.slice/session.scope\n";
  EXPECT_EQ(CgroupPathFromProc(v1, true), "/user.slice/user-0.slice/session.scope");
  EXPECT_EQ(CgroupPathFromProc(v1, false), "/user.slice/job");
  EXPECT_EQ(CgroupPathFromProc("3:cpuacct:/a\n", false), "");
  EXPECT_EQ(CgroupPathFromProc("garbage", true), "");
}

// The affinity mask of the calling thread is what a pool started from it inherits.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  const int available = CPU_COUNT(&all);
  EXPECT_GE(UsableCpus(), 1);
  EXPECT_LE(UsableCpus(), available);
  // CPU 0 may be outside the mask, so the first allowed one is looked up.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int seen = 0;
  // The mask is narrowed in a thread of its own, leaving the test's own thread as it was. If
  // narrowing fails, seen stays 0 and the check fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) == 0) seen = UsableCpus();
  }).join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace quillery
