#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key_value_lines.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("file_set_key_value")

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";
constexpr int kNoFile = 0;  // CreateWithLine: the file appeared meanwhile

// Removes the temporary file on every way out, unless it was renamed into
// place.
class TempName {
 public:
  explicit TempName(const char *path) : path_(path) {}
  TempName(const TempName &) = delete;
  TempName &operator=(const TempName &) = delete;
  ~TempName() {
    if (path_ != nullptr) unlink(path_);
  }
  void Keep() { path_ = nullptr; }

 private:
  const char *path_;
};

// Length of the text of a matching line that stays in front of the new
// value: up to the '=' that ends the key (leading '=' of the line and blanks
// before that '=' included), or the whole line without its newline when no
// '=' follows the key.
size_t KeyTextLength(const char *line) {
  const size_t length = strlen(line);
  size_t start = 0;
  while (start < length && line[start] == '=') ++start;
  const char *equals = strchr(line + start, '=');
  if (equals != nullptr) return static_cast<size_t>(equals - line);
  return length > 0 && line[length - 1] == '\n' ? length - 1 : length;
}

// A missing file is written directly. O_EXCL neither follows a link left in
// its place nor reuses a file that appeared since it was found missing.
int CreateWithLine(const char *path, const char *key, const char *value, const char *format) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return kNoFile;
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  FILE *file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    unlink(path);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  bool written = fprintf(file, format, key, value) >= 0 && fflush(file) == 0 &&
                 fsync(fileno(file)) == 0;
  if (fclose(file) != 0) written = false;
  if (!written) {
    // Leave no half-written file that we created ourselves.
    unlink(path);
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}

// Copies old into a temporary file beside path with key set to value, then
// renames it over path. old is only read, so a failure leaves it whole.
int Rewrite(FILE *old, const char *path, const char *key, const char *value,
            const char *format) {
  struct stat status;
  if (fstat(fileno(old), &status) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_STAT_FAILED);
    return -1;
  }
  if (S_ISDIR(status.st_mode)) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }

  char tempPath[4096];
  const int tempLength = snprintf(tempPath, sizeof tempPath, "%s.XXXXXX", path);
  if (tempLength < 0 || static_cast<size_t>(tempLength) >= sizeof tempPath) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const int fd = mkostemp(tempPath, O_CLOEXEC);
  if (fd < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  TempName temp(tempPath);
  vexa::UniqueFile out(fdopen(fd, "w"));
  if (!out) {
    close(fd);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }

  vlibc_key_value::LineBuffer line;
  vlibc_key_value::LineBuffer probe;
  bool replaced = false;
  bool empty = true;
  bool endsInNewline = true;
  ssize_t length;
  while ((length = line.Read(old)) != -1) {
    empty = false;
    endsInNewline = line.data()[length - 1] == '\n';
    const bool matches = probe.Assign(line.data(), static_cast<size_t>(length)) &&
                         VLIBCFileLineKeyMatch(probe.data(), key);
    if (!matches) {
      if (fwrite(line.data(), 1, static_cast<size_t>(length), out.get()) !=
          static_cast<size_t>(length)) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
      }
      continue;
    }
    if (replaced) continue;  // later lines of the same key go
    replaced = true;
    line.data()[KeyTextLength(line.data())] = '\0';
    if (fprintf(out.get(), format, line.data(), value) < 0) {
      VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
      return -1;
    }
  }
  if (!feof(old)) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }

  if (!replaced) {
    // A last line without its newline must not run into the new one.
    char appendFormat[4095];
    snprintf(appendFormat, sizeof appendFormat, !empty && !endsInNewline ? "\n%s" : "%s",
             format);
    if (fprintf(out.get(), appendFormat, key, value) < 0) {
      VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
      return -1;
    }
  }

  // Owner before mode: changing the owner clears the set-id bits.
  if (fflush(out.get()) != 0 || fsync(fd) != 0 || fchown(fd, status.st_uid, status.st_gid) != 0 ||
      fchmod(fd, status.st_mode & 07777) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (fclose(out.release()) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (rename(tempPath, path) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_RENAME_FAILED);
    return -1;
  }
  temp.Keep();
  return 1;
}

}  // namespace

int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *format) {
  if (path == nullptr || key == nullptr || value == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (format == nullptr) format = kDefaultFormat;

  // Only a file that does not exist is written directly: one that exists
  // but cannot be read must not be truncated. A file that appears between
  // the two looks is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    vexa::UniqueFile old(fopen(path, "re"));
    if (old) return Rewrite(old.get(), path, key, value, format);
    if (errno != ENOENT) break;
    const int created = CreateWithLine(path, key, value, format);
    if (created != kNoFile) return created;
  }
  VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
  return -1;
}
