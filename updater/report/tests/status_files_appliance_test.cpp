// Progress, message and update-log writers on the appliance's fixed files.
#include <gtest/gtest.h>

#include <string>

#include <appliance.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appliance_log_matchers.h"
#include "report/report.h"

using namespace updater_test;

TEST(Progress, ValuesAreCappedAt100AndNegativesKept) {
  struct Case {
    char stage;
    int value;
    const char *text;
  };
  const Case cases[] = {
      {'P', 150, "P:100:      "},
      {'A', -21, "A:-21:      "},
      {'C', 0, "C:0:        "},  // the tail of the longer text before it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UPDTSetProgress(c.stage, c.value), 0);
    EXPECT_EQ(appliance::ReadFile(kProgress), c.text);
  }
}

TEST(Progress, ReadyOverPatchingLeavesBlanksBehind) {
  ASSERT_EQ(UPDTSetProgress('P', 100), 0);
  ASSERT_EQ(UPDTSetProgress('R', 0), 0);
  EXPECT_EQ(appliance::ReadFile(kProgress), "R:0:        ");
}

TEST(Progress, PlantedLinkIsNotFollowedButReplaced) {
  appliance::WriteFile("/etc/precious", "keep");
  ASSERT_EQ(symlink("/etc/precious", kProgress), 0);
  EXPECT_EQ(UPDTSetProgress('A', 0), 0);
  EXPECT_EQ(appliance::ReadFile("/etc/precious"), "keep");
  struct stat st{};
  ASSERT_EQ(lstat(kProgress, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(appliance::ReadFile(kProgress), "A:0:      ");
}

TEST(Message, IsCutToTheTextJustWritten) {
  ASSERT_EQ(UPDTSetMessage("extramsg", "a message much longer than the next"), 0);
  ASSERT_EQ(UPDTSetMessage("extramsg", "abc"), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/update.message"), "extramsg=\"abc\"");
}

TEST(Message, LongTextIsCutTo1023Bytes) {
  const std::string value(2000, 'm');
  ASSERT_EQ(UPDTSetMessage("extramsg", value.c_str()), 0);
  const std::string text = appliance::ReadFile("/tmp/update.message");
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, ("extramsg=\"" + value).substr(0, 1023));
}

TEST(UpdateLog, AppendsTimeTabAndMessage) {
  UPDTWriteLog(nullptr);
  EXPECT_FALSE(Exists(kUpdateLog));
  UPDTWriteLog("Start of the update...");
  UPDTWriteLog("100% done, 50%s");
  EXPECT_EQ(UpdateLogMessages(),
            (std::vector<std::string>{"Start of the update...", "100% done, 50%s"}));
}
