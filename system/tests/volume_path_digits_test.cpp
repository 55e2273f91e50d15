// Every decimal digit is part of a volume number, in every place of it.
#include <gtest/gtest.h>

#include <string>

#include "vexa.h"

namespace {

// For each digit d, the paths put d alone, before a slash, after a leading 1 and before a trailing
// 1, for both internal and X volumes. For example, d = '7' gives /volume17 as 17 and /volume71/ as
// 71.
TEST(VolumeNumbers, EveryDigitBelongsToTheNumber) {
  for (char digit = '0'; digit <= '9'; ++digit) {
    const int value = digit - '0';
    const struct {
      std::string path;
      int type, number;
    } cases[] = {
        {std::string("/volume") + digit, 1, value},
        {std::string("/volume") + digit + "/share", 1, value},
        {std::string("/volume1") + digit, 1, 10 + value},
        {std::string("/volume") + digit + "1/", 1, value * 10 + 1},
        {std::string("/volumeX") + digit, 2, value},
        {std::string("/volumeX") + digit + "/d", 2, value},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      VEXAVolumePathInfo info{-1, -1};
      ASSERT_EQ(VEXAVolumePathParse(c.path.c_str(), &info), 1);
      EXPECT_EQ(info.type, c.type);
      EXPECT_EQ(info.number, c.number);
      VEXAVolumeRootPathInfo root{};
      // Appending /x yields a path that the root lookup accepts in every case; only the type is
      // compared.
      ASSERT_EQ(VEXAVolumeRootPathGet((c.path + "/x").c_str(), &root), 0);
      EXPECT_EQ(root.type, c.type);
    }
  }
  VEXAVolumePathInfo info{};
  // 1234567890 has ten digits yet stays below 2147483647, so atoi reads it whole.
  ASSERT_EQ(VEXAVolumePathParse("/volume1234567890/s", &info), 1);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.number, 1234567890);
}

}  // namespace
