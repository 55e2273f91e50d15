/*
 * Tests the key=value file routines: reading a value by key in first-match or last-match mode,
 * matching one line's key, comparing a value without regard to case, and rewriting a file so that
 * it holds one key with a new value. Each fixture test works in a scratch directory, on file_,
 * which is settings.conf inside it. Get wraps a read so that its return value, the buffer's text
 * and the recorded error code can be compared as one Read. The recorded code is cleared before
 * each call, so a code checked afterwards comes from that call. Every rewrite is also checked to
 * leave no temporary file beside the target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

namespace {

// Tests call this before each library call whose recorded code they check.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// What a read gives: the result, the buffer's text and the recorded code.
struct Read {
  // Value returned by the reader. On success it is the value's length plus its terminator, so
  // "red" gives 4 and an empty value gives 1. It is 0 when the key is absent and -1 on failure.
  int rc;
  std::string value;
  int err;
  // The defaulted equality lets EXPECT_EQ compare all three fields at once, and PrintTo makes
  // gtest print a mismatch with the code in hex.
  bool operator==(const Read &) const = default;
  friend void PrintTo(const Read &r, std::ostream *os) {
    *os << "{" << r.rc << ", \"" << r.value << "\", 0x" << std::hex << r.err << "}";
  }
};

class KeyValueFile : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    file_ = dir_ / "settings.conf";
  }

  // Names in the directory: a rewrite leaves no temporary file behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The string is one byte longer than the size passed, so c_str still ends even if the reader
  // fills all size bytes. It is prefilled with "keep" only when that word and its terminator fit
  // (size 5 or more). A result still reading "keep" therefore shows that the reader left the
  // buffer untouched.
  Read Get(const char *key, int size = 64, int flags = 0) {
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    strcpy(buffer.data(), size >= 5 ? "keep" : "");
    ClearErr();
    const int rc = VLIBCFileGetKeyValue(file_.c_str(), key, buffer.data(), size, flags);
    return {rc, buffer.c_str(), VLIBCErrGet()};
  }

  fs::path file_;
};


}  // namespace

using KeyValueRead = KeyValueFile;

// Traced cases: spaces and tabs around the key and '=' are trimmed, as is a trailing "\r". Quotes
// around a value are removed, but a lone quote is kept. Nothing after '=' counts as absent, while
// a single space gives an empty value. A line starting with '#' or ';' is skipped unless a space
// comes first. Keys match with case.
TEST_F(KeyValueRead, ValuesAndTheirAbsence) {
  struct Case {
    const char *content;
    const char *key;
    Read expected;
  } cases[] = {
      {"color=red\n", "color", {4, "red", 0}},
      {"  color \t=  \"a b\"  \r\n", "color", {4, "a b", 0}},
      {"color=\"\n", "color", {2, "\"", 0}},
      {"color=\"\"\n", "color", {1, "", 0}},
      {"color= \n", "color", {1, "", 0}},
      {"color=\n", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"color=", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"color\n", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"color=red", "color", {4, "red", 0}},  // no final newline
      {"opts=a=b\n", "opts", {4, "a=b", 0}},
      {"=size=4\n", "size", {2, "4", 0}},
      {"url=http://x/#top;y\n", "url", {16, "http://x/#top;y", 0}},
      {"#color=red\n;color=blue\ncolor=green\n", "color", {6, "green", 0}},
      {" #color=red\n", "#color", {4, "red", 0}},
      {" #color=red\n", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"Unique=x\n", "unique", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"\"quoted\"=yes\n", "quoted", {4, "yes", 0}},
      {"colors=red\n", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
      {"color=1\ncolor=22\n", "color", {2, "1", 0}},
      // The first matching line decides, even without a value.
      {"color=\ncolor=22\n", "color", {0, "keep", VLIBC_ERR_KEY_NOT_FOUND}},
  };
  // Every case rewrites the same file before reading it.
  for (const auto &c : cases) {
    WriteAll(file_, c.content);
    EXPECT_EQ(Get(c.key), c.expected) << c.content;
  }
}

// With the flag, the last matching line decides. For "color=1\ncolor=\n" the result is absent, yet
// the buffer holds "1": the value found earlier is not taken back.
TEST_F(KeyValueRead, LastMatchMode) {
  struct Case {
    const char *content;
    Read expected;
  } cases[] = {
      {"color=1\ncolor=22\n", {3, "22", 0}},
      {"color=1\nother=3\n", {2, "1", 0}},
      {"color=1\ncolor=\n", {0, "1", VLIBC_ERR_KEY_NOT_FOUND}},  // the last line says absent
      {"color=\ncolor=22\n", {3, "22", 0}},
  };
  for (const auto &c : cases) {
    WriteAll(file_, c.content);
    EXPECT_EQ(Get("color", 64, VLIBC_KEY_VALUE_LAST_MATCH), c.expected) << c.content;
    // Other flag bits are ignored.
    EXPECT_EQ(Get("color", 64, 0x100 | VLIBC_KEY_VALUE_LAST_MATCH), c.expected) << c.content;
  }
}

// "hello" needs 6 bytes with its terminator, so size 5 fails with the buffer unchanged. A null
// buffer with size 0 returns the size needed: 6 for a present key, 0 for an absent one.
TEST_F(KeyValueRead, BufferSizes) {
  WriteAll(file_, "name=hello\n");
  EXPECT_EQ(Get("name", 5), (Read{-1, "keep", VLIBC_ERR_BUF_TOO_SMALL}));
  EXPECT_EQ(Get("name", 6), (Read{6, "hello", 0}));
  ClearErr();
  EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "name", nullptr, 0, 0), 6);
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "absent", nullptr, 0, 0), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_KEY_NOT_FOUND);
}

// A 70000-byte line before the key and a 100000-byte value show that line length is not bounded by
// a fixed buffer. The result is the value's length plus 1.
TEST_F(KeyValueRead, LongLines) {
  const std::string value(100000, 'v');
  WriteAll(file_, std::string(70000, '#') + "\nbig=" + value + "\nafter=1\n");
  std::string buffer(value.size() + 1, '\0');
  EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "big", buffer.data(),
                                 static_cast<int>(buffer.size()), 0),
            static_cast<int>(value.size() + 1));
  EXPECT_EQ(buffer.c_str(), value);
  EXPECT_EQ(Get("after"), (Read{2, "1", 0}));
}

// A missing file also records the name of the failing routine.
TEST_F(KeyValueRead, Failures) {
  ClearErr();
  EXPECT_EQ(VLIBCFileGetKeyValue((dir_ / "missing").c_str(), "k", nullptr, 0, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_STREQ(VLIBCErrFileGet(), "file_get_key_value");

  WriteAll(file_, "k=v\n");
  char buffer[8];
  struct Case {
    const char *path;
    const char *key;
    char *buffer;
    int size;
    int flags;
  } cases[] = {{nullptr, "k", buffer, 8, 0},     {file_.c_str(), nullptr, buffer, 8, 0},
               {file_.c_str(), "k", nullptr, 8, 0}, {file_.c_str(), "k", buffer, 8, -1},
               {file_.c_str(), "k", buffer, -1, 0}};
  // Each case gives one bad argument: a null path, key or buffer, or negative flags or size. The
  // buffer is never read, so leaving it uninitialised is harmless.
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
}

// A line matches when its text before the first '=' equals the key after trimming spaces, leading
// '=' signs and quotes. A bare key with no '=' also matches. The key itself is not trimmed, so "
// key" never matches.
TEST(FileLineKeyMatch, MatchesTheTrimmedKeyAndCutsTheLine) {
  struct Case {
    const char *line;
    const char *key;
    int match;
  } cases[] = {
      {"key=value\n", "key", 1},   {"  key\t= v\n", "key", 1}, {"==key=v\n", "key", 1},
      {"key\n", "key", 1},         {"\"key\"=v\n", "key", 1},  {"#key=v\n", "key", 0},
      {";key=v\n", "key", 0},      {"Key=v\n", "key", 0},      {"===\n", "key", 0},
      {"", "key", 0},              {"keys=v\n", "key", 0},     {" key = v", " key", 0},
  };
  for (const auto &c : cases) {
    std::string line = c.line;
    EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.match) << c.line;
  }
  // On a match the line is cut at the end of its key, so "key=value" becomes "key".
  char line[] = "key=value";
  ASSERT_EQ(VLIBCFileLineKeyMatch(line, "key"), 1);
  EXPECT_STREQ(line, "key");

  // A null line or key gives no match and records a bad parameter.
  ClearErr();
  EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  ClearErr();
  EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

using KeyValueCheck = KeyValueFile;

// The comparison ignores case, so "Yes" equals "yes". A missing key or a key with nothing after
// '=' returns the ifAbsent value 7, while a blank value is compared as an empty string.
TEST_F(KeyValueCheck, ComparesWithoutRegardToCase) {
  WriteAll(file_, "support_raid=Yes\nempty=\nblank= \nlong=" + std::string(511, 'x') + "\n");
  struct Case {
    const char *key;
    const char *expected;
    int ifAbsent;
    int result;
  } cases[] = {
      {"support_raid", "yes", 7, 1},
      {"support_raid", "no", 7, 0},
      {"missing", "yes", 7, 7},
      {"empty", "yes", 7, 7},   // no value counts as absent
      {"blank", "", 7, 1},      // an empty value is a value
  };
  for (const auto &c : cases) {
    EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), c.key, c.expected, c.ifAbsent), c.result)
        << c.key;
  }
  // 511 characters and the terminator just fit the reader's buffer.
  EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), "long", std::string(511, 'X').c_str(), 7), 1);
}

// A 512-character value and its terminator overflow the 512-byte buffer. The check then returns 0,
// not 7, and only the recorded code tells such a failure apart from a mismatch.
TEST_F(KeyValueCheck, FailuresGiveZeroNotTheAbsentValue) {
  WriteAll(file_, "long=" + std::string(512, 'x') + "\n");
  ClearErr();
  EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), "long", "x", 7), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(VLIBCFileCheckKeyValue((dir_ / "missing").c_str(), "k", "x", 7), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  ClearErr();
  EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), nullptr, "x", 7), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

using KeyValueWrite = KeyValueFile;

// The first matching line takes the new value, and later lines with that key are dropped ("b=4"
// goes). The text before '=' is kept as written. A missing key is appended, after adding a newline
// if the last line lacks one. The rewritten line ends in "\n" even in a "\r\n" file. A format
// receives the key, then the value.
TEST_F(KeyValueWrite, RewritesTheFile) {
  struct Case {
    const char *before;
    const char *key;
    const char *value;
    const char *format;
    const char *after;
  } cases[] = {
      {"a=1\nb=0\nc=3\nb=4\n", "b", "2", nullptr, "a=1\nb=2\nc=3\n"},
      {"a=1", "b", "2", nullptr, "a=1\nb=2\n"},
      {"a=1\n", "b", "2", nullptr, "a=1\nb=2\n"},
      {"", "b", "2", nullptr, "b=2\n"},
      {" b = 0\n", "b", "2", nullptr, " b =2\n"},
      {"# b=0\n;b=1\n b=old\n", "b", "2", nullptr, "# b=0\n;b=1\n b=2\n"},
      {"b=0", "b", "2", nullptr, "b=2\n"},
      {"x=1\r\nb=0\r\ny=2\r\n", "b", "2", nullptr, "x=1\r\nb=2\ny=2\r\n"},
      {"msg=old\n", "msg", "two words", "%s=\"%s\"\n", "msg=\"two words\"\n"},
      {"a=1", "msg", "hi", "%s=\"%s\"\n", "a=1\nmsg=\"hi\"\n"},
      {"a=1\n", "b", "", nullptr, "a=1\nb=\n"},
      // A line starting with '=' keeps its key text.
      {"=size=4\n", "size", "5", nullptr, "=size=5\n"},
      {"== size =4\nx=1\n", "size", "5", nullptr, "== size =5\nx=1\n"},
      // A bare key takes the value after its own text.
      {"a=1\nsize\nb=2\n", "size", "5", nullptr, "a=1\nsize=5\nb=2\n"},
      {"size", "size", "5", nullptr, "size=5\n"},
      {"  size \n", "size", "5", nullptr, "  size =5\n"},
  };
  // Names is checked after every case: no temporary file may remain.
  for (const auto &c : cases) {
    WriteAll(file_, c.before);
    ClearErr();
    EXPECT_EQ(VLIBCFileSetKeyValue(file_.c_str(), c.key, c.value, c.format), 1) << c.before;
    EXPECT_EQ(VLIBCErrGet(), 0);
    EXPECT_EQ(ReadAll(file_), c.after) << c.before;
    EXPECT_EQ(Names(), std::set<std::string>{"settings.conf"});
  }
}

// Whatever the starting shape, first-match and last-match reads both give "5" afterwards. For "
// size = 3 \nsize=9\n" this holds only because the duplicate line is dropped.
TEST_F(KeyValueWrite, ValueReadsBack) {
  for (const char *before : {"", "size\n", "=size=4\n", "a=1", " size = 3 \nsize=9\n"}) {
    WriteAll(file_, before);
    ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "size", "5", nullptr), 1) << before;
    EXPECT_EQ(Get("size"), (Read{2, "5", 0})) << before;
    EXPECT_EQ(Get("size", 64, VLIBC_KEY_VALUE_LAST_MATCH), (Read{2, "5", 0})) << before;
  }
}

// Lines are copied byte for byte, even a 200000-byte line or one holding a NUL and bytes above
// 0x7f.
TEST_F(KeyValueWrite, KeepsLongLinesAndBytesAsTheyAre) {
  const std::string longLine = "comment=" + std::string(200000, 'c') + "\n";
  const std::string binary = std::string("raw=\x01\x7f\xff", 7) + std::string(1, '\0') + "x\n";
  WriteAll(file_, longLine + binary + "key=old\n");
  ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "key", "new", nullptr), 1);
  EXPECT_EQ(ReadAll(file_), longLine + binary + "key=new\n");
}

// Under umask 022 a new file gets mode 0644 and belongs to the caller. The old mask is restored at
// once so later tests are not affected.
TEST_F(KeyValueWrite, MissingFileIsCreatedWithTheSingleLine) {
  const mode_t oldMask = umask(022);
  ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "extramsg", "hello", "%s=\"%s\"\n"), 1);
  umask(oldMask);
  EXPECT_EQ(ReadAll(file_), "extramsg=\"hello\"\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(Names(), std::set<std::string>{"settings.conf"});
}

// Owner, group and the setuid, setgid and sticky bits all survive the rewrite.
TEST_F(KeyValueWrite, KeepsOwnerGroupAndAllModeBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  WriteAll(file_, "a=1\n");
  ASSERT_EQ(chown(file_.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(file_.c_str(), 07640), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "a", "2", nullptr), 1);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 07640u);
  EXPECT_EQ(ReadAll(file_), "a=2\n");
}

// A changed inode shows that the file was replaced by a new one, not written in place.
TEST_F(KeyValueWrite, ReplacesAtomicallyThroughANewFile) {
  WriteAll(file_, "a=1\n");
  // A reader that opened the old file keeps seeing the whole old text.
  std::ifstream reader(file_);
  struct stat before;
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "a", "2", nullptr), 1);
  struct stat after;
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string oldText;
  std::getline(reader, oldText);
  EXPECT_EQ(oldText, "a=1");
}

// The dangling link is left as it was, and nothing is created at its target.
TEST_F(KeyValueWrite, SymlinkLeftInPlaceOfAMissingFileIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, file_);
  ClearErr();
  EXPECT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "a", "1", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(file_));
}

// The cases are a directory, a missing parent directory and a path far too long to open. Each one
// records the routine's name and leaves the scratch directory empty.
TEST_F(KeyValueWrite, Failures) {
  struct Case {
    fs::path path;
    int err;
  } cases[] = {
      {dir_, VLIBC_ERR_OPEN_FAILED},                     // a directory
      {dir_ / "absent" / "file", VLIBC_ERR_OPEN_FAILED},  // no directory to create it in
      {"/" + std::string(5000, 'p'), VLIBC_ERR_OPEN_FAILED},
  };
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCFileSetKeyValue(c.path.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    EXPECT_STREQ(VLIBCErrFileGet(), "file_set_key_value");
  }
  EXPECT_TRUE(Names().empty());

  struct Bad {
    const char *path, *key, *value;
  } bad[] = {{nullptr, "a", "1"}, {file_.c_str(), nullptr, "1"}, {file_.c_str(), "a", nullptr}};
  for (const auto &c : bad) {
    ClearErr();
    EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  EXPECT_TRUE(Names().empty());
}

// Directories of 200 'd' characters are added until the path reaches 3836 bytes. A file name is
// then chosen so that the full path, with its '/', is exactly 4095 bytes: it just fits, but a
// longer temporary name beside it does not.
TEST_F(KeyValueWrite, TemporaryNameTooLongLeavesTheFile) {
  // The path itself still works, but the temporary name beside it does not
  // fit its 4096-byte buffer.
  fs::path deep = dir_;
  while (deep.string().size() < 4096 - 260) {
    deep /= std::string(200, 'd');
    ASSERT_TRUE(fs::create_directory(deep));
  }
  const fs::path file = deep / std::string(4095 - deep.string().size() - 1, 'f');
  ASSERT_EQ(file.string().size(), 4095u);
  WriteAll(file, "a=1\n");
  ASSERT_EQ(ReadAll(file), "a=1\n");
  ClearErr();
  EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(ReadAll(file), "a=1\n");
}

// The child drops to nobody, who owns the directory and may write the 0200 file but not read it.
// Exit codes 10 to 12 tell which step failed. _exit keeps the child from running the test
// framework's own shutdown.
TEST_F(KeyValueWrite, UnreadableExistingFileIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  // A file its writer may write but not read must not be truncated: run as
  // an unprivileged user, for whom the read fails.
  constexpr uid_t kNobody = 65534;
  WriteAll(file_, "keep=me\n");
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(file_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0200), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    VLIBCErrSet(0, nullptr, 0);
    if (VLIBCFileSetKeyValue(file_.c_str(), "keep", "other", nullptr) != -1) _exit(11);
    if (VLIBCErrGet() != VLIBC_ERR_OPEN_FAILED) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file_), "keep=me\n");
  EXPECT_EQ(Names(), std::set<std::string>{"settings.conf"});
}
