/*
 * Lists service names. It takes each validated config path from VEXAServiceCfgEnum, keeps the last
 * path component and drops its last four characters before inserting the result into the caller's
 * list.
 */
#include <cstdio>
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("service_enum")

namespace {

constexpr int kNameSize = 255;
constexpr size_t kSuffixLength = 4;  // ".cfg"

}  // namespace

int VEXAServiceEnum(VLIBCList **ppList) {
  // The caller's list must already be allocated; it is appended to, not replaced.
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  vexa::UniqueList paths(VLIBCListAlloc(512));
  if (!paths) return -1;
  if (VEXAServiceCfgEnum(paths.address()) != 0) return -1;

  for (int i = 0; i < paths.get()->nItem; ++i) {
    const char *path = VLIBCListGet(paths.get(), i);
    if (path == nullptr) continue;
    const char *slash = strrchr(path, '/');
    char name[kNameSize];
    // snprintf cuts a component longer than 254 characters instead of overrunning name.
    snprintf(name, sizeof name, "%s", slash == nullptr ? path : slash + 1);
    const size_t length = strlen(name);
    // For example "/usr/vexa/etc/vexaservice.d/smb.cfg" gives "smb"; a name shorter than the
    // suffix becomes empty.
    name[length >= kSuffixLength ? length - kSuffixLength : 0] = '\0';
    VLIBCListInsert(ppList, name);
  }
  return 0;
}
