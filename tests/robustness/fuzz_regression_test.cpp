// SPDX-License-Identifier: GPL-3.0-or-later
// Inputs that fuzzing found to misbehave, run through the normal code. Each file in
// fuzz_regressions/ is named after what it does wrong.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "imaging/thumbnails.h"
#include "tests/support/test_support.h"

namespace quillery {
namespace {

std::vector<std::uint8_t> Regression(const std::string& name) {
  const std::string bytes = test::ReadFile(std::string(QUILLERY_SOURCE_DIR) +
                                           "/tests/robustness/fuzz_regressions/" + name);
  return {bytes.begin(), bytes.end()};
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 51-byte PNG whose text chunk claims 400 MB: the decoder must not allocate and clear what
// the chunk claims before finding the file too short. (Each test runs in its own process, so
// the peak resident size is this input's.)
TEST(FuzzRegressions, PngChunkClaimingMoreThanTheFileAllocatesNothingLarge) {
  const auto bytes = Regression("png-text-chunk-claims-400mb.png");
  ASSERT_EQ(bytes.size(), 51u);
  const long before = PeakResidentKiB();
  EXPECT_FALSE(MakeThumbnail(bytes).has_value());
  EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace quillery
