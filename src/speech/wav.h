// A 16-bit mono PCM WAV file in memory, and the data URL the page plays. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vestrion {

inline constexpr std::size_t kWavHeaderSize = 44;

// One sample as the WAV stores it: clamped to [-1, 1] (NaN passes the clamp), times 32767 in
// 32-bit floating point, truncated toward zero and saturated to 16 bits; NaN gives 0.
std::int16_t wav_sample(float x);

// The 44-byte header (RIFF size 36 + 2n, fmt PCM 1 channel 16 bits, data size 2n, sizes in unsigned
// 32-bit arithmetic), then each sample little-endian.
std::string encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

// "data:audio/wav;base64," followed by the RFC 4648 Base64 of bytes (standard alphabet, "="
// padding, no line breaks).
std::string wav_data_url(std::string_view bytes);

}  // namespace vestrion
