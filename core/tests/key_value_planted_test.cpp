// Things someone else may have put at a name that these routines read or
// write. A FIFO or a device is refused at once instead of holding the caller
// up; in a directory shared with other users (sticky and world-writable,
// like /tmp) the writer neither follows a link nor writes into, or copies, a
// file that is not the caller's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

namespace {

constexpr uid_t kStranger = 1234;

void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// Where a case plants: the name written, the file a plant points at, and
// the private directory.
struct Paths {
  fs::path name_, victim_, dir_;
};

class Planted : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // A reader or writer that waits on a planted FIFO fails the test here
    // instead of hanging it.
    alarm(30);
    shared_ = dir_ / "shared";
    ASSERT_TRUE(fs::create_directory(shared_));
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    name_ = shared_ / "update.message";
    victim_ = dir_ / "victim";
  }
  void TearDown() override {
    alarm(0);
    ScratchDirTest::TearDown();
  }

  struct stat Lstat(const fs::path &path) const {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  fs::path shared_;  // sticky and writable by all, as /tmp is
  fs::path name_;    // the name the caller means to write, in shared_
  fs::path victim_;  // a file in a private directory that a plant points at
};

// Something at a name that is no regular file.
struct NonRegular {
  const char *what;
  std::function<void(const fs::path &at, const fs::path &dir)> plant;
};

const NonRegular kNonRegular[] = {
    {"a FIFO", [](const fs::path &at, const fs::path &) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
    {"a link to a FIFO",
     [](const fs::path &at, const fs::path &dir) {
       ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
       fs::create_symlink(dir / "fifo", at);
     }},
    {"a directory", [](const fs::path &at, const fs::path &) { fs::create_directory(at); }},
    // Endless: a reader that took it for a file would never reach its end.
    {"a link to a device", [](const fs::path &at, const fs::path &) { fs::create_symlink("/dev/zero", at); }},
};

using PlantedRead = Planted;

TEST_F(PlantedRead, OnlyARegularFileIsReadAndNothingWaits) {
  for (const NonRegular &c : kNonRegular) {
    SCOPED_TRACE(c.what);
    const fs::path at = dir_ / "planted";
    c.plant(at, dir_);
    char buffer[64] = "keep";

    ClearErr();
    EXPECT_EQ(VLIBCFileGetKeyValue(at.c_str(), "pid", buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
    EXPECT_STREQ(buffer, "keep");
    // The check reports a failed read, not the key's absence.
    EXPECT_EQ(VLIBCFileCheckKeyValue(at.c_str(), "pid", "1", 7), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);

    // The PID-file reader says it could not open the file and records nothing.
    ClearErr();
    EXPECT_EQ(VLIBCPidFileRead(at.c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
    fs::remove_all(dir_ / "fifo");
    fs::remove_all(at);
  }
}

TEST_F(PlantedRead, RegularFilesBehindLinksAreStillRead) {
  WriteAll(victim_, "pid=42\n");
  fs::create_symlink(victim_, name_);
  char buffer[8] = {};
  EXPECT_EQ(VLIBCFileGetKeyValue(name_.c_str(), "pid", buffer, sizeof buffer, 0), 3);
  EXPECT_STREQ(buffer, "42");
  WriteAll(victim_, "42\n");
  EXPECT_EQ(VLIBCPidFileRead(name_.c_str()), 42);
}

using PlantedWrite = Planted;

TEST_F(PlantedWrite, NoRegularFileIsRefusedAndLeftAsItWas) {
  // In any directory, shared or not.
  for (const fs::path &dir : {dir_ / "own", shared_}) {
    if (!fs::exists(dir)) fs::create_directory(dir);
    for (const NonRegular &c : kNonRegular) {
      SCOPED_TRACE(std::string(c.what) + " in " + dir.string());
      const fs::path at = dir / "settings.conf";
      c.plant(at, dir);
      const struct stat before = Lstat(at);
      ClearErr();
      EXPECT_EQ(VLIBCFileSetKeyValue(at.c_str(), "a", "1", nullptr), -1);
      EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
      EXPECT_STREQ(VLIBCErrFileGet(), "file_set_key_value");
      const struct stat after = Lstat(at);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      std::set<std::string> names;
      for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
      names.erase("fifo");
      EXPECT_EQ(names, std::set<std::string>{"settings.conf"}) << "a temporary file was left";
      fs::remove_all(dir / "fifo");
      fs::remove_all(at);
    }
  }
}

TEST_F(PlantedWrite, InASharedDirectoryOnlyTheCallersOwnFileIsTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other users";
  const mode_t oldMask = umask(022);
  struct Case {
    const char *what;
    std::function<void(const Paths &)> plant;
    int rc;
    int err;
    const char *content;  // at the name afterwards; null: the plant stays as it was
    mode_t mode;          // of the file at the name afterwards
  } cases[] = {
      {"the caller's own file",
       [](const Paths &t) {
         WriteAll(t.name_, "a=1\nb=0\n");
         ASSERT_EQ(chmod(t.name_.c_str(), 0640), 0);
       },
       1, 0, "a=1\nb=2\n", 0640},
      {"a link to the caller's file",
       [](const Paths &t) { fs::create_symlink(t.victim_, t.name_); }, -1,
       VLIBC_ERR_OPEN_FAILED, nullptr, 0},
      {"a link to nothing", [](const Paths &t) { fs::create_symlink(t.dir_ / "none", t.name_); },
       -1, VLIBC_ERR_OPEN_FAILED, nullptr, 0},
      {"another user's file",
       [](const Paths &t) {
         WriteAll(t.name_, "a=1\nb=planted\n");
         ASSERT_EQ(chown(t.name_.c_str(), kStranger, kStranger), 0);
         ASSERT_EQ(chmod(t.name_.c_str(), 04777), 0);
       },
       1, 0, "b=2\n", 0644},
      {"a second name of the caller's file",
       [](const Paths &t) { fs::create_hard_link(t.victim_, t.name_); }, 1, 0, "b=2\n", 0644},
      {"a second name of another user's file",
       [](const Paths &t) {
         ASSERT_EQ(chown(t.victim_.c_str(), kStranger, kStranger), 0);
         fs::create_hard_link(t.victim_, t.name_);
       },
       1, 0, "b=2\n", 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(victim_, "secret=1\n");
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    c.plant(Paths{name_, victim_, dir_});
    const struct stat before = Lstat(name_);

    ClearErr();
    EXPECT_EQ(VLIBCFileSetKeyValue(name_.c_str(), "b", "2", nullptr), c.rc);
    EXPECT_EQ(VLIBCErrGet(), c.err);

    // Nothing was written through the plant.
    EXPECT_EQ(ReadAll(victim_), "secret=1\n");
    EXPECT_EQ(Lstat(victim_).st_mode & 07777, 0600u);
    const struct stat after = Lstat(name_);
    if (c.content == nullptr) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(S_ISLNK(after.st_mode));
    } else {
      EXPECT_EQ(ReadAll(name_), c.content);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_uid, geteuid());
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
    }
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(shared_)) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"update.message"}) << "a temporary file was left";
    fs::remove(name_);
    fs::remove(victim_);
  }
  umask(oldMask);
}

TEST_F(PlantedWrite, OutsideSharedDirectoriesOwnerAndLinksAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  // The stranger's file keeps its owner where only its owner's trusted
  // parties can put it; a link is followed for its content and replaced.
  const fs::path file = dir_ / "settings.conf";
  WriteAll(file, "b=0\n");
  ASSERT_EQ(chown(file.c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "b", "2", nullptr), 1);
  EXPECT_EQ(Lstat(file).st_uid, kStranger);
  EXPECT_EQ(ReadAll(file), "b=2\n");

  WriteAll(victim_, "a=1\n");
  const fs::path link = dir_ / "link.conf";
  fs::create_symlink(victim_, link);
  ASSERT_EQ(VLIBCFileSetKeyValue(link.c_str(), "b", "2", nullptr), 1);
  EXPECT_EQ(ReadAll(link), "a=1\nb=2\n");
  EXPECT_EQ(ReadAll(victim_), "a=1\n");
}

}  // namespace
