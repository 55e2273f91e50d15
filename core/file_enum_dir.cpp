#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("file_enum_dir")

namespace {
constexpr size_t kPathSize = 4096;
}

int VLIBCFileEnumDir(const char *dir, const char *pattern, VLIBCList **list, int flags) {
  // A null list in place would leave nothing to append to or count.
  if (list == nullptr || *list == nullptr || flags < 0 || dir == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueDir handle(opendir(dir));
  if (!handle) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if ((flags & (VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG)) == 0) {
    flags |= VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG;
  }
  while (const dirent *entry = readdir(handle.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    char path[kPathSize];
    const int length = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
    // A cut path would name some other file; such an entry is left out.
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
      continue;
    }
    // Through stat, not d_type: a link counts as what it points to, and
    // some file systems report no type at all.
    struct stat st{};
    if (stat(path, &st) != 0) {
      continue;
    }
    const bool wanted = (S_ISDIR(st.st_mode) && (flags & VLIBC_FILE_ENUM_DIR)) ||
                        (S_ISREG(st.st_mode) && (flags & VLIBC_FILE_ENUM_REG));
    if (!wanted) {
      continue;
    }
    if (pattern != nullptr && !VLIBCFileLineMatch(entry->d_name, pattern, flags)) {
      continue;
    }
    VLIBCListInsert(list, entry->d_name);
  }
  return (*list)->nItem;
}
