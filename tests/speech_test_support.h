// What the speech tests share: the generated voice's files, and reading back what the speech
// commands answer (the Base64 data URL and the WAV file inside it).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_env.h"

namespace vestrion::testing {

// The generated voice (build/make-test-models).
inline const std::filesystem::path kVoiceModel = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "voice.onnx";
inline const std::filesystem::path kVoiceConfig = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "voice.onnx.json";

// The Env of in-process syntheses: its executable folder holds no phonemizer data, so the
// phonemizer's search ends at espeak-ng's own default (the test's current folder holds none).
inline Env& synthesis_env() {
  static FakeEnv env;
  return env;
}

inline const std::string kWavDataUrlPrefix = "data:audio/wav;base64,";

// The bytes of a data URL's Base64 text, decoded by OpenSSL; nullopt when it is not a WAV data URL
// or not valid Base64 with correct padding.
inline std::optional<std::string> decode_wav_data_url(const std::string& url) {
  if (url.rfind(kWavDataUrlPrefix, 0) != 0) return std::nullopt;
  const std::string b64 = url.substr(kWavDataUrlPrefix.size());
  if (b64.size() % 4 != 0) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct ParsedWav {
  std::string riff, wave, fmt, data;
  uint32_t riff_size = 0, fmt_size = 0, sample_rate = 0, byte_rate = 0, data_size = 0;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  std::vector<int16_t> samples;
};

inline uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
inline uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Reads the 44-byte header field by field and the samples after it; fails the test (and returns
// nullopt) when the bytes are too short for what the header says.
inline std::optional<ParsedWav> parse_wav(const std::string& b) {
  if (b.size() < 44) {
    ADD_FAILURE() << "WAV of " << b.size() << " bytes";
    return std::nullopt;
  }
  ParsedWav w;
  w.riff = b.substr(0, 4);
  w.riff_size = le32(b, 4);
  w.wave = b.substr(8, 4);
  w.fmt = b.substr(12, 4);
  w.fmt_size = le32(b, 16);
  w.format = le16(b, 20);
  w.channels = le16(b, 22);
  w.sample_rate = le32(b, 24);
  w.byte_rate = le32(b, 28);
  w.block_align = le16(b, 32);
  w.bits = le16(b, 34);
  w.data = b.substr(36, 4);
  w.data_size = le32(b, 40);
  if (b.size() != 44 + static_cast<size_t>(w.data_size)) {
    ADD_FAILURE() << "WAV of " << b.size() << " bytes with a data size of " << w.data_size;
    return std::nullopt;
  }
  for (size_t at = 44; at + 1 < b.size(); at += 2) w.samples.push_back(static_cast<int16_t>(le16(b, at)));
  return w;
}

// Checks every header field of a 16-bit mono PCM WAV of n samples at rate.
inline void expect_wav_header(const ParsedWav& w, uint32_t rate, size_t n) {
  EXPECT_EQ(w.riff, "RIFF");
  EXPECT_EQ(w.riff_size, 36 + 2 * n);
  EXPECT_EQ(w.wave, "WAVE");
  EXPECT_EQ(w.fmt, "fmt ");
  EXPECT_EQ(w.fmt_size, 16u);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.sample_rate, rate);
  EXPECT_EQ(w.byte_rate, rate * 2);
  EXPECT_EQ(w.block_align, 2);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.data, "data");
  EXPECT_EQ(w.data_size, 2 * n);
  EXPECT_EQ(w.samples.size(), n);
}

}  // namespace vestrion::testing
