// The part of a voice's JSON configuration (the published configuration format of Piper voices)
// that the speech engine uses. Every other key of the file is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vestrion {

struct VoiceConfig {
  std::uint32_t sample_rate = 0;  // audio.sample_rate
  std::string espeak_voice;       // espeak.voice
  // inference.noise_scale, inference.length_scale, inference.noise_w: the model's "scales" input,
  // in this order.
  float noise_scale = 0;
  float length_scale = 0;
  float noise_w = 0;
  std::uint32_t num_speakers = 0;
  std::map<std::string, std::int64_t> speaker_id_map;  // required, never used to choose
  std::unordered_map<char32_t, std::vector<std::int64_t>> phoneme_id_map;
};

// The rules a configuration must meet before anything uses it.
inline constexpr std::uint32_t kMinVoiceSampleRate = 8000;
inline constexpr std::uint32_t kMaxVoiceSampleRate = 192000;
inline constexpr std::size_t kMaxIdsPerPhoneme = 16;
inline constexpr std::size_t kMaxEspeakVoiceNameBytes = 64;

// Reads the configuration strictly: a missing key, a key given twice or a value of the wrong JSON
// type fails with the JSON reader's text ("missing field `voice`", "duplicate field `audio`", ...).
// Then the rules, each failing with its own text: espeak.voice a plain name (ASCII letters, digits,
// "-", "_": no path, no folder, no variant); audio.sample_rate within [8000, 192000]; a phoneme map
// that is not empty, with at most 16 ids per phoneme, each from 0 to below num_symbols (an optional
// key) and below 4096.
Result<VoiceConfig> read_voice_config(std::string_view text);

// The file at path read as above; the system's error text when it cannot be read. Blocking.
Status check_voice_config_file(const std::filesystem::path& path);

}  // namespace vestrion
