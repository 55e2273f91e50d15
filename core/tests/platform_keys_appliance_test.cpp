/*
 * Asks the library's platform questions against a real configuration file and real marker files in
 * /tmp, which each test writes or removes first. A process answers the cached questions only once,
 * so they are asked in forked children through InFreshProcess, and the exit codes carry the
 * answers back. The tests cover how key values are matched, which answers are cached, what a
 * missing file gives, and how the dual-head answer is kept in marker files. They also cover what
 * becomes of other objects found under the marker names, and what VLIBCFileTouch logs when it
 * cannot create a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include <appliance.h>

#include "vlibc.h"

namespace {

// The file the questions read; each test rewrites it whole or removes it.
constexpr const char kConf[] = "/etc.defaults/vexainfo.conf";
// The dual-head answer is kept in these marker files, and later processes answer from them.
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";
// Lies in a root-only directory and holds "keep", which is checked afterwards to show nothing
// wrote through a link to it.
constexpr const char kRootsFile[] = "/tmp/private/roots-file";

// The answers are cached per process: each question is asked in a child
// that has not asked anything yet.
int InFreshProcess(const std::function<int()> &question) {
  const pid_t pid = fork();
  // The child's answer becomes its exit code, which keeps only the low 8 bits. _exit skips the
  // test framework's teardown in the child.
  if (pid == 0) _exit(question());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus the signal number, e.g. 111 for SIGSEGV, which never
  // equals an answer of 0 or 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Uses lstat, so a dangling link counts as existing.
bool Exists(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

// Searches every captured line, and the patterns carry their own anchors.
bool Logged(const std::string &pattern) {
  const std::regex re(pattern);
  for (const auto &line : appliance::SyslogLines()) {
    if (std::regex_search(line.message, re)) return true;
  }
  return false;
}

}  // namespace

// Each line follows a leading line and is read in a fresh process. "usbnook" and "supportraid"
// accept "yes" in any case, and "usbnook" also accepts it in quotes, while "supportuart2" takes
// only lowercase. "vexabios" must equal "vmplat64" exactly, quoted or not, so a trailing "x",
// capitals or a long value answer 0.
TEST(PlatformKeys, AnswersFromTheConfiguration) {
  struct Case {
    const char *line;
    int (*predicate)();
    int expected;
  } cases[] = {
      {"usbnook=yes", VLIBCConfIsUsbNook, 1},
      {"usbnook=Yes", VLIBCConfIsUsbNook, 1},
      {"usbnook=YES", VLIBCConfIsUsbNook, 1},
      {"usbnook=\"yes\"", VLIBCConfIsUsbNook, 1},
      {"usbnook=yes2", VLIBCConfIsUsbNook, 0},
      {"usbnook=yesss", VLIBCConfIsUsbNook, 0},  // five characters do not fit
      {"usbnook=", VLIBCConfIsUsbNook, 0},
      {"other=yes", VLIBCConfIsUsbNook, 0},
      {"supportuart2=yes", VLIBCConfSupportUart2, 1},
      {"supportuart2=Yes", VLIBCConfSupportUart2, 0},  // compared with case
      {"supportraid=Yes", VLIBCConfSupportRaid, 1},
      {"supportraid=no", VLIBCConfSupportRaid, 0},
      {"vexabios=\"vmplat64\"", VLIBCConfIsVMPlatform, 1},
      {"vexabios=vmplat64", VLIBCConfIsVMPlatform, 1},
      {"vexabios=vmplat64x", VLIBCConfIsVMPlatform, 0},
      {"vexabios=VMPLAT64", VLIBCConfIsVMPlatform, 0},
      {"vexabios=vmplat64-and-more-than-sixteen", VLIBCConfIsVMPlatform, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    appliance::WriteFile(kConf, std::string("# platform\n") + c.line + "\n");
    EXPECT_EQ(InFreshProcess(c.predicate), c.expected);
  }
}

// VLIBCConfKeyIsYes is not cached, so it is asked in this process and sees each rewrite. An absent
// key answers 0.
TEST(PlatformKeys, KeyIsYesIsReadAtEveryCall) {
  appliance::WriteFile(kConf, "support_emmc_boot=yes\n");
  EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 1);
  appliance::WriteFile(kConf, "support_emmc_boot=no\n");
  EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 0);
  EXPECT_EQ(VLIBCConfKeyIsYes("absent_key"), 0);
}

// All five answers are 1 at first, and then the child rewrites the file and removes the dual-head
// marker. If the second sum is still 5, the child returns 5 * 10 + 5 = 55; any answer read again
// would make it 54 or less.
TEST(PlatformKeys, CachedAnswersIgnoreLaterChanges) {
  appliance::WriteFile(kConf,
                       "usbnook=yes\nvexabios=vmplat64\nsupportraid=yes\nsupportuart2=yes\n"
                       "support_dual_head=yes\n");
  EXPECT_EQ(InFreshProcess([] {
              const int first = VLIBCConfIsUsbNook() + VLIBCConfIsVMPlatform() +
                                VLIBCConfSupportRaid() + VLIBCConfSupportUart2() +
                                VLIBCConfSupportDualHead();
              appliance::WriteFile(kConf, "usbnook=no\n");
              unlink(kDualHead);
              const int second = VLIBCConfIsUsbNook() + VLIBCConfIsVMPlatform() +
                                 VLIBCConfSupportRaid() + VLIBCConfSupportUart2() +
                                 VLIBCConfSupportDualHead();
              return first * 10 + second;
            }),
            55);
}

// The first answer is 0 with no file. If the second call read the new file, the child would return
// 1, not 0.
TEST(PlatformKeys, FailedReadIsCachedToo) {
  unlink(kConf);
  EXPECT_EQ(InFreshProcess([] {
              const int first = VLIBCConfIsUsbNook();
              appliance::WriteFile(kConf, "usbnook=yes\n");
              return first * 10 + VLIBCConfIsUsbNook();
            }),
            0);
}

// Without a file, every cached question and KeyIsYes answer 0. The dual-head question leaves the
// not-dual marker and no dual one.
TEST(PlatformKeys, MissingConfigurationAnswersNoEverywhere) {
  unlink(kConf);
  for (int (*predicate)() : {VLIBCConfIsUsbNook, VLIBCConfIsVMPlatform, VLIBCConfSupportRaid,
                             VLIBCConfSupportUart2, VLIBCConfSupportDualHead}) {
    EXPECT_EQ(InFreshProcess(predicate), 0);
  }
  EXPECT_EQ(InFreshProcess([] { return VLIBCConfKeyIsYes("support_emmc_boot"); }), 0);
  EXPECT_TRUE(Exists(kNotDualHead));
  EXPECT_FALSE(Exists(kDualHead));
}

// The quoted "Yes" counts as yes, and the answer is written as the dual-head marker, which a later
// process follows over the rewritten file.
TEST(DualHead, DecidedOnceAndKeptInAMarker) {
  appliance::WriteFile(kConf, "support_dual_head=\"Yes\"\n");
  EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
  EXPECT_TRUE(Exists(kDualHead));
  EXPECT_FALSE(Exists(kNotDualHead));
  // A later process answers from the marker, whatever the file says now.
  appliance::WriteFile(kConf, "support_dual_head=no\n");
  EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), 1);
}

// With both markers the dual one wins and gives 1, a single marker decides against the file, and
// with none the file's "no" gives 0.
TEST(DualHead, MarkersWinOverTheConfiguration) {
  struct Case {
    bool dualMarker, notDualMarker;
    const char *conf;
    int expected;
  } cases[] = {
      {true, true, "support_dual_head=no\n", 1},  // the dual-head marker is looked at first
      {false, true, "support_dual_head=yes\n", 0},
      {true, false, "support_dual_head=no\n", 1},
      {false, false, "support_dual_head=no\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.dualMarker) + std::to_string(c.notDualMarker));
    unlink(kDualHead);
    unlink(kNotDualHead);
    if (c.dualMarker) appliance::WriteFile(kDualHead, "");
    if (c.notDualMarker) appliance::WriteFile(kNotDualHead, "");
    appliance::WriteFile(kConf, c.conf);
    EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), c.expected);
  }
}

// Anyone may put something under a marker's name in /tmp. Only root's own
// regular file counts; anything else is cleared away (a directory moved
// aside whole), the configuration decides and its own marker is made.
TEST(DualHead, OnlyRootsOwnRegularFileCountsAsAMarker) {
  // Root's own file, in a directory of root's: a second name of it must be
  // on the same file system as the markers.
  ASSERT_EQ(mkdir("/tmp/private", 0700), 0);
  appliance::WriteFile(kRootsFile, "keep");
  // Each plant puts one kind of object at a marker name. An ASSERT inside the lambda ends only the
  // lambda.
  struct Plant {
    const char *what;
    void (*at)(const char *name);
  } plants[] = {
      {"another user's file",
       [](const char *name) {
         appliance::WriteFile(name, "");
         ASSERT_EQ(chown(name, 1234, 1234), 0);
       }},
      {"a dangling link", [](const char *name) { ASSERT_EQ(symlink("/etc/planted-by-someone", name), 0); }},
      {"a link to root's file", [](const char *name) { ASSERT_EQ(symlink(kRootsFile, name), 0); }},
      {"a second name of root's file", [](const char *name) { ASSERT_EQ(link(kRootsFile, name), 0); }},
      {"a FIFO", [](const char *name) { ASSERT_EQ(mkfifo(name, 0666), 0); }},
      {"another user's directory holding a file",
       [](const char *name) {
         ASSERT_EQ(mkdir(name, 0777), 0);
         appliance::WriteFile(std::string(name) + "/inside", "theirs");
         ASSERT_EQ(chown(name, 1234, 1234), 0);
       }},
  };
  // Each plant stands at the marker that contradicts the file, so honouring it would flip the
  // expected answer.
  struct Marker {
    const char *planted;  // where the plant stands
    const char *conf;     // what the configuration says instead
    const char *made;     // the marker the answer leaves
    int expected;
  } markers[] = {
      {kDualHead, "support_dual_head=no\n", kNotDualHead, 0},
      {kNotDualHead, "support_dual_head=yes\n", kDualHead, 1},
  };
  for (const Marker &m : markers) {
    for (const Plant &p : plants) {
      SCOPED_TRACE(std::string(p.what) + " at " + m.planted);
      // Both marker names are cleared before each plant, so only the plant stands there.
      appliance::Run({"rm", "-rf", kDualHead, kNotDualHead});
      appliance::WriteFile(kConf, m.conf);
      p.at(m.planted);
      EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), m.expected);
      // The plant is gone, and the marker made is a regular root-owned file with one link. The
      // dangling link's target was not created, and root's file still reads "keep".
      EXPECT_FALSE(Exists(m.planted));
      struct stat st{};
      ASSERT_EQ(lstat(m.made, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_FALSE(Exists("/etc/planted-by-someone"));
      EXPECT_EQ(appliance::ReadFile(kRootsFile), "keep");
      // The next process answers from the marker just made.
      appliance::WriteFile(kConf, "");
      EXPECT_EQ(InFreshProcess(VLIBCConfSupportDualHead), m.expected);
    }
  }
  // Moved aside, not entered: the directory keeps what it held.
  const appliance::RunResult aside =
      appliance::Run({"sh", "-c", "cat /tmp/.dualhead.aside-*/inside /tmp/.not.dualhead.aside-*/inside"});
  // One "theirs" comes from each aside directory, one per marker name.
  EXPECT_EQ(aside.out, "theirstheirs");
}

// A missing parent directory, an existing directory and a dangling link all make creation fail;
// the link is not followed. The log line names the path and the errno text, and a null path logs
// "Bad parameters".
TEST(FileTouch, LogsWhatItCannotCreate) {
  ASSERT_EQ(mkdir("/tmp/a-directory", 0755), 0);
  ASSERT_EQ(symlink("/tmp/no-such-target", "/tmp/a-dangling-link"), 0);
  // The reason logged is the one creation failed for.
  struct Case {
    const char *path, *reason;
  } cases[] = {
      {"/tmp/no-such-dir/file", "No such file or directory"},
      {"/tmp/a-directory", "File exists"},
      {"/tmp/a-dangling-link", "File exists"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    appliance::ClearSyslog();
    EXPECT_EQ(VLIBCFileTouch(c.path), -1);
    EXPECT_TRUE(Logged(std::string("^file_touch:[0-9]+ file exist: ") + c.path +
                       ", errno=" + c.reason + "$"));
  }
  appliance::ClearSyslog();
  EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
  EXPECT_TRUE(Logged("^file_touch:[0-9]+ Bad parameters$"));
}
