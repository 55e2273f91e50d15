// How a mount table entry and the statfs answer for its mount point become
// the state and type code of an FS_INFO record.
#pragma once

#include <stdint.h>

#include <optional>
#include <string_view>

#include "vexa.h"

namespace vexa::fs {

struct MagicCode {
  uint64_t magic;
  int code;
};

inline constexpr MagicCode kMagicCodes[] = {
    {0x4D44, VEXA_FS_TYPE_VFAT},         {0xEF53, VEXA_FS_TYPE_EXT},
    {0x01021994, VEXA_FS_TYPE_EXT},      {0x9123683E, VEXA_FS_TYPE_BTRFS},
    {0x2FC12FC1, VEXA_FS_TYPE_ZFS},      {0x5346544E, VEXA_FS_TYPE_NTFS},
    {0x65735546, VEXA_FS_TYPE_NTFS},     {0xFF534D42, VEXA_FS_TYPE_CIFS},
    {0x482B, VEXA_FS_TYPE_HFSPLUS},      {0x9660, VEXA_FS_TYPE_ISO9660},
    {0x15013346, VEXA_FS_TYPE_UDF},      {0x24051905, VEXA_FS_TYPE_UBIFS},
    {0x61756673, VEXA_FS_TYPE_AUFS},     {0x6969, VEXA_FS_TYPE_NFS},
    {0x2011BAB0, VEXA_FS_TYPE_EXFAT},
};

// The type name decides where it can; ext4 and glusterfs are told apart by
// name because their magics are shared with other kinds. No value: a kind
// of file system that is not reported at all.
constexpr std::optional<int> TypeCode(std::string_view typeName, uint64_t magic) {
  if (typeName == "ext4") return VEXA_FS_TYPE_EXT4;
  if (typeName == "fuse.glusterfs") return VEXA_FS_TYPE_GLUSTERFS;
  for (const MagicCode &known : kMagicCodes)
    if (known.magic == magic) return known.code;
  return std::nullopt;
}

constexpr int State(std::string_view options) {
  return options.starts_with("ro") || options.find("corrupt") != std::string_view::npos ? VEXA_FS_STATE_RO
                                                                                         : VEXA_FS_STATE_RW;
}

// aufs branches are an implementation detail of the stacked root, never a
// volume of their own.
constexpr bool Hidden(std::string_view typeName) { return typeName == "aufs"; }

}  // namespace vexa::fs
