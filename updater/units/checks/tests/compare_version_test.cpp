// Comparing dotted version texts.
#include <gtest/gtest.h>

#include <string>

#include "units/checks/checks.h"

namespace {

// Null on either side gives 0. An empty text sorts below a non-empty one. A text with an extra
// field is greater ("1.0" > "1"). Fields compare as numbers ("1.2" < "1.10"). The names alpha <
// beta < rc sort below every number, including 0, and ignore case. Other names count as 0. An
// empty middle field equals 0 ("1..2" == "1.0.2"), while a trailing dot adds no field ("1." == "1"
// but "1.0" > "1").
TEST(UPDTCompareVersionString, FieldByFieldWithPreReleaseNamesBelowReleases) {
  // 31 characters: what a text is compared on.
  const std::string first31 = "1.2.3.4.5.6.7.8.9.1.2.3.4.5.6.7";
  ASSERT_EQ(first31.size(), 31u);
  const struct {
    const char *a;
    const char *b;
    int result;
  } cases[] = {
      {nullptr, "1", 0},
      {"1", nullptr, 0},
      {nullptr, nullptr, 0},
      {"", "1", -1},
      {"1", "", 1},
      {"", "", 0},
      {"1.0", "1", 1},
      {"1", "1.0", -1},
      {"2.0", "2.0", 0},
      {"1.2.3", "1.2.4", -1},
      {"1.2", "1.10", -1},
      {"10.0", "9.9", 1},
      {"1.beta", "1.rc", -1},
      {"1.rc", "1.beta", 1},
      {"1.alpha", "1.0", -1},
      {"0", "alpha", 1},
      {"beta", "alpha", 1},
      {"1.RC", "1.rc", 0},
      {"1.ALPHA", "1.Alpha", 0},
      {"1.rc1", "1.0", 0},  // not a name it knows: 0
      {"1.x", "1.0", 0},
      {"1.1rc", "1.1", 0},  // the number its digits form
      {"3.-1", "3.0", -1},
      {"1.5", "1.", 1},
      {"1.", "1.5", -1},
      {"1.", "1.0", 0},
      {"1.0", "1.", 0},
      {"1.", "1", 0},
      {"1", "1.", 0},
      {"1..2", "1.0.2", 0},
      {"2.0.1", "2.0", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.result);
  }

  // The eight characters past the 31st are ignored, so both directions compare equal.
  const std::string forty = first31 + ".99999999";
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(UPDTCompareVersionString(forty.c_str(), first31.c_str()), 0);
  EXPECT_EQ(UPDTCompareVersionString(first31.c_str(), forty.c_str()), 0);
  // The 31st character still counts.
  const std::string lastDiffers = first31.substr(0, 30) + "8" + ".55555555";
  EXPECT_EQ(UPDTCompareVersionString(lastDiffers.c_str(), forty.c_str()), 1);
}

}  // namespace
