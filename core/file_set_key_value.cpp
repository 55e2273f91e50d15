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
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

// Whether path lies in a directory that anyone may write to and that keeps
// its entries to their owners, such as /tmp: there anyone may plant a link
// or a file of their own at the name before we write it.
bool InSharedDirectory(const char *path) {
  char dir[4096];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof dir) return true;  // cannot look: take the careful road
    memcpy(dir, path, length);
    dir[length] = '\0';
  }
  struct stat st;
  if (stat(dir, &st) != 0) return false;  // the write fails there anyway
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

// The mode a file created by this process gets: 0666 less the umask.
mode_t CreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Owner before mode: changing the owner clears the set-id bits.
bool GiveAttributes(int fd, const struct stat *keep) {
  if (keep == nullptr) return fchmod(fd, CreationMode()) == 0;
  return fchown(fd, keep->st_uid, keep->st_gid) == 0 && fchmod(fd, keep->st_mode & 07777) == 0;
}

// Copies old into a temporary file beside path with key set to value, then
// renames it over path, with the owner and mode of keep. old is only read,
// so a failure leaves it whole. Without old the new file holds the line
// alone, and without keep it is the caller's with the mode of a new file.
int Rewrite(FILE *old, const struct stat *keep, const char *path, const char *key,
            const char *value, const char *format) {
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
  while (old != nullptr && (length = line.Read(old)) != -1) {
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
  if (old != nullptr && !feof(old)) {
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

  if (fflush(out.get()) != 0 || fsync(fd) != 0 || !GiveAttributes(fd, keep)) {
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

  // In a directory shared with other users (/tmp) a link at the name is
  // refused rather than followed, and a file that is not ours alone (another
  // user's, or one with a second name) is neither written through nor
  // copied: it is replaced by a file of the caller's holding the line alone.
  const bool shared = InSharedDirectory(path);

  // Only a file that does not exist is written directly: one that exists
  // but cannot be read must not be truncated. A file that appears between
  // the two looks is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Never waits: a FIFO at the name is refused, not read.
    vexa::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                     (shared ? O_NOFOLLOW : 0)));
    if (fd) {
      struct stat status;
      if (fstat(fd.get(), &status) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_STAT_FAILED);
        return -1;
      }
      if (!S_ISREG(status.st_mode)) break;
      if (shared && (status.st_uid != geteuid() || status.st_nlink != 1)) {
        return Rewrite(nullptr, nullptr, path, key, value, format);
      }
      vexa::UniqueFile old(fdopen(fd.get(), "r"));
      if (!old) break;
      fd.release();
      return Rewrite(old.get(), &status, path, key, value, format);
    }
    if (errno != ENOENT) break;
    const int created = CreateWithLine(path, key, value, format);
    if (created != kNoFile) return created;
  }
  VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
  return -1;
}
