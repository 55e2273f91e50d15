// Key=value files: the reader, the check and the writer against a small
// model of the format. Input: a key choice, a buffer size, flags, a value to
// write, then the file's content.
//
// fuzz-covers: VLIBCFileGetKeyValue VLIBCFileCheckKeyValue VLIBCFileSetKeyValue
#include <strings.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

using vexa_fuzz::CString;

constexpr const char *kKeys[] = {"color", "a", "size", "#c", "unique", "extramsg", "", "k y"};
constexpr int kSizes[] = {0, 1, 2, 5, 16, 512, 4096};

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Blanks off both ends, then one pair of enclosing double quotes.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::string kept(text.substr(begin, end - begin));
  if (kept.size() > 1 && kept.front() == '"' && kept.back() == '"') {
    kept = kept.substr(1, kept.size() - 2);
  }
  return kept;
}

// The first non-empty piece of text between delimiters, and where the text
// goes on after the delimiter that ended it (npos: at its end).
struct Piece {
  std::optional<std::string> token;
  size_t next;
};
Piece FirstPiece(const std::string &text, size_t from, char delimiter) {
  while (from != std::string::npos && from <= text.size()) {
    const size_t end = text.find(delimiter, from);
    const std::string token = text.substr(from, end == std::string::npos ? end : end - from);
    const size_t next = end == std::string::npos ? std::string::npos : end + 1;
    if (!token.empty()) return {token, next};
    from = next;
  }
  return {std::nullopt, std::string::npos};
}

// The lines of a file, each with its newline (the last may lack it).
std::vector<std::string> Lines(const std::string &content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    const size_t next = end == std::string::npos ? content.size() : end + 1;
    lines.push_back(content.substr(start, next - start));
    start = next;
  }
  return lines;
}

bool Matches(const std::string &line, const std::string &key) {
  const std::string text = CString(line);
  if (!text.empty() && (text[0] == ';' || text[0] == '#')) return false;
  const Piece keyPart = FirstPiece(text, 0, '=');
  return keyPart.token && Trim(*keyPart.token) == key;
}

// The value of a matching line; none when it has nothing after its key.
std::optional<std::string> LineValue(const std::string &line) {
  const std::string text = CString(line);
  const Piece keyPart = FirstPiece(text, 0, '=');
  if (keyPart.next == std::string::npos) return std::nullopt;
  const Piece value = FirstPiece(text, keyPart.next, '\n');
  if (!value.token) return std::nullopt;
  return Trim(*value.token);
}

std::optional<std::string> ModelGet(const std::string &content, const std::string &key,
                                    bool lastMatch) {
  std::optional<std::string> found;
  for (const std::string &line : Lines(content)) {
    if (!Matches(line, key)) continue;
    found = LineValue(line);
    if (!lastMatch) break;
  }
  return found;
}

// What the writer makes of content with key set to value ("%s=%s\n").
std::string ModelSet(const std::string &content, const std::string &key, const std::string &value) {
  std::string out;
  bool replaced = false;
  const std::vector<std::string> lines = Lines(content);
  for (const std::string &line : lines) {
    if (!Matches(line, key)) {
      out += line;
      continue;
    }
    if (replaced) continue;
    replaced = true;
    std::string text = CString(line);
    size_t start = 0;
    while (start < text.size() && text[start] == '=') ++start;
    const size_t equals = text.find('=', start);
    if (equals != std::string::npos) {
      text.resize(equals);
    } else if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    out += text + "=" + value + "\n";
  }
  if (!replaced) {
    if (!content.empty() && content.back() != '\n') out += "\n";
    out += key + "=" + value + "\n";
  }
  return out;
}

std::string ReadBack(const std::string &path) {
  std::string text;
  FILE *file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return "<unreadable>";
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  fclose(file);
  return text;
}

void CheckRead(const std::string &path, const std::string &content, const std::string &key,
               int size, int flags) {
  const bool lastMatch = (flags & 1) != 0;
  const std::optional<std::string> expected = ModelGet(content, key, lastMatch);
  std::string buffer(static_cast<size_t>(size) + 1, '\x7f');
  char *const given = size == 0 ? nullptr : buffer.data();
  VLIBCErrSet(0, nullptr, 0);
  const int rc = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), given, size, flags);
  if (!expected) {
    FUZZ_CHECK(rc == 0 && VLIBCErrGet() == VLIBC_ERR_KEY_NOT_FOUND, "absent key gave %d", rc);
    return;
  }
  const int needed = static_cast<int>(expected->size()) + 1;
  if (given != nullptr && needed > size) {
    FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIBC_ERR_BUF_TOO_SMALL, "gave %d for %d", rc, needed);
    if (!lastMatch) FUZZ_CHECK(buffer[0] == '\x7f', "buffer written although too small");
    return;
  }
  FUZZ_CHECK(rc == needed, "gave %d, model %d", rc, needed);
  if (given != nullptr) {
    FUZZ_CHECK(memcmp(given, expected->c_str(), expected->size() + 1) == 0, "value differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // the check logs each failed read
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  const size_t keyChoice = input.Pick(std::size(kKeys) + 1);
  const int bufferSize = kSizes[input.Pick(std::size(kSizes))];
  const int flags = input.Byte() & 0x3;
  std::string key = keyChoice < std::size(kKeys) ? kKeys[keyChoice] : CString(input.String(32));
  const std::string value = CString(input.String(64));
  const std::string content = input.Rest();

  const std::string path = vexa_fuzz::ScratchPath("settings.conf");
  vexa_fuzz::WriteWhole(path, content);

  CheckRead(path, content, key, bufferSize, flags);

  // The check compares the first value, read into 512 bytes, without case.
  const std::optional<std::string> first = ModelGet(content, key, false);
  const int checked = VLIBCFileCheckKeyValue(path.c_str(), key.c_str(), value.c_str(), 7);
  const int expectedCheck = !first                 ? 7
                            : first->size() >= 512 ? 0
                                                   : strcasecmp(first->c_str(), value.c_str()) == 0;
  FUZZ_CHECK(checked == expectedCheck, "check gave %d, model %d", checked, expectedCheck);

  // The writer: the whole new text follows from the model, and every key
  // reads back as the model says. Values with line ends are not one line.
  if (value.find('\n') != std::string::npos) return 0;
  VLIBCErrSet(0, nullptr, 0);
  const int written = VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
  FUZZ_CHECK(written == 1, "write gave %d (0x%04X)", written, VLIBCErrGet());
  const std::string after = ReadBack(path);
  const std::string expectedText = ModelSet(content, key, value);
  FUZZ_CHECK(after == expectedText, "new text differs (%zu bytes, model %zu)", after.size(),
             expectedText.size());
  CheckRead(path, after, key, 4096, 0);
  CheckRead(path, after, kKeys[0], 64, 1);
  return 0;
}
