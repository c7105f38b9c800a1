#include "voice_model.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnx_writer.h"

namespace vestrion::test_models {
namespace {

// The Piper markers first (pad, start, end), then the punctuation espeak-ng keeps, then every letter
// its Russian voice writes in IPA (measured: a "ʲ" after palatalised consonants, "ˈ" before the
// stressed vowel, "ɭ" for the hard l, a stray '"' in some compounds) and the other common IPA
// letters, so a phoneme missing from the map is a real fault, not a gap in this list. One id each,
// in this order.
const std::vector<std::string> kPhonemes = {
    "_", "^", "$", " ", "!", "'", "(", ")", ",", "-", ".", ":", ";", "?", "\"",
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s",
    "t", "u", "v", "w", "x", "y", "z",
    "ɑ", "ɐ", "ɒ", "æ", "ɔ", "ə", "ɘ", "ɛ", "ɜ", "ɨ", "ɪ", "ɵ", "ø", "œ", "ʉ", "ʊ", "ʌ", "ɯ", "ɤ",
    "ɕ", "ʑ", "ʃ", "ʒ", "ʂ", "ʐ", "ç", "ɣ", "ɡ", "ŋ", "ɲ", "ɫ", "ɭ", "ɬ", "ɾ", "ʁ", "ʀ", "ʔ", "ʎ",
    "θ", "ð", "β", "χ", "ħ", "ɦ", "ʋ", "ɹ", "ɻ", "ʝ",
    "ʲ", "ʰ", "ʷ", "ˈ", "ˌ", "ː", "ˑ",
    "\u0303", "\u0329", "\u0361",  // nasal, syllabic, tie: combining marks
};

nlohmann::ordered_json voice_config(bool two_speakers) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  for (size_t i = 0; i < kPhonemes.size(); ++i) ids[kPhonemes[i]] = nlohmann::ordered_json::array({i});

  return {
      {"dataset", "vestrion-test"},
      {"audio", {{"sample_rate", kVoiceSampleRate}, {"quality", "x_low"}}},
      {"espeak", {{"voice", "ru"}}},
      {"language",
       {{"code", "ru_RU"},
        {"family", "ru"},
        {"region", "RU"},
        {"name_native", "Русский"},
        {"name_english", "Russian"},
        {"country_english", "Russia"}}},
      {"inference", {{"noise_scale", 0.667}, {"length_scale", 1.0}, {"noise_w", 0.8}}},
      {"phoneme_type", "espeak"},
      {"phoneme_map", nlohmann::ordered_json::object()},
      {"phoneme_id_map", ids},
      {"num_symbols", kPhonemes.size()},
      {"num_speakers", two_speakers ? 2 : 1},
      {"speaker_id_map", two_speakers ? nlohmann::ordered_json{{"first", 0}, {"second", 1}}
                                      : nlohmann::ordered_json::object()},
      {"piper_version", "1.0.0"},
  };
}

// output[0, 0, n·256 + k] = 0.8 · sin((0.05 · id[n] + 0.31 · noise_scale + 0.17 · length_scale
//                                      + 0.23 · noise_w) · 0.1 · (k + 1))
// A tone per id whose pitch moves with every scale: different ids or scales give different samples,
// and the same inputs always the same ones.
OnnxModel voice_graph(bool two_speakers, int decoder_layers = 0) {
  std::vector<float> ramp(kSamplesPerId);
  for (int64_t k = 0; k < kSamplesPerId; ++k) ramp[k] = 0.1f * static_cast<float>(k + 1);

  OnnxModel m;
  m.producer_name = "vestrion-make-test-models";
  m.graph_name = "voice";
  m.inputs = {
      {"input", OnnxType::kInt64, {{0, "batch_size"}, {0, "phonemes"}}},
      {"input_lengths", OnnxType::kInt64, {{0, "batch_size"}}},
      {"scales", OnnxType::kFloat, {{3, ""}}},
  };
  m.outputs = {{"output", OnnxType::kFloat, {{0, "batch_size"}, {1, ""}, {0, "time"}}}};
  m.initializers = {
      float_tensor("scale_weights", {3}, {0.31f, 0.17f, 0.23f}),
      float_tensor("id_step", {1}, {0.05f}),
      float_tensor("ramp", {1, 1, kSamplesPerId}, ramp),
      float_tensor("amplitude", {1}, {0.8f}),
      int64_tensor("unsqueeze_axes", {1}, {2}),
      int64_tensor("output_shape", {3}, {1, 1, -1}),
  };
  constexpr int64_t kToFloat = static_cast<int64_t>(OnnxType::kFloat);
  m.nodes = {
      {"Cast", {"input"}, {"ids"}, {{"to", kToFloat}}},
      {"Mul", {"scales", "scale_weights"}, {"weighted_scales"}, {}},
      {"ReduceSum", {"weighted_scales"}, {"scale_offset"}, {{"keepdims", 1}}},
      {"Mul", {"ids", "id_step"}, {"id_pitch"}, {}},
      {"Add", {"id_pitch", "scale_offset"}, {two_speakers ? "voice_pitch" : "pitch"}, {}},
      {"Unsqueeze", {"pitch", "unsqueeze_axes"}, {"pitch_column"}, {}},
      {"Mul", {"pitch_column", "ramp"}, {"phase"}, {}},
      {"Sin", {"phase"}, {"wave"}, {}},
      {"Mul", {"wave", "amplitude"}, {"quiet_wave"}, {}},
      {"Reshape", {"quiet_wave", "output_shape"}, {"output"}, {}},
  };
  if (decoder_layers > 0) {
    static_assert(kSamplesPerId % kDecoderWidth == 0, "whole rows of samples per id");
    std::vector<float> weight(kDecoderWidth * kDecoderWidth);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (float& w : weight) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = (static_cast<float>(x >> 40) / static_cast<float>(1 << 24) - 0.5f) * 0.2f;
    }
    m.initializers.push_back(float_tensor("decoder_weight", {kDecoderWidth, kDecoderWidth}, weight));
    m.initializers.push_back(int64_tensor("decoder_rows", {2}, {-1, kDecoderWidth}));
    m.nodes.back().outputs = {"wave_samples"};
    m.nodes.push_back({"Reshape", {"wave_samples", "decoder_rows"}, {"decoded_0"}, {}});
    for (int l = 0; l < decoder_layers; ++l) {
      const std::string in = "decoded_" + std::to_string(l);
      m.nodes.push_back({"MatMul", {in, "decoder_weight"}, {in + "_mixed"}, {}});
      m.nodes.push_back({"Tanh", {in + "_mixed"}, {"decoded_" + std::to_string(l + 1)}, {}});
    }
    m.nodes.push_back({"Reshape", {"decoded_" + std::to_string(decoder_layers), "output_shape"}, {"output"}, {}});
  }
  if (two_speakers) {
    m.inputs.push_back({"sid", OnnxType::kInt64, {{1, ""}}});
    m.initializers.push_back(float_tensor("speaker_step", {1}, {0.37f}));
    const OnnxNode speaker_nodes[] = {
        {"Cast", {"sid"}, {"speaker"}, {{"to", kToFloat}}},
        {"Mul", {"speaker", "speaker_step"}, {"speaker_pitch"}, {}},
        {"Add", {"voice_pitch", "speaker_pitch"}, {"pitch"}, {}},
    };
    // After the node that makes voice_pitch (the fifth), before the first use of pitch.
    m.nodes.insert(m.nodes.begin() + 5, std::begin(speaker_nodes), std::end(speaker_nodes));
  }
  return m;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

void write_voice_model(const std::filesystem::path& model, const std::filesystem::path& config) {
  write_file(model, serialize(voice_graph(false)));
  write_file(config, voice_config(false).dump(2) + "\n");
}

void write_decoder_voice_model(const std::filesystem::path& model, const std::filesystem::path& config, int layers) {
  write_file(model, serialize(voice_graph(false, layers)));
  write_file(config, voice_config(false).dump(2) + "\n");
}

void write_two_speaker_voice_model(const std::filesystem::path& model, const std::filesystem::path& config) {
  write_file(model, serialize(voice_graph(true)));
  write_file(config, voice_config(true).dump(2) + "\n");
}

}  // namespace vestrion::test_models
