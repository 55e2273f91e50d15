/*
 * Checks that a reset restores the load values, that each text setter cuts at its buffer's size
 * less one, and that an empty language code leaves the current one in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/settings.h"

namespace {

class Settings : public ::testing::Test {
 protected:
  // Resetting on both sides keeps the globals one test sets from reaching another.
  void SetUp() override { UPDTSettingsReset(); }
  void TearDown() override { UPDTSettingsReset(); }
};

}  // namespace

TEST_F(Settings, ResetGivesTheLoadValues) {
  UPDTSetVolumePath("/volume2");
  groupUpdate = 1;
  finalStage = 'S';
  noRollback = 1;
  UPDTSettingsReset();
  EXPECT_STREQ(volumePath, "");
  EXPECT_EQ(groupUpdate, 0);
  EXPECT_EQ(finalStage, 'R');
  EXPECT_EQ(noRollback, 0);
}

TEST_F(Settings, LongValuesAreCutToTheirBuffers) {
  struct Case {
    void (*set)(const char *);
    const char *buffer;
    size_t size;
  };
  const Case cases[] = {
      {UPDTSetVolumePath, volumePath, kVolumePathSize},
      {UPDTSetUpdaterDir, updaterDir, kUpdaterDirSize},
      {UPDTSetLanguageCode, languageCode, kLanguageCodeSize},
      {UPDTSetProgramPath, programPath, kProgramPathSize},
      {UPDTSetRecoverRoot, recoverRoot, kRecoverRootSize},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // A value of size minus one fits exactly. One ten past the size is cut, so for languageCode
    // (size 8) eighteen 'b' keep seven.
    const std::string exact(c.size - 1, 'a');
    c.set(exact.c_str());
    EXPECT_EQ(std::string(c.buffer), exact);
    const std::string longer = std::string(c.size + 10, 'b');
    c.set(longer.c_str());
    EXPECT_EQ(std::string(c.buffer), longer.substr(0, c.size - 1));
  }
}

TEST_F(Settings, EmptyLanguageKeepsTheCurrentOne) {
  UPDTSetLanguageCode("enu");
  UPDTSetLanguageCode("");
  EXPECT_STREQ(languageCode, "enu");
  UPDTSetLanguageCode("chs");
  EXPECT_STREQ(languageCode, "chs");
}
