// Mount point lists that cannot grow: VLIBCListExpand is replaced in this
// executable by one that always fails, as it does when memory runs out.
#include <appliance.h>
#include <appliance_volumes.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "vexa.h"

VLIBCList *VLIBCListExpand(VLIBCList *) { return nullptr; }

namespace {

int CountLog(const std::string &pattern, int level) {
  const std::regex re(pattern);
  int count = 0;
  for (const appliance::SyslogLine &line : appliance::SyslogLines())
    if ((line.priority & LOG_PRIMASK) == level && std::regex_match(line.message, re)) ++count;
  return count;
}

std::vector<std::string> Items(const VLIBCList *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(VLIBCListGet(list, i));
  return items;
}

// A list with room for "/volume1" (18 bytes with its slot) but not for
// "/volume1b" after it. "/VOLUME1" sorts among the answer's items where
// case is ignored: they must come out again, not it.
VLIBCList *NearlyFullList(int sortMode) {
  VLIBCList *list = VLIBCListAlloc(512);
  list->sortMode = sortMode;
  EXPECT_GE(VLIBCListInsert(&list, "/VOLUME1"), 0);
  while (list->cbFree >= 28) EXPECT_GE(VLIBCListInsert(&list, "y"), 0);
  EXPECT_GE(list->cbFree, 18);
  return list;
}

TEST(VEXAFSPathEnum, AnAnswerThatDoesNotFitLeavesTheListAsItWas) {
  appliance::MountTmpfs("/volume1", 64);
  appliance::MountTmpfs("/volume1b", 64);
  const VEXAFSPathFilter volume1{"/volume1", 1};
  for (int sortMode : {VLIBC_LIST_UNSORTED, VLIBC_LIST_SORTED, VLIBC_LIST_SORTED_NOCASE}) {
    SCOPED_TRACE(sortMode);
    appliance::ClearSyslog();
    VLIBCList *list = NearlyFullList(sortMode);
    const std::vector<std::string> before = Items(list);
    EXPECT_EQ(VEXAFSPathEnum(&volume1, &list), -1);
    EXPECT_EQ(Items(list), before);
    EXPECT_EQ(CountLog(R"(fs_path_enum:\d+ Failed to append /volume1b to list)", LOG_DEBUG), 1);
    VLIBCListFree(list);
  }
}

TEST(VEXAFSPathEnum, AnAnswerThatCannotBeGatheredLeavesTheListAsItWas) {
  for (int i = 0; i < 30; ++i) appliance::MountTmpfs("/volume1" + std::string(40, 'x') + std::to_string(i), 16);
  const VEXAFSPathFilter volumes{"/volume1", 1};
  VLIBCList *list = VLIBCListAlloc(512);
  ASSERT_GE(VLIBCListInsert(&list, "kept"), 0);
  EXPECT_EQ(VEXAFSPathEnum(&volumes, &list), -1);
  EXPECT_EQ(Items(list), std::vector<std::string>{"kept"});
  EXPECT_EQ(CountLog(R"(fs_path_enum:\d+ Failed to append /volume1x+\d+ to list)", LOG_DEBUG), 1);
  VLIBCListFree(list);
}

TEST(VEXAFSInfoGet, APathThatCannotBeRequestedFailsWithoutReadingASlot) {
  const std::string path = "/" + std::string(2000, 'p');
  FS_INFO *untouched = reinterpret_cast<FS_INFO *>(&untouched);
  FS_INFO *const before = untouched;
  EXPECT_EQ(VEXAFSInfoGet(path.c_str(), &untouched), -1);
  EXPECT_EQ(untouched, before);
  EXPECT_EQ(CountLog(R"(fs_info_get:\d+ Failed to add /p+ to the request list)", LOG_ERR), 1);
}

}  // namespace
