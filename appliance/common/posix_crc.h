// The POSIX cksum CRC (polynomial 0x04C11DB7, most significant bit first,
// no initial value; the length follows the data and the result is
// complemented), at the speed of a real cksum. The appliance's cksum
// stand-in uses it; it must not lean on the host's cksum.
//
// Two ways to advance the CRC register over bytes, with one result:
//   UpdateTable  slicing-by-8 tables, for any CPU;
//   UpdateClmul  carry-less multiplication (x86 PCLMULQDQ): 64 bytes at a
//                time folded into four 128-bit remainders.
// ChooseUpdate() picks the fast one when the CPU has it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define APPLIANCE_CRC_CLMUL 1
#endif

namespace appliance::crc {

// The generator with its x^32 term.
inline constexpr uint64_t kGenerator = 0x104C11DB7ull;

// kTables[k][b]: the register after the byte b followed by k zero bytes,
// starting from 0; kTables[0] is the classic byte table.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t reg = b << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    tables[0][b] = reg;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev << 8) ^ tables[0][prev >> 24];
    }
  }
  return tables;
}
inline constexpr auto kTables = MakeTables();

inline uint32_t UpdateByte(uint32_t reg, unsigned char byte) { return (reg << 8) ^ kTables[0][(reg >> 24) ^ byte]; }

inline uint32_t LoadBigEndian32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t UpdateTable(uint32_t reg, const unsigned char *data, size_t size) {
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t high = reg ^ LoadBigEndian32(data);
    const uint32_t low = LoadBigEndian32(data + 4);
    reg = kTables[7][high >> 24] ^ kTables[6][(high >> 16) & 0xFF] ^ kTables[5][(high >> 8) & 0xFF] ^
          kTables[4][high & 0xFF] ^ kTables[3][low >> 24] ^ kTables[2][(low >> 16) & 0xFF] ^
          kTables[1][(low >> 8) & 0xFF] ^ kTables[0][low & 0xFF];
  }
  for (; size > 0; ++data, --size) reg = UpdateByte(reg, *data);
  return reg;
}

// x^n mod the generator: the factor that moves a remainder n bits on.
constexpr uint64_t XPowerMod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kGenerator;
  }
  return r;
}

#ifdef APPLIANCE_CRC_CLMUL

// A 128-bit block of the input, as loaded, holds its first byte lowest;
// reversed, its bit 127 is the first bit of the message, so that the
// register is the block's polynomial as it stands.
__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBlock(const unsigned char *p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// A block moved n bits on, congruent and at most 95 bits wide: its high
// half times x^(n+64) plus its low half times x^n (both factors reduced,
// in keys high and low), ready to add to the block n bits later.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i block, __m128i keys) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, keys, 0x11), _mm_clmulepi64_si128(block, keys, 0x00));
}

template <unsigned kBits>
__attribute__((target("pclmul,ssse3"))) inline __m128i FoldKeys() {
  constexpr uint64_t kHigh = XPowerMod(kBits + 64), kLow = XPowerMod(kBits);
  return _mm_set_epi64x(static_cast<long long>(kHigh), static_cast<long long>(kLow));
}

__attribute__((target("pclmul,ssse3"))) inline uint32_t UpdateClmul(uint32_t reg, const unsigned char *data,
                                                                      size_t size) {
  // Below four blocks the set-up costs more than the tables.
  if (size < 64) return UpdateTable(reg, data, size);
  // The register ahead of the data adds to its first 32 bits.
  __m128i x0 = _mm_xor_si128(LoadBlock(data), _mm_set_epi32(static_cast<int>(reg), 0, 0, 0));
  __m128i x1 = LoadBlock(data + 16);
  __m128i x2 = LoadBlock(data + 32);
  __m128i x3 = LoadBlock(data + 48);
  data += 64;
  size -= 64;
  const __m128i by512 = FoldKeys<512>();
  for (; size >= 64; data += 64, size -= 64) {
    x0 = _mm_xor_si128(Fold(x0, by512), LoadBlock(data));
    x1 = _mm_xor_si128(Fold(x1, by512), LoadBlock(data + 16));
    x2 = _mm_xor_si128(Fold(x2, by512), LoadBlock(data + 32));
    x3 = _mm_xor_si128(Fold(x3, by512), LoadBlock(data + 48));
  }
  const __m128i by128 = FoldKeys<128>();
  __m128i x = _mm_xor_si128(_mm_xor_si128(Fold(x0, FoldKeys<384>()), Fold(x1, FoldKeys<256>())),
                            _mm_xor_si128(Fold(x2, by128), x3));
  for (; size >= 16; data += 16, size -= 16) x = _mm_xor_si128(Fold(x, by128), LoadBlock(data));
  // The register is the last remainder times x^32, reduced: what the tables
  // make of its 16 bytes from a register of 0.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) unsigned char remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(remainder), _mm_shuffle_epi8(x, reverse));
  return UpdateTable(UpdateTable(0, remainder, sizeof remainder), data, size);
}

inline bool HasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#else

inline bool HasClmul() { return false; }

#endif

using UpdateFunction = uint32_t (*)(uint32_t, const unsigned char *, size_t);

inline UpdateFunction ChooseUpdate() {
#ifdef APPLIANCE_CRC_CLMUL
  if (HasClmul()) return UpdateClmul;
#endif
  return UpdateTable;
}

// The whole cksum: data in any number of pieces, then Finish().
class PosixCksum {
 public:
  explicit PosixCksum(UpdateFunction update = ChooseUpdate()) : update_(update) {}
  void Add(const unsigned char *data, size_t size) {
    reg_ = update_(reg_, data, size);
    length_ += size;
  }
  // The length, least significant byte first and as few bytes as it needs.
  uint32_t Finish() const {
    uint32_t reg = reg_;
    for (uint64_t n = length_; n != 0; n >>= 8) reg = UpdateByte(reg, static_cast<unsigned char>(n & 0xFF));
    return ~reg;
  }
  uint64_t length() const { return length_; }

 private:
  UpdateFunction update_;
  uint32_t reg_ = 0;
  uint64_t length_ = 0;
};

}  // namespace appliance::crc
