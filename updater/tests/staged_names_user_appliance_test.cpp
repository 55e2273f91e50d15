// Whole runs against a local user (uid 1234) at the staged names on the
// volume's top, a sticky directory that every user may write to:
//   - after 'C' 70 the user puts, at each staged name the run does not place
//     itself, a directory 70 levels deep, a FIFO or a directory full of big
//     files written without a flush. The run ends as it would without the
//     user, and none of its flushes names anything of the user's: what root
//     did not stage is never walked or flushed, and fails nothing;
//   - a directory of the user's at each staged name before the run lies
//     whole, still the user's, under a name that does not begin with
//     "VexaUpgrade" afterwards (the old set's names are the run's alone);
//   - a power cut between the making of the new "VexaUpgrade.tar" under a
//     fresh name and its placing leaves no "VexaUpgrade" name that the next
//     run keeps.
//
// STAGED_NAMES_TRACE=1 prints each flush of the runs with the progress at
// that instant.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>
#include <appliance_held_calls.h>
#include <child_status.h>
#include <installed_system.h>
#include <patch_builder.h>
#include <racing_planter.h>

#include "run/tests/whole_run.h"

using namespace whole_run;
using vexa_test::KindName;

namespace {

constexpr uid_t kUser = 1234;
// The user's own directory on the volume, where the objects are made
// before they are moved to a staged name in one rename.
constexpr char kTheirs[] = "/volume1/theirs";
constexpr char kPlantedBytes[] = "PLANTED BY ANOTHER USER\n";
constexpr int kDeepLevels = 70;
constexpr int kUnwrittenFiles = 8;
constexpr size_t kUnwrittenBytes = 1 << 20;

constexpr const char *kStagedNames[] = {"VexaUpgrade.tar",     "VexaUpgrade.tar.gz",     "checksum.vexa",
                                        "VexaUpgradePackages", "VexaUpgradeIndexdb.txz", "VexaUpgradeVexahdpackImg.txz"};

std::string In(const std::string &dir, const std::string &name) { return dir + "/" + name; }

bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The two roads of the staging: the archive decompressed (-x), or moved
// onto a volume with too little room to decompress it.
struct Road {
  const char *name;
  bool decompressed;
  std::vector<std::string> options;
};
const Road kDecompressedRoad{"Decompressed", true, {"-x"}};
const Road kMovedRoad{"Moved", false, {}};

void PrintTo(const Road *road, std::ostream *out) { *out << road->name << " road"; }

appliance::PatchRecipe PatchFor(const Road &road) {
  appliance::PatchRecipe patch = appliance::RunnablePatchRecipe();
  if (!road.decompressed) {
    patch.sizesFromPayloads = false;
    appliance::SetExtractSizes(*patch.version, int64_t{1} << 20, 64, 12, 20);
  }
  return patch;
}

std::vector<std::string> RunArgv(const std::vector<std::string> &options) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// The staged archive on the road, and the one name of the two it leaves
// free.
std::string ArchiveOf(const Road &road) { return road.decompressed ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz"; }
std::string FreeArchiveName(const Road &road) { return road.decompressed ? "VexaUpgrade.tar.gz" : "VexaUpgrade.tar"; }

// Runs work as the user, in a child with no right but the user's; true
// when it returned true.
bool AsTheUser(const std::function<bool()> &work) {
  return vexa_test::RunAsUser(kUser, [&] {
           umask(022);
           return work();
         }) == 0;
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  close(fd);
  return written;
}

// The volume's top is sticky and writable by all, and the user has a
// directory of their own on it.
void OpenTheVolumeToTheUser() {
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  ASSERT_EQ(mkdir(kTheirs, 0755), 0);
  ASSERT_EQ(chown(kTheirs, kUser, kUser), 0);
}

// What stands at path and below it, an entry a line: its path below path,
// kind, owner, mode and, for a file, its bytes. Links are not followed.
using Shape = std::map<std::string, std::string>;
void ShapeInto(const std::string &path, const std::string &below, Shape &shape) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    shape[below] = "nothing";
    return;
  }
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string text = KindName(st.st_mode) + " of uid " + std::to_string(st.st_uid) + " mode " + mode;
  if (S_ISREG(st.st_mode)) text += ": " + ReadOr(path);
  shape[below] = text;
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  for (const std::string &name : names) ShapeInto(In(path, name), below + "/" + name, shape);
}
Shape ShapeOf(const std::string &path) {
  Shape shape;
  ShapeInto(path, ".", shape);
  return shape;
}

std::string Describe(const Shape &shape) {
  std::string text;
  for (const auto &[at, what] : shape) text += "  " + at + ": " + what.substr(0, 80) + "\n";
  return text;
}

// The names in the volume's top, each with what lstat says of it.
std::map<std::string, struct stat> TopEntries() {
  std::map<std::string, struct stat> entries;
  if (DIR *dir = opendir(kVolume)) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat st {};
      if (name != "." && name != ".." && lstat(In(kVolume, name).c_str(), &st) == 0) entries[name] = st;
    }
    closedir(dir);
  }
  return entries;
}

// ---------------------------------------------------------------------------
// A user's object at a free staged name after 'C' 70

enum class Object { kDeepDirectory, kFifo, kUnwrittenFiles };

struct FreeNameRow {
  const char *name;
  const Road *road;
  Object object;
};

const FreeNameRow kFreeNameRows[] = {
    {"DeepDirectoryOnTheDecompressedRoad", &kDecompressedRoad, Object::kDeepDirectory},
    {"FifoOnTheDecompressedRoad", &kDecompressedRoad, Object::kFifo},
    {"UnwrittenFilesOnTheDecompressedRoad", &kDecompressedRoad, Object::kUnwrittenFiles},
    {"DeepDirectoryOnTheMovedRoad", &kMovedRoad, Object::kDeepDirectory},
    {"FifoOnTheMovedRoad", &kMovedRoad, Object::kFifo},
    {"UnwrittenFilesOnTheMovedRoad", &kMovedRoad, Object::kUnwrittenFiles},
};

void PrintTo(const FreeNameRow &row, std::ostream *out) { *out << row.name; }

// Made in the user's directory, then moved to the staged name in one step,
// as a user who prepared it while the run went would.
bool MakeObject(Object object, const std::string &at, int serial) {
  const std::string made = In(kTheirs, "object-" + std::to_string(serial));
  switch (object) {
    case Object::kDeepDirectory: {
      if (mkdir(made.c_str(), 0755) != 0) return false;
      std::string dir = made;
      for (int level = 0; level < kDeepLevels; ++level) {
        dir += "/d";
        if (mkdir(dir.c_str(), 0755) != 0) return false;
      }
      if (!WriteBytes(In(dir, "bottom"), kPlantedBytes)) return false;
      break;
    }
    case Object::kFifo:
      if (mkfifo(made.c_str(), 0644) != 0) return false;
      break;
    case Object::kUnwrittenFiles: {
      if (mkdir(made.c_str(), 0755) != 0) return false;
      // Big files whose bytes are still in the cache: a flush of them would
      // wait on their write-back.
      const std::string bytes(kUnwrittenBytes, 'u');
      for (int i = 0; i < kUnwrittenFiles; ++i) {
        if (!WriteBytes(In(made, "unwritten-" + std::to_string(i)), bytes)) return false;
      }
      break;
    }
  }
  return rename(made.c_str(), at.c_str()) == 0;
}

mode_t KindOf(Object object) { return object == Object::kFifo ? S_IFIFO : S_IFDIR; }

class UserAtAFreeStagedName : public testing::TestWithParam<FreeNameRow> {};

TEST_P(UserAtAFreeStagedName, TheRunEndsAsWithoutTheUserAndNeverFlushesTheUsersObject) {
  const FreeNameRow &row = GetParam();
  const Road &road = *row.road;
  // A patch without packages and without an index: their staged names are
  // free to the user too.
  appliance::PatchRecipe patch = PatchFor(road);
  patch.packages.reset();
  patch.indexdbBytes.reset();
  const Prepared prepared = Prepare({}, patch);
  OpenTheVolumeToTheUser();
  const std::vector<std::string> names = {FreeArchiveName(road), "VexaUpgradePackages", "VexaUpgradeIndexdb.txz"};
  appliance::ClearSyslog();

  // From 'C' 70 on, the user puts the object at each of the names whenever
  // the name is free at one of the run's flushes; the run stands still
  // there meanwhile.
  appliance::BackgroundRun run(RunArgv(road.options), "/", /*holdFlushes=*/true);
  std::vector<appliance::BackgroundRun::Flush> flushes;
  std::map<std::string, int> planted;
  // Whether the user's object stood at the name when the run flushed its
  // staged archive, the flush that the success waits for.
  std::map<std::string, bool> metByTheArchivesFlush;
  const std::string archive = In(kVolume, ArchiveOf(road));
  int serial = 0;
  while (run.WaitForFlush()) {
    flushes.push_back(run.HeldFlush());
    if (getenv("STAGED_NAMES_TRACE") != nullptr)
      printf("flush %s %s at %s\n", run.HeldFlush().call.c_str(), run.HeldFlush().path.c_str(),
             appliance::ReadProgress().c_str());
    if (run.HeldFlush().path == archive) {
      for (const std::string &name : names) {
        struct stat st {};
        metByTheArchivesFlush[name] = lstat(In(kVolume, name).c_str(), &st) == 0 && st.st_uid == kUser;
      }
    }
    if (appliance::ProgressReached(appliance::ReadProgress(), {'C', 70})) {
      for (const std::string &name : names) {
        const std::string at = In(kVolume, name);
        if (Exists(at)) continue;
        const int made = ++serial;
        if (AsTheUser([&] { return MakeObject(row.object, at, made); })) ++planted[name];
      }
    }
    run.ContinueFlush();
  }
  const int status = run.Wait();

  // As without the user.
  EXPECT_EQ(status, 0) << run.Output() << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_EQ(LastUpdateLogLine(), kSuccessLine);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string at = In(kVolume, name);
    // It stood there when the run flushed what it staged, and still does:
    // the run never took it away.
    EXPECT_TRUE(metByTheArchivesFlush[name]);
    EXPECT_EQ(planted[name], 1);
    struct stat st {};
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, KindOf(row.object));
    EXPECT_EQ(st.st_uid, kUser);
    // Never flushed: no flush of the run names it or anything inside it.
    std::vector<std::string> inside;
    for (const appliance::BackgroundRun::Flush &flush : flushes) {
      if (flush.path == at || StartsWith(flush.path, at + "/")) inside.push_back(flush.call + " " + flush.path);
    }
    EXPECT_EQ(inside.size(), 0u) << "first: " << (inside.empty() ? "" : inside.front())
                                 << (inside.size() > 1 ? "\nlast: " + inside.back() : "");
  }
  for (const appliance::BackgroundRun::Flush &flush : flushes) {
    EXPECT_FALSE(StartsWith(flush.path, std::string(kTheirs) + "/")) << flush.call << " " << flush.path;
  }

  // With the user's objects gone, what the run staged is this patch's.
  for (const std::string &name : names) appliance::Run({"rm", "-rf", In(kVolume, name)});
  const appliance::StagedState staged = appliance::InspectStaged(kVolume);
  EXPECT_EQ(staged.archive, ArchiveOf(road));
  EXPECT_TRUE(staged.Agree()) << staged.Describe();
  EXPECT_TRUE(ReadOr(In(kVolume, ArchiveOf(road))) == (road.decompressed ? prepared.tar : prepared.hda1));
  struct stat image {};
  EXPECT_EQ(lstat(In(kVolume, "VexaUpgradeVexahdpackImg.txz").c_str(), &image), 0);
  EXPECT_EQ(image.st_uid, 0u);
  EXPECT_TRUE(appliance::InspectBoot(prepared.boot2, kVolume).verifies);
}

INSTANTIATE_TEST_SUITE_P(WholeRun, UserAtAFreeStagedName, testing::ValuesIn(kFreeNameRows),
                         [](const testing::TestParamInfo<FreeNameRow> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A user's directory at every staged name before the run

class UsersDirectoryAtEveryStagedName : public testing::TestWithParam<const Road *> {};

TEST_P(UsersDirectoryAtEveryStagedName, LiesWholeAfterTheRunUnderANameNotBeginningWithVexaUpgrade) {
  const Road &road = *GetParam();
  const Prepared prepared = Prepare({}, PatchFor(road));
  OpenTheVolumeToTheUser();
  // Each directory holds a file and a directory with a file, all the
  // user's; the inode tells where it went.
  std::map<std::string, Shape> shapes;
  std::map<std::string, ino_t> inodes;
  for (const char *name : kStagedNames) {
    const std::string at = In(kVolume, name);
    ASSERT_TRUE(AsTheUser([&] {
      const std::string made = In(kTheirs, name);
      return mkdir(made.c_str(), 0755) == 0 && WriteBytes(In(made, "inside"), std::string(kPlantedBytes) + name) &&
             mkdir(In(made, "sub").c_str(), 0700) == 0 && WriteBytes(In(made, "sub/deeper"), kPlantedBytes) &&
             rename(made.c_str(), at.c_str()) == 0;
    })) << at;
    struct stat st {};
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    inodes[name] = st.st_ino;
    shapes[name] = ShapeOf(at);
  }
  appliance::ClearSyslog();

  const appliance::RunResult run = RunTool(road.options);

  EXPECT_EQ(run.status, 0) << run.err << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_EQ(LastUpdateLogLine(), kSuccessLine);
  const appliance::StagedState staged = appliance::InspectStaged(kVolume);
  EXPECT_EQ(staged.archive, ArchiveOf(road));
  EXPECT_TRUE(staged.Agree()) << staged.Describe();

  const std::map<std::string, struct stat> top = TopEntries();
  for (const char *name : kStagedNames) {
    SCOPED_TRACE(name);
    std::vector<std::string> found;
    for (const auto &[entry, st] : top) {
      if (st.st_ino == inodes[name]) found.push_back(entry);
    }
    ASSERT_EQ(found.size(), 1u) << "the user's directory is not in the volume's top\n" << SyslogText();
    EXPECT_FALSE(StartsWith(found[0], "VexaUpgrade")) << found[0];
    const Shape now = ShapeOf(In(kVolume, found[0]));
    EXPECT_EQ(now, shapes[name]) << found[0] << ":\n" << Describe(now);
  }
}

INSTANTIATE_TEST_SUITE_P(WholeRun, UsersDirectoryAtEveryStagedName, testing::Values(&kDecompressedRoad, &kMovedRoad),
                         [](const testing::TestParamInfo<const Road *> &info) {
                           return std::string("OnThe") + info.param->name + "Road";
                         });

// ---------------------------------------------------------------------------
// A power cut between the making of the new archive and its placing

// The tool run in the background with every rename it (or a program it
// starts) calls stopped until the test lets it go on: the test sees where
// a file goes before it gets there.
class RenamesHeld {
 public:
  struct Rename {
    std::string from, to;  // absolute, as the caller's directories resolve them
  };

  explicit RenamesHeld(const std::vector<std::string> &argv) {
    outputPath_ = "/run/staged-names-" + std::to_string(getpid()) + ".out";
    const int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int sockets[2] = {-1, -1};
    if (out < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      appliance::HoldCallsFrom(sockets[1], {__NR_rename, __NR_renameat, __NR_renameat2});
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (chdir("/") != 0) _exit(127);
      std::vector<char *> args;
      for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out);
    close(sockets[1]);
    if (pid_ > 0) listener_ = appliance::ReceiveDescriptor(sockets[0]);
    close(sockets[0]);
  }
  ~RenamesHeld() {
    if (listener_ >= 0) close(listener_);
    if (pid_ > 0 && status_ < 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  RenamesHeld(const RenamesHeld &) = delete;
  RenamesHeld &operator=(const RenamesHeld &) = delete;

  bool Started() const { return pid_ > 0 && listener_ >= 0; }

  // Waits until a rename is held; false when the run ended first.
  bool WaitForRename(Rename &held) {
    while (Running()) {
      seccomp_notif call{};
      if (!appliance::ReceiveHeldCall(listener_, call, 5)) continue;
      held_ = call.id;
      const auto at = [&](int dirArg, int pathArg) {
        const int dir = call.data.nr == __NR_rename ? AT_FDCWD : static_cast<int>(call.data.args[dirArg]);
        return appliance::HeldCallPath(listener_, call, dir, call.data.args[pathArg]);
      };
      if (call.data.nr == __NR_rename) {
        held = {at(0, 0), at(0, 1)};
      } else {
        held = {at(0, 1), at(2, 3)};
      }
      return true;
    }
    return false;
  }

  void Continue() {
    if (held_ == 0) return;
    appliance::ContinueHeldCall(listener_, held_);
    held_ = 0;
  }

  // The exit code once the run ended (128 + the signal that ended it).
  int Wait() {
    while (Running()) usleep(1000);
    return status_;
  }

  std::string Output() const { return ReadOr(outputPath_); }

 private:
  bool Running() {
    if (status_ >= 0 || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int listener_ = -1;
  uint64_t held_ = 0;
  std::string outputPath_;
};

// The names beginning with "VexaUpgrade" in the volume's top that are no
// staged name.
std::vector<std::string> StrayVexaUpgradeNames() {
  std::vector<std::string> stray;
  for (const auto &[name, st] : TopEntries()) {
    if (StartsWith(name, "VexaUpgrade") &&
        std::find(std::begin(kStagedNames), std::end(kStagedNames), name) == std::end(kStagedNames)) {
      stray.push_back(name + " (" + KindName(st.st_mode) + " of uid " + std::to_string(st.st_uid) + ")");
    }
  }
  return stray;
}

TEST(PowerCutBeforeTheNewArchiveIsPlaced, LeavesNoVexaUpgradeNameThatTheNextRunKeeps) {
  const Prepared prepared = Prepare();
  ASSERT_EQ(chmod(kVolume, 01777), 0);
  appliance::ClearSyslog();

  // The run stands at the rename that puts root's new archive, made under
  // a fresh name in the volume's top, at "VexaUpgrade.tar".
  RenamesHeld run(RunArgv({"-x"}));
  ASSERT_TRUE(run.Started());
  const std::string archive = In(kVolume, "VexaUpgrade.tar");
  std::string fresh;
  RenamesHeld::Rename held;
  while (fresh.empty() && run.WaitForRename(held)) {
    struct stat st {};
    const std::string name = held.from.substr(held.from.rfind('/') + 1);
    if (held.to == archive && held.from == In(kVolume, name) && lstat(held.from.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == 0 &&
        std::find(std::begin(kStagedNames), std::end(kStagedNames), name) == std::end(kStagedNames)) {
      fresh = held.from;
      break;
    }
    run.Continue();
  }
  ASSERT_FALSE(fresh.empty()) << "the new archive was never put at its name from a fresh one\n"
                              << run.Output() << SyslogText();
  // The volume has written the fresh name back when the power goes.
  FlushVolume();
  appliance::PowerCut();
  run.Wait();
  ASSERT_TRUE(Exists(fresh)) << "the cut did not leave the new archive at " << fresh;
  printf("power cut with the new archive at %s\n", fresh.c_str());

  appliance::ClearSyslog();
  const appliance::RunResult next = RunTool({"-x"});

  EXPECT_EQ(next.status, 0) << next.err << SyslogText();
  EXPECT_EQ(ProgressHead(), "R:0:");
  EXPECT_TRUE(appliance::InspectStaged(kVolume).Agree()) << appliance::InspectStaged(kVolume).Describe();
  EXPECT_TRUE(ReadOr(archive) == prepared.tar);
  EXPECT_EQ(StrayVexaUpgradeNames(), std::vector<std::string>{});
}

}  // namespace
