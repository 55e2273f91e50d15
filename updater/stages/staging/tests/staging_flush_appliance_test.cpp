// The post-action puts what it staged on the disk before it reports
// success, and a flush that fails is a failed staging that gives the
// patch's payloads back. fsync is replaced in this executable so that the
// test sees every call and can make one fail; syncfs is watched too, and
// the listing of a directory (fdopendir, readdir) can be made to fail.
#include <appliance.h>
#include <appliance_volumes.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "replaced_calls.h"
#include "settings/settings.h"
#include "stages/staging/staging.h"

namespace {

struct FsyncCall {
  std::string path;      // what the descriptor names
  std::string progress;  // the progress file's text at that moment
};
std::vector<FsyncCall> gCalls;
std::string gFailingPath;  // an fsync of this path fails with EIO
int gSyncfsCalls = 0;
std::string gFailingOpenDir;  // fdopendir of this directory fails with ENOMEM
std::string gFailingRead;     // readdir of this directory fails with EIO

std::string ReadProgress() {
  std::string text;
  if (FILE *file = fopen("/tmp/update.progress", "re")) {
    char buffer[64];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    fclose(file);
  }
  return text.substr(0, text.find(':', text.find(':') + 1));
}

using staging_test::PathOf;
using staging_test::RealCall;

}  // namespace

extern "C" int fsync(int fd) {
  const std::string path = PathOf(fd);
  if (path.rfind("/volume1", 0) == 0) gCalls.push_back({path, ReadProgress()});
  if (!gFailingPath.empty() && path == gFailingPath) {
    errno = EIO;
    return -1;
  }
  static const auto real = RealCall<decltype(::fsync)>("fsync");
  return real(fd);
}

extern "C" DIR *fdopendir(int fd) {
  if (!gFailingOpenDir.empty() && PathOf(fd) == gFailingOpenDir) {
    errno = ENOMEM;
    return nullptr;
  }
  static const auto real = RealCall<decltype(::fdopendir)>("fdopendir");
  return real(fd);
}

extern "C" dirent *readdir(DIR *dir) { return staging_test::ReaddirFailingIn(gFailingRead, dir); }

extern "C" int syncfs(int fd) {
  ++gSyncfsCalls;
  static const auto real = RealCall<decltype(::syncfs)>("syncfs");
  return real(fd);
}

namespace {

constexpr char kPatchMount[] = "/upd";
constexpr char kPatch[] = "/upd/patch";
constexpr char kVolume[] = "/volume1";

// Where each payload of the patch ends up on the volume; the archive's
// staged name depends on the road.
const std::vector<std::pair<std::string, std::string>> kPayloads = {
    {"packages/a.spk", "/volume1/VexaUpgradePackages/a.spk"},
    {"packages/sub/b.spk", "/volume1/VexaUpgradePackages/sub/b.spk"},
    {"indexdb.txz", "/volume1/VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "/volume1/VexaUpgradeVexahdpackImg.txz"},
};

class StagingFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
    appliance::MountTmpfs(kPatchMount, 64 * 1024);
    appliance::MountTmpfs(kVolume, 16 * 1024);
    UPDTSettingsReset();
    UPDTSetVolumePath(kVolume);
    UPDTSetUpdaterDir(kPatch);
    patch_.extractsize = 100;
    patch_.packageextractsize = 10;
    patch_.indexdbextractsize = 2;
    patch_.vexahdpackimgextractsize = 4;
  }

  // A fresh patch with every payload and an empty volume; decompressed
  // unless moved is asked for.
  void Build(bool moved) {
    appliance::Run({"/bin/sh", "-c", "rm -rf /upd/patch /volume1/* /tmp/update.progress"});
    appliance::PatchRecipe recipe;
    recipe.hda1 = appliance::ArchiveRecipe{};
    recipe.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}, {"sub/b.spk", 10}};
    recipe.indexdbBytes = 700;
    recipe.vexahdpackImgBytes = 900;
    appliance::BuildPatch(kPatch, recipe);
    ASSERT_EQ(chdir(kPatch), 0);
    patch_.extractsize = moved ? int64_t{1} << 40 : 100;
    archive_ = moved ? "/volume1/VexaUpgrade.tar.gz" : "/volume1/VexaUpgrade.tar";
    hda1_ = appliance::ReadFile("/upd/patch/hda1.tgz");
    contents_.clear();
    for (const auto &[source, staged] : kPayloads) contents_.push_back(appliance::ReadFile(std::string(kPatch) + "/" + source));
    gCalls.clear();
    gSyncfsCalls = 0;
    appliance::ClearSyslog();
  }

  // Every path that must be on the disk before the end: the files, the
  // directories they were moved into, and the volume last.
  std::vector<std::string> MustBeFlushed() const {
    std::vector<std::string> paths = {archive_, "/volume1/checksum.vexa", "/volume1/VexaUpgradePackages",
                                      "/volume1/VexaUpgradePackages/sub"};
    for (const auto &[source, staged] : kPayloads) paths.push_back(staged);
    paths.push_back(kVolume);
    return paths;
  }

  static size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
      while (readdir(fds) != nullptr) ++count;
      closedir(fds);
    }
    return count;
  }

  std::vector<std::string> Flushed() const {
    std::vector<std::string> paths;
    for (const FsyncCall &call : gCalls) paths.push_back(call.path);
    return paths;
  }

  PatchVersionInfo patch_{};
  std::string archive_;
  std::string hda1_;
  std::vector<std::string> contents_;
};

TEST_F(StagingFlush, EverythingStagedReachesTheDiskBeforeTheEnd) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved archive" : "decompressed archive");
    Build(moved);
    ASSERT_EQ(UPDTPostAction(patch_), 0);
    const std::vector<std::string> flushed = Flushed();
    for (const std::string &path : MustBeFlushed()) {
      EXPECT_NE(std::find(flushed.begin(), flushed.end(), path), flushed.end()) << path << " was not flushed";
    }
    ASSERT_FALSE(flushed.empty());
    EXPECT_EQ(flushed.back(), kVolume) << "the names the moves gave go last";
    // Only the moved archive's copy onto the volume, and the volume for its
    // name, are flushed before 'C' 70: the copy must be on the disk before
    // the source leaves the patch.
    for (const FsyncCall &call : gCalls) {
      if (call.progress == "C:70") continue;
      EXPECT_TRUE(moved && call.progress == "C:0" &&
                  (call.path == kVolume || call.path.rfind("/volume1/.vexamove-", 0) == 0))
          << call.path << " at " << call.progress;
    }
    EXPECT_EQ(gSyncfsCalls, 0) << "a whole file system's flush reports other users' errors";
    EXPECT_EQ(ReadProgress(), "C:100");
  }
}

TEST_F(StagingFlush, AFailedFlushIsAFailedStagingThatGivesThePayloadsBack) {
  struct Case {
    const char *failing;  // nullptr: the archive
    bool moved;
    bool inTheArchivesMove;  // the archive's copy is never placed: no list
  } const cases[] = {
      {nullptr, true, false},
      {nullptr, false, false},
      {"/volume1/checksum.vexa", true, false},
      {"/volume1/VexaUpgradePackages/sub/b.spk", true, false},
      {"/volume1/VexaUpgradePackages/sub", true, false},
      {"/volume1/VexaUpgradePackages", false, false},
      {"/volume1/VexaUpgradeIndexdb.txz", true, false},
      {"/volume1/VexaUpgradeVexahdpackImg.txz", false, false},
      {"/volume1", true, true},
      {"/volume1", false, false},
  };
  for (const Case &c : cases) {
    Build(c.moved);
    gFailingPath = c.failing != nullptr ? c.failing : archive_;
    SCOPED_TRACE(gFailingPath + (c.moved ? ", moved archive" : ", decompressed archive"));

    EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);

    EXPECT_TRUE(appliance::SyslogContains("^updater:\\d+ Failed to fsync " + gFailingPath +
                                              " \\[Input/output error\\]$",
                                          LOG_ERR));
    // The cleanup's own flush of the volume ends it.
    EXPECT_EQ(gCalls.back().path, kVolume);
    EXPECT_TRUE(appliance::SyslogContains(R"(^updater:\d+ Fail to move/extract hda1 and packages!!$)", LOG_ERR));
    gFailingPath.clear();
    EXPECT_EQ(ReadProgress(), c.inTheArchivesMove ? "C:0" : "C:70");
    EXPECT_TRUE(appliance::ReadFile("/upd/patch/hda1.tgz") == hda1_);
    for (size_t i = 0; i < kPayloads.size(); ++i) {
      SCOPED_TRACE(kPayloads[i].first);
      EXPECT_TRUE(appliance::ReadFile(std::string(kPatch) + "/" + kPayloads[i].first) == contents_[i]);
    }
    // Only the list stays, as after every failed staging.
    EXPECT_EQ(appliance::Run({"/bin/ls", "-A", kVolume}).out, c.inTheArchivesMove ? "" : "checksum.vexa\n");
  }
}

// A directory that cannot be listed, or listed to its end, fails the flush
// like a failed fsync: its files were not all flushed. Nothing opened for
// the listing is left open.
TEST_F(StagingFlush, ADirectoryThatCannotBeListedFailsTheFlush) {
  struct Case {
    const char *what;
    std::string *fault;
    const char *logged;
  } const cases[] = {
      {"the listing cannot be opened", &gFailingOpenDir,
       R"(^updater:\d+ Failed to open /volume1/VexaUpgradePackages/sub \[Cannot allocate memory\]$)"},
      {"the listing fails half-way", &gFailingRead,
       R"(^updater:\d+ Failed to read /volume1/VexaUpgradePackages/sub \[Input/output error\]$)"},
  };
  // A first run opens what stays open for the process (the system log).
  Build(/*moved=*/true);
  ASSERT_EQ(UPDTPostAction(patch_), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Build(/*moved=*/true);
    const size_t descriptors = OpenDescriptors();
    *c.fault = "/volume1/VexaUpgradePackages/sub";

    EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
    // The tree that cannot be walked cannot be proven the one moved either:
    // no proof is no disproof, so the failure's cleanup keeps it, and the
    // next cleanup, with the directory readable again, gives it back.
    EXPECT_TRUE(appliance::SyslogContains(
        R"(^updater:\d+ /volume1/VexaUpgradePackages cannot be told this patch's packages or not, kept$)", LOG_ERR));
    c.fault->clear();
    UPDTCleanUpgradeFiles();

    EXPECT_TRUE(appliance::SyslogContains(c.logged, LOG_ERR)) << c.logged;
    const std::vector<std::string> flushed = Flushed();
    EXPECT_EQ(std::find(flushed.begin(), flushed.end(), "/volume1/VexaUpgradePackages/sub"), flushed.end());
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor of the listing was left open";
    EXPECT_TRUE(appliance::ReadFile("/upd/patch/hda1.tgz") == hda1_);
    for (size_t i = 0; i < kPayloads.size(); ++i) {
      SCOPED_TRACE(kPayloads[i].first);
      EXPECT_TRUE(appliance::ReadFile(std::string(kPatch) + "/" + kPayloads[i].first) == contents_[i]);
    }
  }
}

// A tree of the patch is walked 64 directories deep; a deeper one fails
// the staging before anything moves, instead of running the stack out.
TEST_F(StagingFlush, ATreeDeeperThanSixtyFourDirectoriesFailsTheStagingBeforeItMoves) {
  for (const int depth : {64, 65}) {
    SCOPED_TRACE(std::to_string(depth) + " directories deep");
    Build(/*moved=*/true);
    std::string relative = "packages";
    for (int i = 0; i < depth; ++i) relative += "/d";
    ASSERT_EQ(appliance::Run({"/bin/mkdir", "-p", std::string(kPatch) + "/" + relative}).status, 0);
    appliance::WriteFile(std::string(kPatch) + "/" + relative + "/deep.spk", "deep");
    const std::string deepest = "/volume1/VexaUpgradePackages" + relative.substr(std::string("packages").size());
    appliance::ClearSyslog();

    const int result = UPDTPostAction(patch_);
    const std::vector<std::string> flushed = Flushed();
    const bool deepestFlushed = std::find(flushed.begin(), flushed.end(), deepest + "/deep.spk") != flushed.end();
    if (depth <= 64) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(deepestFlushed);
      EXPECT_EQ(appliance::ReadFile(deepest + "/deep.spk"), "deep");
    } else {
      EXPECT_EQ(result, kExitStagingFailed);
      for (const std::string &path : flushed) EXPECT_EQ(path, kVolume) << "nothing was staged to flush";
      EXPECT_TRUE(appliance::SyslogContains("^updater:\\d+ Failed to measure " + std::string(kPatch) + "/" +
                                                relative + " \\[more than 64 directories deep\\]$",
                                            LOG_ERR));
      EXPECT_EQ(appliance::ReadFile(std::string(kPatch) + "/" + relative + "/deep.spk"), "deep");
      EXPECT_TRUE(appliance::ReadFile("/upd/patch/hda1.tgz") == hda1_) << "the archive never moved";
    }
  }
}

}  // namespace
