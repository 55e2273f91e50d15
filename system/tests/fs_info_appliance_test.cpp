// Mounted file systems, on real mounts of a fresh appliance per test.
#include <appliance.h>
#include <appliance_volumes.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

// Number of system-log messages at level that match the whole pattern.
int CountLog(const std::string &pattern, int level) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if ((line.priority & LOG_PRIMASK) == level && std::regex_match(line.message, re)) ++count;
  return count;
}

int CountLogAnyLevel(const std::string &pattern) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if (std::regex_match(line.message, re)) ++count;
  return count;
}

// The options the mount table shows for the last entry at path.
std::string MountOptions(const std::string &path) {
  std::ifstream mounts("/proc/mounts");
  std::string line, options;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type, opts;
    fields >> source >> target >> type >> opts;
    // The loop keeps overwriting, so the last entry for a path wins, which is the top mount where
    // mounts are stacked.
    if (target == path) options = opts;
  }
  return options;
}

std::vector<std::string> MountPoints() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  std::vector<std::string> points;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    fields >> source >> target >> type;
    // aufs entries are dropped, which is what the unfiltered path enumeration below is compared
    // against.
    if (type != "aufs") points.push_back(target);
  }
  return points;
}

class List {
 public:
  // Each item has to insert with a non-negative result. address() hands out the wrapper's own
  // slot, so if a call puts a new list there, that new list is the one freed.
  explicit List(const std::vector<std::string> &items = {}) : list_(VLIBCListAlloc(512)) {
    for (const std::string &item : items) EXPECT_GE(VLIBCListInsert(&list_, item.c_str()), 0);
  }
  ~List() { VLIBCListFree(list_); }
  VLIBCList *get() { return list_; }
  VLIBCList **address() { return &list_; }
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    // Items are read up to nItem, in insertion order.
    for (int i = 0; i < list_->nItem; ++i) items.emplace_back(VLIBCListGet(list_, i));
    return items;
  }

 private:
  VLIBCList *list_;
};

// The result of FSInfoGetAll, given back whatever the test finds.
struct Slots {
  FS_INFO **array = nullptr;
  // The test has to set size to the number of requested paths, because FSInfoGetAll returns the
  // number of records, not the number of slots. Null slots are passed to VEXAFSInfoFree like the
  // others.
  int size = 0;
  ~Slots() {
    if (array == nullptr) return;
    for (int i = 0; i < size; ++i) VEXAFSInfoFree(array[i]);
    free(array);
  }
};

struct Expected {
  const char *path;
  // A null device means the slot for this path must stay null.
  const char *device;  // null: no record in the slot
  int state;
  int type;
};

TEST(FSInfoGetAll, OneRequestListOverEveryKindOfMountPoint) {
  appliance::MountTmpfs("/mnt/rw", 1024, false, "rwtmp", "nr_inodes=100");
  appliance::MountTmpfs("/mnt/ro", 512, true, "rotmp");
  appliance::AddFileSystemDevice("md0", 8);
  appliance::MountDevice("md0", "/mnt/asext4", "ext4");
  appliance::AddFileSystemDevice("sda4", 8);
  appliance::MountDevice("sda4", "/mnt/asext2", "ext2", false, "errors=remount-ro");
  // The option must really be on the mount; the expected state of 1 shows that "remount-ro" inside
  // the options does not make the mount read-only.
  ASSERT_NE(MountOptions("/mnt/asext2").find("errors=remount-ro"), std::string::npos);
  // Hidden: a mount whose directory a later mount on its parent covers.
  appliance::MountTmpfs("/mnt/outer/inner", 64, false, "hidden");
  appliance::MountTmpfs("/mnt/outer", 64, false, "outer");
  // Stacked: the table lists the mount point twice, the top one counts.
  appliance::MountTmpfs("/mnt/stack", 1024, false, "lower");
  appliance::MountTmpfs("/mnt/stack", 2048, false, "upper");
  // Stacked over a kind not reported: the earlier entry's record stays.
  appliance::AddFileSystemDevice("sdb", 8);
  appliance::MountDevice("sdb", "/mnt/kept", "ext4");
  appliance::MountDevice("none", "/mnt/kept", "ramfs");
  // Only the lines logged by the call under test are counted.
  appliance::ClearSyslog();

  // Not in the table's order, so the search wraps around.
  const std::vector<Expected> expected = {
      {"/mnt/stack", "upper", 1, 1},
      {"/mnt/asext2", "/dev/sda4", 1, 1},
      {"/mnt/rw", "rwtmp", 1, 1},
      {"/", nullptr, 0, 0},  // an overlay: no record and no line
      {"/mnt/ro", "rotmp", 2, 1},
      {"/mnt/outer/inner", nullptr, 0, 0},
      {"/mnt", nullptr, 0, 0},
      {"/mnt/asext4", "/dev/md0", 1, 2},
      {"/no/such/dir", nullptr, 0, 0},
      {"/mnt/kept", "/dev/sdb", 1, 2},
      {"/mnt/outer", "outer", 1, 1},
  };
  std::vector<std::string> paths;
  for (const Expected &e : expected) paths.push_back(e.path);
  List request(paths);
  // The slot count is the request's item count, so the destructor visits every slot.
  Slots slots{nullptr, request.get()->nItem};
  const int count = FSInfoGetAll(request.get(), &slots.array);
  ASSERT_NE(slots.array, nullptr);

  int records = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const FS_INFO *info = slots.array[i];
    if (expected[i].device == nullptr) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ++records;
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szMountPath, expected[i].path);
    EXPECT_STREQ(info->szDevice, expected[i].device);
    EXPECT_EQ(info->state, expected[i].state);
    EXPECT_EQ(info->type, expected[i].type);
  }
  // The return value counts only the filled slots.
  EXPECT_EQ(count, records);

  const FS_INFO *rw = slots.array[2];
  ASSERT_NE(rw, nullptr);
  // A 1024 KiB tmpfs reports 1048576 bytes. nr_inodes=100 gives 100 inodes, and the root directory
  // uses one of them.
  EXPECT_EQ(rw->totalBytes, 1048576u);
  EXPECT_EQ(rw->availBytes, 1048576u);
  EXPECT_EQ(rw->totalInodes, 100u);
  EXPECT_EQ(rw->freeInodes, 99u);  // the root directory
  EXPECT_EQ(slots.array[0]->totalBytes, 2u * 1048576u);

  EXPECT_EQ(CountLog(R"(fs_info_get:\d+ Failed to statfs /mnt/outer/inner)", LOG_ERR), 1);
  // The statfs failure is the only line the call logs.
  EXPECT_EQ(CountLogAnyLevel("fs_info_get.*"), 1);
}

TEST(FSInfoGetAll, APathRequestedTwiceGetsOneRecord) {
  appliance::MountTmpfs("/mnt/twice", 64);
  List request({"/mnt/twice", "/mnt/other", "/mnt/twice"});
  Slots slots{nullptr, 3};
  ASSERT_EQ(FSInfoGetAll(request.get(), &slots.array), 1);
  ASSERT_NE(slots.array, nullptr);
  // The duplicate path fills exactly one of its two slots; which one is not fixed.
  EXPECT_EQ((slots.array[0] != nullptr) + (slots.array[2] != nullptr), 1);
  EXPECT_EQ(slots.array[1], nullptr);
}

TEST(FSInfoGetAll, ALongMountPointIsCutInTheRecordButMeasuredWhole) {
  // The path is 306 characters. The record keeps the first 255, while the sizes come from the
  // mount at the whole path, with no log line.
  const std::string path = "/mnt/" + std::string(200, 'a') + "/" + std::string(100, 'b');
  appliance::MountTmpfs(path, 128, false, "long");
  appliance::ClearSyslog();
  List request({path});
  Slots slots{nullptr, 1};
  ASSERT_EQ(FSInfoGetAll(request.get(), &slots.array), 1);
  ASSERT_NE(slots.array[0], nullptr);
  EXPECT_EQ(slots.array[0]->szMountPath, path.substr(0, 255));
  EXPECT_STREQ(slots.array[0]->szDevice, "long");
  EXPECT_EQ(slots.array[0]->totalBytes, 128u * 1024u);
  EXPECT_EQ(CountLogAnyLevel("fs_info_get.*"), 0);
}

TEST(FSInfoGetAll, AnEmptyListGivesNoRecordsAndAnArrayToFree) {
  List request;
  Slots slots;
  EXPECT_EQ(FSInfoGetAll(request.get(), &slots.array), 0);
  // Even with no records an array is returned, and the caller must free it.
  EXPECT_NE(slots.array, nullptr);
}

TEST(FSInfoGetAll, NullArgumentsFailWithTheirLineAndLeaveTheErrorRecord) {
  VLIBCErrSet(0x1100, "earlier", 7);
  // The array pointer starts pointing at itself, so a non-null start shows that the failing call
  // writes nullptr.
  FS_INFO **array = reinterpret_cast<FS_INFO **>(&array);
  EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
  EXPECT_EQ(array, nullptr);
  List request({"/"});
  EXPECT_EQ(FSInfoGetAll(request.get(), nullptr), -1);
  EXPECT_EQ(CountLog(R"(fs_info_get:\d+ null input found in FSInfoGetAll\(\))", LOG_ERR), 2);
  // The error record set before the calls survives both failures.
  EXPECT_EQ(VLIBCErrGet(), 0x1100);
  EXPECT_STREQ(VLIBCErrFileGet(), "earlier");
}

TEST(VEXAFSInfoGet, AMountPointGivesItsRecordAndAnyOtherPathNull) {
  appliance::MountTmpfs("/tmpRoot", 256, false, "/dev/sda1");
  FS_INFO *info = nullptr;
  ASSERT_EQ(VEXAFSInfoGet("/tmpRoot", &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->szDevice, "/dev/sda1");
  EXPECT_EQ(info->totalBytes, 256u * 1024u);
  VEXAFSInfoFree(info);

  // A path must match a mount point exactly. A trailing slash, a plain directory or a missing path
  // gives 0 and writes nullptr.
  for (const char *path : {"/tmp/bootmnt", "/tmpRoot/", "/no/such"}) {
    SCOPED_TRACE(path);
    FS_INFO *none = reinterpret_cast<FS_INFO *>(&none);
    EXPECT_EQ(VEXAFSInfoGet(path, &none), 0);
    EXPECT_EQ(none, nullptr);
  }
  // Freeing a null record is accepted.
  VEXAFSInfoFree(nullptr);
}

TEST(VEXAFSInfoGet, NullArgumentsFailWithTheirLine) {
  FS_INFO *untouched = reinterpret_cast<FS_INFO *>(&untouched);
  FS_INFO *const before = untouched;
  EXPECT_EQ(VEXAFSInfoGet(nullptr, &untouched), -1);
  // A null path leaves the output untouched.
  EXPECT_EQ(untouched, before);
  EXPECT_EQ(VEXAFSInfoGet("/", nullptr), -1);
  EXPECT_EQ(CountLog(R"(fs_info_get:\d+ bad parameter)", LOG_ERR), 2);
}

class VEXAFSPathEnumTest : public testing::Test {
 protected:
  void SetUp() override {
    appliance::MountTmpfs("/volume1", 64);
    // /volume2 and /volumeSATA1 are mounted read-only, and /other does not share the "/volume"
    // prefix.
    appliance::MountTmpfs("/volume2", 64, true);
    appliance::MountTmpfs("/volumeUSB1", 64);
    appliance::MountTmpfs("/volume10", 64);
    appliance::MountTmpfs("/volumeSATA1", 64, true);
    appliance::MountTmpfs("/volumeGluster2", 64);
    appliance::MountTmpfs("/other", 64);
    appliance::ClearSyslog();
  }
};

TEST_F(VEXAFSPathEnumTest, FiltersTakeMountPointsInTableOrder) {
  // A filter is a prefix and a state: 1 takes read-write mounts, 2 read-only, and 0 or 3 both. A
  // null prefix matches every mount point.
  const VEXAFSPathFilter rw{"/volume", 1}, ro{"/volume", 2}, any{"/volume", 0}, both{"/volume", 3},
      anyRo{nullptr, 2};
  const struct {
    const char *name;
    const VEXAFSPathFilter *filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"read-write volumes", &rw, {"/volume1", "/volumeUSB1", "/volume10", "/volumeGluster2"}},
      {"read-only volumes", &ro, {"/volume2", "/volumeSATA1"}},
      {"any volume", &any, {"/volume1", "/volume2", "/volumeUSB1", "/volume10", "/volumeSATA1", "/volumeGluster2"}},
      {"rw and ro volumes", &both, {"/volume1", "/volume2", "/volumeUSB1", "/volume10", "/volumeSATA1", "/volumeGluster2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The list starts with "kept", so the results have to be appended after it, not written over
    // it.
    List list({"kept"});
    ASSERT_EQ(VEXAFSPathEnum(c.filter, list.address()), 0);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list.Items(), expected);
  }

  List all;
  ASSERT_EQ(VEXAFSPathEnum(nullptr, all.address()), 0);
  // With no filter at all, every mount point except aufs comes back in table order.
  EXPECT_EQ(all.Items(), MountPoints());

  List readOnly;
  ASSERT_EQ(VEXAFSPathEnum(&anyRo, readOnly.address()), 0);
  // Other system mounts may be read-only too, so only membership is checked.
  const std::vector<std::string> items = readOnly.Items();
  EXPECT_NE(std::find(items.begin(), items.end(), "/volume2"), items.end());
  EXPECT_EQ(std::find(items.begin(), items.end(), "/volume1"), items.end());
  EXPECT_EQ(CountLogAnyLevel("fs_path_enum.*"), 0);
}

TEST_F(VEXAFSPathEnumTest, AMountPointListedTwiceIsAppendedTwice) {
  // The prefix "/volume1" also matches /volume10, and the second /volume1 mount appears after it
  // in the table.
  appliance::MountTmpfs("/volume1", 64);
  const VEXAFSPathFilter rw{"/volume1", 1};
  List list;
  ASSERT_EQ(VEXAFSPathEnum(&rw, list.address()), 0);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"/volume1", "/volume10", "/volume1"}));
}

TEST_F(VEXAFSPathEnumTest, ABigListGrowsAndKeepsEveryEntry) {
  // Sixty long names, plus /volume1 and /volume10, make 62 read-write matches.
  for (int i = 0; i < 60; ++i) appliance::MountTmpfs("/volume1" + std::string(40, 'x') + std::to_string(i), 16);
  const VEXAFSPathFilter rw{"/volume1", 1};
  List list;
  ASSERT_EQ(VEXAFSPathEnum(&rw, list.address()), 0);
  EXPECT_EQ(list.Items().size(), 62u);
}

TEST(VEXAFSPathEnum, NullListsFailWithTheirLineAtDebugLevel) {
  EXPECT_EQ(VEXAFSPathEnum(nullptr, nullptr), -1);
  VLIBCList *none = nullptr;
  // A null list, or a pointer to a null list, is refused and logged at debug level.
  EXPECT_EQ(VEXAFSPathEnum(nullptr, &none), -1);
  EXPECT_EQ(CountLog(R"(fs_path_enum:\d+ bad parameter)", LOG_DEBUG), 2);
}

TEST(VEXAFSGetFSAvailSize, AvailableBytesFollowWhatIsWritten) {
  appliance::MountTmpfs("/volume1", 1024);
  EXPECT_EQ(VEXAFSGetFSAvailSize("/volume1"), 1048576u);
  // A missing path gives 0. A path inside the mount gives the mount's free space.
  EXPECT_EQ(VEXAFSGetFSAvailSize("/volume1/no/such/file"), 0u);

  appliance::WriteFile("/volume1/quarter", std::string(256 * 1024, 'q'));
  // Writing 256 KiB of the 1024 KiB leaves 768 KiB.
  EXPECT_EQ(VEXAFSGetFSAvailSize("/volume1"), 768u * 1024u);
  EXPECT_EQ(VEXAFSGetFSAvailSize("/volume1/quarter"), 768u * 1024u);

  // Full.
  const int fd = open("/volume1/fill", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  // Writing stops at the first failure or zero-length write, which on a full tmpfs leaves no
  // space.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  EXPECT_EQ(VEXAFSGetFSAvailSize("/volume1"), 0u);
  EXPECT_EQ(CountLogAnyLevel("fs_get_fs_avail_size.*"), 0);
}

TEST(VEXAFSGetFSAvailSize, ANullPathIsLoggedWithoutAColon) {
  EXPECT_EQ(VEXAFSGetFSAvailSize(nullptr), 0u);
  // This message puts the line number in parentheses with no colon, unlike the other tags.
  EXPECT_EQ(CountLog(R"(fs_get_fs_avail_size\(\d+\)bad parameter)", LOG_ERR), 1);
}

}  // namespace
