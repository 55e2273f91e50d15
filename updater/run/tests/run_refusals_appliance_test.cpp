// Whole runs that end in a refusal, and the single questions, one row each:
// the exit status, the last progress, the last update-log line, whether the
// boot partition is as it was and whether the backup of its files is left.
// Every row runs in its own fresh appliance.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "whole_run.h"

using namespace whole_run;

namespace {

// The last update-log line the single-question rows expect. Those rows pass it as lastLog because
// no failure line follows the start line.
constexpr char kStart[] = "Start of the update...";

// Says whether the test compares boot partition 2 with its state before the run. kChanged skips
// only that comparison; boot partition 1 is compared for every row.
enum class Boot {
  kAsBefore,  // boot partition 2 byte for byte as before the run
  kChanged,   // the run left new files on it
};

// One expected ending of one run. Rows use designated initializers, so each row must name its
// fields in the order they are declared here. Every field after boot has a default, so a row
// spells out only what differs from a plain run of kTool.
struct Row {
  const char *name;  // the test's name
  // Compared with the tool's exit status. When lastLog is null, it also picks the expected failure
  // line through FailureLine(exitStatus).
  int exitStatus;
  const char *progress;  // "A:-7:", or "" for no progress file
  // Matched as a regular expression against LOG_ERR lines. That is why brackets and dots are
  // escaped, as in "the file \\[//?VERSION\\]". An alternation such as "(File name too
  // long|ENAMETOOLONG|errno = 36)" accepts any one of its wordings.
  const char *syslog;    // a message pattern the run must have logged, or ""
  Boot boot = Boot::kAsBefore;
  // Checked against whether kBackup is a directory after the run. Only BootFileWithoutAListLine
  // sets it.
  bool backup = false;  // "vexab@ckup" is left on the volume
  // Passed to the tool after argv0, in this order.
  std::vector<std::string> options = {};
  // Can differ from program. For example, "/volume1/nowhere/updater" names a directory that does
  // not exist, while the started file stays kTool. This lets a row test how the tool finds its
  // directory from argv[0] alone.
  std::string argv0 = kTool;
  std::string program = kTool;  // the file started under argv0
  // Edits the recipes before Prepare builds the system and the patch from them. The refusal then
  // comes from what is installed or shipped. Null keeps the installed system's defaults and
  // RunnablePatchRecipe unchanged.
  std::function<void(appliance::InstalledSystemRecipe &, appliance::PatchRecipe &)> shape = nullptr;
  // Runs after Prepare, so it can change what Prepare made, such as renaming kPatch. A failing
  // ASSERT inside the lambda returns only from the lambda: the test is marked failed but goes on
  // to run the tool.
  std::function<void()> before = nullptr;  // once the system and the patch are in place
  // Runs right after the tool and before any check. This way the boot-partition and backup checks
  // see /dev/vexaboot2 or the volume's attributes put back.
  std::function<void()> after = nullptr;   // undoes what `before` took away
  // Null means FailureLine(exitStatus) is expected. Single questions set it to kStart or
  // kUpgradeLine, since they log no failure line.
  const char *lastLog = nullptr;           // default: the failure line of a run
  // False for the rows whose before renames kPatch away. After that rename the payloads are no
  // longer under the patch path that ExpectPayloadsInThePatch looks at.
  bool payloadsInPatch = true;
  // Looked up with find, not as a regex, so its quotes and HTML need no escaping. It only has to
  // appear somewhere in kMessage.
  const char *message = "";  // what "/tmp/update.message" must hold, or ""
  // A regex that must not match any LOG_ERR line. For example, "rollback|Restoring" fails the row
  // if either word was logged.
  const char *absent = "";   // a message pattern the run must not have logged, or ""
};

// A directory part of 301 characters (the '/' plus 300 'd'), past a 255-byte buffer.
const std::string kLongDir = "/" + std::string(300, 'd');
// A directory part one character longer than the tool's 255-byte buffer
// holds with the '/' it is cut at.
const std::string kDir255 = "/volume1/" + std::string(246, 'x');

// Each row becomes one test named by its name field. The names must stay unique and use only
// letters and digits for the test-name generator below. Rows are grouped by the stage they end in,
// and the first letter of the expected progress follows the group.
const Row kRows[] = {
    // The tool's directory.
    {.name = "DirectoryOfTheInvocationPathMissing", .exitStatus = 3, .progress = "A:-3:",
     .syslog = "fail to chdir, errno = 2, ", .argv0 = "/volume1/nowhere/updater"},
    {.name = "BareNameWithoutAPatchOnTheVolume", .exitStatus = 3, .progress = "A:-3:", .syslog = "fail to chdir",
     .options = {"-v", "/volume2"}, .argv0 = "updater"},
    {.name = "DirectoryPartLongerThanABuffer", .exitStatus = 3, .progress = "A:-3:",
     .syslog = "(File name too long|ENAMETOOLONG|errno = 36)", .argv0 = kLongDir + "/updater"},
    {.name = "DirectoryPartOf255Characters", .exitStatus = 3, .progress = "A:-3:",
     .syslog = "(File name too long|ENAMETOOLONG|errno = 36)", .argv0 = kDir255 + "/updater",
     .program = kDir255 + "/updater", .before = [] { ASSERT_EQ(rename(kPatch, kDir255.c_str()), 0); },
     .payloadsInPatch = false},
    {.name = "ToolDirectoryWithABlank", .exitStatus = 3, .progress = "A:-3:", .syslog = "",
     .argv0 = "/volume1/my patch/updater", .program = "/volume1/my patch/updater",
     .before = [] { ASSERT_EQ(rename(kPatch, "/volume1/my patch"), 0); }, .payloadsInPatch = false},
    {.name = "VolumePathWithASemicolon", .exitStatus = 3, .progress = "A:-3:", .syslog = "",
     .options = {"-v", "/volume1;touch /tmp/ran"}},
    {.name = "VolumePathWithADollar", .exitStatus = 3, .progress = "A:-3:", .syslog = "",
     .options = {"-v", "/volume1$HOME"}},
    {.name = "VolumePathWithABackquote", .exitStatus = 3, .progress = "A:-3:", .syslog = "",
     .options = {"-v", "/volume1`touch /tmp/ran`"}},
    {.name = "VolumePathWithAStar", .exitStatus = 3, .progress = "A:-3:", .syslog = "", .options = {"-v", "/volume*"}},
    {.name = "RootAsToolDirectoryHasNoVersionFile", .exitStatus = 7, .progress = "A:-7:",
     .syslog = "the file \\[//?VERSION\\]", .argv0 = "/updater"},
    // The pre-checks.
    {.name = "NetworkInstallRootPartitionDoesNotMount", .exitStatus = 5, .progress = "A:-5:",
     .syslog = "fail to mount root partition at /tmpRoot",
     .shape = [](auto &system, auto &) { system.rootPartitionMiB = 0; },
     .before = [] { appliance::SetNetworkInstall(true); }},
    {.name = "RunningVersionWithoutBuildNumber", .exitStatus = 6, .progress = "A:-6:",
     .syslog = "fail to read buildnumber", .shape = [](auto &system, auto &) { system.version.Remove("buildnumber"); }},
    {.name = "EmptyPatchVersion", .exitStatus = 7, .progress = "A:-7:", .syslog = "the file \\[.*VERSION\\]",
     .shape = [](auto &, auto &patch) { patch.version = appliance::KeyValues{}; }},
    {.name = "RunningSystemWithoutModel", .exitStatus = 8, .progress = "A:-8:", .syslog = "fail to read company",
     .shape = [](auto &system, auto &) { system.unique = ""; }},
    {.name = "PatchWithoutModel", .exitStatus = 9, .progress = "A:-9:", .syslog = "",
     .shape = [](auto &, auto &patch) { patch.version->Remove("unique"); }},
    {.name = "PatchOfTheSameBuild", .exitStatus = 10, .progress = "A:-10:",
     .syslog = "orgBuildNumber = 7321, newBuildNumber=7321",
     .shape = [](auto &, auto &patch) { patch.version->Set("buildnumber", "7321"); }},
    {.name = "PatchForAnotherModel", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "Org Unique = \\[vexa_x86_64_vx1000\\], New Unique=\\[vexa_x86_64_vx2000\\]",
     .shape = [](auto &, auto &patch) { patch.version->Set("unique", "vexa_x86_64_vx2000"); }},
    {.name = "SmallUpdateForAnotherModel", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "fail to analyze smallupdate Unique", .options = {"-r", "/volume1"},
     .shape = [](auto &, auto &patch) { patch.version->Set("unique", "VEXA_X86_64_VX2000"); }},
    {.name = "SmallUpdateWithAnEmptyVersion", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "the file \\[/volume1/upd@te/VERSION\\] is not exist", .options = {"-r", "/volume1"},
     .shape = [](auto &, auto &patch) { patch.version = appliance::KeyValues{}; }},
    {.name = "SmallUpdateWithAVersionTheOwnerCannotRead", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "the file \\[/volume1/upd@te/VERSION\\] is not exist", .options = {"-r", "/volume1"},
     .before = [] { ASSERT_EQ(chmod("/volume1/upd@te/VERSION", 0044), 0); }},
    {.name = "SmallUpdateWithoutARunningModel", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "fail to analyze smallupdate Unique", .options = {"-r", "/volume1"},
     .shape = [](auto &system, auto &) { system.unique = ""; }},
    {.name = "GroupSmallUpdateForAnotherModel", .exitStatus = 12, .progress = "A:-12:",
     .syslog = "fail to analyze smallupdate Unique", .options = {"-g", "-r", "/volume1"},
     .shape = [](auto &, auto &patch) { patch.version->Set("unique", "vexa_x86_64_vx2000"); }},
    {.name = "PatchOfMajorVersionOne", .exitStatus = 13, .progress = "A:-13:", .syslog = "orgMajorVersion=6, patch version: 1",
     .shape = [](auto &, auto &patch) { patch.version->Set("majorversion", "1"); }},
    {.name = "SystemPartitionTooSmall", .exitStatus = 16, .progress = "A:-16:", .syslog = "System Partition is not sufficient",
     .shape = [](auto &system, auto &) { system.systemSectors = 20000; },
     .message = "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and "
                "restore to factory default.\"\n"},
    {.name = "RunningBuildNeedsAnIntermediateVersion", .exitStatus = 20, .progress = "A:-20:", .syslog = "orgNXOVersion=602",
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "5564"); },
     .message = "extramsg=\"Please upgrade to NXO 5.2-5565 first.\"\n"},
    {.name = "UnsupportedPackageInstalled", .exitStatus = 20, .progress = "A:-20:", .syslog = "",
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "7000"); },
     .before = [] { appliance::WriteFile("/var/packages/Harmolin/enabled", ""); },
     .message = "extramsg=\"<span style=\"color:red\">The following installed packages are not supported in NXO "
                "6.0. You must uninstall/disable the packages below before upgrading to NXO 6.0.</span><br><br>"
                "Harmolin\""},
    {.name = "BootPartitionCannotBeMountedForTheOldArchives", .exitStatus = 21, .progress = "A:-21:",
     .syslog = "Failed to mount boot partition",
     .before = [] { ASSERT_EQ(rename("/dev/vexaboot2", "/dev/vexaboot2.away"), 0); },
     .after = [] { ASSERT_EQ(rename("/dev/vexaboot2.away", "/dev/vexaboot2"), 0); }},
    // The boot stage.
    {.name = "BackupDirectoryCannotBeMade", .exitStatus = 15, .progress = "P:-15:", .syslog = "failed to backup images",
     // Nothing can be made in the volume's top directory, not even by root.
     .before = [] { ASSERT_EQ(appliance::Run({"chattr", "+i", kVolume}).status, 0); },
     .after = [] { ASSERT_EQ(appliance::Run({"chattr", "-i", kVolume}).status, 0); }},
    {.name = "BootFileWithoutAListLine", .exitStatus = 16, .progress = "P:-16:", .syslog = "failed to install images",
     .backup = true, .shape = [](auto &, auto &patch) { patch.unlisted = {"rd.gz"}; }},
    {.name = "PatchWithoutKernel", .exitStatus = 19, .progress = "P:-19:", .syslog = "Lake of zImage for upgrade",
     .shape = [](auto &, auto &patch) { patch.leftOut = {"zImage"}; }},
    {.name = "GroupUpdateVerificationFails", .exitStatus = 21, .progress = "P:-21:",
     .syslog = "failed to verify images, retry 0", .boot = Boot::kChanged, .options = {"-g"},
     .before = [] { appliance::SetCksumFault(1000); }},
    // The post-action, rolled back.
    {.name = "CorruptSystemArchive", .exitStatus = 26, .progress = "C:-26:",
     .syslog = "Fail to move/extract hda1 and packages!!",
     .shape = [](auto &, auto &patch) { patch.corruptHda1 = true; }},
    {.name = "CorruptSystemArchiveAfterASkippedBootStage", .exitStatus = 26, .progress = "C:-26:",
     .syslog = "==== Skip flash update ====",
     .shape = [](auto &, auto &patch) {
       // Corrupting the archive forces the post-action to fail with 26.
       patch.corruptHda1 = true;
       // With the boot stage skipped, the row expects the skip line and no rollback or restore
       // lines at all.
       patch.markers = {"noflashupdate"};
     },
     .absent = "rollback|Restoring"},
    {.name = "RecoveryCopyFailsOnADualHeadSystem", .exitStatus = 61, .progress = "C:-61:", .syslog = "Failed to backup image",
     .shape = [](auto &system, auto &) {
       // A dual-head platform key makes the run take a recovery copy.
       system.platformKeys = {{"support_dual_head", "yes"}};
       // A 0 MiB root partition leaves that copy nowhere to go, and the row expects 61 from it.
       system.rootPartitionMiB = 0;
     }},
    // Single questions: no progress, no failure line.
    {.name = "DiskCheckOutsideNetworkInstall", .exitStatus = 255, .progress = "",
     .syslog = "Bad parameters: is network install: 0", .options = {"-d", "/volume1/upd@te", "-a", "/"},
     .lastLog = kStart},
    {.name = "RecoveryCheckBeforeTheSoftCheck", .exitStatus = 255, .progress = "", .syslog = "",
     .options = {"-a", "/", "-p"}, .lastLog = kStart, .absent = "customized|Failed to get strings"},
    {.name = "RecoveryCheckWithoutACopy", .exitStatus = 255, .progress = "",
     .syslog = "fail to verify recover patch at //?\\.vexa/patch", .options = {"-a", "/"}, .lastLog = kStart},
    {.name = "SoftCheckOfAnAcceptablePatch", .exitStatus = 0, .progress = "", .syslog = "", .options = {"-p"},
     .lastLog = kStart},
    {.name = "PreHooks", .exitStatus = 0, .progress = "", .syslog = "", .options = {"-k", "pre"}, .lastLog = kStart},
    {.name = "NetworkInstallDiskCheckOfANewerPatch", .exitStatus = 0, .progress = "", .syslog = "",
     .options = {"-d", "/volume1/upd@te"}, .before = [] { appliance::SetNetworkInstall(true); },
     .lastLog = kUpgradeLine},
    {.name = "NetworkInstallDiskCheckOfAnOlderPatch", .exitStatus = 10, .progress = "", .syslog = "",
     .options = {"-d", "/volume1/upd@te"},
     .shape = [](auto &, auto &patch) { patch.version->Set("buildnumber", "7000"); },
     .before = [] { appliance::SetNetworkInstall(true); }, .lastLog = kStart},
    {.name = "NetworkInstallDiskCheckWithoutARootPartition", .exitStatus = 5, .progress = "",
     .syslog = "fail to mount root partition at /tmpRoot", .options = {"-d", "/volume1/upd@te"},
     .shape = [](auto &system, auto &) { system.rootPartitionMiB = 0; },
     .before = [] { appliance::SetNetworkInstall(true); }, .lastLog = kStart},
    {.name = "NetworkInstallDiskCheckOfADiskWithoutASystem", .exitStatus = 0, .progress = "", .syslog = "",
     .options = {"-d", "/volume1/upd@te"},
     .before =
         [] {
           // The disk check below needs network-install mode.
           appliance::SetNetworkInstall(true);
           // Mounts the installed root, /dev/sda1, at a scratch path so its files can be edited
           // from the test.
           MountedDevice root("/dev/sda1", "/run/t-root-rw");
           // The remount makes the mount writable whatever options MountedDevice used, so the
           // removal below can succeed.
           ASSERT_EQ(appliance::Run({"mount", "-o", "remount,rw", "/run/t-root-rw"}).status, 0);
           // Without etc.defaults the disk holds no system. The row expects the check to still end
           // 0.
           ASSERT_EQ(appliance::Run({"rm", "-rf", "/run/t-root-rw/etc.defaults"}).status, 0);
         },
     .lastLog = kStart},
    {.name = "NetworkInstallRecoveryCheckWithoutACopy", .exitStatus = 255, .progress = "", .syslog = "",
     .options = {"-a", "/"}, .before = [] { appliance::SetNetworkInstall(true); }, .lastLog = kStart},
    // The upgrade reason of build 7135 after a failed run, never after a
    // single question.
    {.name = "SingleQuestionOnBuild7135LeavesTheReason", .exitStatus = 255, .progress = "", .syslog = "",
     .options = {"-d", "/volume1/upd@te"},
     .shape = [](auto &system, auto &) { system.version.Set("buildnumber", "7135"); }, .lastLog = kStart,
     .absent = "reset reason"},
    {.name = "FailureOnBuild7135ResetsTheReason", .exitStatus = 10, .progress = "A:-10:",
     .syslog = "Start reset reason for v\\.7135 $",
     .shape = [](auto &system, auto &patch) {
       // Build 7135 is the running build whose failed run must reset the reason.
       system.version.Set("buildnumber", "7135");
       // A patch build older than the running one is refused with 10, like a patch of the same
       // build.
       patch.version->Set("buildnumber", "7000");
     }},
    {.name = "FailureOnBuild7136LeavesTheReason", .exitStatus = 10, .progress = "A:-10:",
     .syslog = "No need to reset reason for v\\.7136 $",
     .shape = [](auto &system, auto &patch) {
       // Same refusal one build later: the syslog must say no reset is needed.
       system.version.Set("buildnumber", "7136");
       patch.version->Set("buildnumber", "7000");
     }},
};

// Lets gtest print a row by its name in failure messages, instead of dumping its bytes, which
// include std::function members.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

// Carries no state: each test reads its row through GetParam().
class Refusal : public testing::TestWithParam<Row> {};

TEST_P(Refusal, EndsAsTheRowSays) {
  const Row &row = GetParam();
  appliance::InstalledSystemRecipe system;
  // The test starts from a patch that would run, so only what shape changes can cause the refusal.
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  // Applied before Prepare, since Prepare writes the system and the patch from these recipes.
  if (row.shape) row.shape(system, patch);
  // Prepare also records both boot partitions' contents, which the checks compare against later.
  const Prepared prepared = Prepare(system, patch);
  if (row.before) row.before();

  // argv0 and program are passed separately, so the tool can be started from one file under
  // another name.
  const appliance::RunResult run = RunToolAs(row.argv0, row.options, row.program);
  // Undone before any expectation, even when the run failed, so a later row's fresh appliance
  // never depends on it.
  if (row.after) row.after();

  // Shows stderr and the syslog when the status differs, since the status alone rarely says why.
  EXPECT_EQ(run.status, row.exitStatus) << run.err << SyslogText();
  EXPECT_EQ(ProgressHead(), row.progress);
  EXPECT_EQ(LastUpdateLogLine(), row.lastLog ? std::string(row.lastLog) : FailureLine(row.exitStatus));
  // An empty pattern means the row has no syslog expectation.
  if (*row.syslog) {
    EXPECT_TRUE(appliance::SyslogContains(row.syslog, LOG_ERR)) << row.syslog << "\n" << SyslogText();
  }
  if (*row.absent) {
    EXPECT_FALSE(appliance::SyslogContains(row.absent, LOG_ERR)) << SyslogText();
  }
  if (*row.message) {
    EXPECT_NE(ReadOr(kMessage).find(row.message), std::string::npos) << ReadOr(kMessage);
  }
  // GroupUpdateVerificationFails is the only row that expects partition 2 to change.
  if (row.boot == Boot::kAsBefore) {
    EXPECT_EQ(appliance::ReadBootPartition(2), prepared.boot2);
  }
  EXPECT_EQ(appliance::ReadBootPartition(1), prepared.boot1);
  // Zero-initialized so the result is well defined when stat fails.
  struct stat st {};
  // The backup counts only as a directory. A missing path or a plain file at kBackup both compare
  // as false.
  EXPECT_EQ(stat(kBackup, &st) == 0 && S_ISDIR(st.st_mode), row.backup);
  // No staged files may be left after any refusal or single question.
  EXPECT_EQ(StagedLeft(), std::vector<std::string>{});
  // Both mount points must be released on every ending, including refusals before anything was
  // mounted.
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
  EXPECT_FALSE(appliance::IsMounted("/tmp/bootmnt"));
  // The volume-path rows embed "touch /tmp/ran". The file existing would mean a shell ran part of
  // the option text.
  EXPECT_FALSE(Exists("/tmp/ran"));
  // Never lost: the old boot files, and the payloads of a refused patch.
  ExpectBootFilesNotLost(prepared);
  // Skipped for rows that moved the patch directory away in before.
  if (row.payloadsInPatch) ExpectPayloadsInThePatch(prepared);
}

// The name generator turns each row's name into the test's suffix, e.g.
// WholeRun/Refusal.EndsAsTheRowSays/PreHooks.
INSTANTIATE_TEST_SUITE_P(WholeRun, Refusal, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
