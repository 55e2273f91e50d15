// Recursive directory creation in a scratch directory: modes under the
// caller's umask, owners of created directories only, components that are
// no directory, and how far the end pointer says the walk got.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "scratch_dir.h"
#include "vexa.h"

namespace fs = std::filesystem;

namespace {

void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// What a call gives: its result, the recorded code, errno on failure and
// the end pointer as an offset into the path (-1: not set).
struct Outcome {
  int rc;
  int err;
  int error;
  long end;
  bool operator==(const Outcome &) const = default;
  friend void PrintTo(const Outcome &o, std::ostream *os) {
    *os << "{rc " << o.rc << ", err 0x" << std::hex << o.err << std::dec << ", errno "
        << o.error << ", end " << o.end << "}";
  }
};

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kDefaultMode = static_cast<mode_t>(-1);

// Works relative to a fresh directory, which is the working directory
// during each test case.
class MkdirP : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    oldUmask_ = umask(022);
  }
  void TearDown() override {
    umask(oldUmask_);
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    ScratchDirTest::TearDown();
  }

  static Outcome Make(const char *path, int replace, uid_t uid = kNoUid, gid_t gid = kNoGid,
                      mode_t mode = 0755) {
    ClearErr();
    errno = 0;
    const char *end = nullptr;
    const int rc = VEXAFSMkdirP(path, &end, replace, uid, gid, mode);
    const int error = rc == 0 ? 0 : errno;
    return {rc, VLIBCErrGet(), error, end == nullptr ? -1 : static_cast<long>(end - path)};
  }

  static mode_t Mode(const char *path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st.st_mode & 07777;
  }

  static bool IsDir(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string oldCwd_;
  mode_t oldUmask_ = 022;
};

TEST_F(MkdirP, CreatedDirectoriesGetTheModeAndTheCallerKeepsItsUmask) {
  struct Case {
    mode_t callerUmask;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {077, 0750, 0750},          // exact, whatever the umask
      {077, 0777, 0777},
      {022, kDefaultMode, 0755},  // 0777 under the umask
      {027, kDefaultMode, 0750},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.callerUmask << " mode 0"
                                    << c.mode);
    fs::remove_all(dir_ / "a");
    umask(c.callerUmask);
    EXPECT_EQ(Make("a/b/c", 0, kNoUid, kNoGid, c.mode), (Outcome{0, 0, 0, 5}));
    for (const char *path : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(path), c.expected) << path;
    EXPECT_EQ(umask(c.callerUmask), c.callerUmask);
  }
}

TEST_F(MkdirP, TheUmaskComesBackAfterAFailureToo) {
  umask(077);
  vexa_test::WriteAll(dir_ / "f", "x");
  EXPECT_EQ(Make("f/x", 0, kNoUid, kNoGid, 0700).rc, -1);
  EXPECT_EQ(umask(077), 077);
}

TEST_F(MkdirP, OnlyDirectoriesItCreatesChangeOwner) {
  // A set-group-ID parent hands its group to new directories, so a chown
  // to the effective group shows, and so does the absence of any chown.
  struct Case {
    const char *name;
    uid_t uid;
    gid_t gid;
    uid_t expectedUid;
    gid_t expectedGid;
  } cases[] = {
      {"no owner given: not chowned", kNoUid, kNoGid, 0, 4321},
      {"uid 0, group -1: the effective group", 0, kNoGid, 0, getegid()},
      {"uid -1: the effective user", kNoUid, 1234, geteuid(), 1234},
      {"both given", 1234, 5678, 1234, 5678},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "old");
    ASSERT_EQ(mkdir("old", 02755), 0);
    ASSERT_EQ(chown("old", 999, 4321), 0);
    ASSERT_EQ(chmod("old", 02755), 0);

    EXPECT_EQ(Make("old/new/newer", 0, c.uid, c.gid).rc, 0);
    struct stat st {};
    ASSERT_EQ(stat("old", &st), 0);
    EXPECT_EQ(st.st_uid, 999u);
    EXPECT_EQ(st.st_gid, 4321u);
    for (const char *path : {"old/new", "old/new/newer"}) {
      ASSERT_EQ(stat(path, &st), 0) << path;
      EXPECT_EQ(st.st_uid, c.expectedUid) << path;
      EXPECT_EQ(st.st_gid, c.expectedGid) << path;
    }
  }
}

TEST_F(MkdirP, PathShapesAndWhereTheEndPointerStops) {
  ASSERT_EQ(mkdir("here", 0700), 0);
  const std::string absolute = (dir_ / "here").string();
  struct Case {
    std::string path;
    long end;
    const char *mustBeDirectory;
  } cases[] = {
      {"a/b/", 3, "a/b"},  // the final '/'
      {"c//d", 4, "c/d"},  // the empty component is its parent
      {"e/f//", 4, "e/f"},
      {"/", 1, "/"},
      {absolute, static_cast<long>(absolute.size()), "here"},  // exists already
      {"here", 4, "here"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Make(c.path.c_str(), 0), (Outcome{0, 0, 0, c.end}));
    EXPECT_TRUE(IsDir(c.mustBeDirectory));
  }
  EXPECT_EQ(Mode("here"), 0700u);  // an existing directory keeps its mode
}

TEST_F(MkdirP, NonDirectoriesWithoutReplaceStopTheWalk) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  vexa_test::WriteAll(dir_ / "a/f", "data");
  const std::string tooLong = "a/" + std::string(NAME_MAX + 1, 'n') + "/x";
  struct Case {
    std::string path;
    Outcome expected;
  } cases[] = {
      // A file in the middle: the end pointer stops just after its name.
      {"a/f/x/y", {-1, VLIBC_ERR_NOT_DIRECTORY, ENOTDIR, 3}},
      {"a/f", {-1, VLIBC_ERR_EXISTS, EEXIST, 3}},
      {"a/f/", {-1, VLIBC_ERR_EXISTS, EEXIST, 3}},
      {tooLong, {-1, VLIBC_ERR_MKDIR_FAILED, ENAMETOOLONG, NAME_MAX + 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    EXPECT_EQ(Make(c.path.c_str(), 0), c.expected);
    EXPECT_EQ(vexa_test::ReadAll(dir_ / "a/f"), "data");
  }
}

TEST_F(MkdirP, ReplaceTurnsFilesAndLinksToFilesIntoDirectories) {
  struct Case {
    const char *name;
    std::function<void()> plant;  // puts something at "x"
    Outcome expected;
    bool xIsLink;  // afterwards
  } cases[] = {
      {"a regular file", [&] { vexa_test::WriteAll(dir_ / "x", "old"); }, {0, 0, 0, 3}, false},
      {"a link to a file",
       [&] {
         vexa_test::WriteAll(dir_ / "target", "keep");
         fs::create_symlink("target", dir_ / "x");
       },
       {0, 0, 0, 3},
       false},
      {"a link to a directory",
       [&] {
         fs::create_directory(dir_ / "target");
         fs::create_symlink("target", dir_ / "x");
       },
       {0, 0, 0, 3},
       true},
      {"a dangling link",
       [&] { fs::create_symlink("nowhere", dir_ / "x"); },
       {-1, VLIBC_ERR_MKDIR_FAILED, ENOENT, 1},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "x");
    fs::remove_all(dir_ / "target");
    c.plant();
    EXPECT_EQ(Make("x/y", 1), c.expected);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(dir_ / "x")), c.xIsLink);
    if (c.expected.rc == 0) {
      EXPECT_TRUE(IsDir("x/y"));
    }
    // Whatever a link pointed to is never removed.
    if (fs::is_regular_file(fs::symlink_status(dir_ / "target"))) {
      EXPECT_EQ(vexa_test::ReadAll(dir_ / "target"), "keep");
    }
  }
}

}  // namespace
