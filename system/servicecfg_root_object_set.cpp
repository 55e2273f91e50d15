/*
 * Writes a JSON object to a service config path. The parent directory is created if needed, and
 * the object is written to a unique temporary file beside the target, synced and renamed over it,
 * then given mode 0644. TempName ties removal of the temporary file to scope, so each failure
 * before the rename deletes it. VEXAServiceCfgRootObjectSet only resolves a layer's path and hands
 * the object to this writer.
 */
#include <json-c/json.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_root_object_set")

namespace {

constexpr int kPathSize = 4095;

// Removes the temporary file on every way out, unless it was renamed into
// place.
class TempName {
 public:
  explicit TempName(const char *path) : path_(path) {}
  TempName(const TempName &) = delete;
  TempName &operator=(const TempName &) = delete;
  // errno is kept across unlink, so the caller still sees the error from the step that failed.
  ~TempName() {
    if (path_ != nullptr) {
      const int savedErrno = errno;
      unlink(path_);
      errno = savedErrno;
    }
  }
  // Called only after the rename succeeds, when the name belongs to the target and must not be
  // unlinked.
  void Keep() { path_ = nullptr; }

 private:
  const char *path_;
};

}  // namespace

int VEXAServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
  if (szPath == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  if (pObj == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }

  {
    vexa::UniqueHeap<char> copy(strdup(szPath));
    if (!copy) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    const char *dir = dirname(copy.get());
    // EEXIST is taken as a directory that is already there.
    if (VEXAFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
      VLOG(LOG_ERR, "VEXAFSMkdirP(%s) failed. " VEXA_ERR_FMT " (%m)", dir, VEXA_ERR_ARGS);
      return -1;
    }
  }

  char tempPath[kPathSize];
  snprintf(tempPath, sizeof tempPath, "%s.XXXXXX", szPath);
  // mkostemp replaces the six X's with a unique suffix and creates the file with mode 0600;
  // O_CLOEXEC keeps the descriptor out of child processes.
  vexa::UniqueFd fd(mkostemp(tempPath, O_CLOEXEC));
  if (!fd) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  TempName temp(tempPath);

  // Written and synced through the descriptor before the rename, so that a
  // crash leaves the old file or the whole new one, never an empty one.
  if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) != 0 || fsync(fd.get()) != 0 ||
      close(fd.release()) != 0) {
    // Closing through release keeps the descriptor from being closed twice, and a failing close
    // counts as a failed write.
    VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (rename(tempPath, szPath) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_RENAME_FAILED);
    return -1;
  }
  temp.Keep();

  // The new content is already in place when this runs, so a chmod failure returns -1 while
  // leaving the file at mode 0600.
  if (chmod(szPath, 0644) != 0) {
    VLOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
    return -1;
  }
  return 0;
}

int VEXAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, VEXAServiceCfgType type) {
  if (szServ == nullptr || pObj == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  char path[kPathSize];
  if (VEXAServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) return -1;
  return VEXAServiceCfgObjectWrite(path, pObj);
}
