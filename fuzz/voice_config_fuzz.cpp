// libFuzzer target: a voice's JSON configuration, which comes with a downloaded voice. Reading it
// must not throw or crash, a refusal is a non-empty text (the page shows it), and an accepted
// configuration written out again reads back equal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "fuzz_support.h"
#include "speech/voice_config.h"

namespace {

using nlohmann::json;
using vestrion::fuzz::check;

// Equal as floats, NaN included (a NaN scale reads back as NaN, not as an equal value).
bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// JSON has no infinity or NaN; such a scale cannot be written back, and is left out of the check.
bool writable(float f) { return std::isfinite(f); }

json to_json(const vestrion::VoiceConfig& config) {
  json phonemes = json::object();
  for (const auto& [phoneme, ids] : config.phoneme_id_map) {
    std::string key;
    vestrion::append_utf8(key, phoneme);
    phonemes[key] = ids;
  }
  return json{{"audio", {{"sample_rate", config.sample_rate}}},
              {"espeak", {{"voice", config.espeak_voice}}},
              {"inference",
               {{"noise_scale", config.noise_scale}, {"length_scale", config.length_scale}, {"noise_w", config.noise_w}}},
              {"num_speakers", config.num_speakers},
              {"speaker_id_map", config.speaker_id_map},
              {"phoneme_id_map", phonemes}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = vestrion::read_voice_config(vestrion::fuzz::as_text(data, size));
  if (!read) {
    // The parser's syntax errors quote the bytes they stopped at, as they are; the shells make any
    // answer valid UTF-8 when they send it.
    check(!read.error().empty(), "a refusal is a non-empty text");
    return 0;
  }
  const vestrion::VoiceConfig& c = *read;
  if (!writable(c.noise_scale) || !writable(c.length_scale) || !writable(c.noise_w)) return 0;
  const auto again = vestrion::read_voice_config(to_json(c).dump());
  check(again.ok(), "an accepted configuration written out is accepted again");
  check(again->sample_rate == c.sample_rate && again->espeak_voice == c.espeak_voice &&
            same(again->noise_scale, c.noise_scale) && same(again->length_scale, c.length_scale) &&
            same(again->noise_w, c.noise_w) && again->num_speakers == c.num_speakers &&
            again->speaker_id_map == c.speaker_id_map && again->phoneme_id_map == c.phoneme_id_map,
        "an accepted configuration reads back equal");
  return 0;
}
