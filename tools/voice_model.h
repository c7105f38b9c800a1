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

// The same voice with two speakers: the model also takes "sid" (int64 [1]) and adds 0.37 · sid to
// every pitch, so speaker 0 gives exactly the samples of the one-speaker voice and speaker 1 others.
void write_two_speaker_voice_model(const std::filesystem::path& model, const std::filesystem::path& config);

// For the speech benchmark: the one-speaker voice followed by a stand-in for a neural voice's
// decoder, `layers` rounds of a 256×256 matrix product and tanh over the samples, so that each
// output sample costs 256 × layers multiply-adds.
inline constexpr int64_t kDecoderWidth = 256;
void write_decoder_voice_model(const std::filesystem::path& model, const std::filesystem::path& config, int layers);

}  // namespace vestrion::test_models
