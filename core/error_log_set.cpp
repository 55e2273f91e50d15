#include <cerrno>
#include <cstdio>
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
