// The post-action: the system archive staged on the volume (decompressed or
// moved) with its checksum list, the payloads moved beside it, the cleanup,
// and what happens when any of it fails.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_faults.h>
#include <appliance_stubs.h>
#include <appliance_volumes.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <vexa.h>

#include "settings/settings.h"
#include "stages/staging/staging.h"
#include "units/boot_files/boot_files.h"
#include "units/recovery/recovery.h"

namespace {

constexpr char kPatchMount[] = "/upd";
constexpr char kPatch[] = "/upd/patch";
constexpr char kVolume[] = "/volume1";
constexpr char kArchive[] = "/upd/patch/hda1.tgz";
constexpr char kDecompressed[] = "/volume1/VexaUpgrade.tar";
constexpr char kMoved[] = "/volume1/VexaUpgrade.tar.gz";
constexpr char kVolumeList[] = "/volume1/checksum.vexa";
constexpr char kXz[] = "/usr/bin/xz";
constexpr char kCksum[] = "/usr/bin/cksum";

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

// "C:62" from "C:62:      ".
std::string Progress() {
  if (!Exists("/tmp/update.progress")) return "";
  const std::string text = appliance::ReadFile("/tmp/update.progress");
  const size_t second = text.find(':', text.find(':') + 1);
  return text.substr(0, second);
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool WaitForProgress(const std::string &wanted, int timeoutMs = 5000) {
  for (const int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(10000))
    if (Progress() == wanted) return true;
  return false;
}

// Ends like the tool's own processes: the exit code's low byte.
int WaitExit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    // Most cases are about the staging alone: a product line without the
    // recovery copy.
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
    appliance::MountTmpfs(kPatchMount, 64 * 1024);
    appliance::MountTmpfs(kVolume, 16 * 1024);
    UPDTSettingsReset();
    UPDTSetVolumePath(kVolume);
    UPDTSetUpdaterDir(kPatch);
    archive_.tarBytes = 300 * 1024;
    archive_.mixed = true;
    Build();
    // Room for everything: the archive is decompressed.
    patch_.extractsize = 300;
    patch_.packageextractsize = 10;
    patch_.indexdbextractsize = 2;
    patch_.vexahdpackimgextractsize = 4;
  }

  void Build() {
    appliance::Run({"/bin/rm", "-rf", kPatch});
    recipe_.hda1 = archive_;
    appliance::BuildPatch(kPatch, recipe_);
    ASSERT_EQ(chdir(kPatch), 0);
    original_ = Exists(kArchive) ? appliance::ReadFile(kArchive) : "";
  }

  // The patch's list names "hda1.tgz" as older patch tools wrote it: CRC,
  // size and name, without the sample.
  void ListArchiveWithoutSample() {
    ASSERT_EQ(appliance::Run({"/bin/sed", "-i", "-E", R"(s/^([^ ]+ [^ ]+ hda1\.tgz) .*$/\1/)",
                              "/upd/patch/checksum.vexa"})
                  .status,
              0);
    ASSERT_EQ(appliance::Run({"/bin/grep", "-qE", R"(^[^ ]+ [^ ]+ hda1\.tgz$)", "/upd/patch/checksum.vexa"}).status, 0);
  }

  // Sizes no volume has room for: the archive is moved.
  void NoRoom() { patch_.extractsize = int64_t{1} << 40; }

  int PostAction() { return UPDTPostAction(patch_); }

  // The post-action in a child, so that the test can watch it, stop it or
  // change its world while it runs. With cleanupAgain, the child then
  // cleans up once more as a rollback does.
  pid_t PostActionInChild(bool cleanupAgain = false) {
    const pid_t child = fork();
    if (child == 0) {
      const int rc = UPDTPostAction(patch_);
      if (cleanupAgain) UPDTCleanUpgradeFiles();
      _exit(rc);
    }
    EXPECT_GT(child, 0);
    return child;
  }

  std::string Tar() const { return appliance::ArchiveTar(archive_); }

  // The staged list names the archive by its bare name, has one line and
  // verifies.
  void ExpectList(const std::string &name) {
    ASSERT_TRUE(Exists(kVolumeList));
    const std::string list = appliance::ReadFile(kVolumeList);
    EXPECT_NE(list.find(" " + name + " "), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_EQ(list.back(), '\n');
    EXPECT_EQ(VEXACksumDirCheck(kVolume), 0) << list;
  }

  appliance::ArchiveRecipe archive_;
  appliance::PatchRecipe recipe_;
  PatchVersionInfo patch_{};
  std::string original_;
};

TEST_F(Staging, DecompressesTheArchiveWithXzAndListsIt) {
  ASSERT_EQ(PostAction(), 0);
  EXPECT_TRUE(appliance::ReadFile(kDecompressed) == Tar());
  ExpectList("VexaUpgrade.tar");
  EXPECT_FALSE(Exists(kMoved));
  EXPECT_EQ(appliance::ReadFile(kArchive), original_) << "decompressing leaves the patch's archive";
  EXPECT_EQ(Progress(), "C:100");
  EXPECT_TRUE(Logged(R"(^updater:\d+ Decompress hda1\.tgz to VexaUpgrade\.tar$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ checksum of /volume1/VexaUpgrade\.tar is written$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ ==== Finish updater post-action ====$)"));
}

TEST_F(Staging, TheRoomTestDecidesBetweenDecompressingAndMoving) {
  struct Case {
    const char *what;
    int64_t extraKB;  // need = free - 10240 + extraKB, when not given below
    bool useSizes;
    int64_t sizes[4];
    bool decompressed;
    const char *line;
  } cases[] = {
      {"need plus the margin equals the room", 0, false, {}, true, nullptr},
      {"one KB more than the room", 1, false, {}, false, R"(^updater:\d+ Require \d+ KB > free space \d+ KB$)"},
      {"sizes adding up to 0", 0, true, {0, 0, 0, 0}, false, R"(^updater:\d+ Bad parameters 0$)"},
      {"a negative sum", 0, true, {-5, 1, 1, 1}, false, R"(^updater:\d+ Bad parameters -2$)"},
      {"a sum past 64 bits", 0, true, {INT64_MAX, 1, 0, 0}, false,
       R"(^updater:\d+ Bad parameters 9223372036854775807$)"},
      {"a need near the top of 64 bits", 0, true, {INT64_MAX - 10, 1, 1, 1}, false,
       R"(^updater:\d+ Require 9223372036854786040 KB > free space \d+ KB$)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
    Build();
    appliance::ClearSyslog();
    if (c.useSizes) {
      patch_.extractsize = c.sizes[0];
      patch_.packageextractsize = c.sizes[1];
      patch_.indexdbextractsize = c.sizes[2];
      patch_.vexahdpackimgextractsize = c.sizes[3];
    } else {
      const int64_t freeKB = static_cast<int64_t>(appliance::FreeKiB(kVolume));
      patch_.packageextractsize = patch_.indexdbextractsize = patch_.vexahdpackimgextractsize = 1;
      patch_.extractsize = freeKB - 10240 - 3 + c.extraKB;
    }
    ASSERT_EQ(PostAction(), 0);
    EXPECT_EQ(Exists(kDecompressed), c.decompressed);
    EXPECT_EQ(Exists(kMoved), !c.decompressed);
    if (c.decompressed) {
      EXPECT_TRUE(appliance::ReadFile(kDecompressed) == Tar());
      ExpectList("VexaUpgrade.tar");
      EXPECT_TRUE(Exists(kArchive));
    } else {
      EXPECT_TRUE(appliance::ReadFile(kMoved) == original_);
      ExpectList("VexaUpgrade.tar.gz");
      EXPECT_FALSE(Exists(kArchive));
      EXPECT_TRUE(Logged(R"(^updater:\d+ Move hda1\.tgz to VexaUpgrade\.tar\.gz$)"));
    }
    if (c.line) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
  }
}

TEST_F(Staging, ForcedDecompressionOnAFullVolumeFailsAndLeavesThePatchsArchive) {
  forceDecompress = 1;
  appliance::FillUp(kVolume);
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  EXPECT_FALSE(Exists(kDecompressed));
  EXPECT_FALSE(Exists(kMoved));
  EXPECT_FALSE(Exists(kVolumeList));
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
  EXPECT_FALSE(Logged("Finish updater post-action"));
}

TEST_F(Staging, AListThatCannotBeMadePutsTheMovedArchiveBack) {
  struct Case {
    const char *what;
    int cksumExit;
    const char *cksumOut;
    const char *line;
  } cases[] = {
      {"a silent cksum", 0, "", R"(^updater:\d+ cksum of VexaUpgrade\.tar\.gz gave no line$)"},
      {"a failing cksum", 1, "1 2 VexaUpgrade.tar.gz\n",
       R"(^updater:\d+ cksum of VexaUpgrade\.tar\.gz failed, status 256$)"},
  };
  ASSERT_EQ(appliance::Run({"/bin/cp", "-a", kCksum, "/run/cksum.real"}).status, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(appliance::Run({"/bin/sh", "-c", "rm -f /usr/bin/cksum && cp -a /run/cksum.real /usr/bin/cksum"}).status, 0);
    Build();
    NoRoom();
    appliance::InstallStub(kCksum, c.cksumExit, c.cksumOut);
    appliance::ClearSyslog();
    EXPECT_EQ(PostAction(), kExitStagingFailed);
    EXPECT_EQ(appliance::ReadFile(kArchive), original_);
    EXPECT_FALSE(Exists(kMoved));
    EXPECT_FALSE(Exists(kVolumeList));
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to write checksum of /volume1/VexaUpgrade\.tar\.gz under /volume1$)"));
    EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
  }
}

TEST_F(Staging, AListThatDoesNotFitTheVolumeFails) {
  // A volume that the moved archive fills to its last byte.
  appliance::Unmount(kVolume);
  appliance::MountTmpfs(kVolume, 1024);
  appliance::WriteFile(kArchive, appliance::FileContent("hda1.tgz", 1024 * 1024, "full"));
  original_ = appliance::ReadFile(kArchive);
  NoRoom();
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to write /volume1/checksum\.vexa \[No space left on device\]$)"));
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_FALSE(Exists(kMoved));
}

TEST_F(Staging, AnArchiveThatCannotGoBackIsKeptThroughEveryCleanup) {
  NoRoom();
  appliance::StubScenario silentCksum;
  silentCksum.hold = true;
  appliance::InstallStub(kCksum, silentCksum);
  const pid_t child = PostActionInChild(/*cleanupAgain=*/true);
  appliance::WaitStubHeld(kCksum);
  // The patch's file system turns read-only while the list is being made.
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,ro", kPatchMount}).status, 0);
  appliance::ReleaseStub(kCksum);
  EXPECT_EQ(WaitExit(child), kExitStagingFailed);

  EXPECT_FALSE(Exists(kArchive));
  ASSERT_TRUE(Exists(kMoved));
  EXPECT_TRUE(appliance::ReadFile(kMoved) == original_);
  EXPECT_TRUE(Logged(R"(^updater:\d+ UPDTExecute\(/bin/mv -f /volume1/VexaUpgrade\.tar\.gz /upd/patch/hda1\.tgz\) fail\.$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ keep /volume1/VexaUpgrade\.tar\.gz: it is the only copy of hda1\.tgz$)"));
}

TEST_F(Staging, ProgressFollowsTheDecompressedSize) {
  struct Case {
    const char *what;
    int64_t extractsize;
    uint64_t written;
    const char *progress;
  } cases[] = {
      {"half", 1000, 512000, "C:35"},
      {"90 percent gives 62, not 63", 1000, 921600, "C:62"},
      {"all of it", 1000, 1024000, "C:70"},
      {"no extract size", 0, 512000, "C:0"},
      {"an extract size of 1 KB", 1, 10240, "C:100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    appliance::StubScenario xz;
    xz.outBytes = c.written;
    xz.hold = true;
    appliance::InstallStub(kXz, xz);
    forceDecompress = 1;
    patch_.extractsize = c.extractsize;

    const pid_t child = PostActionInChild();
    appliance::WaitStubHeld(kXz);
    if (c.extractsize <= 0) usleep(1200 * 1000);  // a report after the bytes came
    EXPECT_TRUE(WaitForProgress(c.progress)) << "last progress " << Progress();
    appliance::ReleaseStub(kXz);
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_EQ(Progress(), "C:100");
    struct stat st {};
    ASSERT_EQ(stat(kDecompressed, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.written);
    ExpectList("VexaUpgrade.tar");
  }
}

TEST_F(Staging, AKilledStagingLeavesNothingThatSpoilsTheNextOne) {
  ASSERT_EQ(appliance::Run({"/bin/cp", kXz, "/run/xz.real"}).status, 0);
  appliance::StubScenario xz;
  xz.outBytes = 200000;
  xz.hold = true;
  xz.afterBytes = 300000;
  appliance::InstallStub(kXz, xz);
  forceDecompress = 1;
  const pid_t killed = PostActionInChild();
  appliance::WaitStubHeld(kXz);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(WaitExit(killed), 1000 + SIGKILL);

  // The old decompressor still runs: it writes on once the next staging is
  // done.
  ASSERT_EQ(appliance::Run({"/bin/sh", "-c", "rm -f /usr/bin/xz && cp /run/xz.real /usr/bin/xz"}).status, 0);
  ASSERT_EQ(PostAction(), 0);
  appliance::ReleaseStub(kXz);
  appliance::WaitStubDone(kXz);

  EXPECT_TRUE(appliance::ReadFile(kDecompressed) == Tar());
  ExpectList("VexaUpgrade.tar");
}

TEST_F(Staging, AnOldArchiveOfEitherFormGoesBeforeTheNewOne) {
  struct Case {
    const char *what;
    const char *old;
    bool move;
    const char *staged;
  } cases[] = {
      {"an old moved archive before a decompression", kMoved, false, kDecompressed},
      {"an old decompressed archive before a move", kDecompressed, true, kMoved},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    appliance::WriteFile(c.old, "an archive of an earlier run");
    appliance::WriteFile(kVolumeList, "0 28 " + std::string(c.old).substr(9) + " 30 400\n");
    if (c.move) NoRoom();
    ASSERT_EQ(PostAction(), 0);
    EXPECT_FALSE(Exists(c.old));
    EXPECT_TRUE(Exists(c.staged));
    ExpectList(std::string(c.staged).substr(9));
  }
}

TEST_F(Staging, PayloadsAreMovedBesideTheArchive) {
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}, {"sub/b.spk", 10}};
  recipe_.indexdbBytes = 700;
  recipe_.vexahdpackImgBytes = 900;
  Build();
  const std::string a = appliance::ReadFile("/upd/patch/packages/a.spk");
  const std::string indexdb = appliance::ReadFile("/upd/patch/indexdb.txz");
  const std::string image = appliance::ReadFile("/upd/patch/vexahdpack_img.txz");
  // A packages directory of an earlier run is replaced, not filled.
  appliance::WriteFile("/volume1/VexaUpgradePackages/stale.spk", "old");

  ASSERT_EQ(PostAction(), 0);
  EXPECT_EQ(appliance::ReadFile("/volume1/VexaUpgradePackages/a.spk"), a);
  EXPECT_TRUE(Exists("/volume1/VexaUpgradePackages/sub/b.spk"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradePackages/stale.spk"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradePackages/packages"));
  EXPECT_EQ(appliance::ReadFile("/volume1/VexaUpgradeIndexdb.txz"), indexdb);
  EXPECT_EQ(appliance::ReadFile("/volume1/VexaUpgradeVexahdpackImg.txz"), image);
  for (const char *moved : {"packages", "indexdb.txz", "vexahdpack_img.txz"})
    EXPECT_FALSE(Exists(std::string(kPatch) + "/" + moved)) << moved;
  ExpectList("VexaUpgrade.tar");
  EXPECT_EQ(Progress(), "C:100");
}

TEST_F(Staging, FailedMovesOfThePayloadsAreOnlyLogged) {
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  recipe_.indexdbBytes = 70;
  recipe_.vexahdpackImgBytes = 90;
  Build();
  appliance::InstallStub("/bin/mv", 1);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_EQ(Progress(), "C:100");
  ExpectList("VexaUpgrade.tar");
  const std::vector<appliance::StubCall> calls = appliance::StubCalls("/bin/mv");
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::vector<std::string>> moves = {
      {"-f", "/upd/patch/packages", "/volume1/VexaUpgradePackages"},
      {"-f", "/upd/patch/indexdb.txz", "/volume1/VexaUpgradeIndexdb.txz"},
      {"-f", "/upd/patch/vexahdpack_img.txz", "/volume1/VexaUpgradeVexahdpackImg.txz"},
  };
  for (size_t i = 0; i < moves.size(); ++i)
    EXPECT_EQ(std::vector<std::string>(calls[i].argv.begin() + 1, calls[i].argv.end()), moves[i]);
  EXPECT_TRUE(Logged(R"(^updater:\d+ mv packages to /volume1/VexaUpgradePackages fail\.$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ mv indexdb\.txz to /volume1/VexaUpgradeIndexdb\.txz fail\.$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ mv vexahdpack_img\.txz to /volume1/VexaUpgradeVexahdpackImg\.txz fail\.$)"));
  EXPECT_FALSE(Logged(R"(^updater:\d+ UPDTExecute\(.*\) fail\.$)")) << "a payload's move has its own line";
}

TEST_F(Staging, AnOldPackagesDirectoryThatCannotBeRemovedFailsThatMoveAlone) {
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  recipe_.indexdbBytes = 70;
  Build();
  appliance::WriteFile("/volume1/VexaUpgradePackages/stale.spk", "old");
  appliance::InstallStub("/bin/rm", 1);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ remove /volume1/VexaUpgradePackages fail)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ mv packages to /volume1/VexaUpgradePackages fail\.$)"));
  EXPECT_TRUE(Exists("/upd/patch/packages/a.spk"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradePackages/packages"));
  EXPECT_TRUE(Exists("/volume1/VexaUpgradeIndexdb.txz"));
}

TEST_F(Staging, WithoutAnArchiveOnlyThePayloadsMove) {
  recipe_.leftOut = {"hda1.tgz"};
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  Build();
  ASSERT_EQ(PostAction(), 0);
  EXPECT_FALSE(Exists(kVolumeList));
  EXPECT_FALSE(Exists(kDecompressed));
  EXPECT_FALSE(Exists(kMoved));
  EXPECT_TRUE(Exists("/volume1/VexaUpgradePackages/a.spk"));
  EXPECT_EQ(Progress(), "C:100");
}

TEST_F(Staging, SmallAndGroupUpdatesStageNothing) {
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  Build();
  struct Case {
    const char *what;
    int small, group;
  } cases[] = {{"small update", 1, 0}, {"group update", 0, 1}, {"both", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    smallUpdate = c.small;
    groupUpdate = c.group;
    appliance::ClearSyslog();
    ASSERT_EQ(PostAction(), 0);
    EXPECT_EQ(appliance::ReadFile(kArchive), original_);
    EXPECT_TRUE(Exists("/upd/patch/packages/a.spk"));
    EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, "");
    EXPECT_EQ(Progress(), "C:100");
    EXPECT_TRUE(Logged(R"(^updater:\d+ ==== Finish updater post-action ====$)"));
  }
}

TEST_F(Staging, TheCleanupRemovesEveryStagedFileButTheList) {
  for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages/a/b.spk",
                           "VexaUpgradeIndexdb.txz", "VexaUpgradeVexahdpackImg.txz", "checksum.vexa", "other"})
    appliance::WriteFile(std::string(kVolume) + "/" + name, "x");
  UPDTCleanUpgradeFiles();
  EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, "checksum.vexa\nother\n");

  // A failing removal is logged and the rest still goes.
  appliance::WriteFile("/volume1/VexaUpgrade.tar/inside", "x");
  appliance::WriteFile("/volume1/VexaUpgradeIndexdb.txz", "x");
  UPDTCleanUpgradeFiles();
  EXPECT_TRUE(Logged(R"(^updater:\d+ unlink /volume1/VexaUpgrade\.tar fail \[Is a directory\]$)"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradeIndexdb.txz"));
}

// The recovery copy as a part of the post-action.
class PostActionRecovery : public Staging {
 protected:
  void SetUp() override {
    Staging::SetUp();
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\n");
  }
};

TEST_F(PostActionRecovery, IsMadeBeforeTheArchiveIsStaged) {
  appliance::AddFileSystemDevice("sda1", 16);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ successfully backup image for System Migration in path \(/tmpRoot/\.vexa/patch\)\.$)"));
  ExpectList("VexaUpgrade.tar");
  EXPECT_FALSE(appliance::IsMounted("/tmpRoot"));
}

TEST_F(PostActionRecovery, AFailedCopyEndsTheRunOnlyOnADualHeadSystem) {
  appliance::WriteFile("/tmp/.dualhead", "");
  EXPECT_EQ(PostAction(), kExitRecoveryCopyFailed);
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, "");
  EXPECT_EQ(Progress(), "C:0");
}

TEST_F(PostActionRecovery, AFailedCopyElsewhereIsLoggedAndStagingGoesOn) {
  EXPECT_EQ(PostAction(), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ fail to mount root partition at /tmpRoot$)"));
  ExpectList("VexaUpgrade.tar");
}

TEST_F(Staging, AProductLineWithoutRecoveryCopyNeverMountsTheRoot) {
  ASSERT_EQ(PostAction(), 0);
  EXPECT_FALSE(Logged("root partition"));
  EXPECT_FALSE(Logged("System Migration"));
  ExpectList("VexaUpgrade.tar");
}

// A run stopped after the archive left the patch and before its list was
// written: the next run finds no "hda1.tgz" to stage. It lists the archive
// when the patch's own line proves it; only a size or sample that differs
// makes it another patch's; one that cksum cannot confirm fails the staging
// and goes back into the patch, never an exit 0 with the only copy unlisted.
TEST_F(Staging, AnArchiveAnInterruptedRunMovedGetsItsListFromTheNextRun) {
  enum class Cksum { kWorks, kPrintsAWrongCrc, kFails };
  enum class Outcome { kListed, kLeftAlone, kGivenBack };
  struct Case {
    const char *what;
    const char *list;          // the volume's list before; nullptr: none
    const char *otherArchive;  // the archive on the volume instead: "other" of this size
    bool oldFormLine;          // the patch lists "hda1.tgz" without its sample
    Cksum cksum;
    Outcome outcome;
  };
  const size_t sameSize = original_.size();
  const Case cases[] = {
      {"no list at all", nullptr, nullptr, false, Cksum::kWorks, Outcome::kListed},
      {"a list cut short", "", nullptr, false, Cksum::kWorks, Outcome::kListed},
      {"the list of an earlier archive", "4038471504 12 VexaUpgrade.tar 14 300\n", nullptr, false, Cksum::kWorks,
       Outcome::kListed},
      {"a line without the sample", nullptr, nullptr, true, Cksum::kWorks, Outcome::kListed},
      {"an archive of another patch", nullptr, "5000", false, Cksum::kWorks, Outcome::kLeftAlone},
      {"another patch's archive of the same size, whatever cksum says", nullptr, "same", false,
       Cksum::kPrintsAWrongCrc, Outcome::kLeftAlone},
      {"a cksum that prints a wrong CRC", nullptr, nullptr, false, Cksum::kPrintsAWrongCrc, Outcome::kGivenBack},
      {"a cksum that fails", nullptr, nullptr, false, Cksum::kFails, Outcome::kGivenBack},
      {"a line without the sample and a cksum that fails", nullptr, nullptr, true, Cksum::kFails,
       Outcome::kGivenBack},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    if (c.oldFormLine) ListArchiveWithoutSample();
    ASSERT_EQ(appliance::Run({"/bin/mv", kArchive, kMoved}).status, 0);
    if (c.otherArchive != nullptr) {
      const size_t size = std::string(c.otherArchive) == "same" ? sameSize : 5000;
      appliance::WriteFile(kMoved, appliance::FileContent("other", size, "x"));
    }
    const std::string staged = appliance::ReadFile(kMoved);
    if (c.list != nullptr) appliance::WriteFile(kVolumeList, c.list);
    appliance::ClearSyslog();
    if (c.cksum == Cksum::kPrintsAWrongCrc) appliance::SetCksumFault(1000);
    if (c.cksum == Cksum::kFails) appliance::BreakProgram(kCksum);

    const int result = PostAction();
    if (c.cksum == Cksum::kFails) appliance::RepairProgram(kCksum);
    appliance::SetCksumFault(0);

    switch (c.outcome) {
      case Outcome::kListed:
        ASSERT_EQ(result, 0);
        EXPECT_EQ(appliance::ReadFile(kMoved), staged);
        EXPECT_FALSE(Exists(kArchive));
        EXPECT_EQ(Progress(), "C:100");
        ExpectList("VexaUpgrade.tar.gz");
        EXPECT_TRUE(Logged(
            R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz was left without its list by an interrupted run: writing it$)"));
        break;
      case Outcome::kLeftAlone:
        ASSERT_EQ(result, 0);
        EXPECT_EQ(appliance::ReadFile(kMoved), staged);
        EXPECT_EQ(Exists(kVolumeList), c.list != nullptr);
        EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz has no list and is not this patch's archive$)"));
        break;
      case Outcome::kGivenBack:
        EXPECT_EQ(result, kExitStagingFailed);
        EXPECT_TRUE(Exists(kArchive) && appliance::ReadFile(kArchive) == staged) << "the only copy is back in the patch";
        EXPECT_FALSE(Exists(kMoved));
        EXPECT_NE(Progress(), "C:100");
        EXPECT_TRUE(Logged(
            R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz has no list and cannot be confirmed as this patch's archive$)"));
        EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz goes back to the patch as hda1\.tgz$)"));
        break;
    }
  }
}

// The repair looks only at regular files on the volume: cksum, the sample
// read and the list's reader would wait for ever on a FIFO there.
TEST_F(Staging, NothingOnTheVolumeMakesTheRepairOfAnInterruptedRunWait) {
  struct Case {
    const char *what;
    bool fifoArchive;  // else the list is the FIFO
    bool oldFormLine;  // the patch lists "hda1.tgz" without its sample
  } const cases[] = {
      {"the archive's name is a FIFO", true, false},
      {"the archive's name is a FIFO, the line has no sample", true, true},
      {"the list's name is a FIFO", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    if (c.oldFormLine) ListArchiveWithoutSample();
    ASSERT_EQ(appliance::Run({"/bin/mv", kArchive, kMoved}).status, 0);
    if (c.fifoArchive) {
      ASSERT_EQ(unlink(kMoved), 0);
      ASSERT_EQ(mkfifo(kMoved, 0644), 0);
    } else {
      ASSERT_EQ(mkfifo(kVolumeList, 0644), 0);
    }
    appliance::ClearSyslog();

    alarm(60);  // a repair that waits ends the test instead of hanging it
    ASSERT_EQ(PostAction(), 0);
    alarm(0);
    EXPECT_EQ(Progress(), "C:100");
    if (c.fifoArchive) {
      EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not a regular file, left alone$)"));
      struct stat st {};
      ASSERT_EQ(lstat(kMoved, &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(appliance::ReadFile(kMoved), original_);
      ExpectList("VexaUpgrade.tar.gz");
    }
  }
}

TEST_F(Staging, AMovedArchiveWithAListThatVerifiesIsLeftAlone) {
  ASSERT_EQ(appliance::Run({"/bin/mv", kArchive, kMoved}).status, 0);
  appliance::WriteChecksumList(kVolume, {"VexaUpgrade.tar.gz"});
  const std::string list = appliance::ReadFile(kVolumeList);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_EQ(appliance::ReadFile(kVolumeList), list);
  EXPECT_FALSE(Logged("interrupted run"));
}

TEST_F(Staging, AnInterruptedRunsListThatCannotBeWrittenPutsTheArchiveBackIntoThePatch) {
  ASSERT_EQ(appliance::Run({"/bin/mv", kArchive, kMoved}).status, 0);
  ASSERT_EQ(mkdir(kVolumeList, 0755), 0);
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_FALSE(Exists(kMoved));
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to write checksum of /volume1/VexaUpgrade\.tar\.gz under /volume1$)"));
}

// ---------------------------------------------------------------------------
// The cleanup never deletes the only copy of this patch's payload

// A patch with every payload, and a volume as an earlier run of it left it:
// what that run moved out of the patch now lies only on the volume.
class StagedByAnEarlierRun : public Staging {
 protected:
  void SetUp() override {
    Staging::SetUp();
    recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}, {"sub/b.spk", 10}};
    recipe_.indexdbBytes = 700;
    recipe_.vexahdpackImgBytes = 900;
    Build();
    bootHeldPatchSet = 0;
  }

  struct Payload {
    const char *source;
    const char *staged;
  };
  static constexpr Payload kPayloads[] = {
      {"hda1.tgz", "VexaUpgrade.tar.gz"},
      {"packages/a.spk", "VexaUpgradePackages/a.spk"},
      {"packages/sub/b.spk", "VexaUpgradePackages/sub/b.spk"},
      {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
      {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
  };

  // Each payload's bytes, read from the patch as built.
  void Remember() {
    contents_.clear();
    for (const Payload &p : kPayloads) contents_.push_back(appliance::ReadFile(std::string(kPatch) + "/" + p.source));
  }

  // The earlier run's work: moved (or, with keepSources, copied) onto the
  // volume under the staged names, with a decompressed archive beside it.
  void StageAsAnEarlierRun(bool keepSources = false) {
    Remember();
    const std::vector<std::string> tool = keepSources ? std::vector<std::string>{"/bin/cp", "-r"}
                                                      : std::vector<std::string>{"/bin/mv"};
    for (const auto &[from, to] : {std::pair{"hda1.tgz", "VexaUpgrade.tar.gz"}, std::pair{"packages", "VexaUpgradePackages"},
                                   std::pair{"indexdb.txz", "VexaUpgradeIndexdb.txz"},
                                   std::pair{"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"}}) {
      std::vector<std::string> argv = tool;
      argv.push_back(std::string(kPatch) + "/" + from);
      argv.push_back(std::string(kVolume) + "/" + to);
      ASSERT_EQ(appliance::Run(argv).status, 0) << from;
    }
    appliance::WriteFile(kDecompressed, "the decompressed archive");
  }

  // Whether the payload i is back in the patch, byte for byte, and gone
  // from the volume.
  bool InThePatch(size_t i) const {
    const std::string path = std::string(kPatch) + "/" + kPayloads[i].source;
    return Exists(path) && appliance::ReadFile(path) == contents_[i] &&
           !Exists(std::string(kVolume) + "/" + kPayloads[i].staged);
  }
  bool OnTheVolume(size_t i) const {
    const std::string path = std::string(kVolume) + "/" + kPayloads[i].staged;
    return Exists(path) && appliance::ReadFile(path) == contents_[i];
  }

  std::vector<std::string> contents_;
};

TEST_F(StagedByAnEarlierRun, TheCleanupPutsBackWhatIsProvenThisPatchsAndRemovesTheRest) {
  struct Case {
    const char *what;
    int held;            // the boot partition already held this patch's set
    bool otherArchive;   // the moved archive is not this patch's
    bool keepSources;    // the patch still holds every source
    bool archiveBack, payloadsBack;
    bool lyingCksum = false;  // cksum prints a wrong CRC for everything
    bool oldFormLine = false;  // the patch lists "hda1.tgz" without its sample
  } const cases[] = {
      {"the boot partition held this patch's set", 1, false, false, true, true},
      {"the boot partition did not hold it: only the archive is proven", 0, false, false, true, false},
      {"an archive of another patch", 1, true, false, false, true},
      {"the patch still holds its own copies", 1, false, true, false, false},
      // Its size and sample are the patch's: a failing cksum alone does not
      // make the only copy of the archive go.
      {"a cksum that lies about the archive", 0, false, false, true, false, true},
      // Without a sample nothing but its size speaks for it, and nothing
      // against it: the repair fails on it, so the cleanup must not drop it.
      {"a cksum that lies, the line without the sample", 0, false, false, true, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    StageAsAnEarlierRun(c.keepSources);
    if (c.oldFormLine) ListArchiveWithoutSample();
    if (c.otherArchive) appliance::WriteFile(kMoved, appliance::FileContent("other", 5000, "x"));
    bootHeldPatchSet = c.held;
    appliance::ClearSyslog();
    appliance::SetCksumFault(c.lyingCksum ? 1000 : 0);

    UPDTCleanUpgradeFiles();
    appliance::SetCksumFault(0);

    EXPECT_FALSE(Exists(kDecompressed)) << "its source stays in the patch";
    EXPECT_EQ(InThePatch(0), c.archiveBack || c.keepSources);
    for (size_t i = 1; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_EQ(InThePatch(i), c.payloadsBack || c.keepSources);
    }
    // Whatever did not go back is gone: nothing staged is left.
    EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, "");
    EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz goes back to the patch as hda1\.tgz$)"),
              c.archiveBack);
    EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgradePackages goes back to the patch as packages$)"),
              c.payloadsBack);
  }
}

TEST_F(StagedByAnEarlierRun, AMoveBackThatFailsKeepsTheFileAndSaysSo) {
  StageAsAnEarlierRun();
  bootHeldPatchSet = 1;
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,ro", kPatchMount}).status, 0);
  UPDTCleanUpgradeFiles();
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,rw", kPatchMount}).status, 0);

  EXPECT_FALSE(Exists(kDecompressed));
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(OnTheVolume(i));
    EXPECT_FALSE(Exists(std::string(kPatch) + "/" + kPayloads[i].source));
  }
  for (const char *line :
       {R"(^updater:\d+ keep /volume1/VexaUpgrade\.tar\.gz: it is the only copy of hda1\.tgz$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradePackages: it is the only copy of packages$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradeIndexdb\.txz: it is the only copy of indexdb\.txz$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradeVexahdpackImg\.txz: it is the only copy of vexahdpack_img\.txz$)"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// The re-run finds the archive without its list and mends it; when that
// fails, its own staging failure must not take the earlier run's payloads
// with it.
TEST_F(StagedByAnEarlierRun, AReRunsStagingFailureGivesBackWhatTheEarlierRunMoved) {
  for (const int held : {0, 1}) {
    SCOPED_TRACE(held ? "the boot partition held this patch's set" : "the boot partition held the old set");
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    StageAsAnEarlierRun();
    ASSERT_EQ(unlink(kDecompressed), 0);
    ASSERT_EQ(mkdir(kVolumeList, 0755), 0);  // the list cannot be written
    bootHeldPatchSet = held;

    EXPECT_EQ(PostAction(), kExitStagingFailed);
    EXPECT_TRUE(InThePatch(0));
    for (size_t i = 1; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_EQ(InThePatch(i), held == 1);
      EXPECT_FALSE(OnTheVolume(i));
    }
    ASSERT_EQ(rmdir(kVolumeList), 0);
  }
}

// No FIFO, socket or device stands in for a payload: the archive's is a
// staging failure, never "nothing to stage"; the others count as absent.
TEST_F(Staging, AnArchiveThatIsNoFileFailsTheStagingAtOnce) {
  alarm(60);  // a staging that waits on it ends the test instead of hanging
  ASSERT_EQ(unlink(kArchive), 0);
  ASSERT_EQ(mkfifo(kArchive, 0644), 0);
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  alarm(0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ /upd/patch/hda1\.tgz is not a regular file$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
  EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, "");
  struct stat st {};
  ASSERT_EQ(lstat(kArchive, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left where it was";
}

TEST_F(Staging, PayloadsThatAreNoFilesStayInThePatch) {
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  recipe_.indexdbBytes = 70;
  Build();
  ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", "/upd/patch/packages", "/upd/patch/indexdb.txz"}).status, 0);
  ASSERT_EQ(mkfifo("/upd/patch/packages", 0644), 0);
  ASSERT_EQ(mknod("/upd/patch/indexdb.txz", S_IFCHR | 0644, makedev(1, 3)), 0);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_FALSE(Exists("/volume1/VexaUpgradePackages"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradeIndexdb.txz"));
  EXPECT_TRUE(Exists("/upd/patch/packages"));
  EXPECT_TRUE(Exists("/upd/patch/indexdb.txz"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ /upd/patch/packages is not a regular file or directory, taken as absent$)"));
  ExpectList("VexaUpgrade.tar");
}

}  // namespace
