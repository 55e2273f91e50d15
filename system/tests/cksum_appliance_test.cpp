// Verification of directories against their checksum lists, with the
// appliance's cksum and its fixed scratch file "/tmp/cksum.tmp".
#include <appliance.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../cksum_fields.h"
#include "vexa.h"

namespace {

// The directory under test. Its list is the file checksum.vexa inside it.
constexpr char kDir[] = "/tmp/patch";
// Each check writes cksum's report for an entry here and reads it back. Tests inspect what the
// file holds afterwards.
constexpr char kScratch[] = "/tmp/cksum.tmp";

std::string InDir(const std::string &name) { return std::string(kDir) + "/" + name; }

// A list line as the patch's writers make it: cksum's own line, then the
// size plus a chosen sample position and the sample sum.
std::string EntryFor(const std::string &name) {
  // Running cksum from inside kDir makes the printed path relative, exactly as it is listed.
  const appliance::RunResult run = appliance::Run(
      {"/bin/sh", "-c", std::string("cd ") + kDir + " && /usr/bin/cksum -o 3 " + name});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string line = run.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // offset starts at -1 so that a value the sample call never set stays visible.
  int64_t offset = -1, sum = 0, size = 0;
  EXPECT_EQ(VEXACksumFileSampleGet(InDir(name).c_str(), &offset, &sum, &size), 0) << name;
  // The fourth field holds size plus offset, not the offset alone. For the 13-byte rd.gz, an
  // offset of 4 would be written as 17.
  return line + " " + std::to_string(size + offset) + " " + std::to_string(sum);
}

// These are running sums of the second (size), fourth (listed) and fifth (sum) fields of every
// entry made through Entry, used to build the totals line.
struct Totals {
  int64_t sizes = 0, listed = 0, sums = 0;
};

class CksumList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    // zImage is 5006 bytes long.
    appliance::WriteFile(InDir("zImage"), std::string(5000, 'k') + "kernel");
    appliance::WriteFile(InDir("rd.gz"), "ramdisk bytes");
    // This nested path shows that listed paths may pass through directories.
    appliance::WriteFile(InDir("boot/grub/grub.conf"), "default=0\n");
  }

  // Adds name's line to the list text and its numbers to the totals.
  std::string Entry(const std::string &name) {
    const std::string line = EntryFor(name);
    // Fixed buffers receive the five fields FieldReader yields in order.
    char crc[16], size[16], path[256], listed[16], sum[16];
    vexa::cksum::FieldReader fields(line.c_str());
    // All five fields must be present before their numbers are added to the totals.
    EXPECT_TRUE(fields.Next(crc) && fields.Next(size) && fields.Next(path) &&
                fields.Next(listed) && fields.Next(sum));
    totals_.sizes += vexa::cksum::FieldNumber(size);
    totals_.listed += vexa::cksum::FieldNumber(listed);
    totals_.sums += vexa::cksum::FieldNumber(sum);
    return line;
  }
  // The prefix is a parameter so that tests can vary the spelling in front of the three numbers.
  std::string TotalsLine(const std::string &prefix = "#Vexacksum ") const {
    return prefix + std::to_string(totals_.sizes) + " " + std::to_string(totals_.listed) + " " +
           std::to_string(totals_.sums);
  }
  static void WriteList(const std::string &text) {
    appliance::WriteFile(InDir("checksum.vexa"), text);
  }
  // flag 1 demands the totals line (see FlagRequiresTheTotalsLine).
  static int Check(int flag = 0) { return VEXACksumFileListCheck(kDir, flag); }

  Totals totals_;
};

TEST_F(CksumList, ListsWrittenLikeThePatchesVerify) {
  const std::string a = Entry("zImage"), b = Entry("rd.gz"), c = Entry("boot/grub/grub.conf");
  WriteList(a + "\n" + b + "\n" + c + "\n");
  // Both entry points accept the same list.
  EXPECT_EQ(VEXACksumDirCheck(kDir), 0);
  EXPECT_EQ(Check(), 0);
  // The scratch file keeps the last entry's report.
  EXPECT_EQ(appliance::ReadFile(kScratch).rfind(c.substr(0, c.find(" boot/")), 0), 0U);
}

TEST_F(CksumList, LastLineMayLackItsNewlineButNoBlankLineIsAllowed) {
  const std::string a = Entry("zImage"), b = Entry("rd.gz");
  struct Case {
    std::string text;
    int rc;
  };
  // Only the last line may lack its newline. Any empty or whitespace-only line, an empty list and
  // a leading NUL byte all fail.
  const Case cases[] = {
      {a, 0},
      {a + "\n" + b, 0},
      {a + "\n", 0},
      {a + "\n\n", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"\n" + a + "\n", VLIBC_ERR_CHECKSUM_MISMATCH},
      {a + "\n \t \n" + b + "\n", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"", VLIBC_ERR_CHECKSUM_MISMATCH},
      {std::string("\0", 1) + a, VLIBC_ERR_CHECKSUM_MISMATCH},
  };
  for (const Case &c : cases) {
    WriteList(c.text);
    EXPECT_EQ(Check(), c.rc) << "[" << c.text << "]";
  }
}

TEST_F(CksumList, TotalsLineEndsTheList) {
  const std::string a = Entry("zImage"), b = Entry("rd.gz");
  const std::string entries = a + "\n" + b + "\n";
  struct Case {
    std::string text;
    int rc;
  };
  // Spaces and tabs may surround the keyword, and text after the three numbers is ignored, as are
  // all lines after the totals line. Wrong totals, a different spelling, missing numbers, a plain
  // comment line, a totals line before the entries and a totals line alone all fail.
  const Case cases[] = {
      {entries + TotalsLine("#Vexacksum "), 0},
      {entries + TotalsLine("# \tVexacksum\t") + " anything after\n", 0},
      {entries + TotalsLine() + "\nnot a line of the list\n\n", 0},
      {entries + "#Vexacksum 1 2 3\n", VLIBC_ERR_CHECKSUM_MISMATCH},
      {entries + TotalsLine("#vexacksum "), VLIBC_ERR_CHECKSUM_MISMATCH},
      {entries + TotalsLine("#VexacksumX "), VLIBC_ERR_CHECKSUM_MISMATCH},
      {entries + "#Vexacksum " + std::to_string(totals_.sizes), VLIBC_ERR_CHECKSUM_MISMATCH},
      {entries + "# a comment\n", VLIBC_ERR_CHECKSUM_MISMATCH},
      {TotalsLine() + "\n" + entries, VLIBC_ERR_CHECKSUM_MISMATCH},
      {"#Vexacksum 0 0 0\n", VLIBC_ERR_CHECKSUM_MISMATCH},
  };
  for (const Case &c : cases) {
    WriteList(c.text);
    EXPECT_EQ(Check(), c.rc) << "[" << c.text << "]";
  }
}

TEST_F(CksumList, FlagRequiresTheTotalsLine) {
  const std::string a = Entry("zImage");
  WriteList(a + "\n");
  // Without flag 1 these same lists pass, as shown above.
  EXPECT_EQ(Check(1), VLIBC_ERR_CHECKSUM_MISMATCH);
  WriteList(a);
  EXPECT_EQ(Check(1), VLIBC_ERR_CHECKSUM_MISMATCH);
  WriteList(a + "\n" + TotalsLine() + "\n");
  EXPECT_EQ(Check(1), 0);
}

TEST_F(CksumList, MalformedOrWrongEntriesFail) {
  const std::string a = Entry("rd.gz");  // "<crc> 13 rd.gz <listed> <sum>"
  // The pieces of a valid line are split out here and recombined below with one field changed.
  const std::string crc = a.substr(0, a.find(' '));
  const std::string tail = a.substr(a.find(" rd.gz ") + 7);
  const std::string listed = tail.substr(0, tail.find(' '));
  const std::string sum = tail.substr(tail.find(' ') + 1);
  struct Case {
    std::string line;
    int rc;
  };
  // Leading blanks and trailing words are accepted. "013" fails although it equals 13 as a number.
  // Under EntryFor's encoding, a listed value of 5 means offset 5 − 13 = −8, refused as a bad
  // offset, and 200 means offset 187, past the file's end.
  const Case cases[] = {
      {"  " + a, 0},
      {a + " trailing words", 0},
      {crc + " 13 rd.gz " + listed, VLIBC_ERR_CHECKSUM_MISMATCH},       // four fields
      {crc + " 13 rd.gz " + listed + " ", VLIBC_ERR_CHECKSUM_MISMATCH},  // blank, no field 5
      // A 20-character CRC shifts every field: the size becomes the path.
      {"00000" + std::string(15, '1') + " 13 rd.gz " + listed + " " + sum,
       VLIBC_ERR_STAT_FAILED},
      {"1" + crc + " 13 rd.gz " + listed + " " + sum, VLIBC_ERR_CHECKSUM_MISMATCH},
      {crc + " 14 rd.gz " + listed + " " + sum, VLIBC_ERR_CHECKSUM_MISMATCH},
      {crc + " 013 rd.gz " + listed + " " + sum, VLIBC_ERR_CHECKSUM_MISMATCH},
      {crc + " 13 rd.gz " + listed + " " + std::to_string(std::stoll(sum) + 1),
       VLIBC_ERR_CHECKSUM_MISMATCH},
      {crc + " 13 rd.gz 5 " + sum, VLIBC_ERR_BAD_OFFSET},
      {crc + " 13 rd.gz 200 " + sum, VLIBC_ERR_READ_FAILED},  // past the end
      {crc + " 13 missing " + listed + " " + sum, VLIBC_ERR_STAT_FAILED},
      {"0 0 boot 0 0", VLIBC_ERR_SYSTEM},  // cksum refuses a directory
  };
  for (const Case &c : cases) {
    WriteList(c.line + "\n");
    EXPECT_EQ(Check(), c.rc) << "[" << c.line << "]";
  }
}

TEST_F(CksumList, FirstFailingEntryEndsTheCheck) {
  const std::string a = Entry("zImage");
  // A failing entry ends the check with its error, whether it comes first or last.
  WriteList("0 1 missing 2 3\n" + a + "\n");
  EXPECT_EQ(Check(), VLIBC_ERR_STAT_FAILED);
  WriteList(a + "\n0 1 missing 2 3\n");
  EXPECT_EQ(Check(), VLIBC_ERR_STAT_FAILED);
}

TEST_F(CksumList, WrongCrcFromCksumFails) {
  const std::string a = Entry("zImage");
  WriteList(a + "\n");
  // Only the next check is affected, and the following one passes again.
  appliance::SetCksumFault(1);
  EXPECT_EQ(Check(), VLIBC_ERR_CHECKSUM_MISMATCH);
  EXPECT_EQ(Check(), 0);
}

TEST_F(CksumList, FilesWithoutContentVerifyByType) {
  // The link's target is 12 characters, the size its list lines give.
  ASSERT_EQ(symlink("twelve-chars", InDir("link").c_str()), 0);
  ASSERT_EQ(mkfifo(InDir("fifo").c_str(), 0600), 0);
  struct stat boot{};
  ASSERT_EQ(stat("/dev/vexaboot1", &boot), 0);
  ASSERT_EQ(mknod(InDir("blockdev").c_str(), S_IFBLK | 0600, boot.st_rdev), 0);
  ASSERT_EQ(mknod(InDir("chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  appliance::WriteFile(InDir("empty"), "");
  const std::string empty = EntryFor("empty");
  const std::string lines = "0 12 link 20 8\n"
                            "0 0 fifo 999 1824\n"
                            "0 0 blockdev 0 2552\n"
                            "0 0 chardev 5 1814\n" +
                            empty + "\n";
  WriteList(lines);
  EXPECT_EQ(Check(), 0);
  // The link's report is "0 <its length>".
  WriteList("0 12 link 20 8\n");
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(appliance::ReadFile(kScratch), "0 12\n");
  // The fifo passes with listed value 1 as well as with 999 above, and its report is "0 0".
  WriteList("0 0 fifo 1 1824\n");
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(appliance::ReadFile(kScratch), "0 0\n");
  // For the link, the fifth field and then the CRC are still compared.
  WriteList("0 12 link 20 9\n");
  EXPECT_EQ(Check(), VLIBC_ERR_CHECKSUM_MISMATCH);
  WriteList("1 12 link 20 8\n");
  EXPECT_EQ(Check(), VLIBC_ERR_CHECKSUM_MISMATCH);
}

TEST_F(CksumList, MissingListOrDirectory) {
  // No list has been written yet.
  EXPECT_EQ(Check(), VLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(VEXACksumFileListCheck("/tmp/no-such-dir", 0), VLIBC_ERR_OPEN_FAILED);
  // A null or empty directory is refused with VLIBC_ERR_NO_PATH.
  EXPECT_EQ(VEXACksumDirCheck(nullptr), VLIBC_ERR_NO_PATH);
  EXPECT_EQ(VEXACksumDirCheck(""), VLIBC_ERR_NO_PATH);
  EXPECT_EQ(VEXACksumFileListCheck(nullptr, 0), VLIBC_ERR_NO_PATH);
}

TEST_F(CksumList, ListThatIsNoRegularFileIsRefusedWithoutWaiting) {
  alarm(30);  // a check that waited on the FIFO would hang here
  struct Case {
    const char *what;
    void (*plant)(const char *at);
  } cases[] = {
      {"a FIFO", [](const char *at) { ASSERT_EQ(mkfifo(at, 0666), 0); }},
      {"a link to a FIFO",
       [](const char *at) {
         ASSERT_EQ(mkfifo("/tmp/fifo", 0666), 0);
         ASSERT_EQ(symlink("/tmp/fifo", at), 0);
       }},
      {"a link to an endless device", [](const char *at) { ASSERT_EQ(symlink("/dev/zero", at), 0); }},
      {"a directory", [](const char *at) { ASSERT_EQ(mkdir(at, 0755), 0); }},
  };
  const std::string list = InDir("checksum.vexa");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(list.c_str());
    // Both entry points refuse every kind with VLIBC_ERR_OPEN_FAILED.
    EXPECT_EQ(Check(), VLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(VEXACksumDirCheck(kDir), VLIBC_ERR_OPEN_FAILED);
    // This removes the planted list and the FIFO that the second case uses.
    appliance::Run({"rm", "-rf", list, "/tmp/fifo"});
  }
  alarm(0);
}

TEST_F(CksumList, PlantedScratchLinkIsNotWrittenThrough) {
  appliance::WriteFile("/tmp/victim", "keep me\n");
  // A link at the scratch path points at another file.
  ASSERT_EQ(symlink("/tmp/victim", kScratch), 0);
  WriteList(Entry("rd.gz") + "\n");
  EXPECT_EQ(Check(), 0);
  // The victim keeps its text, so the report did not go through the link.
  EXPECT_EQ(appliance::ReadFile("/tmp/victim"), "keep me\n");
  struct stat st{};
  ASSERT_EQ(lstat(kScratch, &st), 0);
  // The link was replaced by a regular file owned by root.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0U);
}

TEST_F(CksumList, ForeignScratchFileIsReplaced) {
  appliance::WriteFile(kScratch, "0 0\n", 0666);
  // The scratch file is owned by uid 1000 and writable by all.
  ASSERT_EQ(chown(kScratch, 1000, 1000), 0);
  WriteList(Entry("rd.gz") + "\n");
  EXPECT_EQ(Check(), 0);
  struct stat st{};
  ASSERT_EQ(lstat(kScratch, &st), 0);
  // Root now owns it, so it was replaced, not rewritten.
  EXPECT_EQ(st.st_uid, 0U);
}

TEST_F(CksumList, ScratchFileIsWritableOnlyByItsOwner) {
  // Between the report and its comparison nobody else may rewrite it, even
  // when the caller runs without a umask.
  WriteList(Entry("rd.gz") + "\n");
  // With umask 0, the process mask cannot hide group or other write bits that the check itself
  // would set.
  const mode_t old = umask(0);
  EXPECT_EQ(Check(), 0);
  umask(old);
  struct stat st{};
  ASSERT_EQ(lstat(kScratch, &st), 0);
  // Neither group nor others may write to the file.
  EXPECT_EQ(st.st_mode & 022, 0U);
}

// A stream that gives one good line and then fails.
struct FailingSource {
  // The text the first read serves. served flips to true after that read.
  std::string first;
  bool served = false;
};

// The first call copies up to size bytes of first. Every later call fails with EIO.
ssize_t FailingRead(void *cookie, char *buffer, size_t size) {
  auto *source = static_cast<FailingSource *>(cookie);
  if (source->served) {
    errno = EIO;
    return -1;
  }
  source->served = true;
  // A buffer smaller than the line gets only its start, and the rest is never served.
  const size_t n = std::min(size, source->first.size());
  memcpy(buffer, source->first.data(), n);
  return static_cast<ssize_t>(n);
}

TEST_F(CksumList, ReadErrorInTheListFailsTheCheck) {
  FailingSource source{Entry("rd.gz") + "\n"};
  // Only read is supplied; the write, seek and close hooks are null.
  cookie_io_functions_t io{FailingRead, nullptr, nullptr, nullptr};
  FILE *list = fopencookie(&source, "r", io);
  ASSERT_NE(list, nullptr);
  // A read error after one good entry fails the check instead of ending the list as if at its end.
  EXPECT_EQ(vexa::cksum::CheckList(list, kDir, 0), VLIBC_ERR_CHECKSUM_MISMATCH);
  fclose(list);
}

TEST(CksumResultCompare, ComparesTheFirstTwoFields) {
  struct Case {
    std::string scratch;
    const char *crc;
    const char *size;
    int rc;
  };
  // Leading spaces and tabs are skipped, and only the first line's first two fields count. A
  // missing field, a leading blank line, an empty file and a 16-digit CRC all fail.
  const Case cases[] = {
      {"123 45 name\n", "123", "45", 0},
      {" \t123\t45\n", "123", "45", 0},
      {"123 45", "123", "45", 0},
      {"123 45 x\nsecond line\n", "123", "45", 0},
      {"123 46 x\n", "123", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"124 45 x\n", "123", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"123\n", "123", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"\n123 45\n", "123", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"", "123", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
      {"1234567890123456 45\n", "1234567890123456", "45", VLIBC_ERR_CHECKSUM_MISMATCH},
  };
  for (const Case &c : cases) {
    appliance::WriteFile(kScratch, c.scratch);
    EXPECT_EQ(VEXACksumResultCompare(c.crc, c.size), c.rc) << "[" << c.scratch << "]";
  }
}

TEST(CksumResultCompare, OnlyARegularScratchFileIsRead) {
  appliance::WriteFile("/tmp/planted", "1 2\n");
  struct Case {
    const char *what;
    void (*plant)();
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"link", [] { ASSERT_EQ(symlink("/tmp/planted", kScratch), 0); }},
      // Nobody writes into a planted FIFO: it must not hold the check up.
      {"fifo", [] { ASSERT_EQ(mkfifo(kScratch, 0666), 0); }},
      {"directory", [] { ASSERT_EQ(mkdir(kScratch, 0777), 0); }},
  };
  for (const Case &c : cases) {
    c.plant();
    // alarm(10) ends the test process if opening the FIFO blocks.
    alarm(10);
    EXPECT_EQ(VEXACksumResultCompare("1", "2"), VLIBC_ERR_OPEN_FAILED) << c.what;
    alarm(0);
    // remove deletes the file, link, FIFO or empty directory before the next case.
    remove(kScratch);
  }
}

}  // namespace
