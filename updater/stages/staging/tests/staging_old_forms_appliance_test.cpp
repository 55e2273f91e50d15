// An archive of an earlier run in the other form than this run stages
// must go before the new one is written: when it cannot be removed, the
// staging fails rather than leave both forms on the volume. A directory at
// either name, which any user may make on the volume, is moved aside.
#include <appliance.h>
#include <appliance_volumes.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "settings/settings.h"
#include "stages/staging/staging.h"

namespace {

constexpr char kPatch[] = "/upd/patch";
constexpr char kVolume[] = "/volume1";
constexpr char kArchive[] = "/upd/patch/hda1.tgz";
constexpr char kDecompressed[] = "/volume1/VexaUpgrade.tar";
constexpr char kMoved[] = "/volume1/VexaUpgrade.tar.gz";

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

std::string SyslogText() {
  std::string text;
  for (const appliance::SyslogLine &line : appliance::SyslogLines()) text += line.message + "\n";
  return text;
}

// A product line without the recovery copy: only the staging runs, from a
// patch on a file system of its own onto a small volume.
void StagingOnly() {
  ASSERT_TRUE(appliance::Inside());
  appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
  appliance::MountTmpfs("/upd", 64 * 1024);
  appliance::MountTmpfs(kVolume, 16 * 1024);
}

// An empty volume and a fresh patch whose archive this post-action moves
// (move) or decompresses, entered as the tool's directory.
void FreshPatch(bool move, PatchVersionInfo &patch) {
  appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /upd/patch"});
  appliance::PatchRecipe recipe;
  appliance::ArchiveRecipe archive;
  archive.tarBytes = 300 * 1024;
  recipe.hda1 = archive;
  appliance::BuildPatch(kPatch, recipe);
  ASSERT_EQ(chdir(kPatch), 0);
  UPDTSettingsReset();
  UPDTSetVolumePath(kVolume);
  UPDTSetUpdaterDir(kPatch);
  patch.extractsize = move ? int64_t{1} << 40 : 300;
}

TEST(StagingOldForms, AnOldArchiveThatCannotBeRemovedFailsTheStagingWith26) {
  struct Case {
    const char *what;
    const char *old;  // the earlier run's form, a mount point here
    bool move;        // this run moves the archive (else decompresses it)
    const char *fresh;
  } cases[] = {
      {"an old moved archive before a decompression", kMoved, false, kDecompressed},
      {"an old decompressed archive before a move", kDecompressed, true, kMoved},
  };
  ASSERT_NO_FATAL_FAILURE(StagingOnly());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PatchVersionInfo patch{};
    ASSERT_NO_FATAL_FAILURE(FreshPatch(c.move, patch));
    const std::string original = appliance::ReadFile(kArchive);
    // A mount point: neither unlink nor a move aside can take it away.
    appliance::MountTmpfs(c.old, 64);
    appliance::WriteFile(std::string(c.old) + "/inside", "an earlier run's");
    appliance::ClearSyslog();

    EXPECT_EQ(UPDTPostAction(patch), kExitStagingFailed);
    EXPECT_TRUE(Logged("^updater:\\d+ unlink " + std::string(c.old) + " fail \\[.*\\]$"));
    EXPECT_TRUE(Logged(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)"));
    EXPECT_FALSE(Exists(c.fresh)) << "the new form beside the old one";
    EXPECT_TRUE(IsDirectory(c.old));
    EXPECT_EQ(appliance::ReadFile(kArchive), original);
    EXPECT_FALSE(Logged("==== Finish updater post-action ===="));
    appliance::Unmount(c.old);
  }
}

TEST(StagingOldForms, AUsersDirectoryAtAStagedNameIsMovedAsideAndTheArchiveStaged) {
  struct Case {
    const char *what;
    const char *planted;  // a directory of another user's
    bool move;            // this run moves the archive (else decompresses it)
    const char *fresh;
  } cases[] = {
      {"at the moved name before a decompression", kMoved, false, kDecompressed},
      {"at the decompressed name before a decompression", kDecompressed, false, kDecompressed},
      {"at the moved name before a move", kMoved, true, kMoved},
      {"at the list's name", "/volume1/checksum.vexa", true, kMoved},
  };
  ASSERT_NO_FATAL_FAILURE(StagingOnly());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PatchVersionInfo patch{};
    ASSERT_NO_FATAL_FAILURE(FreshPatch(c.move, patch));
    appliance::WriteFile(std::string(c.planted) + "/theirs", "a user's");
    ASSERT_EQ(chown(c.planted, 1234, 1234), 0);
    appliance::ClearSyslog();

    EXPECT_EQ(UPDTPostAction(patch), 0) << SyslogText();
    // Never under a name of the staged set: nothing named "VexaUpgrade..."
    // may lie beside it.
    EXPECT_TRUE(Logged("Moved '" + std::string(c.planted) + "' aside as '/volume1/\\.vexaaside-\\w{12}'$"))
        << SyslogText();
    struct stat st {};
    ASSERT_EQ(lstat(c.fresh, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    ASSERT_EQ(lstat("/volume1/checksum.vexa", &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    EXPECT_TRUE(Logged("==== Finish updater post-action ===="));
  }
}

}  // namespace
