// The CRC behind the appliance's cksum stand-in: both ways of computing it
// against the definition bit by bit and against what a real cksum printed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "posix_crc.h"

namespace {

namespace crc = appliance::crc;

// The register advanced one bit at a time, straight from the definition.
uint32_t BitwiseUpdate(uint32_t reg, const unsigned char *data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((reg >> 31) ^ (data[i] >> bit)) & 1;
      reg <<= 1;
      if (top) reg ^= 0x04C11DB7u;
    }
  }
  return reg;
}

struct Way {
  const char *name;
  crc::UpdateFunction update;
};

// The ways this CPU can run; the fast one only where it has the instructions.
std::vector<Way> Ways() {
  std::vector<Way> ways = {{"table", crc::UpdateTable}};
#ifdef APPLIANCE_CRC_CLMUL
  if (crc::HasClmul()) ways.push_back({"carry-less multiply", crc::UpdateClmul});
#endif
  return ways;
}

const unsigned char *Bytes(std::string_view text) { return reinterpret_cast<const unsigned char *>(text.data()); }

uint32_t Cksum(crc::UpdateFunction update, const unsigned char *data, size_t size) {
  crc::PosixCksum sum(update);
  sum.Add(data, size);
  return sum.Finish();
}

// A megabyte and an odd tail of a pattern that does not repeat within a
// block; its checksum is what GNU cksum printed for the same bytes.
std::vector<unsigned char> LargePattern() {
  std::vector<unsigned char> data((1u << 20) + 13);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(((i * 7 + 3) % 251) ^ ((i >> 9) & 0xFF));
  return data;
}
constexpr uint32_t kLargePatternCksum = 1366637758u;

// Deterministic bytes that look random to the CRC.
std::vector<unsigned char> Noise(size_t size, uint32_t seed) {
  std::vector<unsigned char> data(size);
  for (unsigned char &byte : data) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(seed >> 24);
  }
  return data;
}

TEST(PosixCrc, KnownTextsGiveTheChecksumsOfARealCksum) {
  struct Case {
    std::string_view text;
    uint32_t withoutLength;  // the register complemented, as CRC catalogues list it
    uint32_t cksum;
  } cases[] = {
      {"", 0xFFFFFFFFu, 4294967295u},
      {"a", 0x579B24DFu, 1220704766u},
      {"123456789", 0x765E7680u, 930766865u},
  };
  for (const Way &way : Ways()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": \"" + std::string(c.text) + "\"");
      EXPECT_EQ(~way.update(0, Bytes(c.text), c.text.size()), c.withoutLength);
      EXPECT_EQ(Cksum(way.update, Bytes(c.text), c.text.size()), c.cksum);
    }
  }
}

TEST(PosixCrc, ALargeBufferGivesTheChecksumOfARealCksum) {
  const std::vector<unsigned char> data = LargePattern();
  for (const Way &way : Ways()) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(Cksum(way.update, data.data(), data.size()), kLargePatternCksum);
  }
}

// Every length up to several blocks of the fast path and past its odd
// tails, at every alignment within a block, from registers zero and not.
TEST(PosixCrc, EveryLengthAndAlignmentAgreesWithTheBitwiseDefinition) {
  const std::vector<unsigned char> data = Noise(700 + 16, 7);
  for (uint32_t start : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t size = 0; size <= 700; ++size) {
        const uint32_t expected = BitwiseUpdate(start, data.data() + offset, size);
        for (const Way &way : Ways()) {
          const uint32_t got = way.update(start, data.data() + offset, size);
          if (got != expected) {
            ADD_FAILURE() << way.name << ": start " << start << ", offset " << offset << ", size " << size
                          << ": " << got << " instead of " << expected;
            return;
          }
        }
      }
    }
  }
}

TEST(PosixCrc, TheFastWayAgreesWithTheTablesOnLargeOddBuffers) {
#ifdef APPLIANCE_CRC_CLMUL
  if (!crc::HasClmul()) GTEST_SKIP() << "this CPU has no carry-less multiply";
  const std::vector<unsigned char> data = Noise((4u << 20) + 64, 11);
  for (size_t offset : {0u, 1u, 3u, 8u, 15u}) {
    for (size_t size : {size_t{4} << 20, (size_t{4} << 20) + 13, (size_t{1} << 20) + 63, size_t{65536} + 17}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", size " + std::to_string(size));
      EXPECT_EQ(crc::UpdateClmul(0x9ABCDEF0u, data.data() + offset, size),
                crc::UpdateTable(0x9ABCDEF0u, data.data() + offset, size));
    }
  }
#else
  GTEST_SKIP() << "no carry-less multiply on this architecture";
#endif
}

// cksum reads a file in pieces: however it is cut, the checksum is one.
TEST(PosixCrc, AnyCuttingOfTheInputGivesOneChecksum) {
  const std::vector<unsigned char> data = LargePattern();
  for (const Way &way : Ways()) {
    for (size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 65536u, 131072u + 5u}) {
      SCOPED_TRACE(std::string(way.name) + ", pieces of " + std::to_string(piece));
      crc::PosixCksum sum(way.update);
      for (size_t at = 0; at < data.size(); at += piece) sum.Add(data.data() + at, std::min(piece, data.size() - at));
      EXPECT_EQ(sum.length(), data.size());
      EXPECT_EQ(sum.Finish(), kLargePatternCksum);
    }
  }
}

// The tables serve only CPUs without the instructions: where the kernel
// reports them, the stand-in must take the fast way.
TEST(PosixCrc, ACpuWithCarryLessMultiplyGetsTheFastWay) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  const std::string text((std::istreambuf_iterator<char>(cpuinfo)), std::istreambuf_iterator<char>());
  if (text.find(" pclmulqdq") == std::string::npos || text.find(" ssse3") == std::string::npos)
    GTEST_SKIP() << "this CPU has no carry-less multiply";
#ifdef APPLIANCE_CRC_CLMUL
  EXPECT_EQ(crc::ChooseUpdate(), &crc::UpdateClmul);
#endif
}

}  // namespace
