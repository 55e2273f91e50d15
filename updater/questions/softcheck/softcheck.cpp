#include "questions/softcheck/softcheck.h"

#include <fcntl.h>
#include <stdarg.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "questions/vnxo/vnxo.h"
#include "settings/settings.h"
#include "units/checks/checks.h"
#include "units/versions/versions.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

VEXA_SOURCE("updater_util")

namespace {

constexpr int kSoftPass = 0;
constexpr int kSoftReport = 62;
constexpr int kHostTooOld = 59;
constexpr int kHostCheckFailed = 60;
constexpr int kHostPackageTooOld = 63;

constexpr int kLastBuildNeedingStep = 5564;

constexpr size_t kPathSize = 1024;
constexpr size_t kTextSize = 512;
constexpr size_t kVersionTextSize = 128;
constexpr size_t kItemSize = 1024;
constexpr size_t kItemsSize = 2048;
constexpr size_t kHtmlSize = 4096;
constexpr int kListSize = 512;

struct Package {
  const char *id;
  const char *name;  // as the user reads it
};

constexpr Package kIncompatible[] = {
    {"Tallowin", "Tallowin"},       {"KBasket", "kBasket"},   {"zHarbor", "zHarbor"},
    {"Lanternfold", "Lanternfold"}, {"crestvault", "Crestvault"}, {"BorvinLinka", "Borvin"},
    {"Quillon", "Quillon"},         {"peermirror", "PeerMirror"}, {"Ostrova", "Ostrova"},
    {"Harmulin", "Harmulin"},
};
constexpr Package kNeverSupported[] = {{"Belfry", "Belfry"}, {"Tamberlo", "Tamberlo"}};

// Bounded formatting: every piece of the reason is cut at its buffer, as the
// user interface expects no more.
__attribute__((format(printf, 3, 4))) void Bounded(char *buffer, size_t size, const char *format,
                                                   ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

using Text = char[kTextSize];
using Html = char[kHtmlSize];

// A translated text; a missing one is logged and reads as empty.
void ReadText(const char *texts, const char *key, Text &text) {
  text[0] = '\0';
  if (VLIBCFileGetKeyValue(texts, key, text, sizeof(Text), 0) > 0) return;
  text[0] = '\0';
  VLOG(LOG_ERR, "Failed to find key " VEXA_ERR_FMT, VEXA_ERR_ARGS);
}

// The version to move to first, by the running version code.
const char *StepVersion(int versionCode) {
  if (versionCode <= 200) return "2.1";
  if (versionCode <= 402) return "4.3";
  if (versionCode <= 499) return "5.0";
  return "5.2-5565";
}

// The translation places the version text at its first "%s". The text comes
// with the patch, so it is never handed to printf: "%%" reads as "%", any
// other '%' is copied as it stands.
void FormatVersionReason(std::string_view format, const char *versionText, Html &out) {
  std::string result;
  bool placed = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        result += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && !placed) {
        result += versionText;
        placed = true;
        ++i;
        continue;
      }
    }
    result += format[i];
  }
  snprintf(out, sizeof(Html), "%s", result.c_str());
}

// The directory part of programPath, from a copy; false when it cannot be
// copied.
bool ProgramDir(std::string &dir) {
  vexa::UniqueHeap<char> copy(strdup(programPath));
  if (!copy) {
    VLOG(LOG_ERR, "Failed to strdup, err=%m");
    return false;
  }
  dir = dirname(copy.get());
  return true;
}

// The reason file is written by root in /tmp, where anyone may have put a
// link, a file of their own or a directory under its name since it was
// removed: before its first key, a new file of root's takes the name in one
// rename (a directory there is moved aside), and the keys are then set in
// root's own file, which no other user can replace.
class ReasonFile {
 public:
  void Set(const char *key, const char *value, bool logFailure) {
    if (!created_) created_ = Create();
    if (created_ && VLIBCFileSetKeyValue(kReasonFile, key, value, nullptr) > 0) return;
    if (logFailure) VLOG(LOG_ERR, "Failed to set key value " VEXA_ERR_FMT, VEXA_ERR_ARGS);
  }

 private:
  static bool Create() {
    const vexa::UniqueFd fd = vexa::CreateFixedFile(kReasonFile, O_WRONLY, 0644);
    if (!fd) VLOG(LOG_ERR, "Failed to create %s [%m]", kReasonFile);
    return static_cast<bool>(fd);
  }

  bool created_ = false;
};

// Appends the item of every installed package of the table.
template <size_t N>
void FindInstalled(const Package (&table)[N], vexa::UniqueList &list) {
  for (size_t i = 0; i < N; ++i) {
    char marker[kPathSize];
    snprintf(marker, sizeof(marker), "/var/packages/%s/enabled", table[i].id);
    if (!VLIBCFileExist(marker)) continue;
    char item[kItemSize];
    snprintf(item, sizeof(item), "<li style=\"list-style-position: inside;\">%s</li>",
             table[i].name);
    if (VLIBCListInsert(list.address(), item) < 0) {
      VLOG(LOG_ERR, "Failed to append %s to list", item);
    }
  }
}

void PackageBlock(const char *texts, const vexa::UniqueList &incompatible,
                  const vexa::UniqueList &neverSupported, Html &block) {
  Text incompatibleDesc, neverSupportDesc;
  ReadText(texts, "incompatible_desc", incompatibleDesc);
  ReadText(texts, "never_support_desc", neverSupportDesc);
  char incompatibleItems[kItemsSize] = {}, neverItems[kItemsSize] = {};
  if (VLIBCListDump2Str(incompatible.get(), "", incompatibleItems, sizeof(incompatibleItems)) < 0) {
    VLOG(LOG_ERR, "Failed to dump incompatible list to string");
  }
  if (VLIBCListDump2Str(neverSupported.get(), "", neverItems, sizeof(neverItems)) < 0) {
    VLOG(LOG_ERR, "Failed to dump never_support list to string");
  }
  const bool anyIncompatible = incompatible.get()->nItem > 0;
  const bool anyNever = neverSupported.get()->nItem > 0;
  if (anyIncompatible && anyNever) {
    Bounded(block, sizeof(Html), "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems,
             neverSupportDesc, neverItems);
  } else if (anyIncompatible) {
    Bounded(block, sizeof(Html), "%s%s<br>", incompatibleDesc, incompatibleItems);
  } else {
    Bounded(block, sizeof(Html), "%s%s<br>", neverSupportDesc, neverItems);
  }
}

int HostCheck() {
  const int host = VNXOUpgradePrepare();
  if (host == kVnxoAllowed) return kSoftPass;
  VLOG(LOG_ERR, "Host NXO version or package version is not enough");
  if (host == kVnxoHostTooOld) return kHostTooOld;
  if (host == kVnxoPackageTooOld) return kHostPackageTooOld;
  return kHostCheckFailed;
}

int SoftCheckFailed() {
  VLOG(LOG_ERR, "soft check failed");
  return kSoftReport;
}

}  // namespace

int UPDTSoftCheck() {
  std::string dir;
  if (!ProgramDir(dir)) return kSoftReport;
  char texts[kPathSize];
  snprintf(texts, sizeof(texts), "%s/texts/%s/strings", dir.c_str(), languageCode);

  // Whatever an earlier check or anyone else left there goes, so that no old
  // or foreign reason is read as this check's.
  vexa::ClearFixedName(kReasonFile);
  if (!VLIBCFileExist(texts)) {
    VLOG(LOG_ERR, "Failed to get strings! %s" VEXA_ERR_FMT, texts, VEXA_ERR_ARGS);
    return kSoftReport;
  }

  if (VLIBCConfIsVMPlatform()) {
    if (const int host = HostCheck(); host != kSoftPass) return host;
  }

  SystemInfo system{};
  int code = -1;
  if (UPDTGetSystemInfo("/", &system, &code) != 0) {
    VLOG(LOG_ERR, "Failed to get system info, errorNum = %d", code);
    VLOG(LOG_ERR, "Failed to parse version to update");
    return kSoftReport;
  }

  ReasonFile reasonFile;
  if (system.build <= kLastBuildNeedingStep) {
    VLOG(LOG_ERR, "orgNXOVersion=%d", system.versionCode);
    Text notEnough;
    ReadText(texts, "not_enough_version", notEnough);
    char versionText[kVersionTextSize];
    snprintf(versionText, sizeof(versionText), "%s %s", system.osName,
             StepVersion(system.versionCode));
    Html versionReason = {};
    FormatVersionReason(notEnough, versionText, versionReason);
    reasonFile.Set("can_continue", "no", false);
    reasonFile.Set("reason", versionReason, true);
    if (versionReason[0] != '\0') {
      VLOG(LOG_ERR, "Version not enough");
      return kSoftReport;
    }
  }

  vexa::UniqueList incompatible(VLIBCListAlloc(kListSize));
  vexa::UniqueList neverSupported(VLIBCListAlloc(kListSize));
  if (!incompatible || !neverSupported) {
    VLOG(LOG_ERR, "Failed to allocate list");
    return SoftCheckFailed();
  }
  FindInstalled(kIncompatible, incompatible);
  FindInstalled(kNeverSupported, neverSupported);

  Html packageBlock = {};
  if (incompatible.get()->nItem > 0 || neverSupported.get()->nItem > 0) {
    PackageBlock(texts, incompatible, neverSupported, packageBlock);
  }

  std::string patchDir;
  if (!ProgramDir(patchDir)) return SoftCheckFailed();
  PatchVersionInfo patch{};
  code = -1;
  if (UPDTGetPatchVersionInfo(patchDir.c_str(), &patch, &code) != 0) {
    VLOG(LOG_ERR, "Failed to get patch info, errorNum = %d", code);
    return SoftCheckFailed();
  }

  Text fullVolumeDesc = {};
  Html fullVolumeLine = {};
  if (UPDTCheckPackageRoom(patch.packageextractsize, "CheckPackageSizeFullVolume", 0, kVexaSource) != 0) {
    ReadText(texts, "full_volume_desc", fullVolumeDesc);
    Bounded(fullVolumeLine, sizeof(fullVolumeLine), "%s<br>", fullVolumeDesc);
  }

  Html reason = {};
  if (packageBlock[0] != '\0' || fullVolumeLine[0] != '\0') {
    Text confirm;
    ReadText(texts, "confirm_continue", confirm);
    Bounded(reason, sizeof(reason), "%s%s<br>%s", packageBlock, fullVolumeDesc, confirm);
  }

  reasonFile.Set("can_continue", "yes", true);
  reasonFile.Set("reason", reason, true);
  if (reason[0] == '\0') return kSoftPass;
  VLOG(LOG_ERR, "Inform user or block update flow");
  return kSoftReport;
}
