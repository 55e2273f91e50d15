/*
 * Decides whether a patch's build may follow a system's build. UPDTCheckVersion runs its tests in
 * a fixed order: major versions above 1, then, outside network-install mode, the
 * intermediate-version step and the enabled blocked packages, then build order. The first failure
 * sets *err and returns -1. A pass writes one "Upgrade from version" line to the update log.
 * Refusals the user can act on also leave text under the "extramsg" key.
 */
#include <stdio.h>
#include <string.h>

#include <string_view>

#include <vexa.h>

#include "report/report.h"
#include "units/checks/checks.h"
#include "vexa_log.h"

VEXA_SOURCE("updater")

namespace {

// Before 5565 a system must pass through an intermediate version first.
constexpr int kLastBuildNeedingIntermediate = 5564;
// Up to 7277 some packages cannot be carried over.
constexpr int kLastBuildWithBlockList = 7277;

// One entry per package that must be gone before the upgrade: id builds the path of its "enabled"
// marker, and display is what the user reads in the message.
struct BlockedPackage {
  const char *id;       // the directory below /var/packages
  const char *display;  // the name the user knows
};

constexpr BlockedPackage kBlockList[] = {
    {"Tallowin", "Tallowin"},       {"KBasket", "kBasket"}, {"zHarbor", "zHarbor"},
    {"Lanternfold", "Lanternfold"}, {"crestvault", "Crestvault"}, {"BorvinLinka", "Borvin"},
    {"Quillon", "Quillon"},         {"peermirror", "PeerMirror"}, {"Ostrova", "Ostrova"},
    {"Harmolin", "Harmolin"},       {"Tamberlo", "Tamberlo"}, {"Belfry", "Belfry"},
};

// Copied raw into a 1024-byte buffer, so the 176 bytes asserted below leave 848 bytes for the
// joined package names.
constexpr std::string_view kBlockHeader =
    "<span style=\"color:red\">The following installed packages are not supported in NXO 6.0. You must "
    "uninstall/disable the packages below before upgrading to NXO 6.0.</span><br><br>";
static_assert(kBlockHeader.size() == 176);
constexpr size_t kMessageSize = 1024;

// The first threshold the code reaches picks the message: 150 gives "2.1", 402 gives "4.3", 450
// gives "5.0", and anything above 499 gives "5.2-5565".
const char *IntermediateVersionMessage(int versionCode) {
  if (versionCode <= 200) return "Please upgrade to NXO 2.1 first.";
  if (versionCode <= 402) return "Please upgrade to NXO 4.3 first.";
  if (versionCode <= 499) return "Please upgrade to NXO 5.0 first.";
  return "Please upgrade to NXO 5.2-5565 first.";
}

// Frees the list on every return of UPDTCheckVersion, including the early refusals.
struct ListOwner {
  VLIBCList *list;
  ~ListOwner() { VLIBCListFree(list); }
};

// The names of the listed packages that are enabled, in table order.
void CollectBlocked(VLIBCList **list) {
  for (const BlockedPackage &package : kBlockList) {
    char marker[256];
    snprintf(marker, sizeof marker, "/var/packages/%s/enabled", package.id);
    if (VLIBCFileExist(marker) != 1) continue;
    if (VLIBCListInsert(list, package.display) < 0) VLOG(LOG_ERR, "Failed to append %s to list", package.display);
  }
}

}  // namespace

int UPDTCheckVersion(SystemInfo *running, PatchVersionInfo *patch, int isNetInstall, int allowSame, int *err) {
  if (running == nullptr || patch == nullptr || err == nullptr) {
    VLOG(LOG_ERR, "bad parameters");
    return -1;
  }
  // Allocated before any test, so a failed allocation is reported as kErrMajorVersion even when
  // the versions would pass.
  ListOwner blocked{VLIBCListAlloc(512)};
  if (blocked.list == nullptr) {
    VLOG(LOG_ERR, "Failed to allocate list");
    *err = kErrMajorVersion;
    return -1;
  }

  if (running->major <= 1 || patch->major <= 1) {
    VLOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", running->major, patch->major);
    *err = kErrMajorVersion;
    return -1;
  }

  // Network-install mode skips the intermediate-version and package tests; only major version and
  // build order apply.
  if (!isNetInstall) {
    if (running->build <= kLastBuildNeedingIntermediate) {
      VLOG(LOG_ERR, "orgNXOVersion=%d", running->versionCode);
      if (UPDTSetMessageKey("extramsg", IntermediateVersionMessage(running->versionCode)) != 1)
        VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VEXA_ERR_FMT, VEXA_ERR_ARGS);
      *err = kErrUpgradePath;
      return -1;
    }
    if (running->build <= kLastBuildWithBlockList) {
      CollectBlocked(&blocked.list);
      if (blocked.list->nItem > 0) {
        // Zero-filled so the header alone is still terminated if the dump of names fails.
        char message[kMessageSize] = {};
        memcpy(message, kBlockHeader.data(), kBlockHeader.size());
        // Names follow the header in table order, joined by "<br>", with the space left after the
        // header as their limit.
        if (VLIBCListDump2Str(blocked.list, "<br>", message + kBlockHeader.size(),
                              static_cast<int>(sizeof message - kBlockHeader.size())) < 0)
          VLOG(LOG_ERR, "Failed to dump list to string");
        UPDTSetMessageKey("extramsg", message);
        *err = kErrUpgradePath;
        return -1;
      }
    }
  }

  // Reads as (isNetInstall || allowSame) ? ... : ...; for example, with both builds at 7393 the
  // check passes only when one of those flags is set.
  const bool newer = isNetInstall || allowSame ? patch->build >= running->build : patch->build > running->build;
  VLOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", running->build, patch->build);
  if (!newer) {
    *err = kErrBuildNotNewer;
    return -1;
  }

  // Uses the product-version text when the running system has one; otherwise it spells out the
  // four numbers.
  char line[1024];
  if (running->productversion[0] != '\0')
    snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", running->productversion,
             running->build, patch->productversion, patch->build);
  else
    snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", running->major,
             running->minor, running->buildphase, running->build, patch->productversion, patch->build);
  UPDTWriteLog(line);
  return 0;
}
