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

  // The patch's list does not name "hda1.tgz" at all.
  void UnlistArchive() {
    ASSERT_EQ(appliance::Run({"/bin/sed", "-i", "-E", R"(/^[^ ]+ [^ ]+ hda1\.tgz( |$)/d)", "/upd/patch/checksum.vexa"})
                  .status,
              0);
    ASSERT_NE(appliance::Run({"/bin/grep", "-q", " hda1.tgz", "/upd/patch/checksum.vexa"}).status, 0);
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

// The volume lies on another file system than the patch here: the moved
// archive is a copy, held against the patch's own line before the source
// goes. A cksum that cannot confirm it fails the move: the source stays,
// the copy goes.
TEST_F(Staging, AMovedArchiveThatCksumCannotConfirmNeverLeavesThePatch) {
  struct Case {
    const char *what;
    int cksumExit;
    const char *cksumOut;
    const char *line;
  } cases[] = {
      {"a silent cksum", 0, "", R"(^updater:\d+ cksum of /volume1/VexaUpgrade\.tar\.gz failed$)"},
      {"a failing cksum", 1, "1 2 VexaUpgrade.tar.gz\n",
       R"(^updater:\d+ cksum of /volume1/VexaUpgrade\.tar\.gz failed$)"},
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
    EXPECT_TRUE(
        Logged(R"(^updater:\d+ UPDTExecute\(/bin/mv -f /upd/patch/hda1\.tgz /volume1/VexaUpgrade\.tar\.gz\) fail\.$)"));
    EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
    EXPECT_EQ(appliance::Run({"/bin/sh", "-c", "ls -A /volume1 | grep -c vexamove"}).out, "0\n");
  }
}

TEST_F(Staging, AListThatDoesNotFitTheVolumeFails) {
  // A volume that the moved archive fills to its last byte.
  appliance::Unmount(kVolume);
  appliance::MountTmpfs(kVolume, 1024);
  appliance::WriteFile(kArchive, appliance::FileContent("hda1.tgz", 1024 * 1024, "full"));
  appliance::WriteChecksumList(kPatch, {"hda1.tgz"});  // the patch's list names this archive
  original_ = appliance::ReadFile(kArchive);
  NoRoom();
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to write /volume1/checksum\.vexa \[No space left on device\]$)"));
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_FALSE(Exists(kMoved));
}

// A staged archive that cannot go back into the patch is never left staged
// beside the old system a rollback restores: every cleanup keeps it whole
// in the volume's kept directory, and the next run gives it back first.
TEST_F(Staging, AnArchiveThatCannotGoBackIsKeptThroughEveryCleanup) {
  NoRoom();
  ASSERT_EQ(PostAction(), 0);
  ASSERT_TRUE(Exists(kMoved));
  // The patch's file system turns read-only before the rollback's cleanups.
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,ro", kPatchMount}).status, 0);
  appliance::ClearSyslog();
  for (int cleanup = 0; cleanup < 2; ++cleanup) {
    SCOPED_TRACE("cleanup " + std::to_string(cleanup));
    UPDTCleanUpgradeFiles();
    EXPECT_FALSE(Exists(kArchive));
    EXPECT_FALSE(Exists(kMoved)) << "staged beside the old system";
    EXPECT_TRUE(appliance::ReadFile("/volume1/.vexakept/VexaUpgrade.tar.gz") == original_);
  }
  // The volume and the patch lie on two file systems: the move back is a
  // copy, which cannot even begin on a read-only patch.
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to copy /volume1/VexaUpgrade\.tar\.gz \[Read-only file system\]$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ copy /volume1/VexaUpgrade\.tar\.gz to /upd/patch/\.vexamoves/back\.\S+ fail$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ keep /volume1/VexaUpgrade\.tar\.gz: it is the only copy of hda1\.tgz$)"));
  EXPECT_TRUE(Logged(
      R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is kept as /volume1/\.vexakept/VexaUpgrade\.tar\.gz, out of the staged names$)"));

  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,rw", kPatchMount}).status, 0);
  ASSERT_EQ(PostAction(), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/\.vexakept/VexaUpgrade\.tar\.gz goes back to the patch as hda1\.tgz$)"));
  EXPECT_TRUE(appliance::ReadFile(kMoved) == original_);
  ExpectList("VexaUpgrade.tar.gz");
  EXPECT_FALSE(Exists("/volume1/.vexakept")) << "an empty kept directory goes";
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

// The volume lies on another file system than the patch here: a move is a
// copy, and a copy that finds no room fails that move alone. Nothing of it
// stays under the staged name; the payload stays whole in the patch.
TEST_F(Staging, FailedMovesOfThePayloadsAreOnlyLogged) {
  constexpr size_t kTooLarge = 17 * 1024 * 1024;  // more than the 16 MiB volume
  struct Case {
    const char *what;
    size_t packageBytes, indexBytes, imageBytes;
  } const cases[] = {
      {"no room for any payload", kTooLarge, kTooLarge, kTooLarge},
      {"no room for the index alone", 30, kTooLarge, 90},
  };
  struct Moved {
    const char *source, *staged, *line;
    size_t Case::*bytes;
  } const moves[] = {
      {"packages/a.spk", "/volume1/VexaUpgradePackages",
       R"(^updater:\d+ mv packages to /volume1/VexaUpgradePackages fail\.$)", &Case::packageBytes},
      {"indexdb.txz", "/volume1/VexaUpgradeIndexdb.txz",
       R"(^updater:\d+ mv indexdb\.txz to /volume1/VexaUpgradeIndexdb\.txz fail\.$)", &Case::indexBytes},
      {"vexahdpack_img.txz", "/volume1/VexaUpgradeVexahdpackImg.txz",
       R"(^updater:\d+ mv vexahdpack_img\.txz to /volume1/VexaUpgradeVexahdpackImg\.txz fail\.$)",
       &Case::imageBytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]* /tmp/update.progress"});
    recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", c.packageBytes}};
    recipe_.indexdbBytes = c.indexBytes;
    recipe_.vexahdpackImgBytes = c.imageBytes;
    Build();
    std::vector<std::string> contents;
    for (const Moved &m : moves) contents.push_back(appliance::ReadFile(std::string(kPatch) + "/" + m.source));
    appliance::ClearSyslog();

    ASSERT_EQ(PostAction(), 0);
    EXPECT_EQ(Progress(), "C:100");
    ExpectList("VexaUpgrade.tar");
    for (size_t i = 0; i < std::size(moves); ++i) {
      const Moved &m = moves[i];
      SCOPED_TRACE(m.source);
      const bool fails = c.*m.bytes == kTooLarge;
      EXPECT_EQ(Logged(m.line), fails);
      EXPECT_EQ(Exists(m.staged), !fails) << "nothing of a failed copy stays under the staged name";
      if (fails) {
        EXPECT_TRUE(appliance::ReadFile(std::string(kPatch) + "/" + m.source) == contents[i]);
      }
    }
    EXPECT_EQ(appliance::Run({"/bin/sh", "-c", "ls -A /volume1 | grep -c vexamove"}).out, "0\n")
        << "a failed copy is removed at once";
    EXPECT_FALSE(Logged(R"(^updater:\d+ UPDTExecute\(.*\) fail\.$)")) << "a payload's move has its own line";
  }
}

// A run that finds its packages staged and proven, and the patch holding a
// packages directory again, takes that one for what an interrupted move
// left: it goes, the staged copy stays. When it cannot be removed, the
// move of the packages alone fails, and never over the staged copy.
TEST_F(Staging, APayloadThePatchHoldsAgainBesideItsStagedCopyIsALeftover) {
  // The stub of rm stays once installed: the case without it goes first.
  for (const bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "it can be removed" : "it cannot be removed");
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
    recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
    recipe_.indexdbBytes = 70;
    Build();
    ASSERT_EQ(PostAction(), 0);
    const std::string staged = appliance::ReadFile("/volume1/VexaUpgradePackages/a.spk");
    ASSERT_EQ(appliance::Run({"/bin/cp", "-a", "/volume1/VexaUpgradePackages", "/upd/patch/packages"}).status, 0);
    appliance::WriteFile("/upd/patch/packages/a.spk", "unpacked again");
    if (!removable) appliance::InstallStub("/bin/rm", 1);
    appliance::ClearSyslog();

    ASSERT_EQ(PostAction(), 0);
    EXPECT_TRUE(Logged(R"(^updater:\d+ /upd/patch/packages is left over from a move that was completed, removed$)"));
    EXPECT_EQ(appliance::ReadFile("/volume1/VexaUpgradePackages/a.spk"), staged);
    EXPECT_FALSE(Exists("/volume1/VexaUpgradePackages/packages"));
    EXPECT_TRUE(Exists("/volume1/VexaUpgradeIndexdb.txz"));
    EXPECT_EQ(Exists("/upd/patch/packages"), !removable);
    EXPECT_EQ(Logged(R"(^updater:\d+ remove /upd/patch/packages fail)"), !removable);
    EXPECT_EQ(Logged(R"(^updater:\d+ mv packages to /volume1/VexaUpgradePackages fail\.$)"), !removable);
  }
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

// A patch whose own list names "hda1.tgz" has an archive to stage: when
// neither the patch holds it as a regular file nor the volume holds one
// proven this patch's, the staging fails instead of ending with nothing
// staged. A patch whose list does not name it has nothing to stage.
TEST_F(Staging, APatchWhoseListNamesItsArchiveNeverEndsWithNothingStaged) {
  enum class Left { kMissing, kDanglingLink, kLoopingLink, kOtherListedArchive };
  struct Case {
    const char *what;
    Left left;
    bool listed;  // the patch's list names "hda1.tgz"
  } const cases[] = {
      {"missing", Left::kMissing, true},
      {"a link that leads nowhere", Left::kDanglingLink, true},
      {"a link that loops", Left::kLoopingLink, true},
      {"another patch's archive staged with its list", Left::kOtherListedArchive, true},
      {"missing, and the list does not name it", Left::kMissing, false},
      {"a link that leads nowhere, and the list does not name it", Left::kDanglingLink, false},
      {"another patch's archive staged, and the list does not name it", Left::kOtherListedArchive, false},
  };
  recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 30}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /tmp/update.progress"});
    Build();
    if (!c.listed) UnlistArchive();
    ASSERT_EQ(unlink(kArchive), 0);
    switch (c.left) {
      case Left::kDanglingLink:
        ASSERT_EQ(symlink("/upd/nowhere", kArchive), 0);
        break;
      case Left::kLoopingLink:
        ASSERT_EQ(symlink(kArchive, kArchive), 0);
        break;
      case Left::kOtherListedArchive:
        appliance::WriteFile(kMoved, appliance::FileContent("other", 5000, "x"));
        appliance::WriteChecksumList(kVolume, {"VexaUpgrade.tar.gz"});
        break;
      case Left::kMissing:
        break;
    }
    appliance::ClearSyslog();

    const int result = PostAction();
    // Nothing at the staged name: the archive is nowhere; another's there:
    // not this patch's.
    const bool missing =
        Logged(R"(^updater:\d+ hda1\.tgz of this patch is neither in the patch nor staged on /volume1$)") ||
        Logged(R"(^updater:\d+ the patch's system archive /upd/patch/hda1\.tgz is missing$)");
    if (c.listed) {
      EXPECT_EQ(result, kExitStagingFailed);
      EXPECT_TRUE(missing);
      EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
      EXPECT_NE(Progress(), "C:100");
      EXPECT_FALSE(Exists(kMoved)) << "another patch's archive is not this one's";
      EXPECT_TRUE(Exists("/upd/patch/packages/a.spk"));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(missing);
      EXPECT_EQ(Progress(), "C:100");
      EXPECT_TRUE(Exists("/volume1/VexaUpgradePackages/a.spk"));
    }
  }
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

  // A failing removal is logged and the rest still goes: a mount point
  // can neither be unlinked nor moved aside.
  appliance::MountTmpfs("/volume1/VexaUpgrade.tar", 64);
  appliance::WriteFile("/volume1/VexaUpgradeIndexdb.txz", "x");
  UPDTCleanUpgradeFiles();
  EXPECT_TRUE(Logged(R"(^updater:\d+ unlink /volume1/VexaUpgrade\.tar fail \[Is a directory\]$)"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradeIndexdb.txz"));
  appliance::Unmount("/volume1/VexaUpgrade.tar");

  // A directory a user made at a staged file's name is moved aside, whole.
  appliance::WriteFile("/volume1/VexaUpgradeVexahdpackImg.txz/theirs", "a user's");
  UPDTCleanUpgradeFiles();
  EXPECT_TRUE(Logged(R"(Moved '/volume1/VexaUpgradeVexahdpackImg\.txz' aside as '/volume1/\.vexaaside-\w{12}'$)"));
  EXPECT_FALSE(Exists("/volume1/VexaUpgradeVexahdpackImg.txz"));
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
// when the patch's own line proves it; a size, sample or computed CRC that
// differs makes it another patch's, and then the patch's own archive is
// missing: a staging failure whenever the patch's list names it. One that
// cksum cannot confirm fails the staging and goes back into the patch,
// never an exit 0 with the only copy unlisted.
TEST_F(Staging, AnArchiveAnInterruptedRunMovedGetsItsListFromTheNextRun) {
  enum class Cksum { kWorks, kPrintsAWrongCrc, kFails };
  enum class Outcome { kListed, kLeftAlone, kGivenBack, kRemoved };
  struct Case {
    const char *what;
    const char *list;          // the volume's list before; nullptr: none
    const char *otherArchive;  // the archive on the volume instead: "other" of this size
    bool oldFormLine;          // the patch lists "hda1.tgz" without its sample
    Cksum cksum;
    Outcome outcome;
    bool unlisted = false;     // the patch's list does not name "hda1.tgz"
  };
  const size_t sameSize = original_.size();
  const Case cases[] = {
      {"no list at all", nullptr, nullptr, false, Cksum::kWorks, Outcome::kListed},
      {"a list cut short", "", nullptr, false, Cksum::kWorks, Outcome::kListed},
      {"the list of an earlier archive", "4038471504 12 VexaUpgrade.tar 14 300\n", nullptr, false, Cksum::kWorks,
       Outcome::kListed},
      {"a line without the sample", nullptr, nullptr, true, Cksum::kWorks, Outcome::kListed},
      {"an archive of another patch", nullptr, "5000", false, Cksum::kWorks, Outcome::kRemoved},
      {"another patch's archive of the same size, whatever cksum says", nullptr, "same", false,
       Cksum::kPrintsAWrongCrc, Outcome::kRemoved},
      {"an archive of another patch, which the patch's list does not name", nullptr, "5000", false, Cksum::kWorks,
       Outcome::kLeftAlone, true},
      // The CRC that cksum computed differs from the line's: whatever else
      // agrees, the archive is not this patch's.
      {"a cksum that prints a wrong CRC", nullptr, nullptr, false, Cksum::kPrintsAWrongCrc, Outcome::kRemoved},
      {"a cksum that prints a wrong CRC, the line without the sample", nullptr, nullptr, true,
       Cksum::kPrintsAWrongCrc, Outcome::kRemoved},
      {"a cksum that fails", nullptr, nullptr, false, Cksum::kFails, Outcome::kGivenBack},
      {"a line without the sample and a cksum that fails", nullptr, nullptr, true, Cksum::kFails,
       Outcome::kGivenBack},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    if (c.oldFormLine) ListArchiveWithoutSample();
    if (c.unlisted) UnlistArchive();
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
        EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not this patch's archive$)"));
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
      case Outcome::kRemoved:
        EXPECT_EQ(result, kExitStagingFailed);
        EXPECT_FALSE(Exists(kMoved));
        EXPECT_FALSE(Exists(kArchive));
        EXPECT_NE(Progress(), "C:100");
        EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not this patch's archive$)"));
        EXPECT_TRUE(Logged(R"(^updater:\d+ the patch's system archive /upd/patch/hda1\.tgz is missing$)"));
        EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not this patch's hda1\.tgz, removed$)"));
        EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
        EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not hda1\.tgz of this patch: cksum gives \S+ \d+, the patch's list \S+ \d+$)"),
                  c.cksum == Cksum::kPrintsAWrongCrc && c.otherArchive == nullptr);
        break;
    }
  }
}

// The repair looks only at regular files on the volume: cksum, the sample
// read and the list's reader would wait for ever on a FIFO there. A FIFO
// under the archive's name is no archive of this patch: a patch whose list
// names one has lost it.
TEST_F(Staging, NothingOnTheVolumeMakesTheRepairOfAnInterruptedRunWait) {
  struct Case {
    const char *what;
    bool fifoArchive;  // else the list is the FIFO
    bool oldFormLine;  // the patch lists "hda1.tgz" without its sample
    bool unlisted;     // the patch's list does not name "hda1.tgz"
  } const cases[] = {
      {"the archive's name is a FIFO", true, false, false},
      {"the archive's name is a FIFO, the line has no sample", true, true, false},
      {"the archive's name is a FIFO, the patch's list does not name it", true, false, true},
      {"the list's name is a FIFO", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    Build();
    if (c.oldFormLine) ListArchiveWithoutSample();
    if (c.unlisted) UnlistArchive();
    ASSERT_EQ(appliance::Run({"/bin/mv", kArchive, kMoved}).status, 0);
    if (c.fifoArchive) {
      ASSERT_EQ(unlink(kMoved), 0);
      ASSERT_EQ(mkfifo(kMoved, 0644), 0);
    } else {
      ASSERT_EQ(mkfifo(kVolumeList, 0644), 0);
    }
    appliance::ClearSyslog();

    alarm(60);  // a repair that waits ends the test instead of hanging it
    const int result = PostAction();
    alarm(0);
    if (c.fifoArchive && !c.unlisted) {
      EXPECT_EQ(result, kExitStagingFailed);
      EXPECT_TRUE(Logged(R"(^updater:\d+ the patch's system archive /upd/patch/hda1\.tgz is missing$)"));
      EXPECT_FALSE(Exists(kMoved)) << "the cleanup removes what is no archive of this patch";
    } else if (c.fifoArchive) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(Progress(), "C:100");
      EXPECT_TRUE(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not a regular file, left alone$)"));
      struct stat st {};
      ASSERT_EQ(lstat(kMoved, &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(Progress(), "C:100");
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
  // A mount point at the list's name can be neither replaced nor moved
  // aside.
  appliance::MountTmpfs(kVolumeList, 64);
  EXPECT_EQ(PostAction(), kExitStagingFailed);
  EXPECT_EQ(appliance::ReadFile(kArchive), original_);
  EXPECT_FALSE(Exists(kMoved));
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to write checksum of /volume1/VexaUpgrade\.tar\.gz under /volume1$)"));
}

// ---------------------------------------------------------------------------
// The cleanup never deletes the only copy of this patch's payload, and never
// gives a patch what a run of another patch moved

constexpr char kRecordDir[] = "/upd/patch/.vexamoves";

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

  // The earlier run's work: a post-action of this patch that moved the
  // archive and the payloads onto the volume (or, with keepSources, copies
  // made by hand, the patch keeping its own), with a decompressed archive
  // beside them. The volume's list goes: only the staged names count here.
  void StageAsAnEarlierRun(bool keepSources = false) {
    Remember();
    if (keepSources) {
      for (const auto &[from, to] :
           {std::pair{"hda1.tgz", "VexaUpgrade.tar.gz"}, std::pair{"packages", "VexaUpgradePackages"},
            std::pair{"indexdb.txz", "VexaUpgradeIndexdb.txz"},
            std::pair{"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"}}) {
        ASSERT_EQ(appliance::Run({"/bin/cp", "-r", std::string(kPatch) + "/" + from, std::string(kVolume) + "/" + to})
                      .status,
                  0)
            << from;
      }
    } else {
      NoRoom();
      ASSERT_EQ(PostAction(), 0);
      ASSERT_FALSE(Exists(kArchive));
    }
    ASSERT_EQ(unlink(kVolumeList) == 0 || errno == ENOENT, true);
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
  // Kept whole out of the staged names, in the volume's kept directory.
  bool Kept(size_t i) const {
    const std::string path = std::string(kVolume) + "/.vexakept/" + kPayloads[i].staged;
    return Exists(path) && appliance::ReadFile(path) == contents_[i] &&
           !Exists(std::string(kVolume) + "/" + kPayloads[i].staged);
  }
  // No staged name is left on the volume.
  static bool NothingStaged() {
    for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
                             "VexaUpgradeVexahdpackImg.txz"}) {
      if (Exists(std::string(kVolume) + "/" + name)) return false;
    }
    return true;
  }

  std::vector<std::string> contents_;
};

TEST_F(StagedByAnEarlierRun, TheCleanupPutsBackWhatIsProvenThisPatchsAndRemovesTheRest) {
  enum class After {
    kNothing,            // the volume as the earlier run left it
    kOtherArchive,       // another archive under the archive's staged name
    kKeepSources,        // the patch still holds its own copies
    kRecordLost,         // the patch's hidden record is gone
    kRecordLostUsersArchive,  // and the archive staged is a user's file
    kSecondPatch,        // another patch, without payloads, unpacked over the first
    kIndexGrown,         // the staged index is no longer the file moved
    kIndexReplaced,      // another file of the same size under the index's name
  };
  enum class Cksum { kWorks, kLies, kFails };
  struct Case {
    const char *what;
    After after;
    bool archiveBack;
    bool payloadsBack;  // the index excepted where it changed
    Cksum cksum = Cksum::kWorks;
    bool oldFormLine = false;  // the patch lists "hda1.tgz" without its sample
  } const cases[] = {
      {"moved by a run of this patch", After::kNothing, true, true},
      {"an archive of another patch", After::kOtherArchive, false, true},
      {"the patch still holds its own copies", After::kKeepSources, false, false},
      // The list still proves the archive; nothing proves the payloads.
      {"the record lost", After::kRecordLost, true, false},
      // A user's file holding the patch's bytes is no archive a run staged.
      {"the record lost, the archive a user's file", After::kRecordLostUsersArchive, false, false},
      {"another patch unpacked over this one", After::kSecondPatch, false, false},
      {"the index grown on the volume", After::kIndexGrown, true, true},
      {"the index replaced by a file of its size", After::kIndexReplaced, true, true},
      // The very file this patch moved: no single CRC that cksum computes
      // otherwise may destroy the only copy; it goes back.
      {"a cksum that lies about the archive", After::kNothing, true, true, Cksum::kLies},
      {"a cksum that lies, the line without the sample", After::kNothing, true, true, Cksum::kLies, true},
      // A cksum that cannot run decides nothing: size, sample and the
      // record speak for it.
      {"a cksum that fails", After::kNothing, true, true, Cksum::kFails},
      {"a cksum that fails, the line without the sample", After::kNothing, true, true, Cksum::kFails, true},
  };
  const appliance::PatchRecipe first = recipe_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/*"});
    recipe_ = first;
    Build();
    if (c.oldFormLine) ListArchiveWithoutSample();
    StageAsAnEarlierRun(c.after == After::kKeepSources);
    const std::string index = std::string(kVolume) + "/VexaUpgradeIndexdb.txz";
    switch (c.after) {
      case After::kOtherArchive:
        appliance::WriteFile(kMoved, appliance::FileContent("other", 5000, "x"));
        break;
      case After::kRecordLost:
        ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", kRecordDir}).status, 0);
        break;
      case After::kRecordLostUsersArchive:
        ASSERT_EQ(appliance::Run({"/bin/rm", "-rf", kRecordDir}).status, 0);
        ASSERT_EQ(chown(kMoved, 1234, 1234), 0);
        break;
      case After::kSecondPatch: {
        // Unpacked over the first: the hidden record stays where it was.
        ASSERT_EQ(appliance::Run({"/bin/mv", kRecordDir, "/upd/record.kept"}).status, 0);
        appliance::PatchRecipe second = recipe_;
        second.packages.reset();
        second.indexdbBytes.reset();
        second.vexahdpackImgBytes.reset();
        second.seed = "second";
        recipe_ = second;
        Build();
        ASSERT_EQ(unlink(kArchive), 0);
        ASSERT_EQ(appliance::Run({"/bin/mv", "/upd/record.kept", kRecordDir}).status, 0);
        break;
      }
      case After::kIndexGrown:
        ASSERT_EQ(appliance::Run({"/bin/sh", "-c", "echo more >> /volume1/VexaUpgradeIndexdb.txz"}).status, 0);
        break;
      case After::kIndexReplaced:
        appliance::WriteFile("/volume1/index.new", std::string(contents_[3].size(), 'y'));
        ASSERT_EQ(rename("/volume1/index.new", index.c_str()), 0);
        break;
      case After::kNothing:
      case After::kKeepSources:
        break;
    }
    appliance::ClearSyslog();
    if (c.cksum == Cksum::kLies) appliance::SetCksumFault(1000);
    if (c.cksum == Cksum::kFails) appliance::BreakProgram(kCksum);

    UPDTCleanUpgradeFiles();
    appliance::SetCksumFault(0);
    if (c.cksum == Cksum::kFails) appliance::RepairProgram(kCksum);

    const bool second = c.after == After::kSecondPatch;
    EXPECT_FALSE(Exists(kDecompressed)) << "its source stays in the patch";
    if (!second) {
      EXPECT_EQ(InThePatch(0), c.archiveBack || c.after == After::kKeepSources);
    }
    for (size_t i = 1; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      const bool changed = i == 3 && (c.after == After::kIndexGrown || c.after == After::kIndexReplaced);
      if (second) {
        EXPECT_FALSE(Exists(std::string(kPatch) + "/" + kPayloads[i].source)) << "the first patch's payload";
      } else {
        EXPECT_EQ(InThePatch(i), (c.payloadsBack && !changed) || c.after == After::kKeepSources);
      }
    }
    if (second) {
      EXPECT_FALSE(Exists(kArchive)) << "the first patch's archive";
    }
    // Nothing but the patch's own bytes ever enters the patch.
    for (size_t i = 0; i < std::size(kPayloads); ++i) {
      const std::string path = std::string(kPatch) + "/" + kPayloads[i].source;
      if (Exists(path)) {
        EXPECT_TRUE(appliance::ReadFile(path) == contents_[i]) << path << " holds what is not the patch's";
      }
    }
    // Whatever did not go back is gone: nothing staged is left.
    EXPECT_TRUE(NothingStaged()) << appliance::Run({"/bin/ls", "-A", kVolume}).out;
    EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz goes back to the patch as hda1\.tgz$)"),
              c.archiveBack);
    EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgrade\.tar\.gz is not this patch's hda1\.tgz, removed$)"),
              !c.archiveBack && c.after != After::kKeepSources);
    EXPECT_EQ(Logged(R"(^updater:\d+ /volume1/VexaUpgradePackages goes back to the patch as packages$)"),
              c.payloadsBack);
  }
}

// A staged file that cannot go back into the patch is kept whole in its
// volume's kept directory, out of the staged names, and the next cleanup
// gives it back.
TEST_F(StagedByAnEarlierRun, AMoveBackThatFailsKeepsTheFileAndSaysSo) {
  StageAsAnEarlierRun();
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,ro", kPatchMount}).status, 0);
  UPDTCleanUpgradeFiles();
  ASSERT_EQ(appliance::Run({"/bin/mount", "-o", "remount,rw", kPatchMount}).status, 0);

  EXPECT_FALSE(Exists(kDecompressed));
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(Kept(i)) << "kept whole, out of the staged names";
    EXPECT_FALSE(Exists(std::string(kPatch) + "/" + kPayloads[i].source));
  }
  for (const char *line :
       {R"(^updater:\d+ keep /volume1/VexaUpgrade\.tar\.gz: it is the only copy of hda1\.tgz$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradePackages: it is the only copy of packages$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradeIndexdb\.txz: it is the only copy of indexdb\.txz$)",
        R"(^updater:\d+ keep /volume1/VexaUpgradeVexahdpackImg\.txz: it is the only copy of vexahdpack_img\.txz$)"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }

  // The record still vouches for them: the next cleanup gives them back.
  UPDTCleanUpgradeFiles();
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i));
  }
}

// The patch and the volume lie on two file systems here: a move back is a
// copy. A copy that fails half-way (the patch's file system full) leaves no
// part of it in the patch and keeps the staged file; the next cleanup,
// with room again, completes the move.
TEST_F(StagedByAnEarlierRun, ACopyBackThatFailsLeavesNoPartOfItInThePatch) {
  archive_.tarBytes = 2 * 1024 * 1024;
  Build();
  StageAsAnEarlierRun();
  const std::string filler = std::string(kPatchMount) + "/filler";
  // Room for the small payloads, not for the archive.
  ASSERT_EQ(appliance::Run({"/bin/sh", "-c", "dd if=/dev/zero of=" + filler + " bs=1k 2>/dev/null; true"}).status, 0);
  ASSERT_EQ(appliance::Run({"/bin/sh", "-c", "truncate -s -64K " + filler}).status, 0);
  appliance::ClearSyslog();
  UPDTCleanUpgradeFiles();

  EXPECT_FALSE(Exists(kArchive)) << "no part of the copy under the source name";
  EXPECT_TRUE(Kept(0)) << "the staged archive is kept, out of the staged names";
  EXPECT_TRUE(Logged(R"(^updater:\d+ copy /volume1/VexaUpgrade\.tar\.gz to /upd/patch/\.vexamoves/back\.\S+ fail$)"));
  EXPECT_TRUE(Logged(R"(^updater:\d+ keep /volume1/VexaUpgrade\.tar\.gz: it is the only copy of hda1\.tgz$)"));
  EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kRecordDir}).out, "record\n") << "the partial copy is gone";
  for (size_t i = 1; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i));
  }

  ASSERT_EQ(unlink(filler.c_str()), 0);
  UPDTCleanUpgradeFiles();
  EXPECT_TRUE(InThePatch(0));
}

// A power cut in the middle of a copy back leaves the copy under its
// temporary name; the next run removes it and gives the staged file back.
TEST_F(StagedByAnEarlierRun, ACopyLeftByAnInterruptedMoveBackGoes) {
  StageAsAnEarlierRun();
  const std::string copy = std::string(kRecordDir) + "/back.Ab3dEf";
  appliance::WriteFile(copy + "/hda1.tgz", "half an archive");
  UPDTCleanUpgradeFiles();
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(Logged(R"(^updater:\d+ remove /upd/patch/\.vexamoves/back\.Ab3dEf, left by an interrupted run$)"));
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i));
  }

  // A run that succeeds removes it too.
  appliance::WriteFile(copy + "/packages/a.spk", "half a package");
  ASSERT_EQ(PostAction(), 0);
  EXPECT_FALSE(Exists(copy));
}

// The re-run finds the archive without its list and mends it; when that
// fails, its own staging failure must not take the earlier run's payloads
// with it: the record proves them this patch's.
TEST_F(StagedByAnEarlierRun, AReRunsStagingFailureGivesBackWhatTheEarlierRunMoved) {
  StageAsAnEarlierRun();
  ASSERT_EQ(unlink(kDecompressed), 0);
  appliance::MountTmpfs(kVolumeList, 64);  // the list cannot be written

  EXPECT_EQ(PostAction(), kExitStagingFailed);
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i));
  }
}

// The record lies in a hidden directory of the patch, which the recovery
// copy's listing of plain files never meets.
TEST_F(StagedByAnEarlierRun, TheRecordIsNoPlainFileOfThePatch) {
  StageAsAnEarlierRun();
  struct stat st {};
  ASSERT_EQ(lstat(kRecordDir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(appliance::Run({"/bin/sh", "-c", "ls -A /upd/patch/.vexamoves"}).out, "record\n");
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

// A run of patch X moved its payloads onto the volume and ended there; the
// owner then unpacked patch Y into the same directory, over X (X's hidden
// record staying behind). Y's post-action never leaves one of X's payloads
// staged: the installer would take it with Y's system.
class AnotherPatchStaged : public Staging {
 protected:
  struct Name {
    const char *source;  // in the patch
    const char *staged;  // on the volume
    const char *file;    // a file below either, to compare
  };
  static constexpr Name kNames[] = {
      {"packages", "VexaUpgradePackages", "a.spk"},
      {"indexdb.txz", "VexaUpgradeIndexdb.txz", nullptr},
      {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", nullptr},
  };

  void SetUp() override {
    Staging::SetUp();
    recipe_.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}};
    recipe_.indexdbBytes = 700;
    recipe_.vexahdpackImgBytes = 900;
    first_ = recipe_;
    first_.seed = "first";
  }

  static std::string Path(const char *dir, const Name &name) {
    std::string path = std::string(dir) + "/" + (dir == kPatch ? name.source : name.staged);
    return name.file == nullptr ? path : path + "/" + name.file;
  }
  static std::string Read(const std::string &path) { return Exists(path) ? appliance::ReadFile(path) : ""; }

  // X's run, every payload moved; their bytes in firsts_.
  void StageFirstPatch() {
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
    recipe_ = first_;
    Build();
    ASSERT_EQ(PostAction(), 0);
    firsts_.clear();
    for (const Name &name : kNames) {
      firsts_.push_back(Read(Path(kVolume, name)));
      ASSERT_FALSE(firsts_.back().empty()) << name.staged;
    }
  }

  // Y unpacked over X, without the payload lacking (when given); the bytes
  // of Y's payloads in seconds_.
  void UnpackSecondPatch(const char *lacking) {
    ASSERT_EQ(appliance::Run({"/bin/mv", kRecordDir, "/upd/record.kept"}).status, 0);
    recipe_ = first_;
    recipe_.seed = "second";
    const std::string_view left = lacking == nullptr ? "" : lacking;
    if (left == "packages") recipe_.packages.reset();
    if (left == "indexdb.txz") recipe_.indexdbBytes.reset();
    if (left == "vexahdpack_img.txz") recipe_.vexahdpackImgBytes.reset();
    Build();
    ASSERT_EQ(appliance::Run({"/bin/mv", "/upd/record.kept", kRecordDir}).status, 0);
    seconds_.clear();
    for (const Name &name : kNames) seconds_.push_back(Read(Path(kPatch, name)));
  }

  // Whether any of X's payloads is staged.
  bool FirstPatchsStaged() const {
    for (size_t i = 0; i < std::size(kNames); ++i)
      if (Read(Path(kVolume, kNames[i])) == firsts_[i]) return true;
    return false;
  }

  static constexpr char kRecordDir[] = "/upd/patch/.vexamoves";
  appliance::PatchRecipe first_;
  std::vector<std::string> firsts_, seconds_;
};

TEST_F(AnotherPatchStaged, OnlyTheRunningPatchsPayloadsAreEverStaged) {
  enum class Kind {
    kLacking,           // Y does not carry the payload
    kCarrying,          // Y carries it: its move replaces X's
    kOwnSourceGone,     // no Y: X runs again, its staged payload the only copy
    kRecordUnwritable,  // Y lacks it, and the patch's volume is full: no move
                        // of Y's can be recorded
  };
  struct Case {
    const char *what;
    Kind kind;
  } const cases[] = {
      {"the second patch lacks it", Kind::kLacking},
      {"the second patch carries it", Kind::kCarrying},
      {"the same patch's own, its source gone", Kind::kOwnSourceGone},
      {"the second patch lacks it, no room for the record", Kind::kRecordUnwritable},
  };
  const std::string filler = std::string(kPatchMount) + "/filler";
  for (const Case &c : cases) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      const Name &name = kNames[i];
      SCOPED_TRACE(std::string(c.what) + ": " + name.source);
      StageFirstPatch();
      const bool lacking = c.kind == Kind::kLacking || c.kind == Kind::kRecordUnwritable;
      if (c.kind != Kind::kOwnSourceGone) {
        UnpackSecondPatch(lacking ? name.source : nullptr);
        for (size_t j = 0; j < std::size(kNames); ++j) {
          if (!lacking || j != i) {
            ASSERT_TRUE(seconds_[j] != firsts_[j]) << kNames[j].source;
          }
        }
      }
      if (c.kind == Kind::kRecordUnwritable) {
        appliance::Run({"/bin/sh", "-c", "dd if=/dev/zero of=" + filler + " bs=1k 2>/dev/null; true"});
      }
      appliance::ClearSyslog();

      EXPECT_EQ(PostAction(), 0);
      unlink(filler.c_str());

      const std::string staged = Read(Path(kVolume, name));
      const bool removedLine =
          Logged("^updater:\\d+ /volume1/" + std::string(name.staged) +
                 " is no payload a run of this patch moved, removed before the moves$");
      switch (c.kind) {
        case Kind::kLacking:
          EXPECT_FALSE(Exists(std::string(kVolume) + "/" + name.staged));
          EXPECT_FALSE(Exists(std::string(kPatch) + "/" + name.source)) << "X's payload given to Y";
          EXPECT_TRUE(removedLine);
          break;
        case Kind::kCarrying:
          EXPECT_TRUE(staged == seconds_[i]) << "the second patch's own is staged";
          EXPECT_FALSE(Exists(std::string(kPatch) + "/" + name.source));
          break;
        case Kind::kOwnSourceGone:
          EXPECT_TRUE(staged == firsts_[i]) << "the only copy is kept";
          EXPECT_FALSE(removedLine);
          break;
        case Kind::kRecordUnwritable:
          EXPECT_FALSE(Exists(std::string(kVolume) + "/" + name.staged));
          EXPECT_TRUE(removedLine);
          // Y's other payloads could not be moved: they stay in the patch,
          // and nothing of X's stands in their place.
          for (size_t j = 0; j < std::size(kNames); ++j) {
            if (j == i) continue;
            SCOPED_TRACE(kNames[j].source);
            EXPECT_TRUE(Read(Path(kPatch, kNames[j])) == seconds_[j]) << "still in the patch";
            EXPECT_FALSE(Exists(std::string(kVolume) + "/" + kNames[j].staged));
            EXPECT_TRUE(Logged("^updater:\\d+ mv " + std::string(kNames[j].source) + " to /volume1/" +
                               kNames[j].staged + " fail\\.$"));
          }
          break;
      }
      if (c.kind != Kind::kOwnSourceGone) {
        EXPECT_FALSE(FirstPatchsStaged());
      }
      EXPECT_EQ(Progress(), "C:100");
    }
  }
}

// What cannot be cleared away from a staged payload's name fails the
// staging: a run must not report success with it beside this patch's
// archive.
TEST_F(AnotherPatchStaged, AStagedPayloadThatCannotBeRemovedFailsTheStaging) {
  struct Case {
    const char *what;
    size_t name;
  } const cases[] = {
      {"rm fails on the other patch's packages", 0},
      {"a mount point at the index's name", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StageFirstPatch();
    UnpackSecondPatch(kNames[c.name].source);
    const std::string staged = std::string(kVolume) + "/" + kNames[c.name].staged;
    if (c.name == 0) {
      appliance::BreakProgram("/bin/rm");
    } else {
      // Neither unlink nor a move aside can take it away.
      ASSERT_EQ(unlink(staged.c_str()), 0);
      appliance::MountTmpfs(staged, 64);
    }
    appliance::ClearSyslog();

    EXPECT_EQ(PostAction(), kExitStagingFailed);
    if (c.name == 0) {
      appliance::RepairProgram("/bin/rm");
    } else {
      appliance::Unmount(staged);
    }

    EXPECT_TRUE(Logged(c.name == 0 ? R"(^updater:\d+ remove /volume1/VexaUpgradePackages fail)"
                                   : R"(^updater:\d+ unlink /volume1/VexaUpgradeIndexdb\.txz fail)"));
    EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
    // Nothing of Y's was moved.
    for (size_t j = 0; j < std::size(kNames); ++j) {
      if (j != c.name) {
        EXPECT_TRUE(Read(Path(kPatch, kNames[j])) == seconds_[j]) << kNames[j].source << " still in the patch";
      }
    }
  }
}

// A user's directory at a staged file's name is moved aside, whole, and the
// payload staged under the name.
TEST_F(AnotherPatchStaged, AUsersDirectoryAtAPayloadsNameIsMovedAsideAndThePayloadStaged) {
  StageFirstPatch();
  UnpackSecondPatch(nullptr);
  const std::string staged = std::string(kVolume) + "/" + kNames[1].staged;
  ASSERT_EQ(unlink(staged.c_str()), 0);
  appliance::WriteFile(staged + "/theirs", "a user's");
  ASSERT_EQ(chown(staged.c_str(), 1234, 1234), 0);
  appliance::ClearSyslog();

  EXPECT_EQ(PostAction(), 0);
  EXPECT_TRUE(Logged("Moved '" + staged + "' aside as '/volume1/\\.vexaaside-\\w{12}'$"));
  EXPECT_TRUE(Read(staged) == seconds_[1]) << "the second patch's index staged";
}

}  // namespace
