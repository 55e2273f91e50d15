// The progress scale of a decompression: 0 to 70 over the archive's
// announced size.
#include <gtest/gtest.h>

#include <cstdint>

#include "stages/staging/staging.h"

namespace {

// The expected values show four rules: only whole KB written count, so 1023 bytes against 1 KB
// give 0; 1024000 bytes against 1000 KB give 70; results stop at 700; and an extract size of zero
// or below gives 0.
TEST(DecompressionProgress, FollowsTheWrittenShareOfTheExtractSize) {
  struct Case {
    const char *what;
    // Bytes written so far.
    int64_t size;
    // The announced size, in KB.
    int64_t extractsize;
    int progress;
  } cases[] = {
      {"nothing written yet", 0, 1000, 0},
      {"half", 512000, 1000, 35},
      {"90 percent truncates to 62", 921600, 1000, 62},
      {"complete", 1024000, 1000, 70},
      {"a partial KB does not count", 1023, 1, 0},
      {"143 percent", 143 * 1024, 100, 100},
      {"144 percent", 144 * 1024, 100, 100},
      {"far past the announced size", 10 * 1024 * 1024, 1, 700},
      {"the largest file", INT64_MAX, 1, 700},
      {"no extract size", 512000, 0, 0},
      {"a negative extract size", 512000, -5, 0},
  };
  for (const Case &c : cases) {
    // Names the failing row in the test's output.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UPDTDecompressionProgress(c.size, c.extractsize), c.progress);
  }
}

}  // namespace
