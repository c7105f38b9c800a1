/*
 * Reads a voice's JSON configuration in three passes, each stopping at the first failure. First
 * the whole text is checked against the nested strict shape kVoice. Then, with every required key
 * known to be present and well typed, the values are copied into a VoiceConfig. Last, check_rules
 * applies the range and name rules to the copied values. check_voice_config_file runs the same
 * reading on a file's contents and keeps only the verdict.
 */
#include "speech/voice_config.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include <optional>

#include "base/files.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "base/strict_json.h"

namespace vestrion {
namespace {

using Kind = StrictShape::Kind;

constexpr StrictShape kText = strict_scalar(Kind::Text);
constexpr StrictShape kNumber = strict_scalar(Kind::Number);
constexpr StrictShape kInteger = strict_scalar(Kind::Integer);
// Bounded to what a uint32_t holds, so the get<std::uint32_t> reads below cannot receive a larger
// number.
constexpr StrictShape kU32 = strict_unsigned(std::numeric_limits<std::uint32_t>::max());
// One phoneme's list of integer ids.
constexpr StrictShape kIdList = strict_list(&kInteger);

constexpr StrictMember kAudioMembers[] = {{"sample_rate", &kU32, true}};
constexpr StrictShape kAudio = strict_object(kAudioMembers);

constexpr StrictMember kEspeakMembers[] = {{"voice", &kText, true}};
constexpr StrictShape kEspeak = strict_object(kEspeakMembers);

constexpr StrictMember kInferenceMembers[] = {
    {"noise_scale", &kNumber, true}, {"length_scale", &kNumber, true}, {"noise_w", &kNumber, true}};
constexpr StrictShape kInference = strict_object(kInferenceMembers);

constexpr StrictShape kSpeakerIds = strict_map(&kInteger);
// Phoneme keys must be single characters, so each key converts to one char32_t in
// read_voice_config.
constexpr StrictShape kPhonemeIds = strict_map(&kIdList, /*one_character_keys=*/true);

// The third field marks a key as required; num_symbols alone may be absent, which
// read_voice_config tests with contains before reading it.
constexpr StrictMember kVoiceMembers[] = {
    {"audio", &kAudio, true},
    {"espeak", &kEspeak, true},
    {"inference", &kInference, true},
    {"num_speakers", &kU32, true},
    {"speaker_id_map", &kSpeakerIds, true},
    {"phoneme_id_map", &kPhonemeIds, true},
    {"num_symbols", &kU32, false},
};
constexpr StrictShape kVoice = strict_object(kVoiceMembers);

// Ids past this are no phoneme table of any voice: the table is an embedding of a few hundred rows.
// It bounds num_symbols too, so that a configuration read without that optional key reads the same.
constexpr std::int64_t kMaxPhonemeIdWithoutCount = 4096;

// Works on single bytes, so any byte of a multi-byte UTF-8 character fails, as do space, dot and
// slash.
bool is_plain_voice_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// espeak-ng takes a name it does not list as a path of its own (a folder, "../phontab",
// "/dev/zero") and crashes or spins on it, so only a plain name ever reaches it.
Status check_voice_name(const std::string& name) {
  // The bound counts bytes, not characters.
  if (name.empty() || name.size() > kMaxEspeakVoiceNameBytes) {
    return err("espeak.voice must be a voice name of 1 to " + std::to_string(kMaxEspeakVoiceNameBytes) + " characters");
  }
  for (char c : name) {
    if (!is_plain_voice_name_char(c)) return err("espeak.voice `" + name + "` is not a plain voice name");
  }
  return {};
}

// Rules run in a fixed order (voice name, sample rate, an empty map, then each phoneme's id count
// and its ids), and only the first failure is reported.
Status check_rules(const VoiceConfig& config, std::optional<std::uint32_t> num_symbols) {
  if (Status name = check_voice_name(config.espeak_voice); !name) return name;
  if (config.sample_rate < kMinVoiceSampleRate || config.sample_rate > kMaxVoiceSampleRate) {
    return err("audio.sample_rate " + std::to_string(config.sample_rate) + " out of range [" +
               std::to_string(kMinVoiceSampleRate) + ", " + std::to_string(kMaxVoiceSampleRate) + "]");
  }
  if (config.phoneme_id_map.empty()) return err("phoneme_id_map is empty");
  // Example: num_symbols 256 gives limit 256, num_symbols 10000 gives 4096, and an absent key
  // gives 4096.
  const std::int64_t limit =
      num_symbols ? std::min<std::int64_t>(*num_symbols, kMaxPhonemeIdWithoutCount) : kMaxPhonemeIdWithoutCount;
  for (const auto& [phoneme, ids] : config.phoneme_id_map) {
    if (ids.size() > kMaxIdsPerPhoneme) {
      return err("phoneme_id_map holds " + std::to_string(ids.size()) + " ids for one phoneme (at most " +
                 std::to_string(kMaxIdsPerPhoneme) + ")");
    }
    for (std::int64_t id : ids) {
      // The range is half-open, so with limit 256 the id 255 passes and 256 fails, as does any
      // negative id.
      if (id < 0 || id >= limit) {
        return err("phoneme_id_map id " + std::to_string(id) + " out of range [0, " + std::to_string(limit) + ")");
      }
    }
  }
  return {};
}

}  // namespace

Result<VoiceConfig> read_voice_config(std::string_view text) {
  // The shape check comes first, so the lookups and get calls below never meet a missing key or a
  // wrong JSON type.
  auto document = read_strict_document(text, kVoice);
  if (!document) return Error{document.error()};
  const nlohmann::json& d = *document;
  VoiceConfig config;
  config.sample_rate = d["audio"]["sample_rate"].get<std::uint32_t>();
  config.espeak_voice = d["espeak"]["voice"].get<std::string>();
  const nlohmann::json& inference = d["inference"];
  // Each scale is read as a double and narrowed to float to fit the VoiceConfig field.
  config.noise_scale = static_cast<float>(inference["noise_scale"].get<double>());
  config.length_scale = static_cast<float>(inference["length_scale"].get<double>());
  config.noise_w = static_cast<float>(inference["noise_w"].get<double>());
  config.num_speakers = d["num_speakers"].get<std::uint32_t>();
  for (const auto& [name, id] : d["speaker_id_map"].items()) config.speaker_id_map[name] = id.get<std::int64_t>();
  for (const auto& [phoneme, ids] : d["phoneme_id_map"].items()) {
    // The index restarts at 0 for every key, so each entry is keyed by the key's first scalar,
    // which is the whole key given the one-character rule.
    std::size_t i = 0;
    config.phoneme_id_map[next_scalar(phoneme, i)] = ids.get<std::vector<std::int64_t>>();
  }
  std::optional<std::uint32_t> num_symbols;
  // When absent, num_symbols stays empty and check_rules falls back to the 4096 bound.
  if (d.contains("num_symbols")) num_symbols = d["num_symbols"].get<std::uint32_t>();
  // The rules see the converted values, and their error text is passed through unchanged.
  if (Status ok = check_rules(config, num_symbols); !ok) return Error{ok.error()};
  return config;
}

Status check_voice_config_file(const std::filesystem::path& path) {
  int errnum = 0;
  // On a failed read, errnum carries the system error number, which becomes the returned text.
  auto text = read_whole_file(path, &errnum);
  if (!text) return err(os_error_text(errnum));
  // The parsed configuration is thrown away; only whether it reads matters here.
  auto config = read_voice_config(*text);
  if (!config) return Error{config.error()};
  return {};
}

}  // namespace vestrion
