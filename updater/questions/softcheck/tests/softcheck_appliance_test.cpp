// The soft pre-check (-p) end to end: the built tool, copied into an
// unpacked patch with its translated texts, runs in a fresh appliance per
// test case; its answer is the exit code and "/tmp/customized_reason",
// compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_standins.h>
#include <appliance_volumes.h>
#include <patch_builder.h>

#include "appliance_log_matchers.h"

using updater_test::CountSyslogAt;
using updater_test::Exists;

namespace {

// The unpacked patch. The tool is copied into it, so the directory of programPath holds the texts
// and the patch's VERSION.
constexpr char kPatchDir[] = "/tmp/patchdir";
// The same path as kReasonFile.
constexpr char kReason[] = "/tmp/customized_reason";
constexpr char kSystemVersion[] = "/etc.defaults/VERSION";
// The platform file. os_name gives the system's name in the version text, and vexabios marks the
// edition in the fixture below.
constexpr char kVexainfo[] = "/etc.defaults/vexainfo.conf";
constexpr char kHostTool[] = "/usr/vexa/bin/vexavnxotool";
// The soft check logs under the source name "updater_util".
constexpr char kLog[] = "updater_util:[0-9]+ ";

// The translated texts every case starts from; a case removes or replaces
// single keys.
appliance::KeyValues DefaultTexts() {
  appliance::KeyValues texts;
  // The version text's "%s" receives the system name and the step version.
  texts.Set("not_enough_version", "Move to %s first.")
      .Set("incompatible_desc", "Incompatible:")
      .Set("never_support_desc", "Never supported:")
      .Set("full_volume_desc", "The volume is full.")
      .Set("confirm_continue", "Go on?");
  return texts;
}

// The same markup that FindInstalled gives each installed package.
std::string Item(const std::string &name) {
  return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The expected file: can_continue and then reason, one key per line in the order they are set.
std::string ReasonFile(const std::string &canContinue, const std::string &reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

int Count(const std::string &text) { return CountSyslogAt(kLog + text, LOG_ERR); }

// A build at or below 5564 makes the check ask for a step version first. 6000 is above it.
void SetSystem(int major, int minor, int build) {
  appliance::WriteFile(kSystemVersion, "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
                                           std::to_string(minor) + "\"\nbuildphase=\"GM\"\nbuildnumber=\"" +
                                           std::to_string(build) + "\"\n");
}

// An empty regular file named "enabled" marks the package as installed.
void Install(const std::string &packageId) {
  appliance::WriteFile("/var/packages/" + packageId + "/enabled", "");
}

class SoftCheck : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(appliance::Inside()); }

  // The patch with the tool beside its texts.
  static void Patch(const appliance::KeyValues &texts = DefaultTexts(),
                    std::optional<appliance::KeyValues> version = appliance::DefaultPatchVersion()) {
    appliance::PatchRecipe recipe;
    recipe.version = std::move(version);
    // The texts go under language "enu"; -l picks another language.
    recipe.extraFiles.push_back(appliance::PatchFile::Text("texts/enu/strings", texts.Text()));
    appliance::BuildPatch(kPatchDir, recipe);
    ASSERT_EQ(appliance::Run({"cp", UPDATER_BINARY, std::string(kPatchDir) + "/updater"}).status, 0);
  }

  static appliance::RunResult SoftCheckRun(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {std::string(kPatchDir) + "/updater", "-p"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return appliance::Run(argv);
  }

  // Returns "(none)" for a missing file, so a mismatch shows that no file was written.
  static std::string Reason() { return Exists(kReason) ? appliance::ReadFile(kReason) : "(none)"; }
};

TEST_F(SoftCheck, NothingAgainstTheUpgradeAnswersYesWithAnEmptyReason) {
  Patch();
  SetSystem(6, 0, 6000);
  const appliance::RunResult result = SoftCheckRun();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
  struct stat st;
  // lstat, not stat, so a link in the file's place would fail S_ISREG.
  ASSERT_EQ(lstat(kReason, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Count("Inform user or block update flow"), 0);
  EXPECT_FALSE(Exists(updater_test::kProgress)) << "a single question writes no progress";
}

TEST_F(SoftCheck, ATooOldSystemCannotGoOnAndNothingElseIsLookedAt) {
  struct Case {
    int major, minor;
    const char *osName;  // nullptr: none in the platform file
    std::string reason;
  } const cases[] = {
      {2, 0, nullptr, "Move to NXO 2.1 first."},       {2, 1, nullptr, "Move to NXO 4.3 first."},
      {4, 2, nullptr, "Move to NXO 4.3 first."},       {4, 3, nullptr, "Move to NXO 5.0 first."},
      {4, 99, nullptr, "Move to NXO 5.0 first."},      {5, 2, nullptr, "Move to NXO 5.2-5565 first."},
      {5, 2, "VexaOS", "Move to VexaOS 5.2-5565 first."},
  };
  Patch();
  // Neither the packages nor the room would pass.
  Install("Tallowin");
  appliance::MountTmpfs("/volume1", 64);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.major * 100 + c.minor % 100) + (c.osName ? c.osName : ""));
    appliance::ClearSyslog();
    // 5564 is the highest build that still needs a step.
    SetSystem(c.major, c.minor, 5564);
    appliance::WriteFile(kVexainfo, std::string("unique=\"vexa_x86_64_vx1000\"\n") +
                                        (c.osName ? std::string("os_name=\"") + c.osName + "\"\n" : ""));
    EXPECT_EQ(SoftCheckRun().status, 62);
    EXPECT_EQ(Reason(), ReasonFile("no", c.reason));
    EXPECT_EQ(Count("orgNXOVersion=" + std::to_string(c.major * 100 + c.minor % 100)), 1);
    EXPECT_EQ(Count("Version not enough"), 1);
    // The room test never runs.
    EXPECT_EQ(CountSyslogAt(R"(.*CheckPackageSizeFullVolume.*)", LOG_ERR), 0);
  }
}

TEST_F(SoftCheck, WithoutAVersionTextATooOldSystemIsCheckedAsARecentOne) {
  appliance::KeyValues texts = DefaultTexts();
  // Without the text the version reason is empty, so the check writes "no" with an empty reason
  // and goes on. Later it overwrites that with "yes".
  texts.Remove("not_enough_version");
  Patch(texts);
  SetSystem(5, 2, 5564);
  EXPECT_EQ(SoftCheckRun().status, 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
  // Matches the error suffix shape: a bracket, 0x and four hex digits, a name, a colon and a
  // number.
  EXPECT_EQ(Count(R"(Failed to find key \[0x[0-9A-F]{4} [^:\]]*:[0-9]+\])"), 1);
  EXPECT_EQ(Count("Version not enough"), 0);

  // Something else found is reported as for a recent system.
  Install("Tallowin");
  EXPECT_EQ(SoftCheckRun().status, 62);
  EXPECT_EQ(Reason(), ReasonFile("yes", "Incompatible:" + Item("Tallowin") + "<br><br>Go on?"));
}

TEST_F(SoftCheck, TheVersionTextTakesTheVersionAtItsFirstPlaceHolderOnly) {
  struct Case {
    const char *text, *reason;
  } const cases[] = {
      {"%s %d %n %s %%", "NXO 5.2-5565 %d %n %s %"},
      {"100% sure: %s%", "100% sure: NXO 5.2-5565%"},
      {"no place holder", "no place holder"},
  };
  SetSystem(5, 2, 5564);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    appliance::KeyValues texts = DefaultTexts();
    texts.Set("not_enough_version", c.text);
    Patch(texts);
    const appliance::RunResult result = SoftCheckRun();
    EXPECT_EQ(result.status, 62);
    EXPECT_EQ(Reason(), ReasonFile("no", c.reason));
  }
}

TEST_F(SoftCheck, InstalledPackagesAreListedTableByTableInTheirOrder) {
  struct Case {
    const char *name;
    std::vector<std::string> installed;
    int status;
    std::string reason;
  };
  // The display names, which differ from some package IDs, e.g. id KBasket shows as kBasket.
  const std::string allIncompatible = Item("Tallowin") + Item("kBasket") + Item("zHarbor") + Item("Lanternfold") +
                                      Item("Crestvault") + Item("Borvin") + Item("Quillon") + Item("PeerMirror") +
                                      Item("Ostrova") + Item("Harmulin");
  const Case cases[] = {
      {"Tallowin alone", {"Tallowin"}, 62, "Incompatible:" + Item("Tallowin") + "<br><br>Go on?"},
      {"Belfry with Tamberlo", {"Tamberlo", "Belfry"}, 62,
       "Never supported:" + Item("Belfry") + Item("Tamberlo") + "<br><br>Go on?"},
      {"Harmolin is not in this table", {"Harmolin"}, 0, ""},
      {"Harmulin alone", {"Harmulin"}, 62, "Incompatible:" + Item("Harmulin") + "<br><br>Go on?"},
      {"both tables", {"Tamberlo", "KBasket"}, 62,
       "Incompatible:" + Item("kBasket") + "<br>Never supported:" + Item("Tamberlo") + "<br><br>Go on?"},
      {"every package, installed backwards",
       {"Tamberlo", "Belfry", "Harmulin", "Ostrova", "peermirror", "Quillon", "BorvinLinka", "crestvault",
        "Lanternfold", "zHarbor", "KBasket", "Tallowin"},
       62,
       "Incompatible:" + allIncompatible + "<br>Never supported:" + Item("Belfry") + Item("Tamberlo") +
           "<br><br>Go on?"},
      {"package IDs are compared with case", {"tallowin", "kbasket", "belfry"}, 0, ""},
  };
  Patch();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's packages.
    appliance::Run({"rm", "-rf", "/var/packages"});
    for (const std::string &id : c.installed) Install(id);
    appliance::ClearSyslog();
    EXPECT_EQ(SoftCheckRun().status, c.status);
    EXPECT_EQ(Reason(), ReasonFile("yes", c.reason));
    EXPECT_EQ(Count("Inform user or block update flow"), c.status == 0 ? 0 : 1);
  }
}

TEST_F(SoftCheck, AMarkerThatIsNoRegularFileDoesNotCount) {
  Patch();
  // A directory named "enabled" is not counted as installed.
  ASSERT_EQ(appliance::Run({"mkdir", "-p", "/var/packages/Tallowin/enabled"}).status, 0);
  EXPECT_EQ(SoftCheckRun().status, 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
}

TEST_F(SoftCheck, TooLittleRoomOnTheInternalVolumesIsReported) {
  struct Case {
    const char *name;
    std::vector<std::string> volumes;  // small mounts (64 KB)
    bool fullVolumeText;
    std::vector<std::string> installed;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"a small volume", {"/volume1"}, true, {}, 62, "The volume is full.<br>Go on?"},
      {"without the full-volume text", {"/volume1"}, false, {}, 62, "<br>Go on?"},
      {"only an external volume", {"/volumeUSB1"}, true, {}, 0, ""},
      {"with a package", {"/volume1"}, true, {"Belfry"}, 62,
       "Never supported:" + Item("Belfry") + "<br>The volume is full.<br>Go on?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance::KeyValues texts = DefaultTexts();
    if (!c.fullVolumeText) texts.Remove("full_volume_desc");
    Patch(texts);
    appliance::Run({"rm", "-rf", "/var/packages"});
    for (const std::string &id : c.installed) Install(id);
    for (const std::string &volume : c.volumes) appliance::MountTmpfs(volume, 64);
    appliance::ClearSyslog();
    EXPECT_EQ(SoftCheckRun().status, c.status);
    EXPECT_EQ(Reason(), ReasonFile("yes", c.reason));
    // The room test logs under the soft pre-check's own source name.
    EXPECT_EQ(Count("CheckPackageSizeFullVolume, err=" + std::to_string(c.status ? -1 : 0)), 1);
    EXPECT_EQ(Count(R"(\[CheckPackageSizeFullVolume\] Find \[1\] internal volume, external volume count= \[0\])"),
              c.status ? 1 : 0);
    EXPECT_EQ(CountSyslogAt(R"(updater:[0-9]+ .*CheckPackageSizeFullVolume.*)", LOG_ERR), 0);
    EXPECT_EQ(Exists("/tmp/update.message"), false) << "the soft check leaves no message for a run";
    // Unmounted so the next case starts without the small volume.
    for (const std::string &volume : c.volumes) appliance::Unmount(volume);
  }

  // A volume with room for twice the packages passes.
  Patch();
  // Removes Belfry, left by the last case, so only the room decides.
  appliance::Run({"rm", "-rf", "/var/packages"});
  appliance::MountTmpfs("/volume1", 2 * 10240 + 64);
  EXPECT_EQ(SoftCheckRun().status, 0);
  EXPECT_EQ(Reason(), ReasonFile("yes", ""));
}

TEST_F(SoftCheck, AMissingClosingSentenceIsLoggedAndTheRestWritten) {
  appliance::KeyValues texts = DefaultTexts();
  texts.Remove("confirm_continue");
  Patch(texts);
  Install("Tallowin");
  EXPECT_EQ(SoftCheckRun().status, 62);
  // The missing text leaves the reason ending in "<br><br>", and the check still returns 62.
  EXPECT_EQ(Reason(), ReasonFile("yes", "Incompatible:" + Item("Tallowin") + "<br><br>"));
  EXPECT_EQ(Count(R"(Failed to find key \[.*)"), 1);
}

TEST_F(SoftCheck, TextsMissingForTheLanguageRemoveAnOldReasonAndWriteNone) {
  Patch();
  // A reason from an earlier check, which must be gone even though no texts are found.
  appliance::WriteFile(kReason, ReasonFile("no", "from an earlier check"));
  // No texts exist for "xyz", so the check fails after removing the old reason.
  const appliance::RunResult result = SoftCheckRun({"-l", "xyz"});
  EXPECT_EQ(result.status, 62);
  EXPECT_FALSE(Exists(kReason));
  EXPECT_EQ(Count(std::string(R"(Failed to get strings! )") + kPatchDir +
                  R"(/texts/xyz/strings\[0x[0-9A-F]{4} [^:\]]*:[0-9]+\])"),
            1);
}

TEST_F(SoftCheck, AnUnreadablePatchVersionFailsTheCheck) {
  // No patch version, so the check fails before any reason is written, even with a package
  // installed.
  Patch(DefaultTexts(), std::nullopt);
  Install("Tallowin");
  EXPECT_EQ(SoftCheckRun().status, 62);
  EXPECT_FALSE(Exists(kReason));
  EXPECT_EQ(Count("Failed to get patch info, errorNum = 7"), 1);
  EXPECT_EQ(Count("soft check failed"), 1);
  EXPECT_EQ(Count("Inform user or block update flow"), 0);
}

TEST_F(SoftCheck, AnUnreadableRunningSystemFailsTheCheck) {
  Patch();
  // Without a build number the running system cannot be read (errorNum 6).
  appliance::WriteFile(kSystemVersion, "majorversion=\"6\"\n");
  EXPECT_EQ(SoftCheckRun().status, 62);
  EXPECT_FALSE(Exists(kReason));
  EXPECT_EQ(Count("Failed to get system info, errorNum = 6"), 1);
  EXPECT_EQ(Count("Failed to parse version to update"), 1);
}

TEST_F(SoftCheck, InvokedThroughThePathItReadsTheWorkingDirectory) {
  Patch();
  Install("Tallowin");
  // Started by bare name through PATH, from inside the patch directory, the check still finds its
  // texts beside the tool.
  const std::string line =
      std::string("cd ") + kPatchDir + " && PATH=\"" + kPatchDir + ":$PATH\" exec updater -p";
  EXPECT_EQ(appliance::Run({"sh", "-c", line}).status, 62);
  EXPECT_EQ(Reason(), ReasonFile("yes", "Incompatible:" + Item("Tallowin") + "<br><br>Go on?"));
}

// ---------------------------------------------------------------------------
// The virtual-machine edition asks the host first.

class SoftCheckOnTheEdition : public SoftCheck {
 protected:
  void SetUp() override {
    SoftCheck::SetUp();
    // Marks the platform as the virtual-machine edition.
    appliance::WriteFile(kVexainfo, "unique=\"vexa_x86_64_vx1000\"\nvexabios=\"vmplat64\"\n");
    // Any query without a set answer exits with 9.
    appliance::InstallStub(kHostTool, 9, "unexpected query\n");
  }
  static void AnswerHost(const std::string &line, int exitCode = 0) {
    // The answer to the host-system query, and below it the answer to the package query.
    appliance::SetStubAnswer(kHostTool, "--host-nxo-version-get", {exitCode, line});
  }
  static void AnswerPackage(const std::string &line, int exitCode = 0) {
    appliance::SetStubAnswer(kHostTool, "--host-virtualization-package-version-get", {exitCode, line});
  }
};

TEST_F(SoftCheckOnTheEdition, AHostThatRefusesEndsTheCheckWithoutAReason) {
  struct Case {
    const char *name;
    std::string host, package;
    int status;
  } const cases[] = {
      {"host system too old", R"({"buildnumber": 7266, "smallfixnumber": 5})", R"({"version": "1.1.0-7203"})", 59},
      {"host package too old", R"({"buildnumber": 7267, "smallfixnumber": 0})", R"({"version": "1.1.0-7202"})", 63},
      {"host answer malformed", R"({"buildnumber": "7267", "smallfixnumber": 0})", R"({"version": "1.1.0-7203"})",
       60},
  };
  Patch();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHost(c.host + "\n");
    AnswerPackage(c.package + "\n");
    // A reason from an earlier check, which must be gone once the host refuses.
    appliance::WriteFile(kReason, ReasonFile("no", "from an earlier check"));
    appliance::ClearSyslog();
    EXPECT_EQ(SoftCheckRun().status, c.status);
    EXPECT_FALSE(Exists(kReason));
    EXPECT_EQ(Count("Host NXO version or package version is not enough"), 1);
  }
}

TEST_F(SoftCheckOnTheEdition, AMissingHostToolFailsTheCheck) {
  Patch();
  unlink(kHostTool);
  // A missing host tool fails the host check with 60.
  EXPECT_EQ(SoftCheckRun().status, 60);
  EXPECT_FALSE(Exists(kReason));
}

TEST_F(SoftCheckOnTheEdition, AHostThatAllowsTheUpgradeIsFollowedByTheNormalCheck) {
  AnswerHost("{\"buildnumber\": 7300, \"smallfixnumber\": 0}\n");
  AnswerPackage("{\"version\": \"1.1.0-7203\"}\n");
  Patch();
  Install("Tallowin");
  EXPECT_EQ(SoftCheckRun().status, 62);
  EXPECT_EQ(Reason(), ReasonFile("yes", "Incompatible:" + Item("Tallowin") + "<br><br>Go on?"));
  // Exactly two queries: the host system, then the package.
  EXPECT_EQ(appliance::StubCalls(kHostTool).size(), 2u);
  EXPECT_EQ(Count("Host NXO version or package version is not enough"), 0);
}

}  // namespace
