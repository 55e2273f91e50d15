// Freeing a fixed name in the appliance's /tmp for a file of root's: what
// stands there is removed, or moved aside whole when unlink cannot remove
// it, and only a mount there stays in the way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <appliance.h>

#include <racing_planter.h>

#include "vexa_fixed_names.h"

namespace {

// Every case plants at this one name and frees it, so each iteration must end with the name
// removed.
constexpr char kName[] = "/tmp/fixed.name";
// A non-root owner given to planted entries so they belong to someone else.
constexpr uid_t kStranger = 1234;

// Collects /tmp entries whose names start with fixed.name.aside-, the form a moved-aside entry
// takes. rfind at position 0 acts as a starts-with test.
std::vector<std::string> MovedAside() {
  std::vector<std::string> found;
  if (DIR *dir = opendir("/tmp")) {
    while (const dirent *entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind("fixed.name.aside-", 0) == 0) {
        found.push_back(std::string("/tmp/") + entry->d_name);
      }
    }
    closedir(dir);
  }
  return found;
}

// Uses lstat, so a link counts as existing even when its target is missing.
bool Exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// For each plant, CreateFixedFile must return an open, empty sole file of root's at kName, while
// /tmp/target keeps its content. A file, a link or a FIFO goes without a trace or a log line. A
// directory, empty or a stranger's holding a file, is moved aside keeping its inode, owner and
// mode, and one error line is logged.
TEST(FixedName, WhatUnlinkRemovesGoesAndADirectoryIsMovedAsideWhole) {
  appliance::WriteFile("/tmp/target", "keep");
  enum class Left { kNothing, kMovedAside };
  struct Case {
    const char *what;
    std::function<void()> plant;
    Left left;
  } cases[] = {
      {"nothing", [] {}, Left::kNothing},
      {"another user's file",
       [] {
         appliance::WriteFile(kName, "theirs");
         ASSERT_EQ(chown(kName, kStranger, kStranger), 0);
       },
       Left::kNothing},
      {"a link", [] { ASSERT_EQ(symlink("/tmp/target", kName), 0); }, Left::kNothing},
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kName, 0666), 0); }, Left::kNothing},
      {"an empty directory", [] { ASSERT_EQ(mkdir(kName, 0777), 0); }, Left::kMovedAside},
      {"another user's directory holding a file",
       [] {
         ASSERT_EQ(mkdir(kName, 0777), 0);
         appliance::WriteFile(std::string(kName) + "/inside", "theirs");
         ASSERT_EQ(chown(kName, kStranger, kStranger), 0);
       },
       Left::kMovedAside},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    struct stat planted{};
    // The planted entry's stat is kept so the moved-aside entry can be matched by inode, owner and
    // mode. In the nothing case lstat fails and planted stays zeroed.
    lstat(kName, &planted);
    appliance::ClearSyslog();

    vexa::UniqueFd fd = vexa::CreateFixedFile(kName, O_WRONLY, 0640);

    ASSERT_TRUE(static_cast<bool>(fd));
    struct stat made{};
    ASSERT_EQ(fstat(fd.get(), &made), 0);
    EXPECT_TRUE(vexa::IsOwnSoleFile(made));
    EXPECT_EQ(made.st_size, 0);
    // Had the link case followed the link, the write would have reached /tmp/target. Its content
    // staying keep shows the link was not followed.
    EXPECT_EQ(appliance::ReadFile("/tmp/target"), "keep");
    const std::vector<std::string> aside = MovedAside();
    if (c.left == Left::kNothing) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(appliance::SyslogLines().empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      struct stat moved{};
      ASSERT_EQ(lstat(aside[0].c_str(), &moved), 0);
      EXPECT_EQ(moved.st_ino, planted.st_ino);
      EXPECT_EQ(moved.st_uid, planted.st_uid);
      EXPECT_EQ(moved.st_mode, planted.st_mode);
      // Only the stranger's directory had a file planted inside, so inside exists in the moved
      // entry exactly when the planted owner was kStranger.
      EXPECT_EQ(Exists(aside[0] + "/inside"), planted.st_uid == kStranger);
      // The aside name ends in a 12-character suffix that differs each time, so the log line is
      // matched by a pattern rather than a fixed text.
      EXPECT_TRUE(appliance::SyslogContains(
          "^fixed_names:[0-9]+ Moved '/tmp/fixed\\.name' aside as '/tmp/fixed\\.name\\.aside-[A-Za-z0-9]{12}'$",
          LOG_ERR));
      // Removed by hand, so the next case counts only its own moved-aside entry.
      appliance::Run({"rm", "-rf", aside[0]});
    }
    fd.reset();
    // The descriptor is closed and the name freed, so the next case plants into an empty place.
    unlink(kName);
  }
}

// Two directories planted at the same name in turn must end up under two distinct aside names, not
// one replacing the other.
TEST(FixedName, TwoDirectoriesMovedAsideGetTwoNames) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(mkdir(kName, 0777), 0);
    EXPECT_TRUE(vexa::ClearFixedName(kName));
    EXPECT_FALSE(Exists(kName));
  }
  EXPECT_EQ(MovedAside().size(), 2u);
}

TEST(FixedName, AMountThereIsNeitherRemovedNorMovedAndNothingIsCreated) {
  ASSERT_EQ(mkdir(kName, 0777), 0);
  // A mount point cannot be removed or renamed, so clearing fails. CreateFixedFile then returns an
  // empty handle with errno EBUSY, nothing is moved aside, and the failure is logged.
  ASSERT_EQ(mount("tmpfs", kName, "tmpfs", 0, "size=16k"), 0);
  appliance::ClearSyslog();
  EXPECT_FALSE(vexa::ClearFixedName(kName));
  const vexa::UniqueFd fd = vexa::CreateFixedFile(kName, O_WRONLY, 0640);
  EXPECT_FALSE(static_cast<bool>(fd));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(MovedAside().empty());
  EXPECT_TRUE(appliance::SyslogContains(
      "^fixed_names:[0-9]+ Failed to move '/tmp/fixed\\.name' aside \\[Device or resource busy\\]$", LOG_ERR));
  EXPECT_TRUE(vexa::IsMountRoot(kName));
  // After umount the directory is a plain one again and no longer counts as a mount root.
  umount(kName);
  EXPECT_FALSE(vexa::IsMountRoot(kName));
}

// Only the exact root of a mount counts. A directory below it, a link to it (which is not
// followed), a missing path and null all give false.
TEST(FixedName, OnlyTheRootOfAMountCountsAsOne) {
  ASSERT_EQ(mkdir("/tmp/mounted", 0755), 0);
  ASSERT_EQ(mount("tmpfs", "/tmp/mounted", "tmpfs", 0, "size=16k"), 0);
  ASSERT_EQ(mkdir("/tmp/mounted/below", 0755), 0);
  ASSERT_EQ(symlink("/tmp/mounted", "/tmp/link-to-mount"), 0);
  EXPECT_TRUE(vexa::IsMountRoot("/tmp/mounted"));
  EXPECT_FALSE(vexa::IsMountRoot("/tmp/mounted/below"));
  EXPECT_FALSE(vexa::IsMountRoot("/tmp/link-to-mount"));
  EXPECT_FALSE(vexa::IsMountRoot("/tmp/missing"));
  EXPECT_FALSE(vexa::IsMountRoot(nullptr));
  umount("/tmp/mounted");
}

// A sole file is a regular file owned by the caller with a single link. A directory, a stranger's
// file and a hard-linked file each break one of these.
TEST(FixedName, OwnSoleFileIsRegularOursAndOfOneName) {
  appliance::WriteFile("/tmp/ours", "");
  ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
  appliance::WriteFile("/tmp/theirs", "");
  ASSERT_EQ(chown("/tmp/theirs", kStranger, kStranger), 0);
  appliance::WriteFile("/tmp/twice", "");
  ASSERT_EQ(link("/tmp/twice", "/tmp/twice.again"), 0);
  struct Case {
    const char *path;
    bool own;
  } cases[] = {{"/tmp/ours", true}, {"/tmp/dir", false}, {"/tmp/theirs", false}, {"/tmp/twice", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    ASSERT_EQ(lstat(c.path, &st), 0);
    EXPECT_EQ(vexa::IsOwnSoleFile(st), c.own);
  }
}

// A file made for a fixed name takes it only when placed, whole: until then
// the name shows what stood there, and a file never placed leaves nothing.
TEST(FixedFile, TakesTheNameOnlyWhenPlacedAndLeavesNothingWhenNot) {
  appliance::WriteFile("/tmp/target", "keep");
  ASSERT_EQ(symlink("/tmp/target", kName), 0);
  // umask 022 is in force, so the later check for 0644 shows that the requested 0666 passed
  // through the umask.
  const mode_t old = umask(022);
  {
    vexa::FixedFile file(kName, O_WRONLY, 0666);
    ASSERT_TRUE(static_cast<bool>(file));
    ASSERT_EQ(write(file.fd(), "ours", 4), 4);
    struct stat st{};
    ASSERT_EQ(lstat(kName, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, S_IFLNK);  // not yet ours

    // Place puts the file at the name. Only then does lstat find a sole file of root's there,
    // holding the written data.
    ASSERT_TRUE(file.Place());
    ASSERT_EQ(lstat(kName, &st), 0);
    EXPECT_TRUE(vexa::IsOwnSoleFile(st));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(appliance::ReadFile(kName), "ours");
    EXPECT_EQ(appliance::ReadFile("/tmp/target"), "keep");
  }
  {
    vexa::FixedFile unplaced(kName, O_WRONLY, 0600);
    // A second FixedFile goes out of scope without Place. The earlier file keeps the name, and the
    // grep below confirms no fixed.name. entry is left.
    ASSERT_TRUE(static_cast<bool>(unplaced));
  }
  umask(old);
  EXPECT_EQ(appliance::ReadFile(kName), "ours");
  const appliance::RunResult left = appliance::Run({"sh", "-c", "ls -A /tmp | grep -c '^fixed\\.name\\.'"});
  EXPECT_EQ(left.out, "0\n") << "a fresh name was left behind";
}

// Against a user who plants again the moment a name is freed, every file
// and directory root makes takes its name, each time.
TEST(FixedFile, AUserRacingForTheNameNeverWinsIt) {
  constexpr char kDirName[] = "/tmp/fixed.dir";
  ASSERT_EQ(mkdir("/tmp/theirs", 0777), 0);
  ASSERT_EQ(chown("/tmp/theirs", kStranger, kStranger), 0);
  appliance::WriteFile("/tmp/target", "keep");
  vexa_test::RacingPlanter planter({{kName, "/tmp/target", {"inside"}}, {kDirName, "/tmp/theirs", {"inside"}}},
                                   kStranger);
  ASSERT_TRUE(planter.WaitRounds(2));
  int files = 0, directories = 0, tries = 0;
  // Until the user has tried every kind of plant at both names many times.
  for (int i = 0; i < 300 || (planter.Snapshot().rounds < 100 && i < 100000); ++i, ++tries) {
    if (vexa::CreateFixedFile(kName, O_WRONLY, 0644)) ++files;
    if (vexa::ReadyMountPoint(kDirName, 0755)) ++directories;
    struct stat st{};
    // After every try, kName must be root's sole regular file and kDirName a directory owned by
    // root, whatever was planted in between.
    EXPECT_TRUE(lstat(kName, &st) == 0 && vexa::IsOwnSoleFile(st)) << i;
    EXPECT_TRUE(lstat(kDirName, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) << i;
    // Freed again for the next try, as a run leaves them for the next run.
    unlink(kName);
    rmdir(kDirName);
  }
  const vexa_test::PlantCounts counts = planter.Stop();
  printf("racing planter: %s\n", counts.Describe().c_str());
  EXPECT_EQ(planter.ExitCode(), 0);
  for (int k = 0; k < vexa_test::kPlantKinds; ++k) EXPECT_GT(counts.made[k], 0u) << vexa_test::kPlantKindNames[k];
  // Both calls must succeed on every try, not just on most.
  EXPECT_EQ(files, tries);
  EXPECT_EQ(directories, tries);
  EXPECT_EQ(appliance::ReadFile("/tmp/target"), "keep");
  // The target file keeps its content and the stranger's directory stays empty, so nothing was
  // written through a plant.
  EXPECT_EQ(appliance::Run({"ls", "-A", "/tmp/theirs"}).out, "");
}

// The volume's backup directory: root's own directory serves as it is;
// anything else is swapped out for a new one, a directory of someone else's
// left aside whole.
TEST(OwnDirectory, OnlyRootsOwnDirectoryServesAndAPlantIsSwappedOut) {
  constexpr char kDir[] = "/tmp/own.dir";
  ASSERT_EQ(mkdir(kDir, 0755), 0);
  struct stat before{}, after{};
  ASSERT_EQ(lstat(kDir, &before), 0);
  EXPECT_TRUE(vexa::ReadyOwnDirectory(kDir, 0777));
  ASSERT_EQ(lstat(kDir, &after), 0);
  // A directory of root's already at the path is kept as it is: the inode is the same before and
  // after.
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(rmdir(kDir), 0);

  ASSERT_EQ(mkdir(kDir, 0777), 0);
  appliance::WriteFile(std::string(kDir) + "/zImage", "theirs");
  ASSERT_EQ(chown(kDir, kStranger, kStranger), 0);
  appliance::ClearSyslog();
  // The stranger's directory with a file inside is replaced by an empty directory of root's, and
  // the old one is kept aside whole, its zImage still readable there.
  EXPECT_TRUE(vexa::ReadyOwnDirectory(kDir, 0777));
  ASSERT_EQ(lstat(kDir, &after), 0);
  EXPECT_TRUE(S_ISDIR(after.st_mode));
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(appliance::Run({"ls", "-A", kDir}).out, "");
  EXPECT_EQ(appliance::Run({"sh", "-c", "cat /tmp/own.dir.aside-*/zImage"}).out, "theirs");
  EXPECT_TRUE(appliance::SyslogContains(
      "^fixed_names:[0-9]+ Moved '/tmp/own\\.dir' aside as '/tmp/own\\.dir\\.aside-[A-Za-z0-9]{12}'$", LOG_ERR));
}
