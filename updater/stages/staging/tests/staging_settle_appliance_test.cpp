// What the settling of an interrupted move does with an object it finds
// under a move's fresh name on the volume: one it proved, could not judge
// or failed to put back is never removed. It stays there, still named by
// the record, the staging says why, and once the cause is gone it goes
// where it belongs. And a patch whose list cannot be read has no identity:
// the record then proves and disproves nothing, and every staged payload
// stays. rename(2) and its kin, readdir(3) and read(2) are replaced in this
// executable so that one call can fail as a full or failing disk's would.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <patch_builder.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "replaced_calls.h"
#include "settings/settings.h"
#include "stages/staging/staging.h"

namespace {

// A rename of gRenameFrom to any name below gRenameInto fails with
// gRenameError.
std::string gRenameFrom;
std::string gRenameInto;
int gRenameError = 0;
// A listing of this directory fails with EIO.
std::string gUnlistable;
// read(2) of this file fails with EIO once so many bytes of it were read.
std::string gUnreadable;
off_t gReadableBytes = 0;

bool RenameFails(int fromDir, const char *from, int toDir, const char *to) {
  using staging_test::Resolve;
  if (gRenameFrom.empty() || Resolve(fromDir, from) != gRenameFrom) return false;
  if (Resolve(toDir, to).rfind(gRenameInto + "/", 0) != 0) return false;
  errno = gRenameError;
  return true;
}

}  // namespace

extern "C" int rename(const char *from, const char *to) noexcept {
  if (RenameFails(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  static const auto real = staging_test::RealCall<decltype(::rename)>("rename");
  return real(from, to);
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept {
  if (RenameFails(fromDir, from, toDir, to)) return -1;
  static const auto real = staging_test::RealCall<decltype(::renameat)>("renameat");
  return real(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) noexcept {
  if (RenameFails(fromDir, from, toDir, to)) return -1;
  static const auto real = staging_test::RealCall<decltype(::renameat2)>("renameat2");
  return real(fromDir, from, toDir, to, flags);
}

extern "C" dirent *readdir(DIR *dir) { return staging_test::ReaddirFailingIn(gUnlistable, dir); }

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  return staging_test::ReadFailingAfter(gUnreadable, gReadableBytes, fd, buffer, count);
}

namespace {

constexpr uid_t kUser = 1234;
constexpr char kVolume[] = "/volume1";
constexpr char kOtherFileSystem[] = "/upd";
constexpr char kKeptDir[] = "/volume1/.vexakept";
// What a move's fresh name looks like: a prefix and 12 random characters.
constexpr char kFresh[] = "/volume1/.vexamove-k3Ht9QpZ2wXa";
constexpr char kMovedArchive[] = "/volume1/VexaUpgrade.tar.gz";

struct Payload {
  const char *source;  // in the patch
  const char *target;  // on the volume
};
constexpr Payload kPackages = {"packages", "VexaUpgradePackages"};
constexpr Payload kIndex = {"indexdb.txz", "VexaUpgradeIndexdb.txz"};
constexpr Payload kPayloads[] = {kPackages, kIndex, {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"}};

bool Exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// A file's bytes, or a tree's names, kinds and bytes: equal only when the
// object is whole.
std::string Contents(const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_regular_file(status)) return "file " + appliance::ReadFile(path);
  if (!fs::is_directory(status)) return fs::exists(status) ? "neither file nor directory" : "absent";
  std::vector<std::string> lines;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().string().substr(path.size());
    const fs::file_type type = it->symlink_status().type();
    lines.push_back(type == fs::file_type::directory ? "dir " + name
                    : type == fs::file_type::regular ? "file " + name + " " + appliance::ReadFile(it->path())
                                                     : "other " + name);
  }
  if (error) return "unreadable";
  std::sort(lines.begin(), lines.end());
  std::string all = "tree\n";
  for (const std::string &line : lines) all += line + "\n";
  return all;
}

std::string Escaped(const std::string &text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Sets or clears the flag that forbids renaming, removing or changing the
// regular file at path; false when there is none or the flag stays.
bool SetImmutable(const char *path, bool on) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

bool Logged(const std::string &pattern) { return appliance::SyslogContains(pattern, LOG_ERR); }

// The staging says that it keeps the object at its fresh name, and why.
bool KeepLogged(const std::string &why) { return Logged("^updater:\\d+ keep " + Escaped(kFresh) + ": " + why + "$"); }
std::string OnlyCopy(const char *source) { return std::string("it is the only copy of ") + Escaped(source); }

class StagingSettle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    // A product line without the recovery copy: the staging alone.
    appliance::WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_x86_64_vx1000\"\nusbnook=\"yes\"\n");
    appliance::MountTmpfs(kOtherFileSystem, 32 * 1024);
    // Few inodes, so that a test can use up the last of them.
    appliance::MountTmpfs(kVolume, 32 * 1024, /*readOnly=*/false, "tmpfs", "nr_inodes=1024");
    // The volume's top is open to every user.
    ASSERT_EQ(chmod(kVolume, 01777), 0);
    UPDTSettingsReset();
    UPDTSetVolumePath(kVolume);
    // No room to decompress: the archive is moved like the payloads, and
    // the record names all four.
    patch_.extractsize = int64_t{1} << 40;
    patch_.packageextractsize = 10;
    patch_.indexdbextractsize = 2;
    patch_.vexahdpackimgextractsize = 4;
  }

  void TearDown() override { Disarm(); }

  static void Disarm() {
    gRenameFrom.clear();
    gRenameInto.clear();
    gUnlistable.clear();
    gUnreadable.clear();
  }

  // A new patch on the volume's own file system or on another one, every
  // payload and the archive staged by a post-action that ended 0, as a
  // completed run leaves them.
  void StageEverything(bool patchOnTheVolume) {
    Disarm();
    ASSERT_EQ(chdir("/"), 0);
    // What a case that failed half-way left in the way of the removal.
    if (appliance::IsMounted(kKeptDir)) appliance::Unmount(kKeptDir);
    SetImmutable(kKeptDir, false);
    appliance::Run({"/bin/sh", "-c", "rm -rf /volume1/* /volume1/.[!.]* /upd/* /tmp/update.progress"});
    patchDir_ = patchOnTheVolume ? "/volume1/upd@te" : "/upd/patch";
    appliance::PatchRecipe recipe;
    recipe.hda1 = appliance::ArchiveRecipe{};
    recipe.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}, {"sub/b.spk", 500}};
    recipe.indexdbBytes = 700;
    recipe.vexahdpackImgBytes = 900;
    appliance::BuildPatch(patchDir_, recipe);
    ASSERT_EQ(chdir(patchDir_.c_str()), 0);
    UPDTSetUpdaterDir(patchDir_.c_str());
    contents_.clear();
    for (const Payload &p : kPayloads) contents_[p.source] = Contents(Source(p));
    archive_ = appliance::ReadFile(patchDir_ + "/hda1.tgz");
    ASSERT_EQ(UPDTPostAction(patch_), 0);
    for (const Payload &p : kPayloads) ASSERT_TRUE(Staged(p)) << p.source;
    appliance::ClearSyslog();
  }

  std::string Source(const Payload &p) const { return patchDir_ + "/" + p.source; }
  static std::string Target(const Payload &p) { return std::string(kVolume) + "/" + p.target; }
  std::string Record() const { return appliance::ReadFile(patchDir_ + "/.vexamoves/record"); }

  bool Staged(const Payload &p) const { return Contents(Target(p)) == contents_.at(p.source) && !Exists(Source(p)); }
  bool InThePatch(const Payload &p) const {
    return Contents(Source(p)) == contents_.at(p.source) && !Exists(Target(p));
  }
  bool AtTheFreshName(const Payload &p) const {
    return Contents(kFresh) == contents_.at(p.source) && !Exists(Source(p)) && !Exists(Target(p));
  }
  // The record still names the fresh name in the entry of p.
  bool RecordNamesTheFreshName(const Payload &p) const {
    const std::string fresh = std::string(kFresh).substr(sizeof kVolume);
    std::istringstream lines(Record());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
      if (word.size() > 2 && word[1] == p.source && std::find(word.begin(), word.end(), fresh) != word.end()) {
        return true;
      }
    }
    return false;
  }

  // Puts the record's entry of p in the given state with the test's fresh
  // name: "moving" forgets what was placed, as an entry recorded before its
  // move holds nothing of it yet. Either line form is read: file systems
  // named "<id>:<device>", and the landed form of device numbers alone,
  // which inLandedFormat writes the entry as. Both keep every field at its
  // place.
  void SetEntry(const Payload &p, const std::string &state, bool inLandedFormat = false) {
    const std::string path = patchDir_ + "/.vexamoves/record";
    std::istringstream lines(appliance::ReadFile(path));
    std::string text;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
      if (word.size() > 3 && word[1] == p.source && word[0] == "move") {
        // Where the file systems, the fresh name and the placed object's
        // fields stand.
        constexpr size_t kFileSystems[] = {7, 9, 14};
        constexpr size_t kFreshAt = 13, kPlacedFrom = 9;
        ASSERT_EQ(word.size(), 16u) << line;
        const bool landed = word[7].find(':') == std::string::npos;
        word[3] = state;
        word[kFreshAt] = std::string(kFresh).substr(sizeof kVolume);
        if (state == "moving") {
          for (size_t i = kPlacedFrom; i < kFreshAt; ++i) word[i] = !landed && i == kPlacedFrom ? "0000000000000000:0" : "0";
        }
        if (inLandedFormat && !landed) {
          // Without the ids of the source's, the placed object's and the
          // volume's file systems.
          for (const size_t at : kFileSystems) word[at] = word[at].substr(word[at].find(':') + 1);
        }
        line.clear();
        for (const std::string &w : word) line += (line.empty() ? "" : " ") + w;
        found = true;
      }
      text += line + "\n";
    }
    ASSERT_TRUE(found) << "the record names no move of " << p.source;
    appliance::WriteFile(path, text, 0600);
  }

  // A run stopped while p was under its fresh name: the record's entry in
  // state, the object at the fresh name.
  void CutAtTheFreshName(const Payload &p, const std::string &state, bool inLandedFormat = false) {
    SetEntry(p, state, inLandedFormat);
    ASSERT_EQ(rename(Target(p).c_str(), kFresh), 0);
  }

  // A user's directory with a file at p's staged name: what sends a move
  // onto the road through the fresh name.
  void PlantUsersDirectory(const Payload &p) {
    const std::string dir = Target(p);
    appliance::WriteFile(dir + "/mine", "the user's bytes");
    ASSERT_EQ(lchown((dir + "/mine").c_str(), kUser, kUser), 0);
    ASSERT_EQ(lchown(dir.c_str(), kUser, kUser), 0);
  }

  std::string patchDir_;
  PatchVersionInfo patch_{};
  std::map<std::string, std::string> contents_;
  std::string archive_;
};

// A kept copy cut on its way back to its staged name, whose kept directory
// a rollback's cleanup then removed (it looked empty): the copy at the
// fresh name is the only one. The settling makes the kept directory again,
// as root's own whatever a user put at its name, and the copy ends staged
// again, or back in the patch when a rollback's cleanup settles first.
TEST_F(StagingSettle, AKeptCopyOnItsWayBackGoesIntoItsKeptDirectoryMadeAgain) {
  enum class AtKeptName { kNothing, kUsersFile, kUsersDirectory };
  struct Case {
    const char *what;
    AtKeptName at;
  } const atKeptName[] = {{"the kept directory gone", AtKeptName::kNothing},
                          {"a user's file at the kept directory's name", AtKeptName::kUsersFile},
                          {"a user's directory at the kept directory's name", AtKeptName::kUsersDirectory}};
  for (const Payload &p : {kPackages, kIndex}) {
    for (const Case &c : atKeptName) {
      for (const char *state : {"moved", "kept"}) {
        for (const bool cleanupFirst : {false, true}) {
          SCOPED_TRACE(std::string(p.source) + ", " + c.what + ", recorded " + state + ", then " +
                       (cleanupFirst ? "a rollback's cleanup" : "a post-action"));
          StageEverything(/*patchOnTheVolume=*/false);
          CutAtTheFreshName(p, state);
          PlantUsersDirectory(p);
          ASSERT_FALSE(Exists(kKeptDir));
          if (c.at == AtKeptName::kUsersFile) {
            appliance::WriteFile(kKeptDir, "the user's bytes");
            ASSERT_EQ(lchown(kKeptDir, kUser, kUser), 0);
          } else if (c.at == AtKeptName::kUsersDirectory) {
            ASSERT_EQ(mkdir(kKeptDir, 0777), 0);
            ASSERT_EQ(lchown(kKeptDir, kUser, kUser), 0);
          }

          if (cleanupFirst) {
            UPDTCleanUpgradeFiles();
            EXPECT_TRUE(InThePatch(p)) << "given back whole";
          } else {
            EXPECT_EQ(UPDTPostAction(patch_), 0);
            EXPECT_TRUE(Staged(p)) << "staged whole";
          }
          EXPECT_FALSE(Exists(kFresh));
        }
      }
    }
  }
}

// Where the kept directory cannot be had, the copy stays at its fresh
// name, still named by the record, and the staging fails naming it; the
// cleanup that follows keeps it too. Once the cause is gone, the next
// post-action stages it whole.
TEST_F(StagingSettle, AKeptCopyWithNowhereToGoStaysAtItsFreshNameAndTheStagingFails) {
  enum class Cause { kNoInodeLeft, kImmutableFile, kReadOnlyMount };
  struct Case {
    const char *what;
    Cause cause;
  } const cases[] = {{"the volume has no inode left for the kept directory", Cause::kNoInodeLeft},
                     {"a file at the kept directory's name that nothing may rename", Cause::kImmutableFile},
                     {"a read-only file system mounted at the kept directory's name", Cause::kReadOnlyMount}};
  const std::string filler = "/volume1/.filler";
  // Whatever the staging gave back to the patch meanwhile freed inodes:
  // they are used up again before each step.
  int fillers = 0;
  const auto useUpInodes = [&] {
    if (!Exists(filler)) {
      ASSERT_EQ(mkdir(filler.c_str(), 0700), 0);
    }
    for (;; ++fillers) {
      const std::string name = filler + "/" + std::to_string(fillers);
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
      close(fd);
    }
  };
  for (const Case &c : cases) {
    for (const char *state : {"moved", "kept"}) {
    // With a leftover of the source in the patch, nothing else but the
    // settling's own answer stops a run that would record the move anew
    // and forget the copy at its fresh name.
    for (const bool leftover : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + ", recorded " + state + (leftover ? ", a leftover in the patch" : ""));
      StageEverything(/*patchOnTheVolume=*/false);
      CutAtTheFreshName(kPackages, state);
      PlantUsersDirectory(kPackages);
      if (leftover) appliance::WriteFile(Source(kPackages) + "/a-part.spk", "part of the packages");
      switch (c.cause) {
        case Cause::kNoInodeLeft:
          useUpInodes();
          break;
        case Cause::kImmutableFile:
          appliance::WriteFile(kKeptDir, "");
          ASSERT_TRUE(SetImmutable(kKeptDir, true));
          break;
        case Cause::kReadOnlyMount:
          appliance::MountTmpfs(kKeptDir, 64, /*readOnly=*/true);
          break;
      }

      const auto whereItWas = [&] {
        return Contents(kFresh) == contents_.at(kPackages.source) && Exists(Source(kPackages)) == leftover;
      };
      EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
      EXPECT_TRUE(whereItWas()) << "the only copy stays where it is";
      EXPECT_TRUE(RecordNamesTheFreshName(kPackages));
      EXPECT_TRUE(KeepLogged(OnlyCopy("packages"))) << "the staging names what it left";
      appliance::ClearSyslog();
      if (c.cause == Cause::kNoInodeLeft) useUpInodes();
      UPDTCleanUpgradeFiles();
      EXPECT_TRUE(whereItWas()) << "a rollback's cleanup keeps it too";
      EXPECT_TRUE(RecordNamesTheFreshName(kPackages));
      EXPECT_TRUE(KeepLogged(OnlyCopy("packages"))) << "and says so";

      switch (c.cause) {
        case Cause::kNoInodeLeft:
          appliance::Run({"/bin/rm", "-rf", filler});
          break;
        case Cause::kImmutableFile:
          ASSERT_TRUE(SetImmutable(kKeptDir, false));
          ASSERT_EQ(unlink(kKeptDir), 0);
          break;
        case Cause::kReadOnlyMount:
          appliance::Unmount(kKeptDir);
          ASSERT_EQ(rmdir(kKeptDir), 0);
          break;
      }
      appliance::ClearSyslog();
      EXPECT_EQ(UPDTPostAction(patch_), 0);
      EXPECT_TRUE(Staged(kPackages)) << "staged whole once it can be";
      EXPECT_FALSE(Exists(kFresh));
    }
    }
  }
}

// A move within one file system, cut between its two renames: the payload
// lies at the fresh name and the patch no longer holds it. When the
// rename back into the patch fails, it stays at the fresh name, still
// named by the record; the staging fails saying so and a cleanup keeps it,
// logged. Once the rename works, the next post-action stages it whole. A
// record written before file systems had ids settles the same way.
TEST_F(StagingSettle, APayloadThatCannotGoBackIntoThePatchStaysAtItsFreshNameAndTheStagingFails) {
  struct Failure {
    const char *what;
    int error;
    const char *message;
  } const failures[] = {{"ENOSPC", ENOSPC, "No space left on device"}, {"EIO", EIO, "Input/output error"}};
  for (const Payload &p : {kPackages, kIndex}) {
    for (const Failure &f : failures) {
      for (const bool landed : {false, true}) {
        SCOPED_TRACE(std::string(p.source) + ", the rename back fails with " + f.what +
                     (landed ? ", the record in the landed format" : ""));
        StageEverything(/*patchOnTheVolume=*/true);
        CutAtTheFreshName(p, "moving", landed);
        gRenameFrom = kFresh;
        gRenameInto = patchDir_;
        gRenameError = f.error;

        EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
        EXPECT_TRUE(AtTheFreshName(p)) << "the only copy stays where it is";
        EXPECT_TRUE(RecordNamesTheFreshName(p));
        EXPECT_TRUE(KeepLogged(OnlyCopy(p.source))) << "the staging names what it left";
        EXPECT_TRUE(Logged("^updater:\\d+ Failed to rename " + Escaped(kFresh) + " to " + Escaped(Source(p)) + " \\[" +
                           f.message + "\\]$"))
            << "and why";
        appliance::ClearSyslog();
        UPDTCleanUpgradeFiles();
        EXPECT_TRUE(AtTheFreshName(p)) << "a rollback's cleanup keeps it too";
        EXPECT_TRUE(RecordNamesTheFreshName(p));
        EXPECT_TRUE(KeepLogged(OnlyCopy(p.source))) << "and says so";

        Disarm();
        appliance::ClearSyslog();
        EXPECT_EQ(UPDTPostAction(patch_), 0);
        EXPECT_TRUE(Staged(p)) << "staged whole once it can be";
        EXPECT_FALSE(Exists(kFresh));
      }
    }
  }
}

// An object at a fresh name that the settling cannot measure can be told
// neither the payload nor another: it stays, and the staging says why.
// Once it can be measured, it is proven and staged again.
TEST_F(StagingSettle, AnObjectAtAFreshNameThatCannotBeJudgedIsKept) {
  enum class Cause { kUnlistable, kTooDeep };
  struct Case {
    const char *what;
    Cause cause;
  } const cases[] = {{"a directory in it that cannot be listed (EIO)", Cause::kUnlistable},
                     {"a directory in it deeper than any tree is measured", Cause::kTooDeep}};
  const std::string deep = std::string(kFresh) + "/deep";
  for (const Case &c : cases) {
    for (const char *state : {"moved", "kept"}) {
      SCOPED_TRACE(std::string(c.what) + ", recorded " + state);
      StageEverything(/*patchOnTheVolume=*/false);
      CutAtTheFreshName(kPackages, state);
      std::string deepest = deep;
      for (int level = 0; level < 80; ++level) deepest += "/d";
      if (c.cause == Cause::kUnlistable) {
        gUnlistable = std::string(kFresh) + "/sub";
      } else {
        ASSERT_EQ(appliance::Run({"/bin/mkdir", "-p", deepest}).status, 0);
      }

      EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
      EXPECT_TRUE(RecordNamesTheFreshName(kPackages));
      EXPECT_TRUE(KeepLogged("it cannot be told packages of this patch or not")) << "the staging names what it left";
      appliance::ClearSyslog();
      UPDTCleanUpgradeFiles();
      EXPECT_TRUE(RecordNamesTheFreshName(kPackages));
      EXPECT_TRUE(KeepLogged("it cannot be told packages of this patch or not")) << "and says so";
      EXPECT_TRUE(c.cause != Cause::kTooDeep || Exists(deepest)) << "nothing of it removed";

      Disarm();
      appliance::Run({"/bin/rm", "-rf", deep});
      EXPECT_TRUE(AtTheFreshName(kPackages)) << "the object stays whole where it is, whatever the cleanup";
      appliance::ClearSyslog();
      EXPECT_EQ(UPDTPostAction(patch_), 0);
      EXPECT_TRUE(Staged(kPackages)) << "staged whole once it can be measured";
      EXPECT_FALSE(Exists(kFresh));
    }
  }
}

// The patch's list, read through a disk that fails, gives no identity: not
// an identity of the part that could be read, which would disown the
// record and have every staged payload removed as unproven. The staging
// fails and keeps everything; once the list reads again, the record gives
// everything back.
TEST_F(StagingSettle, APatchListThatCannotBeReadProvesAndDisprovesNothing) {
  struct Case {
    const char *what;
    off_t readable;
  } const cases[] = {{"the first read fails", 0}, {"a read fails after the first 16 bytes", 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StageEverything(/*patchOnTheVolume=*/false);
    const std::string record = Record();
    gUnreadable = patchDir_ + "/checksum.vexa";
    gReadableBytes = c.readable;

    EXPECT_EQ(UPDTPostAction(patch_), kExitStagingFailed);
    EXPECT_TRUE(Logged(R"(^updater:\d+ .*/upd/patch/checksum\.vexa.*\[Input/output error\])"));
    UPDTCleanUpgradeFiles();
    for (const Payload &p : kPayloads) EXPECT_TRUE(Staged(p)) << p.source << " is kept where it lies";
    EXPECT_TRUE(Contents(kMovedArchive) == "file " + archive_) << "the moved archive is kept where it lies";
    Disarm();
    EXPECT_EQ(Record(), record) << "the proof is not overwritten";

    UPDTCleanUpgradeFiles();
    for (const Payload &p : kPayloads) EXPECT_TRUE(InThePatch(p)) << p.source << " is given back";
    EXPECT_TRUE(Contents(patchDir_ + "/hda1.tgz") == "file " + archive_) << "the archive is given back";
  }
}

}  // namespace
