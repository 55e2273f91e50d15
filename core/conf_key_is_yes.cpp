// Yes/no answers from the platform's configuration file. The cached
// answers are fixed by the first call in a process and never reread.
#include <strings.h>

#include <cstring>

#include "vlibc.h"

namespace {

constexpr const char kPlatformConf[] = "/etc.defaults/vexainfo.conf";

// A read flag and the answer; the flag is set before the file is read, so
// a failed read is cached like any other answer.
struct CachedAnswer {
  bool read = false;
  int answer = 0;

  template <typename Reader>
  int Get(Reader reader) {
    if (!read) {
      read = true;
      answer = reader();
    }
    return answer;
  }
};

CachedAnswer gUsbNook, gVMPlatform, gRaid, gUart2;

// Reads key into the caller's zeroed buffer: true when a value was found
// and fits (Size - 1 characters at most).
template <int Size>
bool ReadValue(const char *key, char (&buffer)[Size]) {
  return VLIBCFileGetKeyValue(kPlatformConf, key, buffer, Size, 0) > 0;
}

}  // namespace

int VLIBCConfKeyIsYes(const char *key) {
  if (key == nullptr) {
    return 0;
  }
  char value[5] = {};
  if (VLIBCFileGetKeyValue(kPlatformConf, key, value, sizeof value, 0) < 0) {
    return 0;
  }
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int VLIBCConfIsUsbNook() {
  return gUsbNook.Get([] { return VLIBCConfKeyIsYes("usbnook"); });
}

int VLIBCConfSupportRaid() {
  return gRaid.Get([] { return VLIBCConfKeyIsYes("supportraid"); });
}

int VLIBCConfIsVMPlatform() {
  return gVMPlatform.Get([] {
    char value[16] = {};
    return ReadValue("vexabios", value) && strcmp(value, "vmplat64") == 0 ? 1 : 0;
  });
}

int VLIBCConfSupportUart2() {
  return gUart2.Get([] {
    char value[512] = {};
    return ReadValue("supportuart2", value) && strcmp(value, "yes") == 0 ? 1 : 0;
  });
}
