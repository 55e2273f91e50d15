#include <mutex>

#include <unicode/ucol.h>

#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("unicode_open_collator")

namespace {

// Opened once and never closed: every comparison of the process shares it.
UCollator *VLIBCUnicodeCollator = nullptr;
std::mutex gCollatorMutex;

}  // namespace

UCollator *VLIBCUnicodeOpenCollator() {
  // The lock only makes a first opening from several threads safe; the
  // system itself has one thread.
  std::lock_guard<std::mutex> lock(gCollatorMutex);
  if (VLIBCUnicodeCollator == nullptr) {
    // Only the result counts: a warning status still gives a usable
    // collator, and a null result is tried again on the next call.
    UErrorCode status = U_ZERO_ERROR;
    VLIBCUnicodeCollator = ucol_open("", &status);
    if (VLIBCUnicodeCollator == nullptr) {
      VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
    }
  }
  return VLIBCUnicodeCollator;
}
