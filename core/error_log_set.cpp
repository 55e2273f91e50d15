#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("error_log_set")

namespace {

struct ErrState {
  int code;
  int line;
  const char *file;
};

// One record for the whole process; the system runs one thread.
ErrState gErrState{0, 0, nullptr};

}  // namespace

void VLIBCErrSet(int code, const char *file, int line) {
  gErrState = {code, line, file};
}

int VLIBCErrGet() { return gErrState.code; }

const char *VLIBCErrFileGet() { return gErrState.file; }

int VLIBCErrLineGet() { return gErrState.line; }

void VexaLog(int priority, const char *source, int line, const char *format, ...) {
  const int savedErrno = errno;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (needed > 0) {
    message.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  syslog(priority, "%s:%d %s", source, line, message.c_str());
  errno = savedErrno;
}

int VLIBCErrorLogSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  FILE *fp = fopen(path, "a+");
  if (fp == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (fprintf(fp, "%s", text) < 0 || fputs("\n", fp) == EOF) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    fclose(fp);
    return -1;
  }
  // A line that never reached the file must not be reported as written.
  // A file that cannot be synced at all (a pipe, a device, a read-only
  // mount) has still received the line.
  bool written = fflush(fp) == 0;
  if (written && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) {
    written = false;
  }
  if (fclose(fp) != 0) {
    written = false;
  }
  if (!written) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}
