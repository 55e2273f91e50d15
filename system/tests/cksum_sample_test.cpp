// The sample checksum and the field splitting of checksum lists, on files
// of a private temporary directory.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "../cksum_fields.h"
#include "child_status.h"
#include "scratch_dir.h"
#include "vexa.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Fields

struct FieldCase {
  const char *line;
  std::vector<std::string> fields;  // what five 15-character reads give
};

// Google Test finds this PrintTo by argument lookup and uses it to print a failing case. It
// escapes LF, tab and CR so the line stays on one output line, and it stops at the first NUL, so
// the embedded-NUL case prints as "[a b]".
void PrintTo(const FieldCase &c, std::ostream *out) {
  *out << "[";
  for (const char *p = c.line; *p != '\0'; ++p) {
    if (*p == '\n') {
      *out << "\\n";
    } else if (*p == '\t') {
      *out << "\\t";
    } else if (*p == '\r') {
      *out << "\\r";
    } else {
      *out << *p;
    }
  }
  *out << "]";
}

// Each FieldCase given to INSTANTIATE_TEST_SUITE_P below runs SplitsAsListsAreRead once, with
// GetParam() returning that case.
class FieldReaderTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldReaderTest, SplitsAsListsAreRead) {
  const FieldCase &c = GetParam();
  vexa::cksum::FieldReader reader(c.line);
  std::vector<std::string> got;
  // Sixteen bytes hold the longest field the cases expect, fifteen characters, plus its
  // terminator.
  char field[16];
  while (got.size() < 5 && reader.Next(field)) got.emplace_back(field);
  // The vectors are compared whole, so an extra field, a missing field or a different order fails
  // the case.
  EXPECT_EQ(got, c.fields);
}

// In the over-long case the twenty digits come back as the first fifteen, then the remaining five
// as a field of their own.
INSTANTIATE_TEST_SUITE_P(
    Lines, FieldReaderTest,
    ::testing::Values(
        FieldCase{"1 2 a 3 4\n", {"1", "2", "a", "3", "4"}},
        FieldCase{" \t 1\t\t2  a\n", {"1", "2", "a"}},
        // An over-long field runs into the next one.
        FieldCase{"12345678901234567890 5 a\n", {"123456789012345", "67890", "5", "a"}},
        // Exactly the width, then a separator: no empty field in between.
        FieldCase{"123456789012345 6\n", {"123456789012345", "6"}},
        // CR is an ordinary character; LF, NUL and the end stop the line.
        FieldCase{"1\r 2\r\n", {"1\r", "2\r"}},
        FieldCase{"\n", {}}, FieldCase{"   \n", {}}, FieldCase{"", {}},
        FieldCase{"a b\0c d", {"a", "b"}}));

// Only the leading decimal digits count, with an optional minus sign: "12ab" gives 12 and "x1"
// gives 0. The thirteen-digit value is larger than 2^32, so the result has to be wider than 32
// bits.
TEST(FieldNumberTest, ReadsLeadingDecimal) {
  EXPECT_EQ(vexa::cksum::FieldNumber("1234"), 1234);
  EXPECT_EQ(vexa::cksum::FieldNumber("12ab"), 12);
  EXPECT_EQ(vexa::cksum::FieldNumber("-7"), -7);
  EXPECT_EQ(vexa::cksum::FieldNumber("x1"), 0);
  EXPECT_EQ(vexa::cksum::FieldNumber("9999999999999"), 9999999999999);
}

// ---------------------------------------------------------------------------
// Sample checksum

class SampleTest : public vexa_test::ScratchDirTest {
 protected:

  // A file whose byte i is i % 251.
  std::string Counting(const std::string &name, int size) {
    // In a file shorter than 251 bytes every byte equals its own offset, so four bytes read at
    // offset k sum to 4k+6. For k = 93 that is 378.
    std::string content;
    for (int i = 0; i < size; ++i) content.push_back(static_cast<char>(i % 251));
    return Write(name, content);
  }
  std::string Write(const std::string &name, const std::string &content) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned. Binary mode writes the content byte for byte.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  struct Result {
    int rc;
    int64_t offset, sum, size;
  };
  // The value goes in through the offset output and is the file size plus the position to read, so
  // 110 on a 100-byte file means position 10. Sum and size start at -5 so a test can see whether a
  // call wrote them.
  static Result Sample(const std::string &path, int64_t value) {
    Result r{0, value, -5, -5};
    r.rc = VEXACksumFileSampleGet(path.c_str(), &r.offset, &r.sum, &r.size);
    return r;
  }
};

// 197 is position 97, which has only three bytes behind it, so the four bytes from 93 are read.
// 193 asks for 93 directly, and both give 93+94+95+96 = 378.
TEST_F(SampleTest, NearTheEndReadsTheLastWholeFourBytes) {
  const std::string file = Counting("f", 100);
  for (int64_t value : {197, 193}) {
    const Result r = Sample(file, value);
    ASSERT_EQ(r.rc, 0) << value;
    EXPECT_EQ(r.size, 100);
    EXPECT_EQ(r.offset, 93);
    EXPECT_EQ(r.sum, 93 + 94 + 95 + 96);
  }
}

TEST_F(SampleTest, PositionsAroundTheEndOfTheFile) {
  // The last position that still has four bytes behind it is read where it
  // is; one further on, the four bytes before it are read instead.
  const std::string file = Counting("f", 100);
  struct Case {
    int64_t position, read;
  } cases[] = {{0, 0}, {95, 95}, {96, 96}, {97, 93}, {99, 95}, {100, 96}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    const Result r = Sample(file, 100 + c.position);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.size, 100);
    EXPECT_EQ(r.offset, c.read);
    EXPECT_EQ(r.sum, c.read * 4 + 6);
  }
  // Past that, fewer than four bytes remain to be read.
  EXPECT_EQ(Sample(file, 100 + 101).rc, VLIBC_ERR_READ_FAILED);
}

TEST_F(SampleTest, PositionInsideFileIsReadThere) {
  const std::string file = Counting("f", 100);
  const Result r = Sample(file, 100 + 10);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.offset, 10);
  EXPECT_EQ(r.sum, 10 + 11 + 12 + 13);
}

// Bytes 0xff and 0xfe add as 255 and 254, not as -1 and -2, giving 510. The value 4 is size 4 plus
// position 0.
TEST_F(SampleTest, BytesCountAsUnsigned) {
  const std::string file = Write("f", std::string("\xff\xfe\x01\x00", 4));
  const Result r = Sample(file, 4);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.sum, 255 + 254 + 1);
}

TEST_F(SampleTest, FileShorterThanFourBytesIsReadWhole) {
  const std::string file = Write("f", "AB");
  // 3 is size 2 plus position 1. With fewer than four bytes the whole file is read from offset 0,
  // giving 65 + 66.
  const Result r = Sample(file, 2 + 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.size, 2);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.sum, 'A' + 'B');
}

TEST_F(SampleTest, ChosenPositionIsReadAgainByAVerifier) {
  const std::string file = Counting("f", 1000);
  for (int i = 0; i < 20; ++i) {
    // A value of -1 lets the call pick the position and report it in the offset. An offset of at
    // most 996 keeps four bytes inside the 1000 bytes. Twenty rounds check more than one pick if
    // the pick varies.
    const Result chosen = Sample(file, -1);
    ASSERT_EQ(chosen.rc, 0);
    ASSERT_GE(chosen.offset, 0);
    ASSERT_LE(chosen.offset, 996);
    // Giving size plus the picked offset back as an explicit position has to reproduce the same
    // offset and sum.
    const Result again = Sample(file, chosen.size + chosen.offset);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.offset, chosen.offset);
    EXPECT_EQ(again.sum, chosen.sum);
  }
}

TEST_F(SampleTest, FailuresLeaveTheOutputsAlone) {
  const std::string file = Counting("f", 100);
  struct Case {
    std::string path;
    int64_t value;
    int rc;
  };
  const Case cases[] = {
      {file, 50, VLIBC_ERR_BAD_OFFSET},          // below the size
      {file, 100 + 200, VLIBC_ERR_READ_FAILED},  // past the end
      {(dir_ / "missing").string(), 10, VLIBC_ERR_STAT_FAILED},
  };
  for (const Case &c : cases) {
    const Result r = Sample(c.path, c.value);
    EXPECT_EQ(r.rc, c.rc) << c.path << " " << c.value;
    // On every failing case the offset still holds the value passed in, and sum and size keep
    // their -5.
    EXPECT_EQ(r.offset, c.value);
    EXPECT_EQ(r.sum, -5);
    EXPECT_EQ(r.size, -5);
  }
}

// Root reads every file: the sample is taken in a child that has become
// an unprivileged user, which tells the code it got (the codes' low byte
// is 0) by its exit status.
TEST_F(SampleTest, UnreadableFileCannotBeOpened) {
  // This exit status tells the parent that the child failed to drop privileges, as opposed to a
  // sampling result.
  constexpr int kNotDropped = 0xFF;
  const std::string file = Counting("f", 100);
  // Mode 0 denies opening the file. The 0711 directory still lets others reach and stat it, so the
  // failure falls on open rather than stat.
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);  // the file stays in reach
  const passwd *nobody = getpwnam("nobody");
  // 65534 is used when the system has no "nobody" entry.
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only root drops privileges. The supplementary groups and the group are changed before
    // setuid, because after setuid the child no longer has the right to change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(kNotDropped);
    // _exit leaves the child without running the parent's atexit handlers or the test framework's
    // teardown.
    _exit(Sample(file, 110).rc >> 8);
  }
  const int status = vexa_test::WaitExitCode(child);

  ASSERT_NE(status, kNotDropped) << "the child could not become an unprivileged user";
  // Shifting the status back left by eight restores the code, whose low byte is 0.
  EXPECT_EQ(status << 8, VLIBC_ERR_OPEN_FAILED) << "exit status " << status;
}

TEST_F(SampleTest, DirectoryCannotBeSampled) {
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  Write("sub/a", "x");
  struct stat st{};
  ASSERT_EQ(lstat(sub.c_str(), &st), 0);
  // Some file systems report size 0 for directories, which leaves no position to ask for.
  if (st.st_size == 0) GTEST_SKIP() << "directories have no size here";
  EXPECT_EQ(Sample(sub.string(), st.st_size).rc, VLIBC_ERR_READ_FAILED);
}

TEST_F(SampleTest, SymbolicLinkSamplesItsPosition) {
  const std::string link = (dir_ / "link").string();
  // The link is sampled itself, not its target: its size is the 12 characters of the target text.
  ASSERT_EQ(symlink("twelve-chars", link.c_str()), 0);
  // 20 is size 12 plus position 8, which reads bytes 8 to 11. 11 is below the size and is refused.
  const Result r = Sample(link, 20);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.size, 12);
  EXPECT_EQ(r.offset, 8);
  EXPECT_EQ(r.sum, 8);
  EXPECT_EQ(Sample(link, 11).rc, VLIBC_ERR_BAD_OFFSET);
}

TEST_F(SampleTest, FilesWithoutContentGetFixedSamples) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = Write("empty", "");
  struct Case {
    std::string path;
    Result expected;
  };
  const Case cases[] = {
      {fifo, {0, 51, 1824, 0}},
      {"/dev/null", {0, 130, 1814, 0}},
      {empty, {0, 0, 2767, 0}},
  };
  for (const Case &c : cases) {
    // Each of the three values, including -1 and a position far past the end, gives the same fixed
    // offset and sum for a file of size 0.
    for (int64_t value : {-1, 0, 12345}) {
      const Result r = Sample(c.path, value);
      EXPECT_EQ(r.rc, 0) << c.path;
      EXPECT_EQ(r.size, 0) << c.path;
      EXPECT_EQ(r.offset, c.expected.offset) << c.path;
      EXPECT_EQ(r.sum, c.expected.sum) << c.path;
    }
  }
}

TEST(SampleArgumentsTest, MissingOutputsAreRefused) {
  int64_t value = 0;
  // Each missing output pointer is refused with VLIBC_ERR_BAD_PARAMETER. A missing path is not
  // refused up front and fails at stat instead.
  EXPECT_EQ(VEXACksumFileSampleGet("/dev/null", nullptr, &value, &value),
            VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(VEXACksumFileSampleGet("/dev/null", &value, nullptr, &value),
            VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(VEXACksumFileSampleGet("/dev/null", &value, &value, nullptr),
            VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(VEXACksumFileSampleGet(nullptr, &value, &value, &value), VLIBC_ERR_STAT_FAILED);
}

}  // namespace
