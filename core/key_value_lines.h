// What the key=value readers and writer share: how a file is opened, and
// line buffers (getline's growing buffer, and a scratch copy for
// VLIBCFileLineKeyMatch, which cuts the line it is given).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlibc_key_value {

// Opens path for reading without ever waiting on it: a FIFO or a device
// planted at a name that root reads would hold the caller up for as long as
// nobody writes into it. Only a regular file is handed back, with its status
// in *status when asked for; anything else gives null. extraFlags is added to
// the open flags (O_NOFOLLOW).
inline FILE *OpenRegular(const char *path, int extraFlags = 0, struct stat *status = nullptr) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  if (status != nullptr) *status = st;
  return file;
}

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer &) = delete;
  LineBuffer &operator=(const LineBuffer &) = delete;
  ~LineBuffer() { free(data_); }

  // The next line with its newline, or -1 at the end of the file or on a
  // read error.
  ssize_t Read(FILE *file) { return getline(&data_, &capacity_, file); }

  // Makes this a NUL-terminated copy of length bytes of text; false when
  // memory runs out.
  bool Assign(const char *text, size_t length) {
    if (length + 1 > capacity_) {
      auto *grown = static_cast<char *>(realloc(data_, length + 1));
      if (grown == nullptr) return false;
      data_ = grown;
      capacity_ = length + 1;
    }
    memcpy(data_, text, length);
    data_[length] = '\0';
    return true;
  }

  char *data() { return data_; }

 private:
  char *data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vlibc_key_value
