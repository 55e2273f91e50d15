// Upper-casing of UTF-8 and UTF-16 text and the case-insensitive comparison.
// The models: a strict UTF-8 well-formedness check, plain ASCII upper-casing,
// the two upper-casing routines agreeing with each other, and the
// comparison's symmetry. Input: two texts, split at the first NUL.
//
// fuzz-covers: VLIBCUnicodeUTF8StrUpper VLIBCUnicodeUTF16StrUpper VLIBCUnicodeUTF8StrCaseCmp
#include <unicode/ustring.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool WellFormed(const std::string &text) {
  // Walks one sequence at a time: the lead byte fixes how many continuation bytes follow and
  // narrows the allowed range of the first of them.
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t extra;
    // low and high bound only the first continuation byte; any later ones must always lie in
    // 0x80..0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // E0 80 80 fails here because 0x80 is below 0xA0, refusing three-byte forms of code points
      // under U+0800; ED A0 80, a surrogate, fails on the 0x9F bound.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // F0 needs 0x90 or more to refuse overlong four-byte forms; F4 90 80 80 would be U+110000
      // and fails on the 0x8F bound.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // C0, C1 and F5..FF never start a sequence, and neither does a lone continuation byte.
      return false;
    }
    // The sequence's last byte sits at i + extra, so the text must reach past that index; a
    // sequence cut off by the end is ill-formed.
    if (i + extra >= n) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool Ascii(const std::string &text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Only a..z change; bytes of 0x80 and above are left as they are.
std::string AsciiUpper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The upper-cased text, or nothing for text the routine refuses.
std::string Upper(const std::string &text, int *length) {
  *length = VLIBCUnicodeUTF8StrUpper(text.c_str(), nullptr, 0);
  // A negative length from the measuring call (null destination, size 0) means the text was
  // refused, and nothing more is tried.
  if (*length < 0) return {};
  // Room for the length plus a terminator; the 0x7f fill marks bytes the routine did not touch.
  std::string out(static_cast<size_t>(*length) + 1, '\x7f');
  const int again = VLIBCUnicodeUTF8StrUpper(text.c_str(), out.data(), *length + 1);
  FUZZ_CHECK(again == *length, "measured %d, wrote %d", *length, again);
  out.resize(static_cast<size_t>(*length));
  // One byte too few: the length still, and an empty destination.
  std::string tight(static_cast<size_t>(*length) + 1, '\x7f');
  // A destination of exactly length bytes leaves no room for the terminator.
  FUZZ_CHECK(VLIBCUnicodeUTF8StrUpper(text.c_str(), tight.data(), *length) == *length,
             "a tight buffer changed the length");
  if (*length > 0) FUZZ_CHECK(tight[0] == '\0', "a result that did not fit was written");
  return out;
}

void CheckUpper(const std::string &text) {
  int length = 0;
  // Clears the error so that the code read after a refusal comes from this call.
  VLIBCErrSet(0, nullptr, 0);
  const std::string upper = Upper(text, &length);
  const bool wellFormed = WellFormed(text);
  // The routine must refuse exactly the texts the model finds ill-formed.
  FUZZ_CHECK((length >= 0) == wellFormed, "upper gave %d for %s text", length,
             wellFormed ? "well-formed" : "ill-formed");
  if (length < 0) {
    FUZZ_CHECK(VLIBCErrGet() == VLIBC_ERR_UNICODE, "refused with 0x%04X", VLIBCErrGet());
    return;
  }
  if (Ascii(text)) FUZZ_CHECK(upper == AsciiUpper(text), "ASCII upper differs");

  // The UTF-16 routine, from a buffer that is usually too small, agrees.
  if (text.empty()) return;
  // A UTF-8 sequence of k bytes yields at most k UTF-16 units, so text.size() units plus a
  // terminator are enough.
  std::u16string wide(text.size() + 1, u'\0');
  int32_t wideLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar *>(wide.data()), static_cast<int32_t>(wide.size()),
                &wideLength, text.c_str(), -1, &status);
  FUZZ_CHECK(U_SUCCESS(status), "ICU refused well-formed text");
  // The routine gets the buffer's address along with a capacity of one unit, and buffer is freed
  // after the call, whatever it points to by then.
  auto *buffer = static_cast<UChar *>(malloc(sizeof(UChar)));
  const int wideUpper = VLIBCUnicodeUTF16StrUpper(reinterpret_cast<const UChar *>(wide.c_str()),
                                                  &buffer, 1);
  FUZZ_CHECK(wideUpper >= 0, "UTF-16 upper failed");
  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair, two units, becomes
  // four), plus one for the terminator.
  std::string back(static_cast<size_t>(wideUpper) * 3 + 1, '\0');
  int32_t backLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(back.data(), static_cast<int32_t>(back.size()), &backLength, buffer, wideUpper,
              &status);
  free(buffer);
  FUZZ_CHECK(U_SUCCESS(status), "ICU could not convert back");
  back.resize(static_cast<size_t>(backLength));
  FUZZ_CHECK(back == upper, "the UTF-16 and UTF-8 routines disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string all(reinterpret_cast<const char *>(data), size);
  // Without a NUL, find gives npos, so the whole input becomes the first text and the second is
  // empty.
  const size_t cut = all.find('\0');
  const std::string first = all.substr(0, cut);
  const std::string second = cut == std::string::npos ? std::string() : vexa_fuzz::CString(all.substr(cut + 1));

  CheckUpper(first);
  CheckUpper(second);

  const bool valid = WellFormed(first) && WellFormed(second);
  const int forward = VLIBCUnicodeUTF8StrCaseCmp(first.c_str(), second.c_str());
  const int backward = VLIBCUnicodeUTF8StrCaseCmp(second.c_str(), first.c_str());
  if (!valid) {
    // -2 marks a refusal, expected in both directions when either text is ill-formed.
    FUZZ_CHECK(forward == -2 && backward == -2, "ill-formed text compared as %d", forward);
    return 0;
  }
  // Results may only be -1, 0 or 1, and swapping the arguments must negate them.
  FUZZ_CHECK(forward >= -1 && forward <= 1 && backward == -forward, "compared %d and %d", forward,
             backward);
  FUZZ_CHECK(VLIBCUnicodeUTF8StrCaseCmp(first.c_str(), first.c_str()) == 0, "unequal to itself");
  // For example "Abc" and "aBC" both upper-case to "ABC", so they must compare equal; non-ASCII
  // texts get no such model.
  if (Ascii(first) && Ascii(second) && AsciiUpper(first) == AsciiUpper(second)) {
    FUZZ_CHECK(forward == 0, "ASCII texts equal but for case compared as %d", forward);
  }
  return 0;
}
