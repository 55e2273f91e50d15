/*
 * Reads a system's model and version from two key=value files below a root, and a patch's model,
 * version and extract sizes from one VERSION file in a directory, into the caller's struct. Each
 * reader joins its path into a fixed buffer and refuses one that would be cut, reads keys in a
 * fixed order and stops at the first required key that is absent or fails, setting *err. Only
 * after all reads does it convert the text and reject a build number of 0 or a version code of 99
 * or less; productversion is optional and its failures are only logged.
 */
#include "units/versions/versions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vlibc.h>

#include "vexa_log.h"

VEXA_SOURCE("updater_util")

namespace {

// Each name is joined after a root with "%s/%s", so root "/tmp/root" gives
// "/tmp/root//etc.defaults/vexainfo.conf".
constexpr char kPlatformConf[] = "/etc.defaults/vexainfo.conf";
constexpr char kSystemVersion[] = "/etc.defaults/VERSION";
constexpr char kPatchVersion[] = "VERSION";

// Buffer sizes of the keys: the longest value read is one less.
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
constexpr int kVersionSize = 5;
constexpr int kBuildPhaseSize = 17;
constexpr int kProductVersionSize = 33;
constexpr int kBuildNumberSize = 9;
constexpr int kExtractSizeSize = 128;

// The value of key in path, into a zeroed buffer. Its result as the
// key=value reader gives it: positive read, 0 absent, negative failed.
template <size_t N>
int ReadKey(const char *path, const char *key, char (&buffer)[N]) {
  // Zeroed first, so any byte the reader leaves unwritten reads as NUL.
  memset(buffer, 0, N);
  return VLIBCFileGetKeyValue(path, key, buffer, static_cast<int>(N), 0);
}

// An unreadable or absent product version is no failure: it stays empty.
// Returns whether the reader failed (as opposed to a missing key).
template <size_t N>
bool ReadProductVersion(const char *path, char (&buffer)[N]) {
  const int result = ReadKey(path, "productversion", buffer);
  // Absent (0) or failed (negative) both end as an empty string, which later lands in info's
  // productversion.
  if (result <= 0) buffer[0] = '\0';
  return result < 0;
}

// strtol skips leading blanks and stops at the first non-digit; text without digits gives 0, which
// the build-number check then rejects.
int32_t ToInt32(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }
int64_t ToInt64(const char *text) { return static_cast<int64_t>(strtol(text, nullptr, 10)); }

// 6 and 2 give 602; 5 and 123 give 523, since only the last two digits of minor count.
int32_t VersionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// "%s/%s" of a root or directory and a name; false when it does not fit.
template <size_t N>
bool JoinPath(char (&buffer)[N], const char *dir, const char *name) {
  const int length = snprintf(buffer, N, "%s/%s", dir, name);
  // snprintf returns the length it wanted; a length of N or more means the text was cut, a
  // negative one an error.
  return length >= 0 && static_cast<size_t>(length) < N;
}

// A regular, non-empty file that its owner may read (links followed).
bool PatchFileUsable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // One masked compare checks type and owner read bit together: a directory, a FIFO or a file
  // without S_IRUSR fails it; a link to nothing already fails stat.
  return st.st_size != 0 && (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR);
}

}  // namespace

int UPDTGetSystemInfo(const char *root, SystemInfo *info, int *err) {
  if (root == nullptr || info == nullptr || err == nullptr) {
    VLOG(LOG_ERR, "bad parameters");
    return -1;
  }

  char confPath[128];
  // A cut path would read some other file.
  if (!JoinPath(confPath, root, kPlatformConf)) {
    // The log shows the path as far as snprintf got into the buffer.
    VLOG(LOG_ERR, "the file [%s]", confPath);
    *err = kErrSystemModel;
    return -1;
  }
  char unique[kUniqueSize];
  // 0 (absent) and negative (failed) are both a failure; a value longer than the buffer holds also
  // fails, as with a 129-character model.
  if (ReadKey(confPath, "unique", unique) <= 0) {
    VLOG(LOG_ERR, "fail to read company in %s", confPath);
    *err = kErrSystemModel;
    return -1;
  }
  char osName[kOsNameSize];
  if (ReadKey(confPath, "os_name", osName) <= 0) snprintf(osName, sizeof(osName), "%s", "NXO");

  char versionPath[128];
  // The platform file is read in full before this join, so a root too long for both paths fails
  // with kErrSystemModel.
  if (!JoinPath(versionPath, root, kSystemVersion)) {
    VLOG(LOG_ERR, "the file [%s]", versionPath);
    *err = kErrSystemVersion;
    return -1;
  }
  char major[kVersionSize];
  if (ReadKey(versionPath, "majorversion", major) <= 0) {
    VLOG(LOG_ERR, "fail to read major version in %s", versionPath);
    *err = kErrSystemVersion;
    return -1;
  }
  char minor[kVersionSize];
  if (ReadKey(versionPath, "minorversion", minor) <= 0) {
    VLOG(LOG_ERR, "fail to read minor version in %s", versionPath);
    *err = kErrSystemVersion;
    return -1;
  }
  char buildPhase[kBuildPhaseSize];
  if (ReadKey(versionPath, "buildphase", buildPhase) <= 0) {
    VLOG(LOG_ERR, "fail to read buildphase in %s", versionPath);
    *err = kErrSystemVersion;
    return -1;
  }
  char productVersion[kProductVersionSize];
  // Only a failing read is logged; an absent key is silently empty, and reading goes on either
  // way.
  if (ReadProductVersion(versionPath, productVersion)) {
    VLOG(LOG_ERR, "fail to read porduct version in %s", versionPath);
  }
  char buildNumber[kBuildNumberSize];
  if (ReadKey(versionPath, "buildnumber", buildNumber) <= 0) {
    VLOG(LOG_ERR, "fail to read buildnumber in %s", versionPath);
    *err = kErrSystemVersion;
    return -1;
  }

  // info is first written here, after every required key was read, so an early failure leaves it
  // as it was; the check below runs after, so a rejected record still fills it.
  info->major = ToInt32(major);
  info->minor = ToInt32(minor);
  info->build = ToInt32(buildNumber);
  info->buildphase = ToInt32(buildPhase);
  info->versionCode = VersionCode(info->major, info->minor);
  snprintf(info->unique, sizeof(info->unique), "%s", unique);
  snprintf(info->osName, sizeof(info->osName), "%s", osName);
  snprintf(info->productversion, sizeof(info->productversion), "%s", productVersion);

  // Build 0 covers "0" and text without digits; a code of 99 or less rejects, for one, 0.99, which
  // gives 99.
  if (info->build == 0 || info->versionCode <= 99) {
    VLOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root,
         buildNumber, major, minor);
    *err = kErrSystemVersion;
    return -1;
  }
  return 0;
}

int UPDTGetPatchVersionInfo(const char *dir, PatchVersionInfo *info, int *err) {
  if (dir == nullptr || info == nullptr || err == nullptr) {
    VLOG(LOG_ERR, "bad parameters");
    return -1;
  }

  // Room for a directory of up to 503 characters plus "/VERSION".
  char path[512];
  // A cut path would name some other file: the check fails without a look.
  if (!JoinPath(path, dir, kPatchVersion) || !PatchFileUsable(path)) {
    VLOG(LOG_ERR, "the file [%s]", path);
    *err = kErrPatchVersion;
    return -1;
  }

  char unique[kUniqueSize];
  // A missing model is reported only by kErrPatchModel, with no log line.
  if (ReadKey(path, "unique", unique) <= 0) {
    *err = kErrPatchModel;
    return -1;
  }

  // The required numbers in reading order, each with its failure line.
  char major[kVersionSize];
  char minor[kVersionSize];
  char buildPhase[kBuildPhaseSize];
  char productVersion[kProductVersionSize];
  char buildNumber[kBuildNumberSize];
  char extractSize[kExtractSizeSize];
  char packageSize[kExtractSizeSize];
  char indexdbSize[kExtractSizeSize];
  char hdpackSize[kExtractSizeSize];
  if (ReadKey(path, "majorversion", major) <= 0) {
    VLOG(LOG_ERR, "Fail to read new major version");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "minorversion", minor) <= 0) {
    VLOG(LOG_ERR, "Fail to read new minor version");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "buildphase", buildPhase) <= 0) {
    VLOG(LOG_ERR, "Fail to read new build phase");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadProductVersion(path, productVersion)) {
    VLOG(LOG_ERR, "Fail to read new product version");
  }
  if (ReadKey(path, "buildnumber", buildNumber) <= 0) {
    VLOG(LOG_ERR, "Fail to read new build number");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "extractsize", extractSize) <= 0) {
    VLOG(LOG_ERR, "Fail to get patch size");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "packageextractsize", packageSize) <= 0) {
    VLOG(LOG_ERR, "Fail to get package size");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "indexdbextractsize", indexdbSize) <= 0) {
    VLOG(LOG_ERR, "Fail to get indexdb size");
    *err = kErrPatchVersion;
    return -1;
  }
  if (ReadKey(path, "vexahdpackimgextractsize", hdpackSize) <= 0) {
    VLOG(LOG_ERR, "Fail to get vexahdpack size");
    *err = kErrPatchVersion;
    return -1;
  }

  // As in the system reader, info is written only after every required key was read, and before
  // the range check.
  snprintf(info->unique, sizeof(info->unique), "%s", unique);
  snprintf(info->productversion, sizeof(info->productversion), "%s", productVersion);
  info->major = ToInt32(major);
  info->minor = ToInt32(minor);
  info->buildphase = ToInt32(buildPhase);
  info->build = ToInt32(buildNumber);
  info->versionCode = VersionCode(info->major, info->minor);
  info->extractsize = ToInt64(extractSize);
  info->packageextractsize = ToInt64(packageSize);
  info->indexdbextractsize = ToInt64(indexdbSize);
  info->vexahdpackimgextractsize = ToInt64(hdpackSize);

  if (info->build == 0 || info->versionCode <= 99) {
    // This line names the VERSION file path, where the system reader names the root.
    VLOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path,
         buildNumber, major, minor);
    *err = kErrPatchVersion;
    return -1;
  }
  return 0;
}
