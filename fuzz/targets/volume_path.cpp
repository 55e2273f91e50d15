// Volume paths: the parser against a model of its prefixes and number rule,
// and the root finder for what it may return. Input: the path.
//
// fuzz-covers: VEXAVolumePathParse VEXAVolumeRootPathGet
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

// One row of the model: the prefix text, the type expected for it, and whether what follows it up
// to the next '/' must be digits only.
struct Prefix {
  std::string_view text;
  int type;
  bool digitsOnly;
};
// Longer prefixes first: "/volume" begins every one of them.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VEXA_VOLUME_TYPE_X, true},
    {"/volumeUSB", VEXA_VOLUME_TYPE_USB, false},
    {"/volumeSATA", VEXA_VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VEXA_VOLUME_TYPE_GLUSTER, false},
    {"/volume", VEXA_VOLUME_TYPE_INTERNAL, true},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // unsupported paths are logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = vexa_fuzz::CString(std::string_view(reinterpret_cast<const char *>(data), size));

  const Prefix *match = nullptr;
  // The first matching row wins, so "/volumeXa" is unsupported under the "/volumeX" rule instead
  // of falling back to "/volume".
  for (const Prefix &p : kPrefixes) {
    if (std::string_view(path).starts_with(p.text)) {
      match = &p;
      break;
    }
  }
  bool supported = match != nullptr;
  if (supported && match->digitsOnly) {
    // An empty number part passes: "/volume" or "/volume/x" is supported, and atoi then gives 0.
    for (size_t i = match->text.size(); i < path.size() && path[i] != '/'; ++i) {
      if (path[i] < '0' || path[i] > '9') {
        supported = false;
        break;
      }
    }
  }
  // -7 in both fields shows whether the parser wrote to them.
  VEXAVolumePathInfo info{-7, -7};
  const int rc = VEXAVolumePathParse(path.c_str(), &info);
  if (!supported) {
    FUZZ_CHECK(rc == 0 && info.number == -7 && info.type == -7, "unsupported path gave %d", rc);
  } else {
    FUZZ_CHECK(rc == 1, "supported path gave %d", rc);
    FUZZ_CHECK(info.type == match->type, "type %d, model %d", info.type, match->type);
    // For "/volume3/share" the model expects type INTERNAL and number 3; after the other prefixes
    // atoi stops at the first non-digit, so "/volumeUSB2a" gives 2.
    FUZZ_CHECK(info.number == atoi(path.c_str() + match->text.size()), "number %d", info.number);
  }

  VEXAVolumeRootPathInfo root;
  // The 0x7f fill makes an untouched type read 0x7f7f7f7f.
  memset(&root, 0x7f, sizeof root);
  const int found = VEXAVolumeRootPathGet(path.c_str(), &root);
  if (found != 0) {
    FUZZ_CHECK(found == -1 && root.type == 0x7f7f7f7f, "no root gave %d", found);
    return 0;
  }
  // strnlen stays inside the array even when no terminator was written.
  const size_t length = strnlen(root.szRootPath, sizeof root.szRootPath);
  FUZZ_CHECK(length < sizeof root.szRootPath, "root path not terminated");
  FUZZ_CHECK(std::string_view(root.szRootPath).starts_with("/volume"), "root %s", root.szRootPath);
  FUZZ_CHECK(root.type == VEXA_VOLUME_TYPE_INTERNAL || root.type == VEXA_VOLUME_TYPE_X ||
                 root.type == VEXA_VOLUME_TYPE_USB || root.type == VEXA_VOLUME_TYPE_SATA ||
                 root.type == VEXA_VOLUME_TYPE_GLUSTER,
             "type %d", root.type);
  return 0;
}
