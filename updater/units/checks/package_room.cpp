/*
 * Checks that some internal volume has room for the packages. The volume paths that are mounted
 * read-write and start with "/volume" are listed, each is sorted by type, and the test passes at
 * the first internal volume whose free space exceeds twice the extract size. Done logs every
 * outcome under the caller's name and source.
 */
#include <stdio.h>

#include <vexa.h>

#include "report/report.h"
#include "units/checks/checks.h"
#include "vexa_log.h"

VEXA_SOURCE("updater")

namespace {

struct ListOwner {
  VLIBCList *list;
  ~ListOwner() { VLIBCListFree(list); }
};

// Logs the end of the test under name; its result.
int Done(const char *source, const char *name, int result) {
  // Logs through VexaLog with the given source, so lines from the soft pre-check carry that name
  // rather than "updater".
  VexaLog(LOG_ERR, source, __LINE__, "%s, err=%d", name, result);
  return result;
}

}  // namespace

int UPDTCheckPackageRoom(int64_t packageExtractSize, const char *name, int writeMessage,
                         const char *source) {
  if (name == nullptr) name = "";
  if (source == nullptr) source = kVexaSource;
  ListOwner mounts{VLIBCListAlloc(1024)};
  if (mounts.list == nullptr) return Done(source, name, -1);
  // Unsigned, as the room is compared: a huge size wraps instead of
  // overflowing.
  const uint64_t needKB = 2 * static_cast<uint64_t>(packageExtractSize);

  // Only paths under "/volume" that are mounted read-write enter the list.
  const VEXAFSPathFilter volumes{"/volume", VEXA_FS_PATH_RW};
  if (VEXAFSPathEnum(&volumes, &mounts.list) < 0) {
    VexaLog(LOG_ERR, source, __LINE__, "Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
    return Done(source, name, -1);
  }

  const int listed = mounts.list->nItem;
  int external = 0;
  for (int i = 0; i < listed; ++i) {
    const char *path = VLIBCListGet(mounts.list, i);
    VEXAVolumePathInfo volume{};
    VEXAVolumePathParse(path, &volume);
    if (volume.type != VEXA_VOLUME_TYPE_INTERNAL) {
      ++external;
      continue;
    }
    // Free bytes are converted to whole KB, and the comparison is strict: with a need of 2000 KB,
    // a volume with exactly 2000 KB free fails.
    if (needKB < VEXAFSGetFSAvailSize(path) / 1024) {
      VexaLog(LOG_ERR, source, __LINE__, "[%s] Find [%d] internal volume, external volume count= [%d]", name,
              listed, external);
      return Done(source, name, 0);
    }
  }
  // Only USB, SATA and other external volumes: nothing to fill.
  if (external == listed) return Done(source, name, 0);

  VexaLog(LOG_ERR, source, __LINE__, "[%s] Find [%d] internal volume, external volume count= [%d]", name, listed,
          external);
  if (writeMessage) {
    char message[256];
    // The size is rounded up to the next whole MB: 2000 KB gives 2000/1024 + 1 = 2, which prints
    // as "2.00 MB".
    snprintf(message, sizeof message,
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
             static_cast<double>(needKB / 1024 + 1));
    if (UPDTSetMessageKey("extramsg", message) != 1)
      VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VEXA_ERR_FMT, VEXA_ERR_ARGS);
  }
  return Done(source, name, -1);
}

int CheckPackageSize(const PatchVersionInfo *patch) {
  // CheckPackageSize asks for the message, so a refusal for want of room writes it.
  if (patch == nullptr) return Done(kVexaSource, "CheckPackageSize", -1);
  return UPDTCheckPackageRoom(patch->packageextractsize, "CheckPackageSize", 1);
}
