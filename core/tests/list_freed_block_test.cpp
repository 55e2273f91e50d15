// A string that an insert takes from the list it grows must be copied
// before the old block goes. free is replaced in this executable so that a
// freed block is overwritten at once, as a later allocation might do: a
// string read from it afterwards comes out spoilt in every build, not only
// where a sanitizer watches freed memory.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <string>

#include "vlibc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VEXA_TEST_ASAN)
// The sanitizer already reports every read of freed memory, and owns free.
#else
extern "C" void __libc_free(void *block);

extern "C" void free(void *block) {
  if (block != nullptr) memset(block, 0x5a, malloc_usable_size(block));
  __libc_free(block);
}
#endif

namespace {

struct ListHolder {
  ListHolder() : list(VLIBCListAlloc(0)) {}
  ~ListHolder() { VLIBCListFree(list); }
  VLIBCList *list;
};

TEST(ListFreedBlock, OwnStringInsertedWhileTheBlockGrowsIsCopiedFirst) {
  // At every index, and with the expansion the string's own block.
  for (int index : {0, 3, 30, 31}) {
    SCOPED_TRACE(index);
    ListHolder h;
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(VLIBCListInsert(&h.list, ("item" + std::to_string(100 + i)).c_str()), i);
    }
    ASSERT_EQ(h.list->cbFree, 0);
    const VLIBCList *const old = h.list;
    ASSERT_EQ(VLIBCListInsertIdx(&h.list, index, VLIBCListGet(h.list, 7)), index);
    EXPECT_NE(h.list, old) << "the block did not grow";
    EXPECT_STREQ(VLIBCListGet(h.list, index), "item107");
    EXPECT_EQ(VLIBCListFind(h.list, "item107"), index <= 7 ? index : 7);
  }
}

}  // namespace
