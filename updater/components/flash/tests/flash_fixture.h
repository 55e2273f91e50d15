// Shared set-up of the flash patcher's appliance tests: the simulated flash
// (also for the shell, dd and cksum that the routines start), the tool's
// directory, and a boot file table of the 8 MSys partitions.
#pragma once

#include <appliance.h>
#include <devsim.h>
#include <devsim_flash.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "components/flash/flash.h"
#include "settings/settings.h"
#include "units/boot_files/boot_files.h"

namespace flash_test {

inline constexpr char kPatchDir[] = "/volume1/upd@te";
inline constexpr char kBackupDir[] = "/volume1/upd@te/b@ckup";

// Partition k of the MSys flash: its row, its blocks and its contents.
struct MsysPartition {
  const char *part;
  const char *file;
  uint32_t blocks;
  size_t held;  // bytes of data it holds
};
inline constexpr MsysPartition kMsys[kMsysPartitions] = {
    {"loader", "loader.bin", 2, 20000},   {"loader-env", "env.bin", 1, 300},
    {"kernel", "zImage", 20, 200000},      {"ramdisk", "rd.gz", 30, 400000},
    {"vendor", "vender", 2, 1000},         {"recovery", "recovery.img", 10, 100000},
    {"rootfs", "rootfs.img", 30, 300000},  {"config", "config.bin", 3, 5000},
};

// length bytes that differ for each seed.
inline std::string Pattern(int seed, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((seed * 37 + i * 7 + i / 251) % 253);
  }
  return bytes;
}

// bytes followed by 0xFF up to size: a partition's whole contents.
inline std::string Erased(std::string bytes, size_t size) {
  bytes.resize(size, '\xFF');
  return bytes;
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    devsim::Enable();
    // system() and popen() hand the simulated devices on to their children.
    setenv("LD_PRELOAD", VEXA_DEVSIM_LIBRARY, 1);
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    UPDTSettingsReset();
    std::filesystem::create_directories(kPatchDir);
    UPDTSetUpdaterDir(kPatchDir);
    gEraseBlockSize = 0;
    copyBytesDone = 0;
    copyBytesTotal = 0;
    UPDTSetFlashDeviceTable(nullptr, 0);
    memset(bootFileTable, 0, sizeof(bootFileTable));
    bootFileTableCount = 0;
  }

  // The MSys flash as kMsys describes it, and its rows in the table.
  void LayOutMsys() {
    std::vector<devsim::FlashPartition> partitions;
    for (int k = 0; k < kMsysPartitions; ++k) {
      partitions.push_back({kMsys[k].part, kMsys[k].blocks * kMsysEraseBlock,
                            Pattern(k, kMsys[k].held)});
      bootFileTable[k].part = kMsys[k].part;
      bootFileTable[k].file = kMsys[k].file;
    }
    bootFileTableCount = kMsysPartitions;
    devsim::LayOutMsysFlash(partitions);
  }

  // Puts the patch's image of row k into the tool's directory.
  static void PutImage(const char *file, const std::string &bytes) {
    appliance::WriteFile(std::string(kPatchDir) + "/" + file, bytes);
  }

  // The whole flash: every partition's bytes.
  static std::vector<std::string> Flash() {
    std::vector<std::string> contents;
    for (int k = 0; k < kMsysPartitions; ++k) contents.push_back(devsim::ReadPartition(k));
    return contents;
  }

  static std::vector<devsim::Request> Ioctls(unsigned long request) {
    std::vector<devsim::Request> found;
    for (const devsim::Request &r : devsim::Requests()) {
      if (r.op == "ioctl" && r.request == request) found.push_back(r);
    }
    return found;
  }

  static int Opens(const std::string &path) {
    int n = 0;
    for (const devsim::Request &r : devsim::Requests()) n += r.op == "open" && r.path == path;
    return n;
  }

  static std::string Progress() { return appliance::ReadFile("/tmp/update.progress"); }
};

}  // namespace flash_test
