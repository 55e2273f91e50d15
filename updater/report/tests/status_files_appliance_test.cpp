// Progress, message and update-log writers on the appliance's fixed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <appliance.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appliance_log_matchers.h"
#include "report/report.h"
#include "vlibc.h"

using namespace updater_test;

// The cases run in order on the same file, so each expected text also holds what the case before
// it left: "A:-21:      " is 12 bytes, and the 10-byte "C:0:      " written over it in place keeps
// its last two blanks, giving "C:0:" and eight blanks.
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

// "P:100:      " leaves 12 bytes; the 10-byte ready text overwrites only the front, so two
// trailing blanks remain and a reader of the progress file must accept them.
TEST(Progress, ReadyOverPatchingLeavesBlanksBehind) {
  ASSERT_EQ(UPDTSetProgress('P', 100), 0);
  ASSERT_EQ(UPDTSetProgress('R', 0), 0);
  EXPECT_EQ(appliance::ReadFile(kProgress), "R:0:        ");
}

// The link at the progress name is removed and a regular file is made in its place, so the link's
// target keeps "keep".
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

// Unlike the progress file, the message file is cut to the length of the latest text, so nothing
// of the longer first message remains.
TEST(Message, IsCutToTheTextJustWritten) {
  ASSERT_EQ(UPDTSetMessage("extramsg", "a message much longer than the next"), 0);
  ASSERT_EQ(UPDTSetMessage("extramsg", "abc"), 0);
  EXPECT_EQ(appliance::ReadFile("/tmp/update.message"), "extramsg=\"abc\"");
}

// The 10-byte prefix extramsg=" plus 2000 bytes is cut to 1023, leaving 1013 m's and no closing
// quote.
TEST(Message, LongTextIsCutTo1023Bytes) {
  const std::string value(2000, 'm');
  ASSERT_EQ(UPDTSetMessage("extramsg", value.c_str()), 0);
  const std::string text = appliance::ReadFile("/tmp/update.message");
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, ("extramsg=\"" + value).substr(0, 1023));
}

// A null message writes nothing and does not create the log; a text with % signs is logged as it
// stands.
TEST(UpdateLog, AppendsTimeTabAndMessage) {
  UPDTWriteLog(nullptr);
  EXPECT_FALSE(Exists(kUpdateLog));
  UPDTWriteLog("Start of the update...");
  UPDTWriteLog("100% done, 50%s");
  EXPECT_EQ(UpdateLogMessages(),
            (std::vector<std::string>{"Start of the update...", "100% done, 50%s"}));
}

namespace {

// Another user's directory at the name, holding a file of theirs.
void PlantDirectory(const char *name) {
  // The directory is given to user 1234 after its file is written, so find's -user 1234 matches
  // the moved directory.
  ASSERT_EQ(mkdir(name, 0777), 0);
  appliance::WriteFile(std::string(name) + "/theirs", "R:0:");
  ASSERT_EQ(chown(name, 1234, 1234), 0);
}

// Exactly one "<name>.aside-..." in /tmp: the directory, as it was planted.
void ExpectMovedAsideWhole(const char *name) {
  // Drops the five-byte "/tmp/" prefix, leaving the bare name for find's -name pattern.
  const std::string base = std::string(name).substr(5);
  const appliance::RunResult aside =
      appliance::Run({"find", "/tmp", "-maxdepth", "1", "-name", base + ".aside-*", "-user", "1234", "-type", "d"});
  ASSERT_EQ(std::count(aside.out.begin(), aside.out.end(), '\n'), 1) << aside.out;
  // One match means one line of output; dropping its newline leaves the moved directory's path.
  const std::string moved = aside.out.substr(0, aside.out.size() - 1);
  EXPECT_EQ(appliance::ReadFile(moved + "/theirs"), "R:0:");
  EXPECT_EQ(CountSyslog("fixed_names:[0-9]+ Moved '" + std::string(name) + "' aside as '" + moved + "'"), 1);
}

}  // namespace

// UPDTSetMessageKey answers 1 on success and ends its line with a newline, unlike UPDTSetMessage.
TEST(StatusFiles, ADirectoryAtTheNameIsMovedAsideAndTheFileMadeAnew) {
  struct Case {
    const char *name;
    std::function<bool()> write;
    const char *text;
  } cases[] = {
      {kProgress, [] { return UPDTSetProgress('C', 30) == 0; }, "C:30:      "},
      {kMessageFile, [] { return UPDTSetMessage("extramsg", "ours") == 0; }, "extramsg=\"ours\""},
      {kMessageFile, [] { return UPDTSetMessageKey("extramsg", "ours") == 1; }, "extramsg=\"ours\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the previous case's file and moved directories, so only this case's move is counted.
    appliance::Run({"sh", "-c", "rm -rf /tmp/update.*"});
    PlantDirectory(c.name);
    // Cleared after planting, so the syslog holds only the write's own lines and the count of the
    // move line can be exactly one.
    appliance::ClearSyslog();
    EXPECT_TRUE(c.write());
    struct stat st{};
    ASSERT_EQ(lstat(c.name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(appliance::ReadFile(c.name), c.text);
    ExpectMovedAsideWhole(c.name);
  }
}

// Both old lines of the key go, one new line is added at the end, inner quotes stay unescaped, and
// the mode 0640 is kept.
TEST(MessageKey, ReplacesItsOwnLineInOursAndKeepsTheOthers) {
  appliance::WriteFile(kMessageFile, "other=\"kept\"\nextramsg=\"old\"\nextramsg=\"older\"\n", 0640);
  EXPECT_EQ(UPDTSetMessageKey("extramsg", "new \"quoted\""), 1);
  EXPECT_EQ(appliance::ReadFile(kMessageFile), "other=\"kept\"\nextramsg=\"new \"quoted\"\"\n");
  struct stat st{};
  ASSERT_EQ(lstat(kMessageFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The file belongs to user 1234, so its line is dropped and a new file owned by root holds only
// ours.
TEST(MessageKey, AFileThatIsNotOursAloneIsNotTakenOver) {
  // Another user's lines must not be read back as part of our message.
  appliance::WriteFile(kMessageFile, "can_continue=\"yes\"\n", 0666);
  ASSERT_EQ(chown(kMessageFile, 1234, 1234), 0);
  EXPECT_EQ(UPDTSetMessageKey("extramsg", "ours"), 1);
  EXPECT_EQ(appliance::ReadFile(kMessageFile), "extramsg=\"ours\"\n");
  struct stat st{};
  ASSERT_EQ(lstat(kMessageFile, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A mount point at the name can be neither removed nor moved aside; VLIBCErrGet gives the reason
// after each failed call.
TEST(MessageKey, WhatCanNeitherBeRemovedNorMovedIsReported) {
  ASSERT_EQ(mkdir(kMessageFile, 0755), 0);
  ASSERT_EQ(appliance::Run({"mount", "-t", "tmpfs", "tmpfs", kMessageFile}).status, 0);
  EXPECT_EQ(UPDTSetMessageKey("extramsg", "ours"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(UPDTSetMessageKey(nullptr, "ours"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  appliance::Run({"umount", kMessageFile});
}
