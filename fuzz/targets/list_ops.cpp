// The string list driven by op-codes, against a vector of strings (a gap is
// an empty string there). Input: the sort mode, then op-codes with their
// arguments. After every step the block's bookkeeping must add up.
//
// fuzz-covers: VLIBCListAlloc VLIBCListInsertIdx VLIBCListGet VLIBCListFind VLIBCListRemove
// fuzz-covers: VLIBCListRemoveHead VLIBCListRemoveTail VLIBCListClear VLIBCListExpand
// fuzz-covers: VLIBCListDump2Str VLIBCListFree
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

// Size of the list header; after a clear, every byte of the block past this header must count as
// free.
constexpr int kHeader = static_cast<int>(sizeof(VLIBCList));
// Caps the model for the insert ops only, so a long input cannot grow the list without bound.
constexpr size_t kMaxItems = 3000;

using Model = std::vector<std::string>;

// The empty word can be confused with a gap, "b" and "B" test byte order in sorted mode, and "a b"
// holds a blank.
const char *const kWords[] = {"", "a", "b", "B", "item", "zImage", "rd.gz", "a b"};

std::string Word(vexa_fuzz::Input &input) {
  const uint8_t choice = input.Byte();
  // Bytes 0 to 127 pick a fixed word (choice % 8), 128 to 249 take a string from the input, and
  // 250 to 255 build a long run.
  if (choice < 128) return kWords[choice % std::size(kWords)];
  if (choice < 250) return vexa_fuzz::CString(input.String(40));
  // For example, byte 250 gives 450 copies of 'q' (250 % 26 = 16), enough to force the block to
  // grow after a few inserts.
  return std::string(200 + choice, static_cast<char>('a' + choice % 26));  // grows the block
}

// The checks pin down the layout: the item pointers end where the free gap begins, and the strings
// lie between pszStrLow and the end of the block.
void CheckBlock(const VLIBCList *list, const Model &model) {
  const char *block = reinterpret_cast<const char *>(list);
  FUZZ_CHECK(list->cbSize >= 512, "block of %d bytes", list->cbSize);
  FUZZ_CHECK(list->nItem == static_cast<int>(model.size()), "%d items, model %zu", list->nItem,
             model.size());
  // Gaps point at this last byte of the block, which is why the model stores a gap as an empty
  // string.
  FUZZ_CHECK(list->pszEmpty == block + list->cbSize - 1 && *list->pszEmpty == '\0',
             "the shared empty string moved");
  const char *itemsEnd = reinterpret_cast<const char *>(list->rgpszItem + list->nItem);
  FUZZ_CHECK(list->cbFree >= 0 && list->cbFree == list->pszStrLow - itemsEnd,
             "free bytes %d do not add up", list->cbFree);
  FUZZ_CHECK(list->pszStrLow <= block + list->cbSize, "lowest string past the block");
  for (size_t i = 0; i < model.size(); ++i) {
    const char *item = list->rgpszItem[i];
    FUZZ_CHECK(item == list->pszEmpty || (item >= list->pszStrLow && item < block + list->cbSize),
               "item %zu outside", i);
    // Compares std::string with a char pointer, so a gap passes only if the model holds "" at that
    // place.
    FUZZ_CHECK(model[i] == item, "item %zu differs", i);
  }
  // The model was just proven equal to the items, so checking its order is the same as checking
  // the list's.
  if (list->sortMode == VLIBC_LIST_SORTED) {
    FUZZ_CHECK(std::is_sorted(model.begin(), model.end()), "sorted list out of order");
  }
}

// Where a sorted insert may place s: among the equal items.
bool SortedPlaceFits(const Model &model, int index, const std::string &s) {
  // For example, with model {a, b, b, c} and s = "b", low is 1 and high is 3, so a sorted insert
  // may return 1, 2 or 3.
  const auto low = std::lower_bound(model.begin(), model.end(), s) - model.begin();
  const auto high = std::upper_bound(model.begin(), model.end(), s) - model.begin();
  return index >= low && index <= high;
}

// Takes the list by pointer-to-pointer because an insert may hand back a different block.
void Insert(VLIBCList **list, Model &model, int index, const char *s) {
  const std::string copy = s;  // s may lie in the block the insert frees
  const bool sorted = (*list)->sortMode == VLIBC_LIST_SORTED;
  const int got = VLIBCListInsertIdx(list, index, s);
  FUZZ_CHECK(got >= 0, "insert failed (0x%04X)", VLIBCErrGet());
  // A sorted list ignores the requested index; the model follows wherever the item landed.
  if (sorted) {
    FUZZ_CHECK(SortedPlaceFits(model, got, copy), "sorted insert at %d", got);
    model.insert(model.begin() + got, copy);
    return;
  }
  FUZZ_CHECK(got == index, "insert at %d gave %d", index, got);
  // An index past the end leaves gaps. With 2 items and index 5, the model grows to 5 with empty
  // strings, and the new item lands at 5.
  if (static_cast<size_t>(index) < model.size()) {
    model.insert(model.begin() + index, copy);
  } else {
    model.resize(static_cast<size_t>(index));
    model.push_back(copy);
  }
}

// got is the result of a remove that has already run. An index out of range, including -1 from
// RemoveTail on an empty list, must give null and BAD_PARAMETER.
void Remove(VLIBCList *list, Model &model, int index, const char *got) {
  if (index < 0 || static_cast<size_t>(index) >= model.size()) {
    FUZZ_CHECK(got == nullptr && VLIBCErrGet() == VLIBC_ERR_BAD_PARAMETER, "removed %d", index);
    return;
  }
  // The check reads got after the removal, so the returned text must still be readable at that
  // point.
  FUZZ_CHECK(got != nullptr && model[static_cast<size_t>(index)] == got, "removed item differs");
  model.erase(model.begin() + index);
  (void)list;
}

// The model adds item lengths and separators. Once the total reaches size, which leaves no room
// for the NUL, it expects overflow, with the buffer holding the items joined so far.
void Dump(const VLIBCList *list, const Model &model, const std::string &separator, int size) {
  std::string buffer(static_cast<size_t>(size) + 1, '\x7f');
  VLIBCErrSet(0, nullptr, 0);
  const int got = VLIBCListDump2Str(list, separator.c_str(), buffer.data(), size);
  std::string joined;
  size_t total = 0;
  for (size_t i = 0; i < model.size(); ++i) {
    total += model[i].size() + (i > 0 ? separator.size() : 0);
    // For example, items "ab" and "cd" with "," and size 5: the total is 2, then 5 >= 5, so the
    // result is -1 and the buffer reads "ab". With size 6 the result is 5, "ab,cd".
    if (total >= static_cast<size_t>(size)) {
      FUZZ_CHECK(got == -1 && VLIBCErrGet() == VLIBC_ERR_LIST_DUMP_OVERFLOW, "overflow gave %d",
                 got);
      FUZZ_CHECK(joined == buffer.c_str(), "the items before the overflow differ");
      return;
    }
    if (i > 0) joined += separator;
    joined += model[i];
  }
  FUZZ_CHECK(got == static_cast<int>(joined.size()), "joined %d, model %zu", got, joined.size());
  FUZZ_CHECK(joined == buffer.c_str(), "joined text differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  // Asks for 0 to 2040 bytes; CheckBlock still demands at least 512, even when the request was 0.
  VLIBCList *list = VLIBCListAlloc(input.Byte() * 8);
  FUZZ_CHECK(list != nullptr, "no list");
  // One byte value in four makes the list sorted for the whole run.
  if (input.Byte() % 4 == 0) list->sortMode = VLIBC_LIST_SORTED;
  Model model;
  while (!input.Empty()) {
    const bool sorted = list->sortMode == VLIBC_LIST_SORTED;
    const int count = static_cast<int>(model.size());
    switch (input.Pick(12)) {
      case 0:
        if (model.size() < kMaxItems) {
          const std::string s = Word(input);
          Insert(&list, model, count, s.c_str());
        }
        break;
      case 1:
        if (model.size() < kMaxItems) {
          const std::string s = Word(input);
          Insert(&list, model, 0, s.c_str());
        }
        break;
      case 2:
        if (model.size() < kMaxItems) {
          // The index reaches up to count + 5, so unsorted inserts can land past the end and leave
          // gaps.
          const int index = static_cast<int>(input.Pick(static_cast<size_t>(count) + 6));
          const std::string s = Word(input);
          Insert(&list, model, index, s.c_str());
        }
        break;
      case 3: {
        // Covers -1 through count + 1, so both out-of-range sides are hit.
        const int index = static_cast<int>(input.Pick(static_cast<size_t>(count) + 3)) - 1;
        VLIBCErrSet(0, nullptr, 0);
        Remove(list, model, index, VLIBCListRemove(list, index));
        break;
      }
      case 4:
        VLIBCErrSet(0, nullptr, 0);
        Remove(list, model, 0, VLIBCListRemoveHead(list));
        break;
      case 5:
        VLIBCErrSet(0, nullptr, 0);
        // On an empty list count - 1 is -1, so Remove expects the call to fail.
        Remove(list, model, count - 1, VLIBCListRemoveTail(list));
        break;
      case 6: {
        const int index = static_cast<int>(input.Pick(static_cast<size_t>(count) + 3)) - 1;
        const char *got = VLIBCListGet(list, index);
        if (index >= 0 && index < count) {
          FUZZ_CHECK(got != nullptr && model[static_cast<size_t>(index)] == got, "get %d", index);
        } else {
          FUZZ_CHECK(got == nullptr, "get %d outside gave an item", index);
        }
        break;
      }
      case 7: {
        const std::string s = Word(input);
        const int got = VLIBCListFind(list, s.c_str());
        if (sorted) {
          const bool present = std::binary_search(model.begin(), model.end(), s);
          // Any equal item counts as a hit, since the search may stop on any of several equal
          // items.
          FUZZ_CHECK(present ? got >= 0 && model[static_cast<size_t>(got)] == s : got == -1,
                     "sorted find gave %d", got);
        } else if (!s.empty()) {
          // An empty string may be a gap, which never matches.
          const auto at = std::find(model.begin(), model.end(), s);
          // Unsorted find must return the first match.
          const int expected = at == model.end() ? -1 : static_cast<int>(at - model.begin());
          FUZZ_CHECK(got == expected, "find gave %d, model %d", got, expected);
        }
        break;
      }
      case 8: {
        const std::string separator = vexa_fuzz::CString(input.String(6));
        // The buffer size runs from 1 to 1021 in steps of 4.
        Dump(list, model, separator, 1 + input.Byte() * 4);
        break;
      }
      case 9:
        VLIBCListClear(list);
        model.clear();
        FUZZ_CHECK(list->cbFree == list->cbSize - kHeader, "a cleared block is not all free");
        break;
      case 10:
        // A string of the list itself, possibly while the block grows.
        if (count > 0 && model.size() < kMaxItems) {
          // own points into the block itself; Insert copies it before the call, which may free
          // that block.
          const char *own = VLIBCListGet(list, static_cast<int>(input.Pick(static_cast<size_t>(count))));
          Insert(&list, model, static_cast<int>(input.Pick(static_cast<size_t>(count) + 1)), own);
        }
        break;
      case 11: {
        const int before = list->cbSize;
        VLIBCList *grown = VLIBCListExpand(list);
        FUZZ_CHECK(grown != nullptr, "expansion failed");
        // Only the returned block is used after expanding.
        list = grown;
        FUZZ_CHECK(list->cbSize == 2 * before, "expanded to %d", list->cbSize);
        break;
      }
    }
    // The whole layout is checked after every op, not just at the end.
    CheckBlock(list, model);
    // Stops once the block passes 4 MiB (1 << 22 bytes).
    if (list->cbSize > (1 << 22)) break;  // keep a run small
  }
  VLIBCListFree(list);
  return 0;
}
