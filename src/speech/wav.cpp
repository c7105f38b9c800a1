#include "speech/wav.h"

#include <algorithm>
#include <cmath>

#include <openssl/evp.h>

namespace vestrion {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:audio/wav;base64,";

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

std::int16_t wav_sample(float x) {
  const float clamped = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;  // NaN fails both tests and passes
  const float scaled = clamped * 32767.0f;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

std::string encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size()) * 2u;
  std::string out;
  out.reserve(kWavHeaderSize + 2 * samples.size());
  out += "RIFF";
  put_u32(out, 36u + data_size);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2u);
  put_u16(out, 2);   // block align
  put_u16(out, 16);  // bits per sample
  out += "data";
  put_u32(out, data_size);
  out.resize(kWavHeaderSize + 2 * samples.size());
  char* p = out.data() + kWavHeaderSize;
  for (float x : samples) {
    const auto v = static_cast<std::uint16_t>(wav_sample(x));
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

std::string wav_data_url(std::string_view bytes) {
  const std::size_t encoded = 4 * ((bytes.size() + 2) / 3);
  std::string out;
  out.reserve(kDataUrlPrefix.size() + encoded);
  out += kDataUrlPrefix;
  out.resize(kDataUrlPrefix.size() + encoded);
  // EVP_EncodeBlock takes an int length: whole groups of three bytes per call keep any size in range.
  constexpr std::size_t kBlock = 3 * (1u << 20);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kDataUrlPrefix.size());
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t done = 0; done < bytes.size(); done += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - done);
    // Writes 4 * ceil(n / 3) characters and a NUL, which the next block overwrites (the last lands
    // on the string's own terminator).
    EVP_EncodeBlock(dst + done / 3 * 4, src + done, static_cast<int>(n));
  }
  return out;
}

}  // namespace vestrion
