// The host decides whether a virtual machine may move to a new system: an
// old system hands the question to its preparation program, a newer one
// asks the host tool and compares the answers with fixed minimums itself.
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "questions/vnxo/vnxo.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("vnxo_updater")

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kPrepareProgram[] = "/usr/vexa/bin/vexavnxoupgradeprepare";
constexpr char kHostTool[] = "/usr/vexa/bin/vexavnxotool";
constexpr char kHostVersionQuery[] = "--host-nxo-version-get";
constexpr char kPackageVersionQuery[] = "--host-virtualization-package-version-get";

constexpr long kLastPrepareBuild = 7279;
constexpr int kMinHostBuild = 7267;
constexpr int kMinHostSmallFix = 0;
constexpr char kMinPackageVersion[] = "1.1.0-7203";
constexpr char kVersionDelimiters[] = ".-_";

constexpr int kBuildNumberSize = 64;
constexpr int kNumberTextSize = 10;
constexpr int kPackageVersionSize = 32;
constexpr int kListSize = 32;
constexpr int kMinHostFields = 3;
constexpr int kMinReferenceFields = 4;
// The host's package exit status that means "too old" when it prints no
// version.
constexpr int kPackageTooOldStatus = 1;

using vexa::UniqueJson;

// One line of a query's output, in a heap buffer of getline's.
struct Line {
  char *text = nullptr;
  size_t size = 0;
  ~Line() { free(text); }
  bool Read(FILE *stream) { return getline(&text, &size, stream) >= 0; }
};

// The running build; 0 or less when it cannot be had (logged).
long RunningBuild() {
  char buildNumber[kBuildNumberSize] = {};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildNumber, sizeof buildNumber, 0) < 0) {
    VLOG(LOG_ERR, "Failed to get buildnumber");
    VLOG(LOG_ERR, "Failed to get buildnumber");
    return 0;
  }
  const long build = strtol(buildNumber, nullptr, 10);
  if (build <= 0) {
    VLOG(LOG_ERR, "Invalid buildnum %s", buildNumber);
    VLOG(LOG_ERR, "Failed to get buildnumber");
  }
  return build;
}

int AskPrepareProgram() {
  char minBuild[kNumberTextSize], minSmallFix[kNumberTextSize];
  if (snprintf(minBuild, sizeof minBuild, "%d", kMinHostBuild) <= 0 ||
      snprintf(minSmallFix, sizeof minSmallFix, "%d", kMinHostSmallFix) <= 0) {
    VLOG(LOG_ERR, "VNXO upgrade prepare failed");
    return kVnxoCheckFailed;
  }
  // A program that could not run (-1) has not said anything about the host.
  const int status = VLIBCProcExeclDefault(kPrepareProgram, minBuild, minSmallFix, nullptr, nullptr);
  if (status != 0) {
    VLOG(LOG_ERR, "VNXO upgrade prepare failed[%d]", status);
    return kVnxoCheckFailed;
  }
  return kVnxoAllowed;
}

FILE *OpenQuery(const char *query) {
  FILE *stream = VLIBCProcPopen(kHostTool, "r", query, nullptr);
  if (stream == nullptr)
    VLOG(LOG_ERR, "Failed to get host version, vexaerr=[0x%04X]", static_cast<unsigned>(VLIBCErrGet()));
  return stream;
}

// The host's system version against the minimum, build first.
int CheckHostVersion() {
  FILE *stream = OpenQuery(kHostVersionQuery);
  if (stream == nullptr) return kVnxoCheckFailed;
  int result = kVnxoCheckFailed;
  {
    Line line;
    UniqueJson answer;
    json_object *build = nullptr, *smallFix = nullptr;
    if (!line.Read(stream)) {
      VLOG(LOG_ERR, "Failed to readline, errno=%m");
    } else if (answer.reset(json_tokener_parse(line.text)), !answer) {
      VLOG(LOG_ERR, "Failed to parse json %s", line.text);
    } else if (!json_object_object_get_ex(answer.get(), "buildnumber", &build) ||
               !json_object_object_get_ex(answer.get(), "smallfixnumber", &smallFix) ||
               !json_object_is_type(build, json_type_int) || !json_object_is_type(smallFix, json_type_int)) {
      VLOG(LOG_ERR, "Json format error %s", line.text);
    } else {
      const int hostBuild = json_object_get_int(build);
      const int hostSmallFix = json_object_get_int(smallFix);
      if (hostBuild > kMinHostBuild || (hostBuild == kMinHostBuild && hostSmallFix >= kMinHostSmallFix)) {
        result = kVnxoAllowed;
      } else {
        VLOG(LOG_ERR, "host nxo version not compatible [%d,%d,%d,%d]", hostBuild, hostSmallFix,
             kMinHostBuild, kMinHostSmallFix);
        result = kVnxoHostTooOld;
      }
    }
  }
  if (VLIBCProcPclose(stream) < 0) VLOG(LOG_ERR, "Failed to pclose nxo version result");
  if (result != kVnxoAllowed) VLOG(LOG_ERR, "Check NXO version fail [%d]", result);
  return result;
}

// Compares the host's package version with the minimum field by field. Every
// position of the host's version is compared, up to the four the minimum
// has: one smaller field makes it too old, a larger one does not make it new
// enough.
int ComparePackageVersions(const char *hostText, VLIBCList **hostFields, VLIBCList **referenceFields) {
  if (VLIBCStringTok(hostText, kVersionDelimiters, hostFields) < 0) {
    VLOG(LOG_ERR, "Failed to tokenize old package version");
    return kVnxoCheckFailed;
  }
  if (VLIBCStringTok(kMinPackageVersion, kVersionDelimiters, referenceFields) < 0) {
    VLOG(LOG_ERR, "Failed to tokenize");
    return kVnxoCheckFailed;
  }
  const int hostCount = (*hostFields)->nItem;
  const int referenceCount = (*referenceFields)->nItem;
  if (hostCount < kMinHostFields) {
    VLOG(LOG_ERR, "Invalid old version %s", hostText);
    return kVnxoCheckFailed;
  }
  if (referenceCount < kMinReferenceFields) {
    VLOG(LOG_ERR, "Invalid new version %s", kMinPackageVersion);
    return kVnxoCheckFailed;
  }
  for (int i = 0; i < hostCount && i < referenceCount; ++i) {
    const int host = static_cast<int>(strtol(VLIBCListGet(*hostFields, i), nullptr, 10));
    const int reference = static_cast<int>(strtol(VLIBCListGet(*referenceFields, i), nullptr, 10));
    if (host < reference) return kVnxoPackageTooOld;
  }
  return kVnxoAllowed;
}

int CheckPackageVersion() {
  int result = kVnxoCheckFailed;
  {
    vexa::UniqueList hostFields(VLIBCListAlloc(kListSize));
    vexa::UniqueList referenceFields(VLIBCListAlloc(kListSize));
    FILE *stream = nullptr;
    Line line;
    UniqueJson answer;
    json_object *version = nullptr;
    if (!hostFields || !referenceFields) {
      VLOG(LOG_ERR, "Failed to alloc list");
      result = kVnxoNoRunningBuild;
    } else if ((stream = OpenQuery(kPackageVersionQuery)) == nullptr) {
      result = kVnxoCheckFailed;
    } else if (!line.Read(stream)) {
      VLOG(LOG_ERR, "Failed to readline, errno=%m");
      // No line: the host tool's exit status tells a package too old from
      // a failed query.
      const int status = VLIBCProcPclose(stream);
      stream = nullptr;
      if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == kPackageTooOldStatus) {
        VLOG(LOG_ERR, "Package version is too old");
        result = kVnxoPackageTooOld;
      } else {
        VLOG(LOG_ERR, "Failed to pclose [%d]", status);
        result = kVnxoCheckFailed;
      }
    } else if (answer.reset(json_tokener_parse(line.text)), !answer) {
      VLOG(LOG_ERR, "Failed to parse json %s", line.text);
    } else if (!json_object_object_get_ex(answer.get(), "version", &version) ||
               !json_object_is_type(version, json_type_string)) {
      VLOG(LOG_ERR, "Json format error %s", line.text);
    } else {
      char hostText[kPackageVersionSize];
      snprintf(hostText, sizeof hostText, "%s", json_object_get_string(version));
      result = ComparePackageVersions(hostText, hostFields.address(), referenceFields.address());
    }
    if (stream != nullptr && VLIBCProcPclose(stream) < 0)
      VLOG(LOG_ERR, "Failed to pclose package version result");
  }
  if (result != kVnxoAllowed) VLOG(LOG_ERR, "Check package version fail [%d]", result);
  return result;
}

int AskHost() {
  int result = CheckHostVersion();
  if (result == kVnxoAllowed) result = CheckPackageVersion();
  VLOG(LOG_ERR, "VNXO upgrade prepare result[%d]", result);
  return result;
}

}  // namespace

int VNXOUpgradePrepare() {
  VLOG(LOG_ERR, "VNXO upgrade preparing...");
  int result = kVnxoNoRunningBuild;
  if (const long build = RunningBuild(); build > 0)
    result = build <= kLastPrepareBuild ? AskPrepareProgram() : AskHost();
  VLOG(LOG_ERR, "VNXO upgrade prepare result[%d]", result);
  return result;
}
