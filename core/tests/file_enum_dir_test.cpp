/*
 * Tests VLIBCFileExist, VLIBCFileTouch, VLIBCFileEnumDir and VLIBCFileLineMatch against real
 * entries made in a fresh scratch directory for each test. The Files fixture builds names under
 * dir_, and Names turns a filled list into a set, so the order in which the directory is read does
 * not matter. EnumDir appends matches to a caller-owned VLIBCList passed by double pointer and
 * returns the list's item count afterwards. On failure it returns -1 and records a bad-parameter
 * or open-failed code under file_enum_dir. LineMatch is checked as a pure function over prefix,
 * suffix, substring and case-folded matching.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;

namespace {

class Files : public vexa_test::ScratchDirTest {
 protected:
  // Returns the joined path as a std::string; callers take .c_str() on the temporary, which lives
  // until the end of the full expression.
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  // A temporary ofstream creates or truncates the file and closes it at the end of the statement,
  // so the default empty content leaves a zero-length file.
  void Write(const char *name, const char *content = "") const {
    std::ofstream(dir_ / name) << content;
  }
};

// The names a list holds after position `from`.
std::set<std::string> Names(const VLIBCList *list, int from = 0) {
  std::set<std::string> names;
  // Reads items from index from up to nItem. Because the result is a set, order is dropped and
  // duplicate names would merge.
  for (int i = from; i < list->nItem; ++i) names.insert(VLIBCListGet(list, i));
  return names;
}

}  // namespace

// Links are followed, so a link to a regular file counts and a dangling link does not.
// Directories, FIFOs and the /dev/null character device all give 0.
TEST_F(Files, ExistIsTrueOnlyForRegularFiles) {
  Write("file");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  ASSERT_EQ(mknod(Path("fifo").c_str(), S_IFIFO | 0600, 0), 0);
  struct Case {
    const char *name;
    int expected;
  } cases[] = {{"file", 1}, {"to-file", 1}, {"dir", 0}, {"dangling", 0}, {"fifo", 0}, {"missing", 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(VLIBCFileExist(Path(c.name).c_str()), c.expected) << c.name;
  }
  EXPECT_EQ(VLIBCFileExist("/dev/null"), 0);
  // A null path returns 0 and leaves the error record at 0, unlike the null cases of the other
  // helpers, which record a code.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileExist(nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), 0);
}

TEST_F(Files, TouchCreatesAnEmptyFileAndLeavesAnExistingOne) {
  EXPECT_EQ(VLIBCFileTouch(Path("new").c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
  EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);

  Write("kept", "contents\n");
  const auto before = fs::last_write_time(dir_ / "kept");
  // The 20 ms pause makes any write by the touch show up as a changed timestamp, and the check
  // below expects the timestamp unchanged.
  usleep(20000);
  EXPECT_EQ(VLIBCFileTouch(Path("kept").c_str()), 0);
  EXPECT_EQ(ReadAll(dir_ / "kept"), "contents\n");
  EXPECT_EQ(fs::last_write_time(dir_ / "kept"), before);
}

TEST_F(Files, TouchFailures) {
  fs::create_directory(dir_ / "dir");
  // A directory at the path and a missing parent both fail with -1. Only the null case is checked
  // for its recorded code and function name.
  EXPECT_EQ(VLIBCFileTouch(Path("dir").c_str()), -1);
  EXPECT_EQ(VLIBCFileTouch(Path("missing/file").c_str()), -1);
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_touch");
}

TEST_F(Files, TouchNeverFollowsALinkPlantedInItsPlace) {
  // A dangling link where the marker belongs must not create its target.
  fs::create_symlink(dir_ / "target", dir_ / "marker");
  // The call fails instead of following the link, and the link's target is still absent
  // afterwards.
  EXPECT_EQ(VLIBCFileTouch(Path("marker").c_str()), -1);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// Kinds are judged by stat, which follows links, so link-to-d counts as a directory. The dangling
// link and the FIFO fit neither kind and are left out under every flag set. Flags of 0 take both
// kinds.
TEST_F(Files, EnumDirSelectsKindsThroughStat) {
  Write("a");
  Write("b");
  fs::create_directory(dir_ / "d");
  fs::create_directory_symlink(dir_ / "d", dir_ / "link-to-d");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(mknod(Path("fifo").c_str(), S_IFIFO | 0600, 0), 0);
  struct Case {
    int flags;
    std::set<std::string> expected;
  } cases[] = {
      {VLIBC_FILE_ENUM_REG, {"a", "b"}},
      {VLIBC_FILE_ENUM_DIR, {"d", "link-to-d"}},
      {0, {"a", "b", "d", "link-to-d"}},
      {VLIBC_FILE_ENUM_REG | VLIBC_FILE_ENUM_DIR, {"a", "b", "d", "link-to-d"}},
      {0x100, {"a", "b", "d", "link-to-d"}},  // other bits are ignored
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case gets a fresh empty list, because EnumDir appends to whatever a list holds. That is
    // why the return value can equal the number of expected names.
    VLIBCList *list = VLIBCListAlloc(0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list, c.flags),
              static_cast<int>(c.expected.size()));
    EXPECT_EQ(Names(list), c.expected);
    VLIBCListFree(list);
  }
}

TEST_F(Files, EnumDirAppendsToWhatTheListHeld) {
  Write("x.cfg");
  Write("y.cfg");
  VLIBCList *list = VLIBCListAlloc(0);
  for (const char *held : {"one", "two", "three"}) VLIBCListInsert(&list, held);
  // Three held items plus two matches give a return of 5, the list's total rather than the number
  // found. The found names sit from index 3 on.
  EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list, VLIBC_FILE_ENUM_REG), 5);
  EXPECT_EQ(Names(list, 3), (std::set<std::string>{"x.cfg", "y.cfg"}));
  VLIBCListFree(list);
}

TEST_F(Files, EnumDirGrowsTheListWhenNeeded) {
  std::set<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "service-configuration-" + std::to_string(i) + ".cfg";
    Write(name.c_str());
    expected.insert(name);
  }
  VLIBCList *list = VLIBCListAlloc(0);
  // &list lets EnumDir replace the list pointer when the list must grow for 100 names; comparing
  // the full set shows nothing was dropped.
  EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list, VLIBC_FILE_ENUM_REG), 100);
  EXPECT_EQ(Names(list), expected);
  VLIBCListFree(list);
}

TEST_F(Files, EnumDirWithAPattern) {
  // Y.CFG matches .cfg only with NOCASE. x.cfgz fails the suffix test but still holds the text.
  // With no position flag, every name containing cfg in lower case matches.
  for (const char *name : {"x.cfg", "x.cfgz", "cfg.txt", "Y.CFG"}) Write(name);
  struct Case {
    const char *pattern;
    int flags;
    std::set<std::string> expected;
  } cases[] = {
      {".cfg", VLIBC_FILE_MATCH_SUFFIX, {"x.cfg"}},
      {".cfg", VLIBC_FILE_MATCH_SUFFIX | VLIBC_FILE_MATCH_NOCASE, {"x.cfg", "Y.CFG"}},
      {"cfg", VLIBC_FILE_MATCH_PREFIX, {"cfg.txt"}},
      {"cfg", 0, {"x.cfg", "x.cfgz", "cfg.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern + std::to_string(c.flags));
    VLIBCList *list = VLIBCListAlloc(0);
    VLIBCFileEnumDir(dir_.c_str(), c.pattern, &list, c.flags);
    EXPECT_EQ(Names(list), c.expected);
    VLIBCListFree(list);
  }
}

TEST_F(Files, EnumDirLeavesOutEntriesWhosePathDoesNotFit) {
  // A directory path so long that "dir/long" is cut, within the 4096-byte
  // path buffer, to exactly "dir/short": the long entry must not be taken
  // for the short one.
  const std::string shortName(100, 's');
  const std::string longName = shortName + std::string(100, 'l');
  // Worked numbers: 4095 - 1 - 100 = 3994 bytes of directory. Directory, slash and the 100 s's
  // make 4095 bytes, which with the terminator fill the 4096-byte buffer exactly. The 200-byte
  // long name would run 100 bytes past.
  const size_t dirLength = 4095 - 1 - shortName.size();
  fs::path deep = dir_;
  while (deep.string().size() + 1 + 200 < dirLength) deep /= std::string(200, 'd');
  deep /= std::string(dirLength - deep.string().size() - 1, 'd');
  ASSERT_EQ(deep.string().size(), dirLength);
  fs::create_directories(deep);
  // The files are made with openat relative to a directory descriptor, because the long entry's
  // full path exceeds what a single path argument may hold.
  const int dirFd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  for (const std::string &name : {shortName, longName}) {
    const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name.size();
    close(fd);
  }
  close(dirFd);

  VLIBCList *list = VLIBCListAlloc(0);
  // A result of 1 rather than 2 shows the entry whose path does not fit is dropped, not counted a
  // second time under the short name.
  EXPECT_EQ(VLIBCFileEnumDir(deep.c_str(), nullptr, &list, VLIBC_FILE_ENUM_REG), 1);
  EXPECT_EQ(Names(list), std::set<std::string>{shortName});
  VLIBCListFree(list);
}

// A null list, a list pointer that is null, flags of -1 and a null directory are all parameter
// errors. A missing directory is an open failure. Every case records file_enum_dir.
TEST_F(Files, EnumDirFailures) {
  VLIBCList *list = VLIBCListAlloc(0);
  VLIBCList *none = nullptr;
  struct Case {
    const char *dir;
    VLIBCList **list;
    int flags;
    int code;
  } cases[] = {
      {dir_.c_str(), nullptr, 0, VLIBC_ERR_BAD_PARAMETER},
      {dir_.c_str(), &none, 0, VLIBC_ERR_BAD_PARAMETER},
      {dir_.c_str(), &list, -1, VLIBC_ERR_BAD_PARAMETER},
      {nullptr, &list, 0, VLIBC_ERR_BAD_PARAMETER},
      {"/nonexistent/dir", &list, 0, VLIBC_ERR_OPEN_FAILED},
  };
  for (const Case &c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileEnumDir(c.dir, nullptr, c.list, c.flags), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_STREQ(VLIBCErrFileGet(), "file_enum_dir");
  }
  VLIBCListFree(list);
}

// Suffix matching compares against the text before the final newline, so only the last line's end
// counts. Prefix wins when both position flags are given. In the cases shown, lines beginning with
// # or ; do not match.
TEST(FileLineMatch, Cases) {
  struct Case {
    const char *line, *pattern;
    int flags, expected;
  } cases[] = {
      {"x.cfg", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 1},
      {"x.cfg\n", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 1},
      {"x.cfgz", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 0},
      {"cfg", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 0},      // shorter than the pattern
      {"a.cfg\nb\n", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 0},  // the end is the last newline
      {"abc", "ab", VLIBC_FILE_MATCH_PREFIX, 1},
      {"cab", "ab", VLIBC_FILE_MATCH_PREFIX, 0},
      {"abc", "", VLIBC_FILE_MATCH_PREFIX, 1},
      {"abc", "bc", VLIBC_FILE_MATCH_PREFIX | VLIBC_FILE_MATCH_SUFFIX, 0},  // prefix wins
      {"xabcx", "abc", 0, 1},
      {"xabx", "abc", 0, 0},
      {"#", "#", 0, 0},
      {"#abc", "abc", 0, 0},
      {";abc", "abc", VLIBC_FILE_MATCH_SUFFIX, 0},
      {"x.CFG", ".cfg", VLIBC_FILE_MATCH_SUFFIX | VLIBC_FILE_MATCH_NOCASE, 1},
      {"Übel", "üb", VLIBC_FILE_MATCH_PREFIX | VLIBC_FILE_MATCH_NOCASE, 1},
      {"x.CFG", ".cfg", VLIBC_FILE_MATCH_SUFFIX, 0},
      {"straße", "STRASSE", VLIBC_FILE_MATCH_NOCASE, 1},  // "ß" is "SS", as long
      // "ŉ" (two bytes) upper-cases to three bytes, more than its copy holds:
      // such a text never matches.
      {"xŉ", "X", VLIBC_FILE_MATCH_NOCASE, 0},
      {"XʼN", "ŉ", VLIBC_FILE_MATCH_NOCASE, 0},
      {"xŉ", "x", 0, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.expected)
        << c.line << " / " << c.pattern << " / " << c.flags;
  }
}

// Null text, a null pattern or flags of -1 return 0, the same as no match, so only the recorded
// bad-parameter code tells a bad call apart from a miss.
TEST(FileLineMatch, BadArguments) {
  struct Case {
    const char *line, *pattern;
    int flags;
  } cases[] = {{nullptr, "a", 0}, {"a", nullptr, 0}, {"a", "a", -1}};
  for (const Case &c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "file_line_match");
  }
}
