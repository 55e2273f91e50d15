// The factory partition check. On this platform no model needs a factory
// upgrade; the verification of the lists is exercised on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <appliance.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "appliance_log_matchers.h"
#include "units/factory/factory.h"
#include "settings/settings.h"
#include "vexa.h"

using namespace updater_test;

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";

// One line of a checksum list for dir/relative, as the patch tools write it.
std::string ListLine(const std::string &dir, const std::string &relative) {
  const std::string path = dir + "/" + relative;
  const appliance::RunResult cksum = appliance::Run({"/usr/bin/cksum", "-o", "3", path});
  EXPECT_EQ(cksum.status, 0);
  char crc[32] = {};
  long long size = 0;
  EXPECT_EQ(sscanf(cksum.out.c_str(), "%31s %lld", crc, &size), 2);
  int64_t offset = -1;
  int64_t sum = 0;
  int64_t sampleSize = 0;
  EXPECT_EQ(VEXACksumFileSampleGet(path.c_str(), &offset, &sum, &sampleSize), 0);
  return std::string(crc) + " " + std::to_string(size) + " " + relative + " " +
         std::to_string(sampleSize + offset) + " " + std::to_string(sum) + "\n";
}

// A directory below the mount point with one file and its valid list.
void MakeListedDir(const std::string &dir, const std::string &content) {
  appliance::WriteFile(dir + "/file", content);
  appliance::WriteFile(dir + "/checksum.vexa", ListLine(dir, "file"));
}

// The need a model with factory parts would report, and how often it was asked.
int gNeed = 0;
int gNeedCalls = 0;
// Counts calls so the tests can see how many attempts the loop made.
int CountedNeed() {
  ++gNeedCalls;
  return gNeed;
}

class FactoryUpdateByNeed : public ::testing::Test {
 protected:
  // Resets groupUpdate and the counters, so no test inherits another's group mode or need.
  void SetUp() override {
    UPDTSettingsReset();
    gNeed = 0;
    gNeedCalls = 0;
  }
  void TearDown() override { UPDTSettingsReset(); }

  // The lock and the install flag are back as they were, nothing mounted.
  static void ExpectPartitionReleased() {
    EXPECT_EQ(appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
    EXPECT_EQ(appliance::ReadFile("/proc/mounts").find(kBootMount), std::string::npos);
  }
};

}  // namespace

TEST(FactoryNeed, LogsTheHardwareVersion) {
  appliance::WriteFile(kHWVersion, "VX1815-j\n");
  EXPECT_EQ(VEXAFactoryNeedUpgrade(), 0);
  // The hardware file reads VX1815-j, yet the logged model is VX1815.
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model VX1815 needs no factory upgrade)"), 1);
}

TEST(FactoryUpdate, NothingNeededLeavesPartitionAndLockAlone) {
  appliance::WriteFile(kHWVersion, "VX1815-j\n");
  int flag = 7;
  // The preset 7 is overwritten with 0, and need 0 means nothing is mounted.
  EXPECT_EQ(VEXAFactoryUpdate(&flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(appliance::ReadFile("/proc/sys/kernel/vexa_install_flag"), "0");
  EXPECT_EQ(appliance::ReadFile("/proc/mounts").find(kBootMount), std::string::npos);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model .*)"), 1);
}

TEST(FactoryUpdate, NullFlagGives21) {
  EXPECT_EQ(VEXAFactoryUpdate(nullptr), 21);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Error parameter)"), 1);
  // The need is never asked when the flag pointer is null.
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ This model .*)"), 0);
}

TEST(FactoryVerify, NeedZeroIsRefused) {
  EXPECT_EQ(VEXAFactoryVerifyPatch(0), -1);
  EXPECT_EQ(CountSyslog(R"(VEXAFactoryVerifyPatch\([0-9]+\): invalid parameters\.)"), 1);
}

TEST(FactoryVerify, NeedSelectsTheListsToCheck) {
  const std::string grub = std::string(kBootMount) + "/boot/grub";
  MakeListedDir(grub, "grub files");
  MakeListedDir(kBootMount, "root files");
  struct Case {
    int need;
    bool breakGrub;
    bool breakRoot;
    int result;
    int failures;  // "fail to verify checksum." lines
  };
  // Need 2 passes with a broken grub file, and need 3 with both broken logs a single failure,
  // because verification stops at boot/grub/.
  const Case cases[] = {
      {1, false, true, 0, 0},   // only boot/grub/ is checked
      {1, true, false, -1, 1},
      {2, true, false, 0, 0},   // only the root is checked
      {2, false, true, -1, 1},
      {3, false, false, 0, 0},
      {3, true, true, -1, 1},   // the root is not looked at after a failure
      {3, false, true, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "need " << c.need << " grub broken " << c.breakGrub
                                      << " root broken " << c.breakRoot);
    // Rebuilt every case, so a file broken in an earlier case does not carry over.
    MakeListedDir(grub, "grub files");
    MakeListedDir(kBootMount, "root files");
    if (c.breakGrub) appliance::WriteFile(grub + "/file", "changed grub");
    if (c.breakRoot) appliance::WriteFile(std::string(kBootMount) + "/file", "changed root");
    appliance::ClearSyslog();
    EXPECT_EQ(VEXAFactoryVerifyPatch(c.need), c.result);
    EXPECT_EQ(CountSyslog(R"(VEXAFactoryVerifyPatch\([0-9]+\): fail to verify checksum\.)"),
              c.failures);
  }
}

TEST_F(FactoryUpdateByNeed, VerifiedPartitionPassesAtTheFirstAttempt) {
  // Mounted only to write a valid root list onto the partition itself, then released before the
  // call.
  ASSERT_EQ(VEXABoot1Mount(), 0);
  MakeListedDir(kBootMount, "factory kernel");
  VEXABoot1Umount();
  gNeed = 2;
  int flag = 7;
  EXPECT_EQ(VEXAFactoryUpdateByNeed(CountedNeed, &flag), 0);
  EXPECT_EQ(flag, 0);
  // Success on the first attempt asks the need only once.
  EXPECT_EQ(gNeedCalls, 1);
  EXPECT_EQ(CountSyslog(R"(.*fail to verify checksum\.)"), 0);
  ExpectPartitionReleased();
}

TEST_F(FactoryUpdateByNeed, FailedVerificationIsTriedFiveTimes) {
  gNeed = 1;  // the empty partition has no boot/grub/ list
  int flag = 7;
  // Every attempt mounts, fails verification and unmounts, so five attempts give 21, each logging
  // its own retry number at LOG_ERR.
  EXPECT_EQ(VEXAFactoryUpdateByNeed(CountedNeed, &flag), 21);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(gNeedCalls, 5);
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(CountSyslogAt("updater:[0-9]+ failed to verify images, retry " +
                               std::to_string(attempt),
                           LOG_ERR),
              1);
  }
  EXPECT_EQ(CountSyslog(R"(VEXAFactoryVerifyPatch\([0-9]+\): fail to verify checksum\.)"), 5);
  ExpectPartitionReleased();
}

TEST_F(FactoryUpdateByNeed, GroupUpdateStopsAtTheFirstFailedVerification) {
  // In group mode the first failed verification ends the loop and raises the flag.
  groupUpdate = 1;
  gNeed = 3;
  int flag = 0;
  EXPECT_EQ(VEXAFactoryUpdateByNeed(CountedNeed, &flag), 21);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(gNeedCalls, 1);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ failed to verify images, retry 0)"), 1);
  ExpectPartitionReleased();
}

TEST_F(FactoryUpdateByNeed, NegativeNeedIsRetriedWithoutMounting) {
  gNeed = -4;
  int flag = 7;
  // The need itself, -4, is the result after five attempts, each logged at LOG_INFO.
  EXPECT_EQ(VEXAFactoryUpdateByNeed(CountedNeed, &flag), -4);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(gNeedCalls, 5);
  EXPECT_EQ(CountSyslogAt(R"(updater:[0-9]+ failed to update factory partition, retry [0-4])", LOG_INFO),
            5);
  ExpectPartitionReleased();
}

TEST_F(FactoryUpdateByNeed, UnmountablePartitionGives21) {
  // Without the device node each mount fails, so all five attempts give 21 and verification is
  // never reached.
  ASSERT_EQ(unlink("/dev/vexaboot1"), 0);
  gNeed = 2;
  int flag = 7;
  EXPECT_EQ(VEXAFactoryUpdateByNeed(CountedNeed, &flag), 21);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(CountSyslog(R"(updater:[0-9]+ Failed to mount factory partition)"), 5);
  EXPECT_EQ(CountSyslog(R"(.*failed to verify images.*)"), 0);
  ExpectPartitionReleased();
}
