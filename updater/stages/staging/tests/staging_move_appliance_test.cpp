// The one move of a payload, within one file system (a rename) and across
// two (a flushed copy), against whatever a local user put at the staged
// name on the volume, which every user may write to: the payload takes the
// name in one step, what stood there is never entered, and a user's object
// ends beside it untouched. And what a move stopped half-way leaves is
// settled by the next post-action without losing the payload.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_volumes.h>

#include "settings/settings.h"
#include "stages/staging/staging_internal.h"

namespace {

constexpr uid_t kUser = 1234;
constexpr char kVolume[] = "/volume1";
constexpr char kOtherMount[] = "/upd";
constexpr char kPackages[] = "VexaUpgradePackages";
constexpr char kIndex[] = "VexaUpgradeIndexdb.txz";

bool Exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string Listing(const std::string &dir) {
  return appliance::Run({"/bin/sh", "-c", "cd '" + dir + "' && find . | sort"}).out;
}

// The names beginning with prefix in dir.
std::vector<std::string> NamesLike(const std::string &dir, const std::string &prefix) {
  const std::string out =
      appliance::Run({"/bin/sh", "-c", "ls -A '" + dir + "' | grep '^" + prefix + "'; true"}).out;
  std::vector<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find('\n', pos);
    names.push_back(out.substr(pos, end - pos));
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  return names;
}

// What stands at the staged name before the move.
enum class AtTarget { kNothing, kUsersFile, kUsersFifo, kLinkToUsersDir, kUsersEmptyDir, kUsersFullDir, kRootsFullDir };

const char *Describe(AtTarget at) {
  switch (at) {
    case AtTarget::kNothing: return "nothing";
    case AtTarget::kUsersFile: return "a user's file";
    case AtTarget::kUsersFifo: return "a user's FIFO";
    case AtTarget::kLinkToUsersDir: return "a link to a user's directory";
    case AtTarget::kUsersEmptyDir: return "a user's empty directory";
    case AtTarget::kUsersFullDir: return "a user's directory with a file";
    case AtTarget::kRootsFullDir: return "an old directory of root's";
  }
  return "?";
}

class StagingMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    appliance::MountTmpfs(kVolume, 32 * 1024);
    appliance::MountTmpfs(kOtherMount, 32 * 1024);
    ASSERT_EQ(chmod(kVolume, 01777), 0);
    UPDTSettingsReset();
    UPDTSetVolumePath(kVolume);
  }

  // A patch with the packages tree and the index, on the volume's own file
  // system or on another one; its list and version give it an identity.
  void MakePatch(bool sameFileSystem) {
    patch_ = sameFileSystem ? "/volume1/upd@te" : "/upd/patch";
    appliance::Run({"/bin/rm", "-rf", patch_});
    ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
    appliance::WriteFile(patch_ + "/VERSION", "buildnumber=\"7393\"\n");
    appliance::WriteFile(patch_ + "/checksum.vexa", "1 2 zImage\n");
    appliance::WriteFile(patch_ + "/packages/a.spk", std::string(3000, 'a'));
    appliance::WriteFile(patch_ + "/packages/sub/b.spk", "b");
    appliance::WriteFile(patch_ + "/indexdb.txz", std::string(700, 'i'));
    packages_ = Listing(patch_ + "/packages");
    UPDTSetUpdaterDir(patch_.c_str());
  }

  void Plant(AtTarget at, const std::string &path) {
    const std::string theirs = std::string(kVolume) + "/theirs";
    switch (at) {
      case AtTarget::kNothing:
        return;
      case AtTarget::kUsersFile:
        appliance::WriteFile(path, "the user's bytes");
        break;
      case AtTarget::kUsersFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
      case AtTarget::kLinkToUsersDir:
        ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
        ASSERT_EQ(chown(theirs.c_str(), kUser, kUser), 0);
        ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0);
        break;
      case AtTarget::kUsersEmptyDir:
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        break;
      case AtTarget::kUsersFullDir:
      case AtTarget::kRootsFullDir:
        appliance::WriteFile(path + "/mine", "the owner's bytes");
        if (at == AtTarget::kUsersFullDir) {
          ASSERT_EQ(chown((path + "/mine").c_str(), kUser, kUser), 0);
        }
        break;
    }
    if (at != AtTarget::kRootsFullDir) {
      ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0);
    }
  }

  std::string patch_;
  std::string packages_;
};

struct Placed {
  int calls = 0;
  bool renamed = false;
  struct stat st{};
};

// A move that the record of moves follows, as the post-action's are.
bool MoveOut(const char *source, const char *target, Placed &placed, bool recordAgrees = true) {
  char fresh[staging::kPathSize];
  if (!staging::RecordBeforeMove(source, target, fresh)) return false;
  const std::string from = std::string(updaterDir) + "/" + source;
  const std::string to = std::string(kVolume) + "/" + target;
  return staging::MoveObject(from.c_str(), to.c_str(), fresh, [&](const struct stat &st, bool renamed) {
    ++placed.calls;
    placed.renamed = renamed;
    placed.st = st;
    return recordAgrees && staging::RecordAfterMove(source, st, renamed);
  });
}

TEST_F(StagingMove, APayloadTakesItsStagedNameWhateverStoodThereAndNeverEntersIt) {
  const AtTarget kinds[] = {AtTarget::kNothing,       AtTarget::kUsersFile,     AtTarget::kUsersFifo,
                            AtTarget::kLinkToUsersDir, AtTarget::kUsersEmptyDir, AtTarget::kUsersFullDir,
                            AtTarget::kRootsFullDir};
  for (const bool sameFileSystem : {true, false}) {
    for (const bool tree : {true, false}) {
      for (const AtTarget at : kinds) {
        SCOPED_TRACE(std::string(sameFileSystem ? "one file system, " : "two file systems, ") +
                     (tree ? "the packages tree over " : "the index over ") + Describe(at));
        appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
        MakePatch(sameFileSystem);
        const char *source = tree ? "packages" : "indexdb.txz";
        const char *target = tree ? kPackages : kIndex;
        const std::string staged = std::string(kVolume) + "/" + target;
        const std::string index = appliance::ReadFile(patch_ + "/indexdb.txz");
        struct stat before{};
        ASSERT_EQ(lstat((patch_ + "/" + source).c_str(), &before), 0);
        Plant(at, staged);
        const std::string theirs = at == AtTarget::kUsersFullDir ? Listing(staged) : "";

        Placed placed;
        ASSERT_TRUE(MoveOut(source, target, placed));

        struct stat st{};
        ASSERT_EQ(lstat(staged.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, tree ? S_IFDIR : S_IFREG);
        EXPECT_EQ(st.st_uid, 0u);
        if (tree) {
          EXPECT_EQ(Listing(staged), packages_);
        } else {
          EXPECT_TRUE(appliance::ReadFile(staged) == index);
        }
        EXPECT_FALSE(Exists(patch_ + "/" + source));
        EXPECT_EQ(placed.calls, 1);
        EXPECT_EQ(placed.renamed, sameFileSystem);
        EXPECT_EQ(placed.st.st_ino == before.st_ino, sameFileSystem) << "a rename keeps the very object";
        EXPECT_TRUE(staging::RecordProvesMove(source, staged.c_str()));
        // What stood there: a user's object lies whole beside the name, a
        // link still leads to the user's own empty directory; root's went.
        const std::vector<std::string> aside = NamesLike(kVolume, ".vexamove-");
        // A rename replaces a file, FIFO or link with a file, and an empty
        // directory with a directory; anything else is swapped out.
        const bool replaced = tree ? at == AtTarget::kUsersEmptyDir
                                   : at == AtTarget::kUsersFile || at == AtTarget::kUsersFifo ||
                                         at == AtTarget::kLinkToUsersDir;
        const bool displaced = at != AtTarget::kNothing && at != AtTarget::kRootsFullDir && !replaced;
        EXPECT_EQ(aside.size(), displaced ? 1u : 0u);
        if (at == AtTarget::kUsersFullDir && aside.size() == 1) {
          EXPECT_EQ(Listing(std::string(kVolume) + "/" + aside[0]), theirs) << "nothing added to the user's";
        }
        if (at == AtTarget::kLinkToUsersDir) {
          EXPECT_EQ(Listing("/volume1/theirs"), ".\n");
        }
      }
    }
  }
}

// Across file systems the source goes only once its copy stands in place
// and the record vouches for it; a copy without that goes again.
TEST_F(StagingMove, ACopyTheRecordCannotVouchForIsTakenAwayAndTheSourceStays) {
  MakePatch(/*sameFileSystem=*/false);
  Placed placed;
  EXPECT_FALSE(MoveOut("packages", kPackages, placed, /*recordAgrees=*/false));
  EXPECT_EQ(placed.calls, 1);
  EXPECT_EQ(Listing(patch_ + "/packages"), packages_);
  EXPECT_FALSE(Exists(std::string(kVolume) + "/" + kPackages));
  EXPECT_TRUE(NamesLike(kVolume, ".vexamove-").empty());
}

// Where a run stopped inside a move, the next post-action settles it: the
// payload is whole either in the patch or at its staged name, never a part
// of it over a whole one, and a fresh copy never stays.
TEST_F(StagingMove, AMoveStoppedHalfWayIsSettledWithoutLosingThePayload) {
  enum class Stop {
    kBetweenTheTwoRenames,    // one file system: the tree lies under its fresh name
    kAfterTheRename,          // one file system: in place, "moved" not yet recorded
    kInTheCopy,               // two file systems: part of a copy under the fresh name
    kInTheSourcesRemoval,     // two file systems: "moved" recorded, part of the source left
  };
  struct Case {
    const char *what;
    Stop stop;
    bool sameFileSystem;
    bool stagedAfter;  // where the payload is once settled
  } const cases[] = {
      {"between the two renames", Stop::kBetweenTheTwoRenames, true, false},
      {"right after the rename", Stop::kAfterTheRename, true, true},
      {"in the middle of the copy", Stop::kInTheCopy, false, false},
      {"in the middle of the source's removal", Stop::kInTheSourcesRemoval, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
    MakePatch(c.sameFileSystem);
    const std::string source = patch_ + "/packages";
    const std::string staged = std::string(kVolume) + "/" + kPackages;
    char fresh[staging::kPathSize];
    ASSERT_TRUE(staging::RecordBeforeMove("packages", kPackages, fresh));
    switch (c.stop) {
      case Stop::kBetweenTheTwoRenames:
        ASSERT_EQ(rename(source.c_str(), fresh), 0);
        break;
      case Stop::kAfterTheRename:
        ASSERT_EQ(rename(source.c_str(), staged.c_str()), 0);
        break;
      case Stop::kInTheCopy:
        ASSERT_EQ(appliance::Run({"/bin/cp", "-a", source, fresh}).status, 0);
        ASSERT_EQ(unlink((std::string(fresh) + "/sub/b.spk").c_str()), 0);
        break;
      case Stop::kInTheSourcesRemoval: {
        ASSERT_EQ(appliance::Run({"/bin/cp", "-a", source, staged}).status, 0);
        struct stat st{};
        ASSERT_EQ(lstat(staged.c_str(), &st), 0);
        ASSERT_TRUE(staging::RecordAfterMove("packages", st, /*renamed=*/false));
        ASSERT_EQ(unlink((source + "/a.spk").c_str()), 0);
        break;
      }
    }

    ASSERT_EQ(staging::SettleInterruptedMoves(), staging::Settling::kSettled);

    EXPECT_EQ(Listing(c.stagedAfter ? staged : source), packages_) << "the payload is whole";
    EXPECT_FALSE(Exists(c.stagedAfter ? source : staged)) << "and only there";
    EXPECT_EQ(staging::RecordProvesMove("packages", staged.c_str()), c.stagedAfter);
    EXPECT_TRUE(NamesLike(kVolume, ".vexamove-").empty());
    if (!c.stagedAfter) continue;
    // A payload the patch holds again beside a proven staged copy never
    // has its move recorded over the staged copy's.
    appliance::WriteFile(source + "/a.spk", "partial");
    EXPECT_FALSE(staging::RecordBeforeMove("packages", kPackages, fresh));
    EXPECT_TRUE(staging::RecordProvesMove("packages", staged.c_str()));
  }
}

// A user's object that a swap took out of the staged name is never removed
// by the settling either.
TEST_F(StagingMove, WhatAUserPutAtAFreshNameIsLeftAlone) {
  MakePatch(/*sameFileSystem=*/true);
  char fresh[staging::kPathSize];
  ASSERT_TRUE(staging::RecordBeforeMove("indexdb.txz", kIndex, fresh));
  appliance::WriteFile(fresh, "the user's bytes");
  ASSERT_EQ(chown(fresh, kUser, kUser), 0);
  ASSERT_EQ(staging::SettleInterruptedMoves(), staging::Settling::kSettled);
  EXPECT_EQ(appliance::ReadFile(fresh), "the user's bytes");
  EXPECT_TRUE(Exists(patch_ + "/indexdb.txz"));
}

}  // namespace

namespace {

// Clearing a staged name before the moves never enters what a user put
// there: only root's own tree is removed whole, a user's directory is moved
// aside with what it holds.
TEST_F(StagingMove, ClearingAStagedNameNeverEntersAUsersDirectory) {
  struct Case {
    AtTarget at;
    bool tree;
    bool asideAfter;  // something lies under a fresh name afterwards
  } const cases[] = {
      {AtTarget::kUsersFullDir, true, true},  {AtTarget::kRootsFullDir, true, false},
      {AtTarget::kUsersFile, true, false},    {AtTarget::kLinkToUsersDir, true, false},
      {AtTarget::kUsersFullDir, false, true}, {AtTarget::kUsersFifo, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(Describe(c.at)) + (c.tree ? " at the packages' name" : " at the index's name"));
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]*"});
    const std::string staged = std::string(kVolume) + "/" + (c.tree ? kPackages : kIndex);
    Plant(c.at, staged);
    const std::string theirs = c.at == AtTarget::kUsersFullDir ? Listing(staged) : "";

    EXPECT_TRUE(staging::RemoveStaged(staged.c_str(), c.tree));

    EXPECT_FALSE(Exists(staged));
    const std::vector<std::string> aside = NamesLike(kVolume, ".vexaaside-");
    EXPECT_EQ(aside.size(), c.asideAfter ? 1u : 0u);
    if (c.at == AtTarget::kUsersFullDir && aside.size() == 1) {
      EXPECT_EQ(Listing(std::string(kVolume) + "/" + aside[0]), theirs) << "the user's directory was entered";
    }
    if (c.at == AtTarget::kLinkToUsersDir) {
      EXPECT_EQ(Listing("/volume1/theirs"), ".\n");
    }
  }
}

}  // namespace
