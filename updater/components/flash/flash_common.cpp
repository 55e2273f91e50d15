// State and checks shared by the flash partition table and the flash writer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cctype>
#include <string_view>

#include "components/flash/flash.h"
#include "components/flash/flash_common.h"
#include "vexa_log.h"
#include "settings/settings.h"

VEXA_SOURCE("updater")

uint32_t gEraseBlockSize = 0;
FLASHDEVICE flashDeviceTable[kFlashDeviceTableRows + 1] = {};
int64_t copyBytesDone = 0;
uint64_t copyBytesTotal = 0;

namespace {

// The strings behind flashDeviceTable, so that it never points into a
// caller's buffers.
struct DeviceNames {
  char name[16];
  char device[64];
};
DeviceNames deviceNames[kFlashDeviceTableRows];

void ClearDeviceTable() {
  for (FLASHDEVICE &row : flashDeviceTable) row = FLASHDEVICE{nullptr, nullptr};
}

bool SetDeviceRow(int k, const char *name, const char *device) {
  if (name == nullptr || device == nullptr) return false;
  const std::string_view nameText(name), deviceText(device);
  if (nameText.empty() || nameText.size() >= sizeof(deviceNames[k].name) ||
      deviceText.empty() || deviceText.size() >= sizeof(deviceNames[k].device) ||
      !flash_internal::QuotableInCommand(nameText) ||
      !flash_internal::QuotableInCommand(deviceText)) {
    return false;
  }
  memcpy(deviceNames[k].name, name, nameText.size() + 1);
  memcpy(deviceNames[k].device, device, deviceText.size() + 1);
  flashDeviceTable[k] = FLASHDEVICE{deviceNames[k].name, deviceNames[k].device};
  return true;
}

}  // namespace

int UPDTSetFlashDeviceTable(const FLASHDEVICE *rows, int count) {
  ClearDeviceTable();
  if (count < 0 || count > kFlashDeviceTableRows || (count > 0 && rows == nullptr)) {
    VLOG_NAMED(LOG_ERR, "UPDTSetFlashDeviceTable", "parameter error");
    return -1;
  }
  for (int k = 0; k < count; ++k) {
    if (!SetDeviceRow(k, rows[k].name, rows[k].device)) {
      ClearDeviceTable();
      VLOG_NAMED(LOG_ERR, "UPDTSetFlashDeviceTable", "bad device row %d", k);
      return -1;
    }
  }
  return 0;
}

int UPDTSetMSysFlashDeviceTable() {
  ClearDeviceTable();
  if (bootFileTableCount < kMsysPartitions) {
    VLOG_NAMED(LOG_ERR, "UPDTSetMSysFlashDeviceTable", "parameter error");
    return -1;
  }
  for (int k = 0; k < kMsysPartitions; ++k) {
    char device[16];
    snprintf(device, sizeof(device), "/dev/mtd%d", k);
    if (!SetDeviceRow(k, bootFileTable[k].part, device)) {
      ClearDeviceTable();
      VLOG_NAMED(LOG_ERR, "UPDTSetMSysFlashDeviceTable", "bad device row %d", k);
      return -1;
    }
  }
  return 0;
}

void UPDTSetCopyBytesTotal(uint64_t total) { copyBytesTotal = total; }

namespace flash_internal {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool QuotableInCommand(std::string_view text) {
  return text.find_first_of("\"$`\\\n") == std::string_view::npos;
}

bool UpdaterDirUsable(const char *routine) {
  const std::string_view dir(updaterDir);
  // It stands unquoted in the "rm -rf" line of the backup, and nothing sets
  // it outside a run: an empty one would make that "/b@ckup".
  if (dir.empty() || dir[0] != '/' ||
      dir.find_first_of(" \t\n\"'\\$`;&|<>()*?[]{}~#!") != std::string_view::npos) {
    VLOG_NAMED(LOG_ERR, routine, "bad updater directory [%s]", updaterDir);
    return false;
  }
  return true;
}

std::string_view FisName(const char (&name)[16]) {
  return std::string_view(name, strnlen(name, sizeof(name)));
}

bool NameUsable(const char *routine, std::string_view name, bool present) {
  // A longer name would be cut, and two cut names would share one saved
  // image.
  if (!present || name.empty() || name.size() > 15 || !QuotableInCommand(name)) {
    VLOG_NAMED(LOG_ERR, routine, "bad partition name [%.*s]",
               static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

bool Format(const char *routine, char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int used = vsnprintf(buffer, size, format, args);
  va_end(args);
  // A cut path names another file, a cut command does something else.
  if (used < 0 || static_cast<size_t>(used) >= size) {
    VLOG_NAMED(LOG_ERR, routine, "path or command too long");
    return false;
  }
  return true;
}

}  // namespace flash_internal
