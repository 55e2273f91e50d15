/*
 * Lists the full paths of base config files ending in ".cfg" that pass validation. Each file that
 * fails is moved into kErrorDir, so it is no longer found in kBaseDir.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_enum")

namespace {

constexpr char kBaseDir[] = "/usr/vexa/etc/vexaservice.d";
constexpr char kErrorDir[] = "/usr/vexa/etc/vexaservice.d/error";
// Every path built here, terminator included, must fit in 255 bytes.
constexpr int kPathSize = 255;

// A path cut to the buffer would name another file: false when it does not
// fit.
bool FormatPath(char (&buffer)[kPathSize], const char *dir, const char *name) {
  const int length = snprintf(buffer, sizeof buffer, "%s/%s", dir, name);
  return length >= 0 && length < kPathSize;
}

void MoveAside(const char *name, const char *path) {
  char errorPath[kPathSize];
  // A file whose error path would be too long stays where it is and is validated again on the next
  // enumeration.
  if (!FormatPath(errorPath, kErrorDir, name)) {
    VLOG(LOG_ERR, "Name too long to move [%s] into [%s], left in place", path, kErrorDir);
    return;
  }
  // mkdir also fails when the directory already exists, so this is only logged; the rename below
  // reports any real problem.
  if (mkdir(kErrorDir, 0755) != 0) {
    VLOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
  }
  if (rename(path, errorPath) != 0) {
    VLOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, errorPath, errno);
  }
}

}  // namespace

int VEXAServiceCfgEnum(VLIBCList **ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueList names(VLIBCListAlloc(1024));
  if (!names) return -1;
  // Only regular files are listed; a failure here returns before the caller's list is touched.
  if (VLIBCFileEnumDir(kBaseDir, nullptr, names.address(), VLIBC_FILE_ENUM_REG) < 0) return -1;

  for (int i = 0; i < names.get()->nItem; ++i) {
    const char *name = VLIBCListGet(names.get(), i);
    // Entries with any other suffix are ignored and left in place.
    if (name == nullptr || !std::string_view(name).ends_with(".cfg")) continue;
    char path[kPathSize];
    if (!FormatPath(path, kBaseDir, name)) {
      VLOG(LOG_ERR, "Name too long [%s], skipped", name);
      continue;
    }
    // Nonzero means the file is unreadable, is not JSON or fails the schema.
    if (VEXAServiceCfgValidate(path) == 0) {
      VLIBCListInsert(ppList, path);
    } else {
      MoveAside(name, path);
    }
  }
  return 0;
}
