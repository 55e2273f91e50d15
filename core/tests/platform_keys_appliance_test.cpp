#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include <appliance.h>

#include "vlibc.h"

namespace {

constexpr const char kConf[] = "/etc.defaults/vexainfo.conf";
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";

// The answers are cached per process: each question is asked in a child
// that has not asked anything yet.
int InFreshProcess(const std::function<int()> &question) {
  const pid_t pid = fork();
  if (pid == 0) _exit(question());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool Exists(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

bool Logged(const std::string &pattern) {
  const std::regex re(pattern);
  for (const auto &line : appliance::SyslogLines()) {
    if (std::regex_search(line.message, re)) return true;
  }
  return false;
}

}  // namespace

TEST(PlatformKeys, AnswersFromTheConfiguration) {
  struct Case {
    const char *line;
    int (*predicate)();
    int expected;
  } cases[] = {
      {"usbnook=yes", VLIBCConfIsUsbNook, 1},
      {"usbnook=Yes", VLIBCConfIsUsbNook, 1},
      {"usbnook=YES", VLIBCConfIsUsbNook, 1},
      {"usbnook=\"yes\"", VLIBCConfIsUsbNook, 1},
      {"usbnook=yes2", VLIBCConfIsUsbNook, 0},
      {"usbnook=yesss", VLIBCConfIsUsbNook, 0},  // five characters do not fit
      {"usbnook=", VLIBCConfIsUsbNook, 0},
      {"other=yes", VLIBCConfIsUsbNook, 0},
      {"supportuart2=yes", VLIBCConfSupportUart2, 1},
      {"supportuart2=Yes", VLIBCConfSupportUart2, 0},  // compared with case
      {"supportraid=Yes", VLIBCConfSupportRaid, 1},
      {"supportraid=no", VLIBCConfSupportRaid, 0},
      {"vexabios=\"vmplat64\"", VLIBCConfIsVMPlatform, 1},
      {"vexabios=vmplat64", VLIBCConfIsVMPlatform, 1},
      {"vexabios=vmplat64x", VLIBCConfIsVMPlatform, 0},
      {"vexabios=VMPLAT64", VLIBCConfIsVMPlatform, 0},
      {"vexabios=vmplat64-and-more-than-sixteen", VLIBCConfIsVMPlatform, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    appliance::WriteFile(kConf, std::string("# platform\n") + c.line + "\n");
    EXPECT_EQ(InFreshProcess(c.predicate), c.expected);
  }
}

TEST(PlatformKeys, KeyIsYesIsReadAtEveryCall) {
  appliance::WriteFile(kConf, "support_emmc_boot=yes\n");
  EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 1);
  appliance::WriteFile(kConf, "support_emmc_boot=no\n");
  EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 0);
  EXPECT_EQ(VLIBCConfKeyIsYes("absent_key"), 0);
}

TEST(PlatformKeys, CachedAnswersIgnoreLaterChanges) {
  appliance::WriteFile(kConf,
                       "usbnook=yes\nvexabios=vmplat64\nsupportraid=yes\nsupportuart2=yes\n"
                       "support_dual_head=yes\n");
  EXPECT_EQ(InFreshProcess([] {
              const int first = VLIBCConfIsUsbNook() + VLIBCConfIsVMPlatform() +
                                VLIBCConfSupportRaid() + VLIBCConfSupportUart2() +
                                VLIBCConfSupportDualHead();
              appliance::WriteFile(kConf, "usbnook=no\n");
              unlink(kDualHead);
              const int second = VLIBCConfIsUsbNook() + VLIBCConfIsVMPlatform() +
                                 VLIBCConfSupportRaid() + VLIBCConfSupportUart2() +
                                 VLIBCConfSupportDualHead();
              return first * 10 + second;
            }),
            55);
}

TEST(PlatformKeys, FailedReadIsCachedToo) {
  unlink(kConf);
  EXPECT_EQ(InFreshProcess([] {
              const int first = VLIBCConfIsUsbNook();
              appliance::WriteFile(kConf, "usbnook=yes\n");
              return first * 10 + VLIBCConfIsUsbNook();
            }),
            0);
}

TEST(PlatformKeys, MissingConfigurationAnswersNoEverywhere) {
  unlink(kConf);
  for (int (*predicate)() : {VLIBCConfIsUsbNook, VLIBCConfIsVMPlatform, VLIBCConfSupportRaid,
                             VLIBCConfSupportUart2, VLIBCConfSupportDualHead}) {
    EXPECT_EQ(InFreshProcess(predicate), 0);
  }
  EXPECT_EQ(InFreshProcess([] { return VLIBCConfKeyIsYes("support_emmc_boot"); }), 0);
  EXPECT_TRUE(Exists(kNotDualHead));
  EXPECT_FALSE(Exists(kDualHead));
}

TEST(DualHead, DecidedOnceAndKeptInAMarker) {
  appliance::WriteFile(kConf, "support_dual_head=\"Yes\"\n");
  EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
  EXPECT_TRUE(Exists(kDualHead));
  EXPECT_FALSE(Exists(kNotDualHead));
  // A later process answers from the marker, whatever the file says now.
  appliance::WriteFile(kConf, "support_dual_head=no\n");
  EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
}

TEST(DualHead, MarkersWinOverTheConfiguration) {
  struct Case {
    bool dualMarker, notDualMarker;
    const char *conf;
    int expected;
  } cases[] = {
      {true, true, "support_dual_head=no\n", 1},  // the dual-head marker is looked at first
      {false, true, "support_dual_head=yes\n", 0},
      {true, false, "support_dual_head=no\n", 1},
      {false, false, "support_dual_head=no\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.dualMarker) + std::to_string(c.notDualMarker));
    unlink(kDualHead);
    unlink(kNotDualHead);
    if (c.dualMarker) appliance::WriteFile(kDualHead, "");
    if (c.notDualMarker) appliance::WriteFile(kNotDualHead, "");
    appliance::WriteFile(kConf, c.conf);
    EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), c.expected);
  }
}

TEST(DualHead, LinkPlantedAsMarkerIsNotFollowed) {
  // A dangling link counts as no marker, and touching the marker must not
  // create the link's target.
  ASSERT_EQ(symlink("/etc/planted-by-someone", kDualHead), 0);
  appliance::WriteFile(kConf, "support_dual_head=yes\n");
  appliance::ClearSyslog();
  EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
  EXPECT_FALSE(Exists("/etc/planted-by-someone"));
  EXPECT_TRUE(Logged("^file_touch:[0-9]+ file exist: /tmp/\\.dualhead, errno=File exists$"));
  EXPECT_TRUE(Logged("^conf_support_dual_head:[0-9]+ Failed to touch '/tmp/\\.dualhead'$"));
}

TEST(FileTouch, LogsWhatItCannotCreate) {
  ASSERT_EQ(mkdir("/tmp/a-directory", 0755), 0);
  ASSERT_EQ(symlink("/tmp/no-such-target", "/tmp/a-dangling-link"), 0);
  // The reason logged is the one creation failed for.
  struct Case {
    const char *path, *reason;
  } cases[] = {
      {"/tmp/no-such-dir/file", "No such file or directory"},
      {"/tmp/a-directory", "File exists"},
      {"/tmp/a-dangling-link", "File exists"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    appliance::ClearSyslog();
    EXPECT_EQ(VLIBCFileTouch(c.path), -1);
    EXPECT_TRUE(Logged(std::string("^file_touch:[0-9]+ file exist: ") + c.path +
                       ", errno=" + c.reason + "$"));
  }
  appliance::ClearSyslog();
  EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
  EXPECT_TRUE(Logged("^file_touch:[0-9]+ Bad parameters$"));
}
