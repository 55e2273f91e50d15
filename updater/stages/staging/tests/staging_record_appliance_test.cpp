// The record of moves, as the post-action and the cleanup read it: a patch
// without its list still has an identity (its version file), a record that
// cannot be read proves and disproves nothing, and nothing but root's own
// hidden directory ever serves as the record's. read(2) is replaced in this
// executable so that a read of the record can fail as a disk's would.
#include <appliance.h>
#include <appliance_volumes.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "replaced_calls.h"
#include "settings/settings.h"
#include "stages/staging/staging.h"

namespace {

bool gRecordReadFails = false;

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  return staging_test::ReadFailingAfter(gRecordReadFails ? "/upd/patch/.vexamoves/record" : "", 0, fd, buffer, count);
}

namespace {

constexpr char kPatchMount[] = "/upd";
constexpr char kPatch[] = "/upd/patch";
constexpr char kVolume[] = "/volume1";
constexpr char kRecordDir[] = "/upd/patch/.vexamoves";

struct Payload {
  const char *source;
  const char *staged;
};
constexpr Payload kPayloads[] = {
    {"packages/a.spk", "VexaUpgradePackages/a.spk"},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
};

bool Exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

class StagingRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
    appliance::MountTmpfs(kPatchMount, 64 * 1024);
    appliance::MountTmpfs(kVolume, 16 * 1024);
    UPDTSettingsReset();
    UPDTSetVolumePath(kVolume);
    UPDTSetUpdaterDir(kPatch);
    patch_.extractsize = 300;
    patch_.packageextractsize = 10;
    patch_.indexdbextractsize = 2;
    patch_.vexahdpackimgextractsize = 4;
  }
  void TearDown() override { gRecordReadFails = false; }

  // A fresh patch with every payload, and an empty volume.
  void Build(bool moved, bool withoutList = false) {
    appliance::Run({"/bin/sh", "-c", "rm -rf /upd/patch /volume1/* /volume1/.[!.]* /tmp/update.progress"});
    appliance::PatchRecipe recipe;
    recipe.hda1 = appliance::ArchiveRecipe{};
    recipe.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}};
    recipe.indexdbBytes = 700;
    recipe.vexahdpackImgBytes = 900;
    appliance::BuildPatch(kPatch, recipe);
    if (withoutList) {
      ASSERT_EQ(unlink("/upd/patch/checksum.vexa"), 0);
    }
    ASSERT_EQ(chdir(kPatch), 0);
    patch_.extractsize = moved ? int64_t{1} << 40 : 300;
    contents_.clear();
    for (const Payload &p : kPayloads) contents_.push_back(appliance::ReadFile(std::string(kPatch) + "/" + p.source));
    appliance::ClearSyslog();
  }

  bool Staged(size_t i) const {
    const std::string path = std::string(kVolume) + "/" + kPayloads[i].staged;
    return Exists(path) && appliance::ReadFile(path) == contents_[i] &&
           !Exists(std::string(kPatch) + "/" + kPayloads[i].source);
  }
  bool InThePatch(size_t i) const {
    const std::string path = std::string(kPatch) + "/" + kPayloads[i].source;
    return Exists(path) && appliance::ReadFile(path) == contents_[i] &&
           !Exists(std::string(kVolume) + "/" + kPayloads[i].staged);
  }

  PatchVersionInfo patch_{};
  std::vector<std::string> contents_;
};

// A patch may come without its list; its version file alone then names it
// in the record, and its moves are recorded and given back like any.
TEST_F(StagingRecord, APatchWithoutItsListStagesEverythingAndGetsItBack) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved archive" : "decompressed archive");
    Build(moved, /*withoutList=*/true);
    ASSERT_EQ(UPDTPostAction(patch_), 0);
    EXPECT_FALSE(Logged(R"(^updater:\d+ Failed to record the move of )"));
    for (size_t i = 0; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_TRUE(Staged(i));
    }
    EXPECT_EQ(Exists("/upd/patch/hda1.tgz"), !moved);
    EXPECT_EQ(Exists("/volume1/VexaUpgrade.tar.gz"), moved);

    UPDTCleanUpgradeFiles();
    for (size_t i = 0; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_TRUE(InThePatch(i)) << "the record proves the moves of a patch without its list";
    }
    EXPECT_TRUE(Exists("/upd/patch/hda1.tgz"));
  }
}

// A list that is there but no file to read gives no identity at all, never
// one of the version file alone: the identity must not change in a run.
TEST_F(StagingRecord, AListThatIsNoFileLeavesThePatchWithoutIdentity) {
  Build(/*moved=*/false, /*withoutList=*/true);
  ASSERT_EQ(mkfifo("/upd/patch/checksum.vexa", 0644), 0);
  ASSERT_EQ(UPDTPostAction(patch_), 0);
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to record the move of packages: the patch's checksum\.vexa or VERSION cannot be read$)"));
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i)) << "a move that cannot be recorded does not start";
  }
}

// A record that cannot be read neither proves nor disproves: nothing it
// might vouch for is removed, the staging fails before anything moves, and
// once it reads again it gives everything back.
TEST_F(StagingRecord, ARecordThatCannotBeReadProvesAndDisprovesNothing) {
  Build(/*moved=*/true);
  ASSERT_EQ(UPDTPostAction(patch_), 0);
  const std::string record = appliance::ReadFile(std::string(kRecordDir) + "/record");
  appliance::ClearSyslog();

  gRecordReadFails = true;
  EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
  EXPECT_TRUE(Logged(R"(^updater:\d+ Failed to read /upd/patch/\.vexamoves/record \[Input/output error\]$)"));
  EXPECT_TRUE(Logged(
      R"(^updater:\d+ the record of moves cannot be read: every staged payload and VexaUpgrade\.tar\.gz are kept$)"));
  UPDTCleanUpgradeFiles();
  gRecordReadFails = false;
  EXPECT_EQ(appliance::ReadFile(std::string(kRecordDir) + "/record"), record) << "the proof is not overwritten";
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(Staged(i)) << "kept where it lies";
  }
  EXPECT_TRUE(Exists("/volume1/VexaUpgrade.tar.gz"));

  UPDTCleanUpgradeFiles();
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i].source);
    EXPECT_TRUE(InThePatch(i));
  }
  EXPECT_TRUE(Exists("/upd/patch/hda1.tgz"));
}

// Only a crafted patch puts something else at the hidden directory's name:
// it is read as no record, replaced by root's own directory, and nothing
// is followed through a link to remove or read there.
TEST_F(StagingRecord, AnythingButRootsOwnDirectoryAtTheRecordsNameIsNoRecord) {
  enum class Kind { kFile, kLink, kFifo };
  struct Case {
    const char *what;
    Kind kind;
  } const cases[] = {{"a file", Kind::kFile}, {"a link to a directory", Kind::kLink}, {"a FIFO", Kind::kFifo}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Build(/*moved=*/false);
    appliance::Run({"/bin/rm", "-rf", "/upd/elsewhere"});
    switch (c.kind) {
      case Kind::kFile:
        appliance::WriteFile(kRecordDir, "patch whatever\n");
        break;
      case Kind::kLink:
        appliance::WriteFile("/upd/elsewhere/record", "patch whatever\n");
        appliance::WriteFile("/upd/elsewhere/back.Ab3dEf/kept", "not the patch's to remove");
        ASSERT_EQ(symlink("/upd/elsewhere", kRecordDir), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(kRecordDir, 0600), 0);
        break;
    }

    ASSERT_EQ(UPDTPostAction(patch_), 0);
    for (size_t i = 0; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_TRUE(Staged(i));
    }
    struct stat st{};
    ASSERT_EQ(lstat(kRecordDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    if (c.kind == Kind::kLink) {
      EXPECT_EQ(appliance::ReadFile("/upd/elsewhere/back.Ab3dEf/kept"), "not the patch's to remove");
      EXPECT_EQ(appliance::ReadFile("/upd/elsewhere/record"), "patch whatever\n");
    }
    UPDTCleanUpgradeFiles();
    for (size_t i = 0; i < std::size(kPayloads); ++i) {
      SCOPED_TRACE(kPayloads[i].source);
      EXPECT_TRUE(InThePatch(i)) << "the record made in its place proves the moves";
    }
  }
}

}  // namespace
