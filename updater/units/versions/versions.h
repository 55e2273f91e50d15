// Version records of an installed system and of a patch, and their readers.
// A record is valid when its build number is not 0 and its version code
// (major * 100 + minor % 100) is above 99; the readers reject others.
#pragma once

#include <stdint.h>

struct SystemInfo {
  int32_t major;
  int32_t minor;
  int32_t versionCode;
  int32_t build;
  int32_t buildphase;
  char productversion[33];  // may be empty
  char unique[129];         // model
  char osName[9];           // "NXO" when the platform names none
};

struct PatchVersionInfo {
  char unique[129];         // model the patch is built for
  char productversion[33];  // may be empty
  int32_t major;
  int32_t minor;
  int32_t buildphase;
  int32_t build;
  int32_t versionCode;
  // KB of 1024 bytes that the extracted payloads need.
  int64_t extractsize;
  int64_t packageextractsize;
  int64_t indexdbextractsize;
  int64_t vexahdpackimgextractsize;
};

// Error codes the readers report through *err (exit codes of a run).
inline constexpr int kErrSystemVersion = 6;  // installed system's VERSION
inline constexpr int kErrPatchVersion = 7;   // patch's VERSION
inline constexpr int kErrSystemModel = 8;    // installed system's model
inline constexpr int kErrPatchModel = 9;     // patch's model

// Reads the system installed below root ("/" for the running one, "/tmpRoot"
// for the one on disk) from its "/etc.defaults/vexainfo.conf" and
// "/etc.defaults/VERSION". 0 read and valid; -1 otherwise, with 6 or 8 in
// *err. A null argument gives -1 and leaves *err alone; success never
// writes *err. A failed read leaves the record partly filled.
int UPDTGetSystemInfo(const char *root, SystemInfo *info, int *err);

// Reads the "VERSION" file of the patch directory dir. As UPDTGetSystemInfo,
// with 7 or 9 in *err.
int UPDTGetPatchVersionInfo(const char *dir, PatchVersionInfo *info, int *err);
