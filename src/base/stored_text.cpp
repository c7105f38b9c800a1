#include "base/stored_text.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr std::size_t kKeyLength = 39;
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint32_t kZeroSeedReplacement = 0x6D2B79F5u;

// The key block never appears whole in the program's data: it is the XOR of these two halves.
constexpr std::array<uint8_t, kKeyLength> kKeyA = {
    0x5e, 0xc1, 0x27, 0x93, 0x0b, 0xd8, 0x71, 0x3a, 0xee, 0x46, 0x9c, 0x12, 0xb5, 0x68,
    0x2f, 0xf3, 0x84, 0x19, 0xca, 0x57, 0x0e, 0xa1, 0x6d, 0x38, 0xe4, 0x95, 0x23, 0x7b,
    0xd0, 0x4c, 0xbf, 0x06, 0x61, 0xfa, 0x32, 0x8e, 0x17, 0xc9, 0x5a};
constexpr std::array<uint8_t, kKeyLength> kKeyB = {
    0x13, 0x9f, 0x6a, 0xd4, 0x48, 0x8b, 0x22, 0x7e, 0xa9, 0x15, 0xd7, 0x5f, 0xf2, 0x2b,
    0x7c, 0xb0, 0xd1, 0x4e, 0x99, 0x10, 0x4b, 0xe6, 0x3e, 0x7f, 0xb3, 0xc6, 0x64, 0x28,
    0x97, 0x1f, 0xec, 0x51, 0x36, 0xad, 0x61, 0xdd, 0x40, 0x9e, 0x09};

// Each key byte is masked by a value of its own position before it is folded in.
constexpr uint8_t position_mask(std::size_t i) { return static_cast<uint8_t>((i * 0x3B + 0xA5) & 0xFF); }

uint32_t keystream_seed() {
  uint32_t state = kFnvOffset;
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    const uint8_t key_byte = kKeyA[i] ^ kKeyB[i];
    state ^= static_cast<uint8_t>(key_byte ^ position_mask(i));
    state *= kFnvPrime;
  }
  return state == 0 ? kZeroSeedReplacement : state;
}

}  // namespace

void apply_text_keystream(std::string& bytes) {
  uint32_t state = keystream_seed();
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(static_cast<uint8_t>(byte) ^ static_cast<uint8_t>(state & 0xFF));
  }
}

std::string descramble_text(StoredText block) {
  std::string bytes(reinterpret_cast<const char*>(block.bytes), block.size);
  apply_text_keystream(bytes);
  return utf8_lossy(bytes);
}

}  // namespace vestrion
