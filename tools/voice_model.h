// A tiny Piper-format voice: an ONNX model with the voice inputs and output, and its JSON
// configuration for Russian through espeak-ng.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vestrion::test_models {

// Samples the model gives per input id: output T = kSamplesPerId × N for input [1, N]. Every sample
// lies in [-1, 1]; each id's run of samples depends on that id and on all three scales.
inline constexpr int64_t kSamplesPerId = 256;
inline constexpr uint32_t kVoiceSampleRate = 22050;

// Writes `model` (.onnx) and `config` (.onnx.json). Throws std::runtime_error on failure.
void write_voice_model(const std::filesystem::path& model, const std::filesystem::path& config);

}  // namespace vestrion::test_models
