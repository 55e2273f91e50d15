/*
 * Checks the VLIBCList string list, whose header, item pointer slots and item strings share one
 * block that the insert calls may replace with a larger one, so they take the list's address. The
 * tests read the header fields cbSize, cbFree, nItem and the string pointers directly and compare
 * them with costs worked out from kHeader and kSlot, where an item costs one slot plus its string
 * with its NUL. Removals, sorted insertion, searches, joining into a buffer and the error code
 * each call records are checked the same way, after ClearErr resets that code.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "vlibc.h"

namespace {

// Subtracted from cbSize to give an empty block's free bytes, e.g. 512 - 32 = 480.
constexpr int kHeader = 32;  // the list header: four ints and two pointers
// An item costs this slot plus its string and NUL, e.g. "b" costs 8 + 2 = 10 bytes.
constexpr int kSlot = 8;     // one item pointer

// Resets the recorded error code to 0, so the check after the next call sees only what that call
// recorded.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// Reads every item in index order through VLIBCListGet, and gaps come back as empty strings. The
// list must not be null.
std::vector<std::string> Items(const VLIBCList *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(VLIBCListGet(list, i));
  return items;
}

// Owns a list for a test and frees whatever block it ends up in.
struct ListHolder {
  // A size of 0 asks for the smallest block, 512 bytes.
  explicit ListHolder(int size = 0) : list(VLIBCListAlloc(size)) {}
  // Tests that move the list store the new block in list, so this frees the block in use at the
  // end.
  ~ListHolder() { VLIBCListFree(list); }
  VLIBCList *list;
};

}  // namespace

// Sizes up to 512 become 512, and larger ones are kept as asked, 1000 staying 1000 with no
// rounding up. pszStrLow starts one past the block's last byte, and pszEmpty, the shared empty
// string, is that last byte, which cbFree does not count.
TEST(ListAlloc, SizesBelowTheMinimumGiveTheMinimum) {
  struct Case {
    int asked, size;
  } cases[] = {{-5, 512}, {0, 512}, {511, 512}, {512, 512}, {1000, 1000}};
  for (const auto &c : cases) {
    ListHolder h(c.asked);
    ASSERT_NE(h.list, nullptr);
    const char *block = reinterpret_cast<const char *>(h.list);
    EXPECT_EQ(h.list->cbSize, c.size) << c.asked;
    EXPECT_EQ(h.list->nItem, 0);
    EXPECT_EQ(h.list->cbFree, c.size - kHeader);
    EXPECT_EQ(h.list->sortMode, VLIBC_LIST_UNSORTED);
    EXPECT_EQ(h.list->pszStrLow, block + c.size);
    EXPECT_EQ(h.list->pszEmpty, block + c.size - 1);
    EXPECT_EQ(*h.list->pszEmpty, '\0');
  }
}

TEST(ListInsert, DoublesExactlyWhenTheBlockIsFull) {
  ListHolder h;
  // Seven characters, their NUL and one slot: 16 bytes each, so exactly 30
  // fill the 480 free bytes of a 512-byte block.
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    expected.push_back("item" + std::to_string(100 + i));
    ASSERT_EQ(VLIBCListInsert(&h.list, expected.back().c_str()), i);
  }
  // Kept only to compare addresses once the insert has moved the list.
  const VLIBCList *before = h.list;
  EXPECT_EQ(h.list->cbSize, 512);
  EXPECT_EQ(h.list->cbFree, 0);

  expected.push_back("item130");
  // The 31st item needs 16 bytes with none free, so the block doubles once to 1024, and 1024 - 32
  // - 31 * 16 = 496 bytes stay free.
  ASSERT_EQ(VLIBCListInsert(&h.list, "item130"), 30);
  EXPECT_NE(h.list, before);
  EXPECT_EQ(h.list->cbSize, 1024);
  EXPECT_EQ(h.list->cbFree, 1024 - kHeader - 31 * 16);
  EXPECT_EQ(Items(h.list), expected);
  // The first item's string ends on the block's last byte.
  EXPECT_EQ(VLIBCListGet(h.list, 0) + 8, reinterpret_cast<const char *>(h.list) + 1024);
}

// A cost that does not fit makes the block double again and again, each time checking the new free
// space.
TEST(ListInsert, DoublesUntilTheCostFits) {
  // One insert into a fresh 512-byte block (480 bytes free): the string's
  // bytes with its NUL and a slot for every index up to the new one.
  struct Case {
    int index;
    size_t length;
    int size;
  } cases[] = {
      {0, 471, 512},   {0, 472, 1024},    // 480 bytes exactly fit, 481 do not
      {0, 2007, 2048}, {0, 2008, 4096},   // several doublings in one insert
      {58, 1, 512},    {59, 0, 1024},     // gaps cost a slot each
  };
  for (const auto &c : cases) {
    ListHolder h;
    const std::string text(c.length, 's');
    // The cost is length + 1 + (index + 1) * 8. For index 58 and one character, 2 + 59 * 8 = 474
    // fits in 480. For index 59 and an empty string, 1 + 60 * 8 = 481 does not, so the block
    // doubles to 1024 and 1024 - 32 - 481 = 511 bytes stay free. For 2008 characters, 2009 + 8 =
    // 2017 is more than 2048 - 32 = 2016, so the block doubles three times, from 512 to 4096.
    ASSERT_EQ(VLIBCListInsertIdx(&h.list, c.index, text.c_str()), c.index);
    EXPECT_EQ(h.list->cbSize, c.size) << c.index << " " << c.length;
    EXPECT_EQ(h.list->cbFree,
              c.size - kHeader - static_cast<int>(c.length + 1) - (c.index + 1) * kSlot);
    EXPECT_EQ(VLIBCListGet(h.list, c.index), text);
  }
}

// The head insert returns 0 and pushes "b" to index 1, and InsertIdx at 2 puts "c" before "d".
// Four one-character items cost 4 * (8 + 2) = 40 of the 480 bytes.
TEST(ListInsert, PlacesAtHeadMiddleAndEnd) {
  ListHolder h;
  ASSERT_EQ(VLIBCListInsert(&h.list, "b"), 0);
  ASSERT_EQ(VLIBCListInsertHead(&h.list, "a"), 0);
  ASSERT_EQ(VLIBCListInsert(&h.list, "d"), 2);
  ASSERT_EQ(VLIBCListInsertIdx(&h.list, 2, "c"), 2);
  EXPECT_EQ(Items(h.list), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(h.list->cbFree, 512 - kHeader - 4 * (kSlot + 2));
}

// Inserting at 5 into an empty list fills indexes 0 to 4 with gaps that cost a slot each and no
// string bytes. That makes 6 * 8 + 2 = 50 bytes used, leaving 430.
TEST(ListInsert, IndexPastTheEndLeavesGaps) {
  ListHolder h;
  ASSERT_EQ(VLIBCListInsertIdx(&h.list, 5, "x"), 5);
  EXPECT_EQ(h.list->nItem, 6);
  EXPECT_EQ(h.list->cbFree, 512 - kHeader - 6 * kSlot - 2);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(VLIBCListGet(h.list, i), "");
  EXPECT_EQ(VLIBCListFind(h.list, ""), -1);
  EXPECT_EQ(VLIBCListFind(h.list, "x"), 5);

  char buffer[16];
  // The join writes each gap as an empty field, five separators before "x", and returns the 6
  // characters written.
  EXPECT_EQ(VLIBCListDump2Str(h.list, ",", buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, ",,,,,x");

  // Gaps survive an expansion as gaps.
  VLIBCList *grown = VLIBCListExpand(h.list);
  ASSERT_NE(grown, nullptr);
  // The holder must take the returned block, since its destructor frees only that one. The gap
  // then points at the new block's pszEmpty, and the cost stays 50 bytes.
  h.list = grown;
  EXPECT_EQ(h.list->rgpszItem[2], h.list->pszEmpty);
  EXPECT_EQ(h.list->cbFree, 1024 - kHeader - 6 * kSlot - 2);
}

// An empty string at index 0 is stored as the shared pszEmpty, like a gap, so Find does not match
// it either.
TEST(ListInsert, EmptyFirstStringIsTreatedAsAGap) {
  ListHolder h;
  ASSERT_EQ(VLIBCListInsert(&h.list, ""), 0);
  EXPECT_EQ(h.list->rgpszItem[0], h.list->pszEmpty);
  EXPECT_EQ(VLIBCListFind(h.list, ""), -1);
}

TEST(ListInsert, StringFromTheListItselfSurvivesExpansion) {
  ListHolder h;
  // Thirty 16-byte items fill the 512-byte block exactly, as in the doubling test above.
  for (int i = 0; i < 30; ++i) {
    ASSERT_GE(VLIBCListInsert(&h.list, ("item" + std::to_string(100 + i)).c_str()), 0);
  }
  ASSERT_EQ(h.list->cbFree, 0);
  // The argument lies in the block that the expansion frees.
  ASSERT_EQ(VLIBCListInsert(&h.list, VLIBCListGet(h.list, 3)), 30);
  EXPECT_EQ(h.list->cbSize, 1024);
  // The string was copied from the old block before that block went, so index 30 reads the same
  // text as index 3.
  EXPECT_STREQ(VLIBCListGet(h.list, 30), "item103");
  EXPECT_STREQ(VLIBCListGet(h.list, 3), "item103");
}

// Each index needs a block past INT_MAX. INT_MAX / 8 - 4 = 268435451 needs 268435452 slots, or
// 2147483616 bytes, and with the string's 2 bytes and the 32-byte header that is 2147483650, just
// over 2147483647. The larger indexes overflow sooner. The call answers -1 with OUT_OF_MEMORY and
// leaves the block and its item as they were.
TEST(ListInsert, CostsThatCannotFitAnyBlockFail) {
  ListHolder h;
  ASSERT_EQ(VLIBCListInsert(&h.list, "keep"), 0);
  VLIBCList *const before = h.list;
  for (int index : {INT_MAX, INT_MAX / 8, INT_MAX / 8 - 4}) {
    ClearErr();
    EXPECT_EQ(VLIBCListInsertIdx(&h.list, index, "x"), -1) << index;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(h.list, before);
    EXPECT_EQ(Items(h.list), std::vector<std::string>{"keep"});
  }
}

// A null list address, the address of a null list, a null string and a negative index are each
// refused with BAD_PARAMETER, and the list stays empty.
TEST(ListInsert, BadArguments) {
  ListHolder h;
  VLIBCList *none = nullptr;
  struct Case {
    VLIBCList **plist;
    int index;
    const char *string;
  } cases[] = {{nullptr, 0, "a"}, {&none, 0, "a"}, {&h.list, 0, nullptr}, {&h.list, -1, "a"}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCListInsertIdx(c.plist, c.index, c.string), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  ClearErr();
  EXPECT_EQ(VLIBCListInsert(nullptr, "a"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(h.list->nItem, 0);
}

// In a sorted list InsertIdx ignores the index it is given and places each string by order,
// keeping both "charlie" entries. BSearch takes the last index, then the first. A miss returns the
// complement of the insertion point: ~1 for "beta", which falls between "alpha" and "bravo", and
// ~5 past the end for "zulu".
TEST(ListSorted, InsertsAtTheSortedPositionAndFindsByBinarySearch) {
  ListHolder h;
  h.list->sortMode = VLIBC_LIST_SORTED;
  for (const char *s : {"delta", "alpha", "charlie", "bravo", "charlie"}) {
    ASSERT_GE(VLIBCListInsertIdx(&h.list, 0, s), 0);
  }
  EXPECT_EQ(Items(h.list),
            (std::vector<std::string>{"alpha", "bravo", "charlie", "charlie", "delta"}));
  EXPECT_EQ(VLIBCListFind(h.list, "bravo"), 1);
  EXPECT_EQ(VLIBCListFind(h.list, "beta"), -1);
  EXPECT_EQ(VLIBCListBSearch(h.list, h.list->nItem - 1, 0, "beta", 0), ~1);
  EXPECT_EQ(VLIBCListBSearch(h.list, h.list->nItem - 1, 0, "zulu", 0), ~5);
  // An empty range answers -1 whatever its first index.
  for (int first : {0, 2, 7}) EXPECT_EQ(VLIBCListBSearch(h.list, -1, first, "alpha", 0), -1);
}

// With VLIBC_LIST_SORTED_NOCASE, "Alpha" goes before "beta" and "GAMMA" comes last. BSearch with
// its last argument 1, not the 0 used above, finds "ALPHA" at 0.
TEST(ListSorted, CaseInsensitiveOrder) {
  ListHolder h;
  h.list->sortMode = VLIBC_LIST_SORTED_NOCASE;
  for (const char *s : {"beta", "Alpha", "GAMMA", "\xC3\xA9t\xC3\xA9"}) {
    ASSERT_GE(VLIBCListInsertIdx(&h.list, 0, s), 0);
  }
  EXPECT_EQ(Items(h.list),
            (std::vector<std::string>{"Alpha", "beta", "\xC3\xA9t\xC3\xA9", "GAMMA"}));
  EXPECT_EQ(VLIBCListBSearch(h.list, h.list->nItem - 1, 0, "ALPHA", 1), 0);
  // An exact search cannot use this order.
  ClearErr();
  EXPECT_EQ(VLIBCListFind(h.list, "beta"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

// Removing index 0 shifts "two" and "three" down and returns a pointer to "one", which stays
// readable after the removal.
TEST(ListRemove, ShiftsTheRestAndKeepsTheStringReadable) {
  ListHolder h;
  for (const char *s : {"one", "two", "three"}) ASSERT_GE(VLIBCListInsert(&h.list, s), 0);
  const int freeBefore = h.list->cbFree;
  const char *removed = VLIBCListRemove(h.list, 0);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "one");
  EXPECT_EQ(Items(h.list), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(h.list->cbFree, freeBefore + kSlot);  // the string bytes stay used

  EXPECT_STREQ(VLIBCListRemoveTail(h.list), "three");
  EXPECT_STREQ(VLIBCListRemoveHead(h.list), "two");
  EXPECT_EQ(h.list->nItem, 0);

  // An expansion drops the strings of removed items.
  ASSERT_GE(VLIBCListInsert(&h.list, "four"), 0);
  // Expand copies only the live items into a 1024-byte block, so the 14 bytes of "one", "two" and
  // "three" are dropped, and 1024 - 32 - (8 + 5) = 979 bytes stay free.
  VLIBCList *grown = VLIBCListExpand(h.list);
  ASSERT_NE(grown, nullptr);
  h.list = grown;
  EXPECT_EQ(h.list->cbFree, 1024 - kHeader - (kSlot + 5));
  EXPECT_EQ(Items(h.list), std::vector<std::string>{"four"});
}

// Index 1 equals nItem and is refused like -1. The empty list refuses index 0 and both end
// removals, and each failure leaves "only" in place.
TEST(ListRemove, Failures) {
  ListHolder h;
  ASSERT_GE(VLIBCListInsert(&h.list, "only"), 0);
  ListHolder empty;
  struct Case {
    VLIBCList *list;
    int index;
  } cases[] = {{nullptr, 0}, {h.list, -1}, {h.list, 1}, {empty.list, 0}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCListRemove(c.list, c.index), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  for (auto remove : {VLIBCListRemoveHead, VLIBCListRemoveTail}) {
    ClearErr();
    EXPECT_EQ(remove(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    ClearErr();
    EXPECT_EQ(remove(empty.list), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  EXPECT_EQ(Items(h.list), std::vector<std::string>{"only"});
}

// Valid indexes run from 0 to nItem - 1, so index 1 with one item lies outside.
TEST(ListGet, OutsideTheItemsIsABadParameter) {
  ListHolder h;
  ASSERT_GE(VLIBCListInsert(&h.list, "a"), 0);
  struct Case {
    const VLIBCList *list;
    int index;
  } cases[] = {{nullptr, 0}, {h.list, -1}, {h.list, 1}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCListGet(c.list, c.index), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
}

// Find compares with case and returns the lowest matching index, which is 0 for the repeated "a".
TEST(ListFind, FirstEqualItem) {
  ListHolder h;
  for (const char *s : {"a", "b", "a"}) ASSERT_GE(VLIBCListInsert(&h.list, s), 0);
  EXPECT_EQ(VLIBCListFind(h.list, "a"), 0);
  EXPECT_EQ(VLIBCListFind(h.list, "b"), 1);
  EXPECT_EQ(VLIBCListFind(h.list, "B"), -1);
  ClearErr();
  EXPECT_EQ(VLIBCListFind(h.list, "c"), -1);
  EXPECT_EQ(VLIBCErrGet(), 0);  // not finding is no failure
  EXPECT_EQ(VLIBCListFind(nullptr, "a"), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
}

// An item is copied only if it, its separator and a terminator fit. Otherwise the call returns -1
// with LIST_DUMP_OVERFLOW, and the buffer keeps the items already written, terminated. For "<br>"
// with 6 bytes, "a" uses 1, but adding "<br>b" makes 6 characters that need a 7th byte, so only
// "a" stays. With size 1, even "a" and its NUL do not fit, which leaves "". On success the call
// returns the length.
TEST(ListDump2Str, JoinsOrReportsOverflow) {
  ListHolder h;
  ASSERT_GE(VLIBCListInsert(&h.list, "a"), 0);
  ASSERT_GE(VLIBCListInsert(&h.list, "b"), 0);
  struct Case {
    const char *separator;
    int size;
    int result;
    const char *text;
  } cases[] = {
      {"<br>", 6, -1, "a"},  // the second item would need the terminator's byte
      {"<br>", 7, 6, "a<br>b"},
      {"", 3, 2, "ab"},
      {"", 2, -1, "a"},
      {", ", 2, -1, "a"},
      {", ", 1, -1, ""},
  };
  for (const auto &c : cases) {
    // The '#' filling shows whether the call terminated the text itself.
    std::string buffer(static_cast<size_t>(c.size), '#');
    ClearErr();
    EXPECT_EQ(VLIBCListDump2Str(h.list, c.separator, buffer.data(), c.size), c.result)
        << c.separator << " " << c.size;
    EXPECT_EQ(VLIBCErrGet(), c.result < 0 ? VLIBC_ERR_LIST_DUMP_OVERFLOW : 0);
    EXPECT_STREQ(buffer.c_str(), c.text);
  }
}

// An empty list gives length 0, and every byte of the buffer is zeroed, not only the first.
TEST(ListDump2Str, EmptyListGivesAnAllNulBuffer) {
  ListHolder h;
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(VLIBCListDump2Str(h.list, ",", buffer, sizeof buffer), 0);
  for (char c : buffer) EXPECT_EQ(c, '\0');
}

// A null list, separator or buffer, or a size of 0 or less, gives -1 with BAD_PARAMETER.
TEST(ListDump2Str, BadArguments) {
  ListHolder h;
  char buffer[4];
  struct Case {
    const VLIBCList *list;
    const char *separator;
    char *buffer;
    int size;
  } cases[] = {{nullptr, ",", buffer, 4}, {h.list, nullptr, buffer, 4},
               {h.list, ",", nullptr, 4}, {h.list, ",", buffer, 0}, {h.list, ",", buffer, -1}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCListDump2Str(c.list, c.separator, c.buffer, c.size), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
}

// Clear keeps the block's size, here 1000, and its sort mode. It resets the count, sets the free
// bytes to 1000 - 32 and moves the string area back to the block's end, so a later insert starts
// at index 0. The null list only shows that the call returns.
TEST(ListClear, EmptiesTheWholeBlock) {
  ListHolder h(1000);
  h.list->sortMode = VLIBC_LIST_SORTED;
  for (const char *s : {"x", "y", "z"}) ASSERT_GE(VLIBCListInsert(&h.list, s), 0);
  VLIBCListClear(h.list);
  EXPECT_EQ(h.list->nItem, 0);
  EXPECT_EQ(h.list->cbSize, 1000);
  EXPECT_EQ(h.list->cbFree, 1000 - kHeader);
  EXPECT_EQ(h.list->sortMode, VLIBC_LIST_SORTED);
  EXPECT_EQ(h.list->pszStrLow, reinterpret_cast<char *>(h.list) + 1000);
  ASSERT_EQ(VLIBCListInsert(&h.list, "again"), 0);
  EXPECT_EQ(Items(h.list), std::vector<std::string>{"again"});
  VLIBCListClear(nullptr);
}
