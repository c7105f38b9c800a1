// Finding, downloading and loading the voice, at most once per run (the voice is then kept in
// tts_slot until the process ends).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "bridge/shell.h"

namespace vestrion {

// Local names of the voice files, the same under every base directory.
inline constexpr std::string_view kVoiceModelFile = "models/Piper.onnx";
inline constexpr std::string_view kVoiceConfigFile = "models/Piper.onnx.json";
// Remote names when the manifest names none (or an unusable one).
inline constexpr std::string_view kDefaultVoiceModelName = "tts.onnx";
inline constexpr std::string_view kDefaultVoiceConfigName = "tts.onnx.json";

struct VoiceFiles {
  std::filesystem::path model;
  std::filesystem::path config;
};

// Makes sure tts_slot holds a voice: returns at once when it does; otherwise, holding the slot, takes
// the first folder of AppLocalData, Resource and the executable's folder that holds both voice
// files, or downloads both into AppLocalData (manifest names and digests, else the defaults), and
// loads them. Downloaded without a digest, the model must pass the ONNX structural check and the
// configuration read_voice_config. Voice files found on disk that fail to load are fetched again
// into AppLocalData (the blamed AppLocalData file removed first), once per run. Errors: "poisoned
// lock: another task failed inside", "cannot resolve AppLocalData path: {}", download_file's texts
// unchanged, "не удалось загрузить TTS-модель: {}". A failure leaves the slot empty, so the next
// call tries again. Blocks, possibly for minutes: call it on
// the blocking pool.
Status ensure_tts_loaded(Shell& app);

// Not empty, not starting with ".", and only ASCII letters, digits, "-", "." and "_".
bool is_valid_voice_file_name(std::string_view name);

// The start-up task's body: ensure_tts_loaded, result discarded.
void preload_tts_at_startup(Shell& app);

// Starts preload_tts_at_startup on the blocking pool; fails only with the pool's error text when
// it cannot start a thread.
Status start_tts_preload(Shell& app);

}  // namespace vestrion
