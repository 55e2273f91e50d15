// Version records of a patch and of an installed system, against a model
// made of the key=value reader and the number conversion: a record is read
// when every required key has a value that fits its buffer, and valid when
// its build number is not 0 and its version code is above 99. Input: which
// reader, the platform configuration (system only), then the VERSION file.
//
// fuzz-covers: UPDTGetPatchVersionInfo UPDTGetSystemInfo
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "units/versions/versions.h"
#include "vlibc.h"

namespace {

// Reads key into a buffer of size bytes; a non-positive return means the key is missing or does
// not fit, and the result is cut at the first NUL.
std::optional<std::string> Value(const std::string &path, const char *key, int size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  if (VLIBCFileGetKeyValue(path.c_str(), key, buffer.data(), size, 0) <= 0) return std::nullopt;
  return std::string(buffer.c_str());
}

// Called only on values known to be present: each call sits behind a check that they all exist,
// either through && or because rc == 0 implies it. strtol's long is narrowed to 32 bits.
int32_t Number(const std::optional<std::string> &text) {
  return static_cast<int32_t>(strtol(text->c_str(), nullptr, 10));
}

// For example major 1, minor 5 gives 105 and passes; major 0, minor 99 gives 99 and fails; minor
// 150 counts as 50.
bool Valid(int32_t build, int32_t major, int32_t minor) {
  return build != 0 && major * 100 + minor % 100 > 99;
}

void CheckPatch(const std::string &version) {
  const std::string dir(vexa_fuzz::ScratchDir());
  const std::string path = dir + "/VERSION";
  vexa_fuzz::WriteWhole(path, version);
  PatchVersionInfo info{};
  // 42 is a sentinel: the reader must leave err alone on success.
  int err = 42;
  const int rc = UPDTGetPatchVersionInfo(dir.c_str(), &info, &err);

  const auto unique = Value(path, "unique", 129);
  const auto major = Value(path, "majorversion", 5);
  const auto minor = Value(path, "minorversion", 5);
  const auto phase = Value(path, "buildphase", 17);
  const auto build = Value(path, "buildnumber", 9);
  // The four extract-size keys only need to be present and to fit; their values are never
  // compared.
  const bool complete = !version.empty() && unique && major && minor && phase && build &&
                        Value(path, "extractsize", 128) && Value(path, "packageextractsize", 128) &&
                        Value(path, "indexdbextractsize", 128) &&
                        Value(path, "vexahdpackimgextractsize", 128);
  const bool expected = complete && Valid(Number(build), Number(major), Number(minor));
  FUZZ_CHECK((rc == 0) == expected, "patch reader gave %d, model %d", rc, expected);
  if (rc != 0) {
    // An empty VERSION file counts as a version failure, as does any other failure once unique is
    // present.
    const int want = !version.empty() && !unique ? kErrPatchModel : kErrPatchVersion;
    FUZZ_CHECK(err == want, "err %d, model %d", err, want);
    return;
  }
  FUZZ_CHECK(err == 42, "success wrote err");
  FUZZ_CHECK(*unique == info.unique, "unique differs");
  FUZZ_CHECK(info.build == Number(build) && info.major == Number(major) &&
                 info.minor == Number(minor) && info.buildphase == Number(phase),
             "numbers differ");
  FUZZ_CHECK(info.versionCode == info.major * 100 + info.minor % 100, "version code");
  const auto product = Value(path, "productversion", 33);
  // A productversion that is missing or too long must leave the field empty.
  FUZZ_CHECK(std::string(info.productversion) == product.value_or(""), "product version");
}

void CheckSystem(const std::string &conf, const std::string &version) {
  const std::string root(vexa_fuzz::ScratchDir());
  // The return value is not checked, so a directory left from an earlier run is fine.
  mkdir((root + "/etc.defaults").c_str(), 0755);
  const std::string confPath = root + "/etc.defaults/vexainfo.conf";
  const std::string versionPath = root + "/etc.defaults/VERSION";
  vexa_fuzz::WriteWhole(confPath, conf);
  vexa_fuzz::WriteWhole(versionPath, version);
  SystemInfo info{};
  int err = 42;
  const int rc = UPDTGetSystemInfo(root.c_str(), &info, &err);

  // Unlike the patch record, unique comes from the configuration file and the numbers from
  // VERSION; extract sizes play no part here.
  const auto unique = Value(confPath, "unique", 129);
  const auto major = Value(versionPath, "majorversion", 5);
  const auto minor = Value(versionPath, "minorversion", 5);
  const auto phase = Value(versionPath, "buildphase", 17);
  const auto build = Value(versionPath, "buildnumber", 9);
  const bool expected =
      unique && major && minor && phase && build && Valid(Number(build), Number(major), Number(minor));
  FUZZ_CHECK((rc == 0) == expected, "system reader gave %d, model %d", rc, expected);
  if (rc != 0) {
    // The file at fault decides the code: no unique points at the configuration, anything else at
    // the version.
    FUZZ_CHECK(err == (unique ? kErrSystemVersion : kErrSystemModel), "err %d", err);
    return;
  }
  FUZZ_CHECK(*unique == info.unique, "unique differs");
  const auto osName = Value(confPath, "os_name", 9);
  // An os_name that is missing or longer than eight characters must give "NXO".
  FUZZ_CHECK(std::string(info.osName) == osName.value_or("NXO"), "os name");
  FUZZ_CHECK(info.build == Number(build) && info.versionCode == info.major * 100 + info.minor % 100,
             "numbers differ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // the readers log each refusal
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  // The first byte picks the reader by its parity; for the system reader, a string taken from the
  // input comes first as the configuration.
  if (input.Byte() % 2 == 0) {
    CheckPatch(input.Rest());
  } else {
    const std::string conf = input.String();
    CheckSystem(conf, input.Rest());
  }
  return 0;
}
