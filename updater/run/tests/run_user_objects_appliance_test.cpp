// Whole runs on a volume open to every user (1777), against a local user
// (uid 1234) who works at the names the run judges late:
//   - a copy of the patch's archive at "VexaUpgrade.tar.gz" that the record
//     does not prove, swapped for a FIFO at the very instant a cksum of it
//     starts (the cksum stand-in holds there), and put back once that cksum
//     has its input open: the run must end as without the user, and nothing
//     may ever wait on or read the FIFO;
//   - the moved road stopped between the archive's move and the list's
//     write, and the user's file, hard link or directory at "checksum.vexa":
//     the next run writes root's own list there;
//   - a run started with umask 0: what it makes is still no user's to
//     rewrite.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_volumes.h>
#include <child_status.h>
#include <installed_system.h>
#include <patch_builder.h>

#include "chain_support.h"
#include "fault_support.h"
#include "whole_run.h"

namespace {

using whole_run::Exists;
using whole_run::kPatch;
using whole_run::kTool;
using whole_run::kVolume;
using whole_run::ReadOr;
using whole_run::SyslogText;

constexpr uid_t kUser = 1234;
constexpr char kOtherVolume[] = "/volume2";
constexpr char kMoved[] = "/volume1/VexaUpgrade.tar.gz";
constexpr char kList[] = "/volume1/checksum.vexa";
// The user's own directory on the volume, for what they keep beside the
// staged names.
constexpr char kUserDir[] = "/volume1/mine";
// The cksum stand-in's hold switch and the stop it is held at.
constexpr char kCksumHold[] = "/run/appliance/cksum-hold";
constexpr char kCksumHeld[] = "/run/appliance/cksum-held";

// Whether step, run as the user in a child of its own, returned true.
template <typename Step>
bool AsUser(Step step) {
  return vexa_test::RunAsUser(kUser, step) == 0;
}

bool UserWrites(const std::string &path, const std::string &content, mode_t mode = 0644) {
  const char *name = path.c_str();
  return AsUser([&] {
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
  });
}

bool UserMakesDirectory(const std::string &path) {
  const char *name = path.c_str();
  return AsUser([&] { return mkdir(name, 0755) == 0; });
}

// The patch's own list line of "hda1.tgz" as the list of a moved archive
// names it: what a user can read in the patch and write anywhere.
std::string MovedArchiveLine() {
  std::string line = whole_run::PatchListLines({"hda1.tgz"});
  const size_t at = line.find(" hda1.tgz ");
  if (at == std::string::npos) return "";
  return line.replace(at, std::string(" hda1.tgz ").size(), " VexaUpgrade.tar.gz ");
}

// The first three fields of a list line: CRC, size, name.
std::string Head(const std::string &line) {
  std::istringstream words(line);
  std::string crc, size, name;
  words >> crc >> size >> name;
  return crc + " " + size + " " + name;
}

// A patch whose extract sizes the volume lacks room for: its archive is
// moved onto the volume instead of decompressed.
appliance::PatchRecipe MovedRoadPatch(bool optionalPayloads) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  if (!optionalPayloads) {
    patch.packages.reset();
    patch.indexdbBytes.reset();
    patch.vexahdpackImgBytes.reset();
  }
  patch.sizesFromPayloads = false;
  appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  return patch;
}

// ===========================================================================
// A FIFO swapped in at the unproven archive's name while cksum starts

// The patch staged whole on /volume2 by a first run (-v /volume2); the
// second run, on the default volume, finds the patch without "hda1.tgz"
// and the user's copy of it at "VexaUpgrade.tar.gz".
struct FifoCase {
  const char *label;
  // Without the optional payloads the second run's staging gets as far as
  // the completion of an interrupted staging, which judges the copy; with
  // them it fails first (they lie on the other volume) and its cleanup
  // judges the copy.
  bool optionalPayloads;
  // The user's list naming the copy with the right line, at "checksum.vexa".
  bool usersList;
};

void PrintTo(const FifoCase &c, std::ostream *out) { *out << c.label; }

const FifoCase kFifoCases[] = {
    {"InTheCleanupOfARunWhosePayloadsLieOnAnotherVolume", true, false},
    {"InTheCompletionOfAnInterruptedStaging", false, false},
    {"InTheCompletionWithTheUsersListBesideIt", false, true},
};

// One stop of a held cksum: "<pid> start <name>" or "<pid> opened <type>
// <name>".
struct HeldCksum {
  pid_t pid = -1;
  std::string step;
  char type = '?';
  std::string name;
};

std::optional<HeldCksum> ReadHeld() {
  const std::string text = ReadOr(kCksumHeld, "");
  std::istringstream words(text);
  HeldCksum held;
  std::string type;
  if (!(words >> held.pid >> held.step)) return std::nullopt;
  if (held.step == "opened") {
    if (!(words >> type) || type.size() != 1) return std::nullopt;
    held.type = type[0];
  }
  std::getline(words >> std::ws, held.name);
  return held;
}

// Whether the held cksum is about to read the object st: its standard
// input, or the file it names (relative to its working directory).
bool HeldCksumReads(const HeldCksum &held, const struct stat &object) {
  std::string path;
  if (held.name == "-") {
    path = "/proc/" + std::to_string(held.pid) + "/fd/0";
  } else if (!held.name.empty() && held.name[0] == '/') {
    path = held.name;
  } else {
    char cwd[4096] = {};
    const std::string link = "/proc/" + std::to_string(held.pid) + "/cwd";
    const ssize_t got = readlink(link.c_str(), cwd, sizeof cwd - 1);
    if (got <= 0) return false;
    path = std::string(cwd, static_cast<size_t>(got)) + "/" + held.name;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_dev == object.st_dev && st.st_ino == object.st_ino;
}

class FifoAtTheArchivesName : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoAtTheArchivesName, HangsNothingAndIsNeverRead) {
  const FifoCase &c = GetParam();
  const whole_run::Prepared prepared = whole_run::Prepare({}, MovedRoadPatch(c.optionalPayloads));
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  appliance::MountDiskVolume(kOtherVolume, 64, "volume2");
  ASSERT_EQ(chmod(kOtherVolume, 01777), 0);
  const appliance::RunResult first = whole_run::RunTool({"-v", kOtherVolume});
  ASSERT_EQ(first.status, 0) << SyslogText();
  ASSERT_FALSE(Exists(std::string(kPatch) + "/hda1.tgz"));
  ASSERT_TRUE(ReadOr(std::string(kOtherVolume) + "/VexaUpgrade.tar.gz") == prepared.hda1);
  const appliance::BootFiles installed = appliance::ReadBootPartition(2);

  // The user's copy of the patch's archive, a FIFO of theirs to swap in,
  // and the names the swap keeps them under meanwhile.
  const std::string fifo = std::string(kUserDir) + "/fifo";
  const std::string fifoGoing = std::string(kUserDir) + "/fifo-going";
  const std::string copyAside = std::string(kUserDir) + "/copy";
  ASSERT_TRUE(UserMakesDirectory(kUserDir));
  ASSERT_TRUE(UserWrites(kMoved, prepared.hda1));
  const char *fifoName = fifo.c_str();
  ASSERT_TRUE(AsUser([&] { return mkfifo(fifoName, 0666) == 0; }));
  if (c.usersList) {
    ASSERT_TRUE(UserWrites(kList, MovedArchiveLine()));
  }
  struct stat copy {};
  ASSERT_EQ(lstat(kMoved, &copy), 0);
  ASSERT_EQ(copy.st_uid, kUser);
  whole_run::FlushVolume();

  const char *moved = kMoved, *going = fifoGoing.c_str(), *aside = copyAside.c_str();
  // The FIFO takes the name in one rename; the copy keeps a name of its own.
  auto swapIn = [&] {
    return AsUser([&] {
      return link(moved, aside) == 0 && link(fifoName, going) == 0 && rename(going, moved) == 0;
    });
  };
  auto putBack = [&] { return AsUser([&] { return rename(aside, moved) == 0; }); };

  appliance::ClearSyslog();
  appliance::WriteFile(kCksumHold, "");
  appliance::BackgroundRun run({kTool});
  // Far more than such a run takes; a cksum that waits on the FIFO waits
  // for ever.
  constexpr int kBudgetMs = 60000;
  int swaps = 0;
  pid_t swappedFor = -1;
  std::vector<std::string> readAfterSwap;  // the types the swapped cksums opened
  while (run.Running() && run.ElapsedMs() < kBudgetMs) {
    const std::optional<HeldCksum> held = Exists(kCksumHeld) ? ReadHeld() : std::nullopt;
    if (!held) {
      usleep(300);
      continue;
    }
    if (held->step == "start" && swappedFor < 0 && HeldCksumReads(*held, copy)) {
      ASSERT_TRUE(swapIn()) << "the user could not swap the FIFO in";
      swappedFor = held->pid;
      ++swaps;
    } else if (held->step == "opened" && held->pid == swappedFor) {
      readAfterSwap.push_back(std::string(1, held->type) + " " + held->name);
      ASSERT_TRUE(putBack()) << "the user could not put the copy back";
      swappedFor = -1;
    }
    ASSERT_EQ(unlink(kCksumHeld), 0);
  }
  unlink(kCksumHold);
  // Nobody reads the FIFO, nor waits to: no reader holds it open.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int openError = errno;
  EXPECT_LT(writer, 0) << "the FIFO has a reader";
  if (writer >= 0) close(writer);
  EXPECT_EQ(openError, ENXIO);
  if (run.Running()) {
    ADD_FAILURE() << "the run still goes after " << kBudgetMs << " ms, a cksum waits on the FIFO\n" << SyslogText();
    kill(-run.pid(), SIGKILL);
    run.Wait(10000);
    return;
  }
  const int status = run.Wait();

  // The window was there: some cksum of the copy started, and found the
  // FIFO at its name; what it then opened was no FIFO.
  printf("cksum runs of the user's copy, each started with the FIFO at its name: %d\n", swaps);
  EXPECT_GE(swaps, 1) << "no cksum of the user's copy ever started\n" << SyslogText();
  for (const std::string &read : readAfterSwap) EXPECT_EQ(read.substr(0, 1), "f") << read;

  // As without the user: the patch's archive is missing here, the staging
  // fails and rolls back, and the patch gets back what lies on the other
  // volume.
  EXPECT_EQ(status, 26) << SyslogText();
  EXPECT_EQ(whole_run::ProgressHead(), "C:-26:");
  EXPECT_TRUE(appliance::ReadBootPartition(2) == installed) << "the boot set the first run installed is not back";
  EXPECT_TRUE(ReadOr(std::string(kPatch) + "/hda1.tgz") == prepared.hda1);
  EXPECT_EQ(whole_run::StagedLeft(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(WholeRun, FifoAtTheArchivesName, ::testing::ValuesIn(kFifoCases),
                         [](const ::testing::TestParamInfo<FifoCase> &info) { return std::string(info.param.label); });

// ===========================================================================
// The moved road stopped between the archive's move and the list's write

enum class UsersObject { kFile, kHardLink, kDirectory };

struct ListCase {
  const char *label;
  UsersObject object;
  appliance::Ending ending;
};

void PrintTo(const ListCase &c, std::ostream *out) { *out << c.label; }

const ListCase kListCases[] = {
    {"AFileHoldingTheRightLineAfterAKill", UsersObject::kFile, appliance::Ending::kToolKilled},
    {"AFileHoldingTheRightLineAfterAPowerCut", UsersObject::kFile, appliance::Ending::kPowerCut},
    {"AHardLinkToAFileOfTheirsAfterAKill", UsersObject::kHardLink, appliance::Ending::kToolKilled},
    {"ADirectoryOfTheirsAfterAPowerCut", UsersObject::kDirectory, appliance::Ending::kPowerCut},
};

// Where a directory of the given inode lies at the volume's top or one
// level below it; empty when nowhere.
std::string FindDirectory(ino_t ino) {
  std::vector<std::string> dirs = {kVolume};
  for (size_t i = 0; i < dirs.size(); ++i) {
    DIR *listing = opendir(dirs[i].c_str());
    if (listing == nullptr) continue;
    while (const dirent *entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dirs[i] + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (st.st_ino == ino) {
        closedir(listing);
        return path;
      }
      if (i == 0) dirs.push_back(path);
    }
    closedir(listing);
  }
  return "";
}

class UsersObjectAtTheListsName : public ::testing::TestWithParam<ListCase> {};

TEST_P(UsersObjectAtTheListsName, GivesWayToRootsOwnList) {
  const ListCase &c = GetParam();
  const fault_run::Prepared prepared = fault_run::PrepareAfresh(MovedRoadPatch(true));
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  const std::string line = MovedArchiveLine();
  ASSERT_FALSE(line.empty());

  {
    appliance::BackgroundRun run(fault_run::ToolArgv(), "/", /*holdFlushes=*/true);
    ASSERT_TRUE(chain_run::HoldAfterMoveOf(run, "hda1.tgz")) << "the run never recorded hda1.tgz moved\n"
                                                              << run.Output();
    if (c.ending == appliance::Ending::kPowerCut) whole_run::FlushVolume();
    appliance::End(run, c.ending);
    run.Wait();
    if (c.ending == appliance::Ending::kToolKilled) {
      EXPECT_TRUE(run.WaitGroupGone(60000));
    }
  }
  // Right between the two: the archive moved, no list.
  ASSERT_FALSE(Exists(std::string(kPatch) + "/hda1.tgz"));
  ASSERT_TRUE(Exists(kMoved));
  ASSERT_FALSE(Exists(kList));

  const std::string theirs = std::string(kUserDir) + "/list";
  const std::string inside = std::string(kList) + "/inside";
  ASSERT_TRUE(UserMakesDirectory(kUserDir));
  switch (c.object) {
    case UsersObject::kFile:
      ASSERT_TRUE(UserWrites(kList, line));
      break;
    case UsersObject::kHardLink: {
      ASSERT_TRUE(UserWrites(theirs, line));
      const char *from = theirs.c_str(), *to = kList;
      ASSERT_TRUE(AsUser([&] { return link(from, to) == 0; }));
      break;
    }
    case UsersObject::kDirectory:
      ASSERT_TRUE(UserMakesDirectory(kList));
      ASSERT_TRUE(UserWrites(inside, line));
      break;
  }
  struct stat planted {};
  ASSERT_EQ(lstat(kList, &planted), 0);
  whole_run::FlushVolume();

  appliance::ClearSyslog();
  appliance::BackgroundRun run(fault_run::ToolArgv());
  const int status = run.Wait();
  const fault_run::Judged judged = fault_run::Judge(prepared);
  fault_run::ExpectCompleted(status, judged, prepared, run.Output() + SyslogText());
  EXPECT_EQ(judged.staged.archive, "VexaUpgrade.tar.gz") << judged.Describe();

  // Root's own list: a regular file of one link that no user can rewrite,
  // naming the moved archive with the patch's CRC and size.
  struct stat list {};
  ASSERT_EQ(lstat(kList, &list), 0);
  EXPECT_TRUE(S_ISREG(list.st_mode));
  EXPECT_EQ(list.st_uid, 0u);
  EXPECT_EQ(list.st_nlink, 1u);
  EXPECT_EQ(Head(ReadOr(kList)), Head(line));
  EXPECT_TRUE(ReadOr(std::string(kPatch) + "/hda1.tgz", "").empty());

  // The user's object is gone from the name; what was theirs stays theirs,
  // as they made it.
  switch (c.object) {
    case UsersObject::kFile:
      break;
    case UsersObject::kHardLink: {
      struct stat own {};
      ASSERT_EQ(lstat(theirs.c_str(), &own), 0);
      EXPECT_EQ(own.st_ino, planted.st_ino);
      EXPECT_EQ(own.st_nlink, 1u);
      EXPECT_EQ(ReadOr(theirs), line);
      break;
    }
    case UsersObject::kDirectory: {
      const std::string now = FindDirectory(planted.st_ino);
      ASSERT_FALSE(now.empty()) << "the user's directory is gone";
      EXPECT_NE(now.substr(now.rfind('/') + 1).rfind("VexaUpgrade", 0), 0u) << now;
      EXPECT_EQ(ReadOr(now + "/inside"), line) << now;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WholeRun, UsersObjectAtTheListsName, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.label); });

// ===========================================================================
// umask 0

TEST(WholeRunWithUmaskZero, LeavesNoStagedFileWritableByAUser) {
  const whole_run::Prepared prepared = whole_run::Prepare();
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  const appliance::RunResult run = appliance::Run({"/bin/sh", "-c", "umask 0 && exec \"$0\" -x", kTool});
  ASSERT_EQ(run.status, 0) << SyslogText();
  ASSERT_EQ(whole_run::ProgressHead(), "R:0:");
  ASSERT_TRUE(ReadOr("/volume1/VexaUpgrade.tar") == prepared.tar);
  for (const char *name : {"/volume1/VexaUpgrade.tar", "/volume1/checksum.vexa"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The user's open for writing fails for want of the right: its errno
    // is the child's exit code.
    const int error = vexa_test::RunAsUser(kUser, [&] {
      const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      _exit(fd >= 0 ? 0 : errno);
      return false;
    });
    EXPECT_EQ(error, EACCES) << "0: the user can write it";
  }
}

}  // namespace
