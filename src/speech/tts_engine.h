// The speech engine: a Piper voice (an ONNX model and its JSON configuration) run on ONNX Runtime,
// with espeak-ng for the phonemes. Our own code; CPU only.
//
// Threads: a voice may be used by one thread at a time (the callers serialise through tts_slot);
// ONNX Runtime runs its own intra-op threads inside each run. Memory: the whole text becomes ids
// first (a few bytes per character), then the model runs once per sentence, so its working memory
// follows the longest sentence, not the text; the caller gets all samples at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/result.h"
#include "speech/voice_config.h"

namespace vestrion {

// The result of one synthesis: mono samples, nominally in [-1, 1], and their rate in Hz (the
// voice's audio.sample_rate).
struct SynthesizedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// A loaded voice: its configuration and the one ONNX Runtime session that serves every synthesis.
class TtsVoice;
struct TtsVoiceDeleter {
  void operator()(TtsVoice* voice) const;
};
using TtsVoicePtr = std::unique_ptr<TtsVoice, TtsVoiceDeleter>;

// Where the time of one synthesis went, for the benchmark.
struct SynthesisTimes {
  std::chrono::nanoseconds phonemes{0};   // espeak-ng
  std::chrono::nanoseconds ids{0};        // phoneme ids and input tensors
  std::chrono::nanoseconds inference{0};  // inside ONNX Runtime's run
  std::chrono::nanoseconds output{0};     // copying the samples out
};

// Which file a failed load blames: the configuration (unreadable, unparsable or breaking a rule),
// the model (the session could not be made from it), or neither (the engine itself).
enum class VoiceLoadFault { None, Config, Model };

// Loads a voice. Errors all read "Failed to load resource: {}" around "Failed to open config `{}`:
// {}", "Failed to parse config: {}", "Failed to create session builder: {}" or "Failed to load
// model `{}`: {}". *fault, when given, tells which file failed. Blocks; thread-safe.
Result<TtsVoicePtr> load_tts_voice(const std::filesystem::path& model, const std::filesystem::path& config,
                                   VoiceLoadFault* fault = nullptr);

// Speaks the whole text; no samples when nothing in it maps to a phoneme of the voice (punctuation
// only, say): the caller answers that there is nothing to speak. env gives the executable's folder to the phonemizer's first data-folder
// search. Errors: "Phonemization error: eSpeak-ng error: {}" or "Inference error: {}"
// around "Inference failed: {}" / "Failed to extract output: {}". A failure leaves the voice usable.
// REQUIRES: no other thread uses the voice meanwhile.
Result<SynthesizedAudio> synthesize(TtsVoice& voice, std::string_view text, Env& env,
                                    SynthesisTimes* times = nullptr);

// The model's input ids for one sentence of phonemes: "^", "_", then each phoneme's ids followed by
// "_", then "$". Phonemes missing from the map are skipped.
std::vector<std::int64_t> phoneme_ids(const VoiceConfig& config, std::u32string_view sentence);

const VoiceConfig& voice_config(const TtsVoice& voice);

// ONNX Runtime sends telemetry and writes files under the home and temporary folders unless
// ORT_DISABLE_TELEMETRY=1 is in the environment when its first environment is created; turning
// events off afterwards does not stop it. Sets the variable; call it when the process starts,
// before any other thread exists (setenv is not safe while another thread may read the
// environment), and before the first voice is loaded.
inline constexpr const char* kOrtTelemetryVariable = "ORT_DISABLE_TELEMETRY";
void disable_onnx_runtime_telemetry();

// The number of ONNX Runtime intra-op threads of every voice session.
int tts_intra_op_threads();

}  // namespace vestrion
