// Line buffers shared by the key=value readers and writer: getline's
// growing buffer, and a scratch copy for VLIBCFileLineKeyMatch, which cuts
// the line it is given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace vlibc_key_value {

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
