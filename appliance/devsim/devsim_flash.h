// Test side of the simulated flash (devsim.c): lays out the flash devices
// "/dev/mtd0".."/dev/mtd7" with their contents, in the MSys layout (the
// whole flash behind "/dev/mtd0", divided into 8 partitions) or the RedBoot
// layout (named partitions described by a FIS directory), and reads them
// back. Call devsim::Enable() first. Use only inside an appliance.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace devsim {

inline constexpr uint32_t kMsysEraseBlock = 16384;
inline constexpr uint32_t kMsysBlocks = 967;
inline constexpr int kMsysPartitions = 8;
inline constexpr size_t kFisEntrySize = 256;

// One flash partition: its size in bytes and the bytes it starts with; the
// rest is erased (0xFF). The bytes it holds since the format are
// contents.size().
struct FlashPartition {
  std::string name;  // RedBoot layout: the FIS name
  uint32_t size = 0;
  std::string contents;
};

// The MSys layout: partition k of the list is "/dev/mtd<k>" (8 of them,
// sizes in whole 16384-byte blocks, 967 blocks at most in all).
void LayOutMsysFlash(const std::vector<FlashPartition> &partitions);

// The sizes in bytes of "/dev/mtd0".."/dev/mtd7" as the flash now holds them.
std::vector<uint32_t> FlashDivision();
// All bytes of "/dev/mtd<n>".
std::string ReadPartition(int n);
// The bytes written to "/dev/mtd<n>" since the last format.
uint32_t PartitionDataLength(int n);
// The first write to "/dev/mtd<n>" that reaches past byte afterBytes fails
// with EIO (a write crossing it is cut short there); once.
void SetWriteFault(int n, uint64_t afterBytes);

// A RedBoot flash as its boot loader describes it.
struct RedBootFlash {
  // The FIS directory: one 256-byte entry per partition, name at 0, flash
  // base at 16, size at 24, data length at 32, the rest 0xFF.
  std::vector<uint8_t> fis;
  int count = 0;
  // Partition name and device path ("/dev/mtd<k>"), in flash order.
  std::vector<std::pair<std::string, std::string>> devices;
};

// The RedBoot layout: partition k of the list (at most 8) is "/dev/mtd<k>",
// placed after the one before it; MEMGETINFO answers its size and
// eraseSize. A partition named "FIS Directory" holds the FIS directory at
// its start.
RedBootFlash LayOutRedBootFlash(const std::vector<FlashPartition> &partitions, uint32_t eraseSize);

}  // namespace devsim
