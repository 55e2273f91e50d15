#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("fs_mkdir_p")

namespace {

// An explicit mode must reach the directories exactly, so the umask is 0
// while they are made; the caller's umask comes back on every way out.
class UmaskOverride {
 public:
  explicit UmaskOverride(bool active) : active_(active) {
    if (active_) saved_ = umask(0);
  }
  UmaskOverride(const UmaskOverride &) = delete;
  UmaskOverride &operator=(const UmaskOverride &) = delete;
  ~UmaskOverride() {
    if (active_) umask(saved_);
  }

 private:
  bool active_;
  mode_t saved_ = 0;
};

bool IsDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int VEXAFSMkdirP(const char *szPath, const char **pszEnd, int replace, uid_t uid, gid_t gid,
                 mode_t mode) {
  if (szPath == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (*szPath == '\0') {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }

  // The caller's string is never written; the walk cuts a copy.
  vexa::UniqueHeap<char> copy(strdup(szPath));
  if (!copy) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }

  const bool explicitMode = mode != static_cast<mode_t>(-1);
  const UmaskOverride umaskOverride(explicitMode);
  const mode_t dirMode = explicitMode ? mode : 0777;

  const bool chownCreated = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
  if (uid == static_cast<uid_t>(-1)) uid = geteuid();
  if (gid == static_cast<gid_t>(-1)) gid = getegid();

  char *const path = copy.get();
  // Whatever the copy is cut at, the caller sees at the same place in szPath.
  auto setEnd = [&](const char *cut) {
    if (pszEnd != nullptr) *pszEnd = szPath + (cut - path);
  };

  char *cursor = path;
  if (*cursor == '/') ++cursor;
  for (;;) {
    while (*cursor != '\0' && *cursor != '/') ++cursor;
    const char separator = *cursor;
    const bool last = separator == '\0' || cursor[1] == '\0';
    *cursor = '\0';

    struct stat st;
    bool make = true;
    if (stat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        make = false;
      } else if (replace) {
        unlink(path);
      } else {
        if (last) {
          errno = EEXIST;
          VLIBC_ERR_SET(VLIBC_ERR_EXISTS);
        } else {
          errno = ENOTDIR;
          VLIBC_ERR_SET(VLIBC_ERR_NOT_DIRECTORY);
        }
        setEnd(cursor);
        return -1;
      }
    }
    if (make) {
      if (mkdir(path, dirMode) == 0) {
        // Only what this call made changes owner; an existing directory
        // keeps the owner it has.
        if (chownCreated) (void)!chown(path, uid, gid);
      } else if (errno != EEXIST || !IsDirectory(path)) {
        // Another process may have made it meanwhile; anything else fails.
        VLIBC_ERR_SET(VLIBC_ERR_MKDIR_FAILED);
        setEnd(cursor);
        return -1;
      }
    }

    if (last) {
      setEnd(cursor);
      return 0;
    }
    *cursor++ = separator;
  }
}
