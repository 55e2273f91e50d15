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

#include "vexa_fixed_names.h"

namespace {

constexpr char kName[] = "/tmp/fixed.name";
constexpr uid_t kStranger = 1234;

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

bool Exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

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
    lstat(kName, &planted);
    appliance::ClearSyslog();

    vexa::UniqueFd fd = vexa::CreateFixedFile(kName, O_WRONLY, 0640);

    ASSERT_TRUE(static_cast<bool>(fd));
    struct stat made{};
    ASSERT_EQ(fstat(fd.get(), &made), 0);
    EXPECT_TRUE(vexa::IsOwnSoleFile(made));
    EXPECT_EQ(made.st_size, 0);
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
      EXPECT_EQ(Exists(aside[0] + "/inside"), planted.st_uid == kStranger);
      EXPECT_TRUE(appliance::SyslogContains(
          "^fixed_names:[0-9]+ Moved '/tmp/fixed\\.name' aside as '/tmp/fixed\\.name\\.aside-[A-Za-z0-9]{12}'$",
          LOG_ERR));
      appliance::Run({"rm", "-rf", aside[0]});
    }
    fd.reset();
    unlink(kName);
  }
}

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
  umount(kName);
  EXPECT_FALSE(vexa::IsMountRoot(kName));
}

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
