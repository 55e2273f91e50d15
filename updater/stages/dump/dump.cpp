#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "stages/dump/dump.h"
#include "vexa.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("updater")

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kScriptPath[] = "/tmp/.@DDPGDUMP.sh";
constexpr int kBuildNumberSize = 256;
// Builds after this one keep their databases through the upgrade.
constexpr long kLastBuildToDump = 5873;
constexpr char kUpgradeReason[] = "nxo-upgrade";
constexpr int kListSize = 1024;

// Eleven lines, each ending in a blank and a line feed.
constexpr std::string_view kScript =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(kScript.size() == 431);

// Root runs this file: it is made anew, never through a link, a file or a
// directory that someone else left in /tmp, and takes its name only once
// it is written whole, so nothing else is ever run under it.
bool WriteScript() {
  vexa::FixedFile script(kScriptPath, O_WRONLY, 0600);
  vexa::UniqueFd fd = script.ReleaseFd();
  bool written = static_cast<bool>(fd);
  for (std::string_view rest = kScript; written && !rest.empty();) {
    // write itself, not the core's wrapper: the log line needs its errno.
    const ssize_t count = write(fd.get(), rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = ENOSPC;
      written = false;
    } else {
      rest.remove_prefix(static_cast<size_t>(count));
    }
  }
  if (written && close(fd.release()) != 0) written = false;
  if (written && !script.Place()) written = false;
  if (!written) {
    VLOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
    return false;
  }
  return true;
}

bool DumpWithScript() {
  char buildNumber[kBuildNumberSize] = {};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildNumber, sizeof buildNumber, 0) < 0) {
    VLOG(LOG_ERR, "Failed to get build number");
    return false;
  }
  // An absent key leaves the text empty: build 0, an old system.
  const long build = strtol(buildNumber, nullptr, 10);
  if (static_cast<int>(build) > kLastBuildToDump) {
    unlink(kScriptPath);
    return true;
  }
  if (!WriteScript()) return false;
  // The script's status is that of its last command, the server's stop.
  if (access(kScriptPath, F_OK) != 0 ||
      VLIBCProcExeclDefault("/bin/sh", kScriptPath, nullptr, nullptr, nullptr) != 0) {
    VLOG(LOG_ERR, "failed to dump database" VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return false;
  }
  unlink(kScriptPath);
  return true;
}

// Takes the reason out of one package service's runtime item.
void ResetService(const char *name, VLIBCList **items) {
  VLIBCListClear(*items);
  if (VEXAServiceCfgConfigInfoGet(name, VEXA_SERVICECFG_INFO_CUSTOM, items) < 0) {
    VLOG(LOG_ERR, "Failed to get info of %s " VEXA_ERR_FMT, name, VEXA_ERR_ARGS);
    return;
  }
  const int index = VLIBCListFind(*items, kUpgradeReason);
  if (index < 0) return;
  if (VLIBCListRemove(*items, index) == nullptr ||
      VEXAServiceCfgConfigInfoSet(name, VEXA_SERVICECFG_INFO_CUSTOM, *items) < 0) {
    VLOG(LOG_ERR, "Failed to reset %s " VEXA_ERR_FMT, name, VEXA_ERR_ARGS);
  }
}

}  // namespace

void UPDTDumpDatabases() {
  if (DumpWithScript()) return;
  unlink(kScriptPath);
  VLOG(LOG_ERR, "Failed to dump pgsql database.");
}

void UPDTResetUpgradeReason(const char *szBuild) {
  VLOG(LOG_ERR, "Start reset reason for v.%s ", szBuild == nullptr ? "" : szBuild);
  vexa::UniqueList services(VLIBCListAlloc(kListSize));
  vexa::UniqueList items(VLIBCListAlloc(kListSize));
  if (!services || !items) {
    VLOG(LOG_ERR, "Failed to alloc list " VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return;
  }
  if (VEXAServiceEnum(services.address()) < 0) {
    VLOG(LOG_ERR, "Failed to enum service " VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return;
  }
  for (int i = 0; i < services.get()->nItem; ++i) {
    const char *name = VLIBCListGet(services.get(), i);
    if (name == nullptr || !VEXAServiceIsPackage(name)) continue;
    ResetService(name, items.address());
  }
}
