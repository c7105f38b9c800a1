// The part of a voice's JSON configuration (the published configuration format of Piper voices)
// that the speech engine uses. Every other key of the file is ignored.
#pragma once

#include <cstdint>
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

// Reads the configuration strictly: a missing key, a key given twice or a value of the wrong JSON
// type fails with the JSON reader's text ("missing field `voice`", "duplicate field `audio`", ...).
Result<VoiceConfig> read_voice_config(std::string_view text);

}  // namespace vestrion
