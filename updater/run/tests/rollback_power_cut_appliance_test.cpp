// A failing run that rolls back (21, 26, 61), cut by a lossy power cut at
// each flush of its end: the restore's writes may reach the boot partition
// at any instant, so whatever the cut keeps, the old boot set never lies on
// the partition beside this patch's staged files, and no payload is lost.
//
// Each cut is a test case of its own: it costs a whole first run and a part
// of a second one. CI cuts at a few flushes of each end; ROLLBACK_CUTS_ALL=1
// cuts at every one (a cut past the end's last flush checks the uncut end).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "fault_support.h"

using namespace whole_run;

namespace {

// The files of boot partition 2 that the first run's backup held.
constexpr const char *kBackedUp[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};

enum class Failure { kVerification, kStaging, kRecoveryCopy };

struct End {
  const char *label;
  Failure failure;
  int exitCode;
  const char *decided;  // a log line of the run's failure, before its end
  // The patch holds its own payloads again: the cleanup only removes, and
  // moves nothing back.
  bool patchHoldsItsOwn = false;
};

void PrintTo(const End &end, std::ostream *out) { *out << end.label; }

const End kEnds[] = {
    {"FifthFailedVerification", Failure::kVerification, 21, "failed to verify images, retry 4$"},
    {"StagingFailure", Failure::kStaging, 26, "Failed to write checksum of /volume1/VexaUpgrade\\.tar\\.gz"},
    {"DualHeadRecoveryCopyFailure", Failure::kRecoveryCopy, 61, "Failed to backup image$"},
    {"DualHeadRecoveryCopyFailureOnlyRemoving", Failure::kRecoveryCopy, 61, "Failed to backup image$", true},
};

// The flushes of an end, counted from the first after its failure is
// logged, at which CI cuts.
constexpr int kCiCuts[] = {0, 3, 14};
constexpr int kAllCuts = 24;

// The archive is moved, not decompressed: its only copy is then staged.
appliance::PatchRecipe MovedArchivePatch() {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  return patch;
}

// A first run that moved the patch's archive and payloads onto the volume
// and stopped right before its success end: its backup is back in place.
Prepared StagedByAStoppedRun(const End &end) {
  appliance::PowerCut();
  appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]* /tmp/update.progress /tmp/.dualhead "
                                   "/tmp/.not.dualhead /var/log/vexaupdate.log"});
  appliance::SetCksumFault(0);
  appliance::InstalledSystemRecipe system;
  if (end.failure == Failure::kRecoveryCopy) system.platformKeys = {{"support_dual_head", "yes"}};
  const Prepared prepared = Prepare(system, MovedArchivePatch());
  EXPECT_EQ(RunTool().status, 0) << SyslogText();
  for (const char *name : kBackedUp) appliance::WriteFile(std::string(kBackup) + "/" + name, prepared.boot2.at(name));
  FlushVolume();
  return prepared;
}

// Whether each payload is whole in the patch or staged on the volume.
bool NoPayloadLost(const Prepared &prepared) {
  const std::string packages = ReadOr(std::string(kPatch) + "/packages/base.spk", "-");
  const std::string staged = ReadOr(std::string(kVolume) + "/VexaUpgradePackages/base.spk", "-");
  const bool archive = ReadOr(std::string(kPatch) + "/hda1.tgz") == prepared.hda1 ||
                       ReadOr(std::string(kVolume) + "/VexaUpgrade.tar.gz") == prepared.hda1;
  return archive && (packages != "-" || staged != "-") &&
         (Exists(std::string(kPatch) + "/indexdb.txz") || Exists(std::string(kVolume) + "/VexaUpgradeIndexdb.txz")) &&
         (Exists(std::string(kPatch) + "/vexahdpack_img.txz") ||
          Exists(std::string(kVolume) + "/VexaUpgradeVexahdpackImg.txz"));
}

std::string Join(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "nothing" : text;
}

class CutAtAFlushOfTheEnd : public ::testing::TestWithParam<std::tuple<End, int>> {};

TEST_P(CutAtAFlushOfTheEnd, NeverLeavesTheOldBootSetBesideTheStagedFiles) {
  const End &end = std::get<0>(GetParam());
  const int k = std::get<1>(GetParam());
  {
    const Prepared prepared = StagedByAStoppedRun(end);
    if (end.patchHoldsItsOwn) {
      for (const auto &[staged, source] : {std::pair{"VexaUpgrade.tar.gz", "hda1.tgz"},
                                           std::pair{"VexaUpgradePackages", "packages"},
                                           std::pair{"VexaUpgradeIndexdb.txz", "indexdb.txz"},
                                           std::pair{"VexaUpgradeVexahdpackImg.txz", "vexahdpack_img.txz"}}) {
        ASSERT_EQ(appliance::Run({"/bin/cp", "-a", std::string(kVolume) + "/" + staged, std::string(kPatch) + "/" + source})
                      .status,
                  0);
      }
      FlushVolume();
    }
    if (end.failure == Failure::kStaging) {
      // The list beside the moved archive cannot be written again: an
      // immutable file at its name can be neither replaced nor moved aside.
      const std::string list = std::string(kVolume) + "/checksum.vexa";
      ASSERT_EQ(appliance::Run({"/bin/sh", "-c", ": > " + list + " && chattr +i " + list}).status, 0);
      FlushVolume();
    }
    appliance::DeviceNode root;
    if (end.failure == Failure::kRecoveryCopy) root = appliance::RemoveDevice("/dev/sda1");
    if (end.failure == Failure::kVerification) appliance::SetCksumFault(1000);
    appliance::ClearSyslog();

    appliance::BackgroundRun run(fault_run::ToolArgv(), "/", /*holdFlushes=*/true);
    const bool cut = fault_run::CutAtCountedFlush(run, end.decided, k + 1) == k + 1;
    if (!cut) {
      EXPECT_EQ(run.Wait(), end.exitCode) << SyslogText();
    }
    if (end.failure == Failure::kRecoveryCopy) appliance::RestoreDevice(root);
    appliance::SetCksumFault(0);

    const appliance::BootState boot = appliance::InspectBoot(prepared.boot2, kVolume);
    const std::vector<std::string> staged = StagedLeft();
    EXPECT_TRUE(boot.NothingLost()) << boot.Describe();
    EXPECT_FALSE(boot.asBefore && !staged.empty())
        << "the old boot set beside the staged " << Join(staged) << "\n"
        << SyslogText();
    if (end.failure != Failure::kVerification) {
      // The lying cksum of a failed verification makes the archive foreign.
      EXPECT_TRUE(NoPayloadLost(prepared)) << SyslogText();
    }
    appliance::PrintMatrixRow({std::string("power cut at flush ") + std::to_string(k) + " of the end of " + end.label,
                               cut ? 137 : end.exitCode, "-", boot.Describe() + "; staged: " + Join(staged), "-"});
    if (k == 0) {
      EXPECT_TRUE(cut) << "the end had no flush to cut at";
    }
  }
}

std::vector<int> Cuts() {
  if (getenv("ROLLBACK_CUTS_ALL") == nullptr) return {std::begin(kCiCuts), std::end(kCiCuts)};
  std::vector<int> all;
  for (int k = 0; k < kAllCuts; ++k) all.push_back(k);
  return all;
}

INSTANTIATE_TEST_SUITE_P(FailingRun, CutAtAFlushOfTheEnd,
                         ::testing::Combine(::testing::ValuesIn(kEnds), ::testing::ValuesIn(Cuts())),
                         [](const ::testing::TestParamInfo<std::tuple<End, int>> &info) {
                           return std::string(std::get<0>(info.param).label) + "AtFlush" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
