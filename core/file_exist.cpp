/*
 * Tells whether path names a regular file, following links; a null path gives 0.
 */
#include <sys/stat.h>

#include "vlibc.h"

int VLIBCFileExist(const char *path) {
  struct stat st{};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
