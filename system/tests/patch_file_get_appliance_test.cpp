// The list of a patch's plain files: what is left out, in which order the
// names come and what happens when they do not fit.
#include <appliance.h>
#include <appliance_disks.h>
#include <appliance_volumes.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

constexpr char kDir[] = "/tmp/patch";
// Width in bytes of one name slot; the capacity passed to the function is a byte count, so room
// for n whole slots is n * kSlot.
constexpr int kSlot = VEXA_PATCH_FILE_NAME_SIZE;
// Rows in slots_; List never reads more than this many names, whatever count the call reports.
constexpr int kSlots = 32;

// What one call gives: the result, the count and the stored names.
struct Listing {
  int rc;
  int count;
  std::vector<std::string> names;
};

// Untouched slots and counts keep these, so an overrun or a stray write shows.
constexpr char kCanary = 'x';
// Count value set before each call, so a call that never writes the count is visible afterwards.
constexpr int kUntouched = -99;

class PatchFileList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    // mkdir must succeed, so kDir must not exist when a test starts; each test then fills it
    // itself.
    ASSERT_EQ(mkdir(kDir, 0755), 0);
  }

  static void AddFile(const std::string &name, const std::string &content = "data") {
    appliance::WriteFile(std::string(kDir) + "/" + name, content);
  }

  // The names of dir's entries in the order readdir gives them.
  static std::vector<std::string> DirectoryOrder(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on failure an
    // empty list is returned.
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return names;
    while (const dirent *entry = readdir(d)) names.push_back(entry->d_name);
    closedir(d);
    return names;
  }

  // The expected names, in the directory's own order.
  static std::vector<std::string> InDirectoryOrder(const std::set<std::string> &eligible,
                                                   const std::string &dir = kDir) {
    std::vector<std::string> ordered;
    for (const std::string &name : DirectoryOrder(dir))
      if (eligible.count(name)) ordered.push_back(name);
    return ordered;
  }

  Listing List(int capacity, const char *dir = kDir) {
    // Every byte of every slot is reset to the canary before each call, so SlotUntouched can
    // detect a write past the reported count.
    std::memset(slots_, kCanary, sizeof slots_);
    Listing listing{0, kUntouched, {}};
    listing.rc = VEXASystemPatchFileGet(dir, slots_, capacity, &listing.count);
    // max(count, 0) stops a negative or untouched count (-99) from reading anything, and i <
    // kSlots keeps the loop inside slots_.
    for (int i = 0; i < std::max(listing.count, 0) && i < kSlots; ++i)
      listing.names.push_back(slots_[i]);
    return listing;
  }

  // Whether slot i still holds nothing but the canary.
  bool SlotUntouched(int i) const {
    // All kSlot bytes are checked, so even a lone terminator written into the slot counts as a
    // write.
    return std::all_of(slots_[i], slots_[i] + kSlot, [](char c) { return c == kCanary; });
  }

  char slots_[kSlots][kSlot];
};

TEST_F(PatchFileList, ListsOnlyPlainFilesThatAreNotPayloadsInDirectoryOrder) {
  // Four payload names in their exact case, plus case variants that must still be listed.
  for (const char *name : {"hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa",
                           "RedBoot.msys", "VERSION", "zImage", "HDA1.TGZ", "redboot.msys"})
    AddFile(name);
  ASSERT_EQ(mkdir("/tmp/patch/packages", 0755), 0);
  ASSERT_EQ(symlink("VERSION", "/tmp/patch/version.link"), 0);
  ASSERT_EQ(symlink("/nowhere", "/tmp/patch/dangling.link"), 0);
  ASSERT_EQ(mkfifo("/tmp/patch/fifo", 0644), 0);

  // Room for all kSlots slots, so no name is refused for lack of space here.
  const Listing listing = List(kSlots * kSlot);
  EXPECT_EQ(listing.rc, 0);
  // The exclusions are exact and case-sensitive; links, FIFOs and
  // directories are never listed.
  EXPECT_EQ(listing.names, InDirectoryOrder({"VERSION", "zImage", "HDA1.TGZ", "redboot.msys"}));
  EXPECT_EQ(listing.count, 4);
  // Slot 4, just after the four listed names, must keep the canary.
  EXPECT_TRUE(SlotUntouched(4));
}

TEST_F(PatchFileList, AFurtherFileWithoutASlotFailsAndKeepsTheNamesStored) {
  struct Case {
    const char *what;
    // Number of plain, listable files made for the case.
    int eligible;
    // Byte capacity passed to the call; only whole slots hold names.
    int capacity;
    int rc;
    int count;
  } cases[] = {
      {"three names, two slots", 3, 2 * kSlot, -7, 2},
      {"two names, two slots: no further name comes", 2, 2 * kSlot, 0, 2},
      {"three names, three slots", 3, 3 * kSlot, 0, 3},
      {"a capacity ending inside the second slot holds one name", 2, 100, -7, 1},
      {"a capacity below one slot holds none", 1, kSlot - 1, -7, 0},
      {"no names need no slot", 0, kSlot - 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is rebuilt for each case so no file carries over from the one before.
    appliance::Run({"/bin/rm", "-rf", kDir});
    ASSERT_EQ(mkdir(kDir, 0755), 0);
    std::set<std::string> names;
    for (int i = 0; i < c.eligible; ++i) names.insert("file" + std::to_string(i));
    for (const std::string &name : names) AddFile(name);
    // This entry also keeps the directory non-empty in the zero-name case.
    AddFile("hda1.tgz");  // excluded names take no slot
    // Cleared so the syslog check below sees only this call's lines.
    appliance::ClearSyslog();

    const Listing listing = List(c.capacity);
    EXPECT_EQ(listing.rc, c.rc);
    EXPECT_EQ(listing.count, c.count);
    const std::vector<std::string> all = InDirectoryOrder(names);
    // Names are stored in directory order until one does not fit, so the expected list is the
    // first c.count names.
    EXPECT_EQ(listing.names, std::vector<std::string>(all.begin(), all.begin() + c.count));
    // The slot right after the stored names; with a capacity below one slot and count 0, this is
    // slot 0.
    EXPECT_TRUE(SlotUntouched(c.count)) << "a slot past the capacity was written";
    // The error line appears exactly in the cases that return -7.
    EXPECT_EQ(appliance::SyslogContains(
                  R"(^lib/system/system_patch_file_get:\d+ not enough space for rgszPathInfo\[\]\[\]$)",
                  LOG_ERR),
              c.rc == -7);
  }
}

TEST_F(PatchFileList, BadArgumentsFailBeforeTheDirectoryIsOpened) {
  AddFile("VERSION");
  // Shared by every case that passes a count pointer; it is reset before each call.
  int count = kUntouched;
  struct Case {
    const char *what;
    const char *dir;
    bool array;
    int capacity;
    int *count;
  } cases[] = {
      {"capacity 0", kDir, true, 0, &count},
      {"negative capacity", kDir, true, -64, &count},
      {"null count", kDir, true, 2048, nullptr},
      {"null array", kDir, false, 2048, &count},
      {"null directory", nullptr, true, 2048, &count},
      {"null directory that would also fail to open", nullptr, true, 0, &count},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::ClearSyslog();
    count = kUntouched;
    // c.array selects the real slots or a null array.
    EXPECT_EQ(VEXASystemPatchFileGet(c.dir, c.array ? slots_ : nullptr, c.capacity, c.count), -1);
    EXPECT_EQ(count, kUntouched);
    EXPECT_TRUE(appliance::SyslogContains(
        R"(^lib/system/system_patch_file_get:\d+ parameter cannot be NULL$)", LOG_ERR));
    // No open failure is logged, which shows the directory was never opened.
    EXPECT_FALSE(appliance::SyslogContains("failed to open", LOG_ERR));
  }
}

TEST_F(PatchFileList, AMissingDirectoryGivesMinusFiveAndLeavesTheCount) {
  // A missing path and a path to a regular file; neither can be opened as a directory.
  for (const char *dir : {"/tmp/no-such-patch", "/tmp/patch/VERSION"}) {
    SCOPED_TRACE(dir);
    AddFile("VERSION");
    appliance::ClearSyslog();
    const Listing listing = List(2048, dir);
    EXPECT_EQ(listing.rc, -5);
    // On an open failure the count pointer is not written.
    EXPECT_EQ(listing.count, kUntouched);
    EXPECT_TRUE(appliance::SyslogContains(
        std::string(R"(^lib/system/system_patch_file_get:\d+ failed to open )") + dir + " directory$",
        LOG_ERR));
  }
}

TEST_F(PatchFileList, ANameTooLongForItsSlotIsRefusedLikeAFullArray) {
  // longest plus its terminator fills one slot exactly; tooLong needs one byte more.
  const std::string longest(kSlot - 1, 'a'), tooLong(kSlot, 'b');
  AddFile(longest);
  Listing listing = List(2048);
  EXPECT_EQ(listing.rc, 0);
  EXPECT_EQ(listing.names, std::vector<std::string>{longest});

  AddFile(tooLong);
  appliance::ClearSyslog();
  listing = List(2048);
  EXPECT_EQ(listing.rc, -7);
  // Whatever came before the long name in the directory stays listed; the
  // long name itself is never stored, not even cut.
  const std::vector<std::string> order = InDirectoryOrder({longest, tooLong});
  // The outcome depends on which of the two names readdir returns first.
  const bool longestFirst = order.front() == longest;
  EXPECT_EQ(listing.count, longestFirst ? 1 : 0);
  if (longestFirst) {
    EXPECT_EQ(listing.names, std::vector<std::string>{longest});
  }
  EXPECT_TRUE(SlotUntouched(listing.count));
  EXPECT_TRUE(appliance::SyslogContains(R"(not enough space for rgszPathInfo\[\]\[\]$)", LOG_ERR));
}

TEST_F(PatchFileList, AFileSystemThatReportsNoFileTypesListsNothing) {
  // An ext2 file system without the file-type feature, so readdir cannot report entry types.
  appliance::AddExt2DeviceWithoutFileTypes("sda1", 8);
  appliance::MountDevice("sda1", "/mnt/patch");
  appliance::WriteFile("/mnt/patch/VERSION", "unique=\"x\"\n");
  appliance::WriteFile("/mnt/patch/zImage", "kernel");
  DIR *d = opendir("/mnt/patch");
  ASSERT_NE(d, nullptr);
  while (const dirent *entry = readdir(d)) EXPECT_EQ(entry->d_type, DT_UNKNOWN) << entry->d_name;
  closedir(d);

  const Listing listing = List(2048, "/mnt/patch");
  EXPECT_EQ(listing.rc, 0);
  // Entries whose type is unknown are not listed, so the two regular files yield count 0.
  EXPECT_EQ(listing.count, 0);
  appliance::Unmount("/mnt/patch");
}

}  // namespace
