// How mount table entries are classified: kinds of file system and mount
// options that cannot be mounted on a test machine (aufs, corrupt, most
// foreign magics) are covered here, from tables.
#include <gtest/gtest.h>

#include <optional>

#include "../fs_classify.h"

namespace {

struct TypeCase {
  const char *typeName;
  uint64_t magic;
  std::optional<int> code;
};

TEST(FSClassify, TypeNameDecidesBeforeTheMagicAndUnknownKindsGiveNoCode) {
  const TypeCase cases[] = {
      {"ext4", 0xEF53, 2},
      {"ext4", 0x794C7630, 2},  // the magic is not looked at
      {"fuse.glusterfs", 0x65735546, 10},
      {"fuse.glusterfs", 0, 10},
      {"ext2", 0xEF53, 1},
      {"ext3", 0xEF53, 1},
      {"tmpfs", 0x01021994, 1},
      {"vfat", 0x4D44, 0},
      {"btrfs", 0x9123683E, 3},
      {"zfs", 0x2FC12FC1, 4},
      {"ntfs", 0x5346544E, 5},
      {"fuse.sshfs", 0x65735546, 5},
      {"cifs", 0xFF534D42, 6},
      {"hfsplus", 0x482B, 7},
      {"iso9660", 0x9660, 8},
      {"udf", 0x15013346, 9},
      {"ubifs", 0x24051905, 11},
      {"overlay", 0x61756673, 13},  // aufs underneath another type name
      {"nfs", 0x6969, 14},
      {"exfat", 0x2011BAB0, 18},
      {"overlay", 0x794C7630, std::nullopt},
      {"proc", 0x9FA0, std::nullopt},
      {"", 0, std::nullopt},
      // The whole 64-bit value counts: a sign-extended or widened magic is
      // another kind.
      {"cifs", 0xFFFFFFFFFF534D42ULL, std::nullopt},
      {"ext2", 0x10000EF53ULL, std::nullopt},
      {"EXT4", 0xEF53, 1},  // names are compared exactly
  };
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.typeName << " 0x" << std::hex << c.magic);
    EXPECT_EQ(vexa::fs::TypeCode(c.typeName, c.magic), c.code);
  }
}

TEST(FSClassify, ReadOnlyWhenOptionsBeginWithRoOrMentionCorruptAnywhere) {
  const struct {
    const char *options;
    int state;
  } cases[] = {
      {"rw,relatime", 1},
      {"ro,relatime", 2},
      {"ro", 2},
      {"rw,relatime,errors=remount-ro", 1},
      {"rw,corrupt", 2},
      {"rw,data=ordered,xcorruptedx", 2},
      {"corrupt", 2},
      {"rocket", 2},  // only the first two characters are looked at
      {"r", 1},
      {"", 1},
      {"defaults,ro", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(vexa::fs::State(c.options), c.state);
  }
}

TEST(FSClassify, OnlyAufsEntriesAreHidden) {
  EXPECT_TRUE(vexa::fs::Hidden("aufs"));
  EXPECT_FALSE(vexa::fs::Hidden("aufs2"));
  EXPECT_FALSE(vexa::fs::Hidden("AUFS"));
  EXPECT_FALSE(vexa::fs::Hidden(""));
  EXPECT_FALSE(vexa::fs::Hidden("overlay"));
}

}  // namespace
