#include "speech/voice_config.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/strict_json.h"

namespace vestrion {
namespace {

using Kind = StrictShape::Kind;

constexpr StrictShape kText = strict_scalar(Kind::Text);
constexpr StrictShape kNumber = strict_scalar(Kind::Number);
constexpr StrictShape kInteger = strict_scalar(Kind::Integer);
constexpr StrictShape kU32 = strict_unsigned(std::numeric_limits<std::uint32_t>::max());
constexpr StrictShape kIdList = strict_list(&kInteger);

constexpr StrictMember kAudioMembers[] = {{"sample_rate", &kU32, true}};
constexpr StrictShape kAudio = strict_object(kAudioMembers);

constexpr StrictMember kEspeakMembers[] = {{"voice", &kText, true}};
constexpr StrictShape kEspeak = strict_object(kEspeakMembers);

constexpr StrictMember kInferenceMembers[] = {
    {"noise_scale", &kNumber, true}, {"length_scale", &kNumber, true}, {"noise_w", &kNumber, true}};
constexpr StrictShape kInference = strict_object(kInferenceMembers);

constexpr StrictShape kSpeakerIds = strict_map(&kInteger);
constexpr StrictShape kPhonemeIds = strict_map(&kIdList, /*one_character_keys=*/true);

constexpr StrictMember kVoiceMembers[] = {
    {"audio", &kAudio, true},
    {"espeak", &kEspeak, true},
    {"inference", &kInference, true},
    {"num_speakers", &kU32, true},
    {"speaker_id_map", &kSpeakerIds, true},
    {"phoneme_id_map", &kPhonemeIds, true},
};
constexpr StrictShape kVoice = strict_object(kVoiceMembers);

}  // namespace

Result<VoiceConfig> read_voice_config(std::string_view text) {
  auto document = read_strict_document(text, kVoice);
  if (!document) return Error{document.error()};
  const nlohmann::json& d = *document;
  VoiceConfig config;
  config.sample_rate = d["audio"]["sample_rate"].get<std::uint32_t>();
  config.espeak_voice = d["espeak"]["voice"].get<std::string>();
  const nlohmann::json& inference = d["inference"];
  config.noise_scale = static_cast<float>(inference["noise_scale"].get<double>());
  config.length_scale = static_cast<float>(inference["length_scale"].get<double>());
  config.noise_w = static_cast<float>(inference["noise_w"].get<double>());
  config.num_speakers = d["num_speakers"].get<std::uint32_t>();
  for (const auto& [name, id] : d["speaker_id_map"].items()) config.speaker_id_map[name] = id.get<std::int64_t>();
  for (const auto& [phoneme, ids] : d["phoneme_id_map"].items()) {
    std::size_t i = 0;
    config.phoneme_id_map[next_scalar(phoneme, i)] = ids.get<std::vector<std::int64_t>>();
  }
  return config;
}

}  // namespace vestrion
