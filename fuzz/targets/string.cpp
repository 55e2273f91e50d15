// Splitting and trimming against small models. Input: the delimiters, then
// the text.
//
// fuzz-covers: VLIBCStringSep VLIBCStringTok VLIBCStringTrimSpace
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

using vexa_fuzz::CString;

// Every delimiter character ends a token and empty tokens are dropped. For example, ",a,,b" with
// "," gives {"a", "b"}. With no delimiters, non-empty text is one token.
std::vector<std::string> ModelSplit(const std::string &text, const std::string &delimiters) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    if (delimiters.find(c) != std::string::npos) {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Quotes are removed only after the blanks, so blanks inside them stay: " \"x \" " gives "x ". A
// lone quote stays, because its size is not above 1.
std::string ModelTrim(const std::string &text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::string kept = text.substr(begin, end - begin);
  if (kept.size() > 1 && kept.front() == '"' && kept.back() == '"') {
    kept = kept.substr(1, kept.size() - 2);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  const std::string delimiters = CString(input.String(8));
  const std::string text = CString(input.Rest());
  const std::vector<std::string> expected = ModelSplit(text, delimiters);

  // In place, token by token.
  std::string copy = text;
  // Sep advances cursor and writes into copy, so text stays intact for the later steps.
  char *cursor = copy.data();
  std::vector<std::string> taken;
  while (char *token = VLIBCStringSep(&cursor, delimiters.c_str())) {
    // Sep must skip runs of delimiters rather than return empty tokens.
    FUZZ_CHECK(*token != '\0', "an empty token");
    taken.emplace_back(token);
    // Checked on each round, so an excess shows up at the first extra token.
    FUZZ_CHECK(taken.size() <= expected.size(), "more tokens than the model");
  }
  FUZZ_CHECK(taken == expected, "%zu tokens, model %zu", taken.size(), expected.size());

  // Into a list, appended after what it holds.
  VLIBCList *list = VLIBCListAlloc(0);
  FUZZ_CHECK(list != nullptr, "no list");
  // "before" holds index 0, so the tokens are expected from index 1 on.
  FUZZ_CHECK(VLIBCListInsert(&list, "before") == 0, "first insert failed");
  const int count = VLIBCStringTok(text.c_str(), delimiters.c_str(), &list);
  FUZZ_CHECK(count == static_cast<int>(expected.size()), "tok gave %d", count);
  // The list must hold the old item plus every token, with none dropped.
  FUZZ_CHECK(list->nItem == count + 1, "list holds %d", list->nItem);
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(expected[static_cast<size_t>(i)] == VLIBCListGet(list, i + 1), "token %d", i);
  }
  VLIBCListFree(list);

  // Trimming, in place and into another buffer.
  const std::string trimmed = ModelTrim(text);
  std::string inPlace = text;
  // A null destination trims in place and returns the trimmed length.
  FUZZ_CHECK(VLIBCStringTrimSpace(inPlace.data(), nullptr) == static_cast<int>(trimmed.size()),
             "in-place length");
  FUZZ_CHECK(trimmed == inPlace.c_str(), "in-place text");
  std::string source = text;
  // The trimmed text is never longer than text, so text.size() + 1 bytes always hold it and its
  // NUL.
  std::string destination(text.size() + 1, '\x7f');
  FUZZ_CHECK(VLIBCStringTrimSpace(source.data(), destination.data()) ==
                 static_cast<int>(trimmed.size()),
             "copied length");
  FUZZ_CHECK(trimmed == destination.c_str(), "copied text");
  FUZZ_CHECK(source == text, "the source of a copy changed");
  // Only for non-empty text, so source + 1 stays within the text's bytes. A destination inside the
  // source must be refused with BAD_PARAMETER.
  if (!text.empty()) {
    VLIBCErrSet(0, nullptr, 0);
    FUZZ_CHECK(VLIBCStringTrimSpace(source.data(), source.data() + 1) == -1 &&
                   VLIBCErrGet() == VLIBC_ERR_BAD_PARAMETER,
               "a destination inside the source was taken");
    FUZZ_CHECK(source == text, "a refused trim changed the source");
  }
  return 0;
}
