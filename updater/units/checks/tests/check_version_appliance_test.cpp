// The upgrade path from a running system to a patch: the messages it leaves
// for the user in the message file, the update log line of an accepted
// path and the lines it logs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <appliance.h>

#include "appliance_log_matchers.h"
#include "units/checks/checks.h"

namespace {

using updater_test::CountSyslog;

// Check() unlinks this file before each call, so Message() only sees what the latest call wrote.
constexpr char kMessage[] = "/tmp/update.message";
// Prefix of the block-list message; the package display names follow it, joined by "<br>".
const std::string kBlockHeader =
    "<span style=\"color:red\">The following installed packages are not supported in NXO 6.0. You must "
    "uninstall/disable the packages below before upgrading to NXO 6.0.</span><br><br>";

// versionCode is split by hundreds: 602 gives major 6, minor 2; 502 gives 5.2; 105 gives major 1.
// buildphase 3 shows up in the upgrade line when productversion is empty.
SystemInfo Running(int build, int versionCode = 602, const char *productversion = "6.2") {
  SystemInfo info{};
  info.major = versionCode / 100;
  info.minor = versionCode % 100;
  info.versionCode = versionCode;
  info.build = build;
  info.buildphase = 3;
  snprintf(info.productversion, sizeof info.productversion, "%s", productversion);
  snprintf(info.unique, sizeof info.unique, "vexa_x86_64_vx1000");
  snprintf(info.osName, sizeof info.osName, "NXO");
  return info;
}

// versionCode is major * 100 and productversion is "<major>.0", so the default gives 700 and
// "7.0"; unique matches Running's.
PatchVersionInfo Patch(int build, int major = 7) {
  PatchVersionInfo patch{};
  snprintf(patch.unique, sizeof patch.unique, "vexa_x86_64_vx1000");
  snprintf(patch.productversion, sizeof patch.productversion, "%d.0", major);
  patch.major = major;
  patch.build = build;
  patch.versionCode = major * 100;
  return patch;
}

// The message file as the user interface reads it; "" when absent.
std::string Message() {
  return updater_test::Exists(kMessage) ? appliance::ReadFile(kMessage) : std::string();
}

// One quoted extramsg line with its newline, as the check writes it.
std::string MessageLine(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

// A package counts as enabled through a regular empty file named "enabled" in its directory.
void EnablePackage(const std::string &id) { appliance::WriteFile("/var/packages/" + id + "/enabled", ""); }

// Keeps only the update-log lines of accepted paths, so an empty result shows that a rejected
// check wrote none.
std::vector<std::string> UpgradeLines() {
  std::vector<std::string> lines;
  for (const std::string &line : updater_test::UpdateLogMessages())
    if (line.starts_with("Upgrade from version")) lines.push_back(line);
  return lines;
}

class CheckVersion : public testing::Test {
 protected:
  // The check with *err preset to 42, from a clean message file.
  int Check(SystemInfo running, PatchVersionInfo patch, int isNetInstall = 0, int allowSame = 0) {
    unlink(kMessage);
    // 42 marks "not written": any other value after the call was set by the check.
    err_ = 42;
    return UPDTCheckVersion(&running, &patch, isNetInstall, allowSame, &err_);
  }
  int err_ = 42;
};

// Each version is one build below 5565 and the patch is far newer, so only the minimum-version
// rule can refuse it.
TEST_F(CheckVersion, OldSystemsAreToldWhichVersionToTakeFirst) {
  const struct {
    int versionCode;
    const char *message;
  } cases[] = {
      {200, "Please upgrade to NXO 2.1 first."},     {201, "Please upgrade to NXO 4.3 first."},
      {402, "Please upgrade to NXO 4.3 first."},     {403, "Please upgrade to NXO 5.0 first."},
      {499, "Please upgrade to NXO 5.0 first."},     {502, "Please upgrade to NXO 5.2-5565 first."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.versionCode);
    // Cleared per case so each expected count of 1 belongs to this case alone.
    appliance::ClearSyslog();
    EXPECT_EQ(Check(Running(5564, c.versionCode), Patch(8000)), -1);
    EXPECT_EQ(err_, 20);
    EXPECT_EQ(Message(), MessageLine(c.message));
    EXPECT_EQ(CountSyslog(R"(updater:\d+ orgNXOVersion=)" + std::to_string(c.versionCode)), 1);
    // orgBuildNumber is never logged, so the build comparison is not reached once the version is
    // refused.
    EXPECT_EQ(CountSyslog(R"(updater:\d+ orgBuildNumber.*)"), 0);
  }
  EXPECT_TRUE(UpgradeLines().empty());
}

// The ids are KBasket and Tamberlo, but the message shows the table's display name "kBasket" first
// even though Tamberlo was enabled first.
TEST_F(CheckVersion, EnabledPackagesOfTheBlockListAreNamedInTableOrder) {
  EnablePackage("Tamberlo");
  EnablePackage("KBasket");
  // Only a regular file marks a package enabled.
  ASSERT_EQ(mkdir("/var/packages/Harmolin", 0755), 0);
  // A directory named "enabled" is not a regular file, so Harmolin stays out of the list.
  ASSERT_EQ(mkdir("/var/packages/Harmolin/enabled", 0755), 0);
  // Build 5565 on 6.2 passes the minimum-version rule, so the block list is what refuses it.
  EXPECT_EQ(Check(Running(5565), Patch(8000)), -1);
  EXPECT_EQ(err_, 20);
  EXPECT_EQ(Message(), MessageLine(kBlockHeader + "kBasket<br>Tamberlo"));
  EXPECT_TRUE(UpgradeLines().empty());
}

TEST_F(CheckVersion, TheBlockListHoldsUpTo7277) {
  EnablePackage("Harmolin");
  EXPECT_EQ(Check(Running(7277), Patch(8000)), -1);
  EXPECT_EQ(err_, 20);
  EXPECT_EQ(Message(), MessageLine(kBlockHeader + "Harmolin"));

  // Same enabled package at build 7278: accepted, err_ keeps its preset 42 and no message is
  // written.
  EXPECT_EQ(Check(Running(7278), Patch(8000)), 0);
  EXPECT_EQ(err_, 42);
  EXPECT_EQ(Message(), "");
}

TEST_F(CheckVersion, EveryListedPackageFitsTheMessage) {
  for (const char *id : {"Tallowin", "KBasket", "zHarbor", "Lanternfold", "crestvault", "BorvinLinka", "Quillon",
                         "peermirror", "Ostrova", "Harmolin", "Tamberlo", "Belfry"})
    EnablePackage(id);
  EXPECT_EQ(Check(Running(6000), Patch(8000)), -1);
  // The names come from the table, not from the ids: crestvault becomes Crestvault, BorvinLinka
  // becomes Borvin, peermirror becomes PeerMirror. All twelve appear untruncated.
  EXPECT_EQ(Message(), MessageLine(kBlockHeader +
                                   "Tallowin<br>kBasket<br>zHarbor<br>Lanternfold<br>Crestvault<br>Borvin<br>"
                                   "Quillon<br>PeerMirror<br>Ostrova<br>Harmolin<br>Tamberlo<br>Belfry"));
}

TEST_F(CheckVersion, NetworkInstallSkipsTheMinimumBuildAndTheBlockList) {
  EnablePackage("Harmolin");
  // Version 200 at build 5000 would be sent to 2.1 first, and an equal build would be refused; a
  // network install accepts both.
  EXPECT_EQ(Check(Running(5000, 200), Patch(5000), 1), 0);
  EXPECT_EQ(Check(Running(6000), Patch(6000), 1), 0);
  EXPECT_EQ(err_, 42);
  EXPECT_EQ(Message(), "");
  // Each of the two accepted calls left one upgrade line.
  EXPECT_EQ(UpgradeLines().size(), 2u);
}

// A refused build sets err 10. Even with both allowances, an older patch is refused; allowSame or
// a network install only admits an equal build.
TEST_F(CheckVersion, ThePatchBuildMustBeNewerUnlessTheSameIsAllowed) {
  const struct {
    const char *name;
    int running, patch, isNetInstall, allowSame, result;
  } cases[] = {
      {"newer", 7321, 7322, 0, 0, 0},        {"equal", 7321, 7321, 0, 0, -1},
      {"equal, allowed", 7321, 7321, 0, 1, 0}, {"equal, network install", 7321, 7321, 1, 0, 0},
      {"older", 7321, 7320, 0, 0, -1},       {"older, allowed", 7321, 7320, 1, 1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::ClearSyslog();
    EXPECT_EQ(Check(Running(c.running), Patch(c.patch), c.isNetInstall, c.allowSame), c.result);
    EXPECT_EQ(err_, c.result == 0 ? 42 : 10);
    // The build pair is logged once for every case, accepted or refused.
    EXPECT_EQ(CountSyslog(R"(updater:\d+ orgBuildNumber = )" + std::to_string(c.running) +
                          ", newBuildNumber=" + std::to_string(c.patch)),
              1);
  }
  // The last case was refused, so build refusals leave no message file.
  EXPECT_EQ(Message(), "");
}

// A major version of 1 on either side refuses with err 13 before the version, build and block-list
// checks, even with Harmolin enabled.
TEST_F(CheckVersion, AMajorVersionOfOneStopsEverythingElseWithoutAMessage) {
  EnablePackage("Harmolin");
  SystemInfo oldMajor = Running(5000, 105);
  EXPECT_EQ(Check(oldMajor, Patch(8000)), -1);
  EXPECT_EQ(err_, 13);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ orgMajorVersion=1, patch version: 7)"), 1);

  EXPECT_EQ(Check(Running(6000), Patch(8000, 1)), -1);
  EXPECT_EQ(err_, 13);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ orgMajorVersion=6, patch version: 1)"), 1);
  EXPECT_EQ(Message(), "");
  // The syslog is not cleared between the two calls, so these zero counts cover both.
  EXPECT_EQ(CountSyslog(R"(updater:\d+ orgNXOVersion=.*)"), 0);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ orgBuildNumber.*)"), 0);
}

// With a productversion the line reads "<productversion>.<build>"; with an empty one it reads
// "<major>.<minor>.<buildphase>.<build>", here 6.2.3.7321.
TEST_F(CheckVersion, TheUpgradeLineNamesTheProductVersionOrTheVersionNumbers) {
  EXPECT_EQ(Check(Running(7321, 602, "6.2"), Patch(8000)), 0);
  EXPECT_EQ(Check(Running(7321, 602, ""), Patch(8000)), 0);
  EXPECT_EQ(UpgradeLines(), (std::vector<std::string>{"Upgrade from version 6.2.7321 to version 7.0.8000",
                                                      "Upgrade from version 6.2.3.7321 to version 7.0.8000"}));
}

TEST_F(CheckVersion, AMessageThatCannotBeWrittenIsLoggedAndTheAnswerStays) {
  // A mount at the name: it can be neither removed nor moved aside.
  ASSERT_EQ(mkdir(kMessage, 0755), 0);
  ASSERT_EQ(mount("tmpfs", kMessage, "tmpfs", 0, "size=16k"), 0);
  // 5.2 at build 5564 is refused with the "5.2-5565" message, which now cannot be written.
  SystemInfo running = Running(5564, 502);
  PatchVersionInfo patch = Patch(8000);
  EXPECT_EQ(UPDTCheckVersion(&running, &patch, 0, 0, &err_), -1);
  EXPECT_EQ(err_, 20);
  // The failure is logged with a four-hex-digit code and a file:line pair in brackets, while the
  // result and err stay those of the refusal.
  EXPECT_EQ(CountSyslog(R"(updater:\d+ Failed to VLIBCFileSetKeyValue\[0x[0-9A-F]{4} [^:\]]*:\d+\])"), 1);
  umount(kMessage);
}

// Each null argument gives -1 and its own "bad parameters" line, and err_ stays untouched.
TEST_F(CheckVersion, NullArgumentsAreRefusedWithErrUntouched) {
  SystemInfo running = Running(7321);
  PatchVersionInfo patch = Patch(8000);
  err_ = 42;
  EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err_), -1);
  EXPECT_EQ(UPDTCheckVersion(&running, nullptr, 0, 0, &err_), -1);
  EXPECT_EQ(UPDTCheckVersion(&running, &patch, 0, 0, nullptr), -1);
  EXPECT_EQ(err_, 42);
  EXPECT_EQ(CountSyslog(R"(updater:\d+ bad parameters)"), 3);
}

}  // namespace
