/*
 * Tests the library's string helpers. One separator cuts tokens in place and skips empty ones, a
 * tokenizer appends tokens to a growable list, and a trimmer removes blanks and one pair of
 * quotes. Tokens() calls VLIBCStringSep on its own copy of the text until it returns null, then
 * checks that the cursor has become null. Error behaviour is checked through the recorded error,
 * which ClearErr resets before a call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vlibc.h"

namespace {

// Clears the recorded error code and file name.
void ClearErr() { VLIBCErrSet(0, nullptr, 0); }

std::vector<std::string> Tokens(const char *text, const char *delimiters) {
  // A copy is needed because VLIBCStringSep writes terminators into the text it cuts.
  std::string copy = text;
  char *cursor = copy.data();
  std::vector<std::string> tokens;
  while (const char *token = VLIBCStringSep(&cursor, delimiters)) tokens.emplace_back(token);
  // Once the text is used up, the cursor is set to null.
  EXPECT_EQ(cursor, nullptr);
  return tokens;
}

}  // namespace

// Any character in the delimiter string separates tokens, and runs of delimiters give no empty
// tokens. An empty or all-delimiter text gives no tokens at all.
TEST(StringSep, SkipsEmptyTokens) {
  struct Case {
    const char *text;
    const char *delimiters;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a=b", "=", {"a", "b"}},
      {"==x", "=", {"x"}},
      {"==", "=", {}},
      {"", "=", {}},
      {"-a..b_-c.", ".-_", {"a", "b", "c"}},
      {"no delimiter", "=", {"no delimiter"}},
  };
  for (const auto &c : cases) EXPECT_EQ(Tokens(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(StringSep, CutsInPlaceAndAdvances) {
  char text[] = "key=value=more";
  char *cursor = text;
  // The call writes a terminator over the first '=' and moves the cursor past it: "key" has 3
  // characters, so the cursor becomes text + 4.
  EXPECT_EQ(VLIBCStringSep(&cursor, "="), text);
  EXPECT_STREQ(text, "key");
  EXPECT_EQ(cursor, text + 4);
  // The rest can be taken with other delimiters.
  EXPECT_STREQ(VLIBCStringSep(&cursor, "\n"), "value=more");
}

// All three null cases give null without recording an error, unlike VLIBCStringTok.
TEST(StringSep, NullArgumentsGiveNullAndRecordNothing) {
  char text[] = "a";
  char *cursor = text;
  char *none = nullptr;
  ClearErr();
  EXPECT_EQ(VLIBCStringSep(nullptr, "="), nullptr);
  EXPECT_EQ(VLIBCStringSep(&none, "="), nullptr);
  EXPECT_EQ(VLIBCStringSep(&cursor, nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), 0);
}

// The list already holds "before", so the test shows tokens are appended rather than replacing it;
// the return value counts only the new tokens.
TEST(StringTok, AppendsNonEmptyTokensToTheList) {
  struct Case {
    const char *text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"1.1.0-7203", {"1", "1", "0", "7203"}},
      {"._7..2-_", {"7", "2"}},
      {"", {}},
      {"---", {}},
  };
  for (const auto &c : cases) {
    VLIBCList *list = VLIBCListAlloc(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VLIBCListInsert(&list, "before"), 0);
    const std::string text = c.text;
    EXPECT_EQ(VLIBCStringTok(c.text, ".-_", &list), static_cast<int>(c.tokens.size()));
    EXPECT_EQ(text, c.text);  // the text itself is left alone
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    std::vector<std::string> items;
    // nItem counts the list's items, and VLIBCListGet fetches one by index.
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(VLIBCListGet(list, i));
    EXPECT_EQ(items, expected) << c.text;
    VLIBCListFree(list);
  }
}

// The list is passed by address so the call can replace it with a larger one. One hundred tokens
// take cbSize past 512, and the trailing comma adds no empty token.
TEST(StringTok, GrowsTheCallersList) {
  VLIBCList *list = VLIBCListAlloc(0);
  ASSERT_NE(list, nullptr);
  std::string text;
  for (int i = 0; i < 100; ++i) text += "token" + std::to_string(i) + ",";
  EXPECT_EQ(VLIBCStringTok(text.c_str(), ",", &list), 100);
  EXPECT_GT(list->cbSize, 512);
  EXPECT_STREQ(VLIBCListGet(list, 99), "token99");
  VLIBCListFree(list);
}

TEST(StringTok, BadArguments) {
  VLIBCList *list = VLIBCListAlloc(0);
  VLIBCList *none = nullptr;
  struct Case {
    const char *text;
    const char *delimiters;
    VLIBCList **plist;
  } cases[] = {{nullptr, ",", &list}, {"a", nullptr, &list}, {"a", ",", nullptr},
               {"a", ",", &none}};
  for (const auto &c : cases) {
    ClearErr();
    EXPECT_EQ(VLIBCStringTok(c.text, c.delimiters, c.plist), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  }
  // The failed calls added nothing to the list.
  EXPECT_EQ(list->nItem, 0);
  VLIBCListFree(list);
}

// The blanks are space, tab, CR and LF. After trimming, one pair of quotes is removed only when
// both ends hold one, so a lone quote stays. Blanks inside the quotes are kept, and the return
// value is the length of the result.
TEST(StringTrimSpace, TrimsBlanksAndOnePairOfQuotes) {
  struct Case {
    const char *source;
    const char *result;
  } cases[] = {
      {"\t  value \r\n", "value"},
      {"  \"a b\"\t", "a b"},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"open", "\"open"},
      {"close\"", "close\""},
      {"\"\"twice\"\"", "\"twice\""},
      {"\"in\"side\"", "in\"side"},
      {" \t\r\n ", ""},
      {"", ""},
      {"\v x \f", "\v x \f"},  // vertical tab and form feed are no blanks
      {"\" padded \"", " padded "},
      {"plain", "plain"},
  };
  for (const auto &c : cases) {
    std::string inPlace = c.source;
    // A null destination trims in place.
    EXPECT_EQ(VLIBCStringTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.result)))
        << c.source;
    EXPECT_STREQ(inPlace.c_str(), c.result);

    std::string same = c.source;
    EXPECT_EQ(VLIBCStringTrimSpace(same.data(), same.data()), static_cast<int>(strlen(c.result)));
    EXPECT_STREQ(same.c_str(), c.result);

    std::string source = c.source;
    // The destination is prefilled with '#' one byte past the source's length, so a missing
    // terminator would show.
    std::string destination(source.size() + 1, '#');
    EXPECT_EQ(VLIBCStringTrimSpace(source.data(), destination.data()),
              static_cast<int>(strlen(c.result)));
    EXPECT_STREQ(destination.c_str(), c.result);
    EXPECT_EQ(source, c.source);  // a separate destination leaves the source alone
  }
}

TEST(StringTrimSpace, DestinationOutsideTheSourceIsAccepted) {
  // One buffer: the source in the middle, destinations before it and after
  // its terminator.
  char buffer[32] = {};
  char *source = buffer + 10;
  strcpy(source, " ab ");
  // The result "ab" plus its terminator ends at buffer + 3, before the source starts at buffer +
  // 10.
  EXPECT_EQ(VLIBCStringTrimSpace(source, buffer), 2);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(VLIBCStringTrimSpace(source, source + strlen(source) + 1), 2);
  // " ab " is 4 characters long, so source + 5 is the first byte after its terminator.
  EXPECT_STREQ(source + 5, "ab");
}

TEST(StringTrimSpace, DestinationInsideTheSourceIsRefused) {
  char source[] = "  value  ";
  // Each of these destinations lies inside the source, up to and including its terminator, so the
  // call refuses them and the source is left unchanged.
  for (char *destination : {source + 1, source + 4, source + strlen(source)}) {
    ClearErr();
    EXPECT_EQ(VLIBCStringTrimSpace(source, destination), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(source, "  value  ");
  }
  ClearErr();
  EXPECT_EQ(VLIBCStringTrimSpace(nullptr, source), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_STREQ(VLIBCErrFileGet(), "string_trim_space");
}
