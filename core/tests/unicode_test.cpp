/*
 * Tests the library's Unicode helpers: upper-casing UTF-8 and UTF-16 text with full case mapping,
 * comparing UTF-8 text without regard to case by collation order, and the shared collator. With
 * full case mapping, one character may become several. Upper() gives the UTF-8 call a buffer one
 * byte longer than the stated size and prefilled with '#', so a write past the size or a missing
 * terminator shows in the returned string. Failures return -1, or -2 for the comparison, and
 * record VLIBC_ERR_BAD_PARAMETER or VLIBC_ERR_UNICODE.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vlibc.h"

namespace {

void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

// Upper-cases into a buffer of the given size and returns the result code
// together with what the buffer then holds.
std::pair<int, std::string> Upper(const char *source, int size) {
  std::string buffer(static_cast<size_t>(size) + 1, '#');
  const int rc = VLIBCUnicodeUTF8StrUpper(source, buffer.data(), size);
  // The result is copied only up to the first terminator in the buffer.
  return {rc, std::string(buffer.c_str())};
}

}  // namespace

TEST(UnicodeUTF8StrUpper, UpperCasesWithFullCaseMapping) {
  struct Case {
    const char *source;
    const char *upper;
  } cases[] = {
      {"abc", "ABC"},
      {"Mixed Case 123", "MIXED CASE 123"},
      {"stra\xC3\x9F" "e", "STRASSE"},              // sharp s becomes two letters
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // accented letters keep their accents
      {"\xC5\x89", "\xCA\xBCN"},                    // one character becomes two
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},     // one character becomes three
  };
  for (const auto &c : cases) {
    const std::string expected = c.upper;
    // Size 64 is ample for every case, and the return value is the result's byte length without
    // the terminator.
    EXPECT_EQ(Upper(c.source, 64), std::make_pair(static_cast<int>(expected.size()), expected))
        << c.source;
  }
}

// The result needs its length plus one byte for the terminator. When the size is smaller, the call
// still returns the needed length but leaves an empty string: a 3-byte result in size 3 gives (3,
// "").
TEST(UnicodeUTF8StrUpper, LongerResultThatDoesNotFitLeavesEmptyString) {
  // Two bytes become three: a buffer sized for the source is one byte short.
  EXPECT_EQ(Upper("\xC5\x89", 3), std::make_pair(3, std::string()));
  EXPECT_EQ(Upper("\xC5\x89", 4), std::make_pair(3, std::string("\xCA\xBCN")));
  // Two bytes become six.
  EXPECT_EQ(Upper("\xCE\x90", 6), std::make_pair(6, std::string()));
  // Only the length is checked for size 7.
  EXPECT_EQ(Upper("\xCE\x90", 7).first, 6);
}

// Size 0 only measures: it returns the needed length, accepts a null destination and writes
// nothing. "STRASSE" has 7 bytes.
TEST(UnicodeUTF8StrUpper, SizeZeroOnlyMeasures) {
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("stra\xC3\x9F" "e", nullptr, 0), 7);
  char untouched[] = "keep";
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("abc", untouched, 0), 3);
  EXPECT_STREQ(untouched, "keep");
}

TEST(UnicodeUTF8StrUpper, EmptySource) {
  EXPECT_EQ(Upper("", 4), std::make_pair(0, std::string()));
  EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("", nullptr, 0), 0);
}

TEST(UnicodeUTF8StrUpper, IllFormedUtf8IsAUnicodeFailure) {
  // Each of these inputs is ill-formed UTF-8, and validation happens even when only measuring.
  for (const char *bad : {"\xC3\x28", "ab\xFF", "\xE2\x82"}) {
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(bad, nullptr, 0), -1) << bad;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_UNICODE);
    EXPECT_STREQ(VLIBCErrFileGet(), "unicode_utf8str_upper");
  }
}

TEST(UnicodeUTF8StrUpper, BadArguments) {
  char buffer[8];
  struct Case {
    const char *source;
    char *destination;
    int size;
  } cases[] = {{nullptr, buffer, 8}, {"a", buffer, -1}, {"a", nullptr, 8}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, c.destination, c.size), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
}

// The UTF-16 call takes the buffer by address together with its capacity in units, and returns the
// number of units written. A 3-unit result needs 4 units with its terminator, so the call must
// give a larger buffer. The buffer comes from malloc and the caller frees it.
TEST(UnicodeUTF16StrUpper, GrowsABufferThatIsFilledExactly) {
  // One unit whose upper-case form has three units fills a buffer of three
  // units without room for the terminator.
  const UChar source[] = {0x0390, 0};
  auto *buffer = static_cast<UChar *>(malloc(3 * sizeof(UChar)));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(source, &buffer, 3), 3);
  EXPECT_EQ(buffer[0], 0x0399);
  EXPECT_EQ(buffer[1], 0x0308);
  EXPECT_EQ(buffer[2], 0x0301);
  EXPECT_EQ(buffer[3], 0);
  free(buffer);
}

TEST(UnicodeUTF16StrUpper, GrowsABufferFarTooSmall) {
  const UChar source[] = {'a', 0x00DF, 'b', 0x0149, 0};  // a ß b ŉ
  auto *buffer = static_cast<UChar *>(malloc(sizeof(UChar)));
  ASSERT_NE(buffer, nullptr);
  // a, ß, b and ŉ become A, S, S, B and two more units: 6 in all.
  EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(source, &buffer, 1), 6);
  const UChar expected[] = {'A', 'S', 'S', 'B', 0x02BC, 'N', 0};
  EXPECT_EQ(std::u16string(buffer), std::u16string(expected));
  free(buffer);
}

TEST(UnicodeUTF16StrUpper, FitsWithoutGrowing) {
  const UChar source[] = {'o', 'k', 0};
  auto *buffer = static_cast<UChar *>(malloc(8 * sizeof(UChar)));
  ASSERT_NE(buffer, nullptr);
  UChar *const before = buffer;
  EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(source, &buffer, 8), 2);
  // The buffer's address is unchanged, so a result that fits needs no new buffer.
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(std::u16string(buffer), u"OK");
  free(buffer);
}

TEST(UnicodeUTF16StrUpper, BadArguments) {
  const UChar source[] = {'a', 0};
  UChar *buffer = static_cast<UChar *>(malloc(4 * sizeof(UChar)));
  ASSERT_NE(buffer, nullptr);
  UChar *none = nullptr;
  struct Case {
    const UChar *source;
    UChar **destination;
    int capacity;
  } cases[] = {{nullptr, &buffer, 4}, {source, nullptr, 4}, {source, &buffer, 0},
               {source, &buffer, -3}, {source, &none, 4}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(c.source, c.destination, c.capacity), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  free(buffer);
}

// The call returns -1, 0 or 1 after full case mapping of both sides. Accents still count, and the
// collator orders an accented e after E and before f.
TEST(UnicodeUTF8StrCaseCmp, ComparesWithoutRegardToCase) {
  struct Case {
    const char *first;
    const char *second;
    int result;
  } cases[] = {
      {"hello", "HELLO", 0},
      {"", "", 0},
      {"stra\xC3\x9F" "e", "STRASSE", 0},                 // full mapping on both sides
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
      {"apple", "Banana", -1},
      {"banana", "Apple", 1},
      {"", "a", -1},
      {"e", "\xC3\xA9", -1},                               // the accent still counts
      {"\xC3\xA9", "E", 1},
      {"\xC3\xA9", "f", -1},                               // collation order, not code points
  };
  for (const auto &c : cases) {
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.first, c.second), c.result)
        << c.first << " vs " << c.second;
  }
}

TEST(UnicodeUTF8StrCaseCmp, Failures) {
  ClearErr();
  // -2 lies outside the comparison results, so it always marks a failure.
  EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  ClearErr();
  EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  ClearErr();
  EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a", "\xC3\x28"), -2);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_UNICODE);
  EXPECT_STREQ(VLIBCErrFileGet(), "unicode_utf8str_case_cmp");
}

TEST(UnicodeOpenCollator, OpensOnceAndKeepsTheCollator) {
  UCollator *first = VLIBCUnicodeOpenCollator();
  ASSERT_NE(first, nullptr);
  // A second call returns the same collator, so it is opened once and then kept.
  EXPECT_EQ(VLIBCUnicodeOpenCollator(), first);
}
