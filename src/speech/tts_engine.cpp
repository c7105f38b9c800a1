#include "speech/tts_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "speech/espeak_phonemizer.h"

namespace vestrion {

class TtsVoice {
 public:
  TtsVoice(VoiceConfig config, Ort::Session session) : config(std::move(config)), session(std::move(session)) {}
  VoiceConfig config;
  Ort::Session session;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoadFailed = "Failed to load resource: ";
constexpr const char* kPhonemizationError = "Phonemization error: ";
constexpr const char* kInferenceError = "Inference error: ";

constexpr const char* kInputNames[] = {"input", "input_lengths", "scales", "sid"};
constexpr const char* kOutputNames[] = {"output"};

// ONNX Runtime's environment, made at the first voice load and never released: the library keeps a
// single environment per process anyway, and every session needs it alive.
struct OrtEnvironment {
  Mutex mu;
  std::unique_ptr<Ort::Env> env GUARDED_BY(mu);
};

OrtEnvironment& ort_environment() {
  static NoDestructor<OrtEnvironment> environment;  // never destroyed: sessions outlive exit
  return *environment;
}

// Telemetry is off by then: disable_onnx_runtime_telemetry ran when the process started.
Result<Ort::Env*> ort_env() {
  OrtEnvironment& e = ort_environment();
  MutexLock lock(e.mu);
  if (e.env) return e.env.get();
  try {
    e.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "vestrion");
  } catch (const Ort::Exception& ex) {
    return err(ex.what());
  }
  return e.env.get();
}

Result<std::string> read_config_text(const std::filesystem::path& path) {
  int errnum = 0;
  auto text = read_whole_file(path, &errnum);
  if (!text) return err(os_error_text(errnum));
  return std::move(*text);
}

Result<Ort::SessionOptions> session_options() {
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(tts_intra_op_threads());
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    // The most efficient device found; the library we ship has only the CPU provider, and no other
    // provider library is ever registered, so this is the CPU.
    options.SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Runs come one per sentence with pauses between requests: idle threads sleep instead of spinning.
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    return options;
  } catch (const Ort::Exception& e) {
    return err(e.what());
  }
}

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// Runs the model on one sentence's ids and appends its samples.
Status run_sentence(TtsVoice& voice, std::vector<std::int64_t>& ids, std::vector<float>& samples,
                    SynthesisTimes* times) {
  auto start = Clock::now();
  const VoiceConfig& config = voice.config;
  const std::int64_t ids_shape[] = {1, static_cast<std::int64_t>(ids.size())};
  std::int64_t length = static_cast<std::int64_t>(ids.size());
  const std::int64_t one[] = {1};
  float scales[] = {config.noise_scale, config.length_scale, config.noise_w};
  const std::int64_t scales_shape[] = {3};
  std::int64_t speaker = 0;

  std::vector<Ort::Value> outputs;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    inputs.reserve(4);
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), ids_shape, 2));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, one, 1));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, scales, 3, scales_shape, 1));
    if (config.num_speakers > 1)
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &speaker, 1, one, 1));
    if (times) times->ids += since(start);
    start = Clock::now();
    outputs = voice.session.Run(Ort::RunOptions{nullptr}, kInputNames, inputs.data(), inputs.size(), kOutputNames, 1);
  } catch (const Ort::Exception& e) {
    return err(std::string(kInferenceError) + "Inference failed: " + e.what());
  }
  if (times) times->inference += since(start);

  start = Clock::now();
  try {
    const Ort::Value& output = outputs.at(0);
    if (!output.IsTensor()) return err(std::string(kInferenceError) + "Failed to extract output: not a tensor");
    const auto info = output.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return err(std::string(kInferenceError) + "Failed to extract output: the output is not of type float");
    const float* data = output.GetTensorData<float>();
    samples.insert(samples.end(), data, data + info.GetElementCount());
  } catch (const Ort::Exception& e) {
    return err(std::string(kInferenceError) + "Failed to extract output: " + e.what());
  }
  if (times) times->output += since(start);
  return {};
}

}  // namespace

void disable_onnx_runtime_telemetry() {
  // Written only when it is not already so: the environment is the process's, and a value that is
  // already right needs no write at all.
  if (const char* off = std::getenv(kOrtTelemetryVariable); off == nullptr || std::strcmp(off, "1") != 0)
    ::setenv(kOrtTelemetryVariable, "1", 1);
}

int tts_intra_op_threads() {
  // The voice shares the machine with the chat model's four compute threads; more than four gains
  // little on a sentence-sized run.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

void TtsVoiceDeleter::operator()(TtsVoice* voice) const { delete voice; }

const VoiceConfig& voice_config(const TtsVoice& voice) { return voice.config; }

Result<TtsVoicePtr> load_tts_voice(const std::filesystem::path& model, const std::filesystem::path& config_path,
                                   VoiceLoadFault* fault) {
  VoiceLoadFault ignored = VoiceLoadFault::None;
  if (fault == nullptr) fault = &ignored;
  *fault = VoiceLoadFault::None;
  auto text = read_config_text(config_path);
  if (!text) {
    *fault = VoiceLoadFault::Config;
    return err(kLoadFailed + ("Failed to open config `" + display_path(config_path) + "`: " + text.error()));
  }
  auto config = read_voice_config(*text);
  if (!config) {
    *fault = VoiceLoadFault::Config;
    return err(kLoadFailed + ("Failed to parse config: " + config.error()));
  }

  auto env = ort_env();
  if (!env) return err(kLoadFailed + ("Failed to create session builder: " + env.error()));
  auto options = session_options();
  if (!options) return err(kLoadFailed + ("Failed to create session builder: " + options.error()));
  try {
    Ort::Session session(**env, model.c_str(), *options);
    return TtsVoicePtr(new TtsVoice(std::move(*config), std::move(session)));
  } catch (const Ort::Exception& e) {
    *fault = VoiceLoadFault::Model;
    return err(kLoadFailed + ("Failed to load model `" + display_path(model) + "`: " + e.what()));
  }
}

std::vector<std::int64_t> phoneme_ids(const VoiceConfig& config, std::u32string_view sentence) {
  const auto& map = config.phoneme_id_map;
  auto ids_of = [&](char32_t c) -> const std::vector<std::int64_t>* {
    auto it = map.find(c);
    return it == map.end() ? nullptr : &it->second;
  };
  const auto* start = ids_of(U'^');
  const auto* pad = ids_of(U'_');
  const auto* end = ids_of(U'$');
  std::vector<std::int64_t> ids;
  ids.reserve(2 * sentence.size() + 3);
  auto add = [&](const std::vector<std::int64_t>* v) {
    if (v) ids.insert(ids.end(), v->begin(), v->end());
  };
  add(start);
  add(pad);
  for (char32_t c : sentence) {
    const auto* v = ids_of(c);
    if (v == nullptr) continue;
    add(v);
    add(pad);
  }
  add(end);
  return ids;
}

Result<SynthesizedAudio> synthesize(TtsVoice& voice, std::string_view text, Env& env, SynthesisTimes* times) {
  auto start = Clock::now();
  auto sentences = EspeakPhonemizer::instance().phonemize(voice.config.espeak_voice, text, env);
  if (times) times->phonemes += since(start);
  if (!sentences) return err(kPhonemizationError + sentences.error());

  start = Clock::now();
  std::vector<std::vector<std::int64_t>> ids;
  ids.reserve(sentences->size());
  std::size_t total_ids = 0;
  for (const std::u32string& sentence : *sentences) {
    // A sentence with no phoneme the voice knows besides pauses would be silence.
    const bool speaks = std::any_of(sentence.begin(), sentence.end(), [&](char32_t c) {
      return std::u32string_view(U" .,!?;:\u2026").find(c) == std::u32string_view::npos &&
             voice.config.phoneme_id_map.contains(c);
    });
    if (!speaks) continue;
    ids.push_back(phoneme_ids(voice.config, sentence));
    total_ids += ids.back().size();
  }
  sentences->clear();
  if (times) times->ids += since(start);

  SynthesizedAudio audio;
  audio.sample_rate = voice.config.sample_rate;
  for (std::vector<std::int64_t>& sentence_ids : ids) {
    if (sentence_ids.empty()) continue;
    const bool first = audio.samples.empty();
    if (Status s = run_sentence(voice, sentence_ids, audio.samples, times); !s) return Error{s.error()};
    if (first && !audio.samples.empty()) {
      // Samples per id vary little within a text: sizing the buffer from the first sentence saves
      // the copies (and the fresh pages) of growing it sentence by sentence.
      const double per_id = static_cast<double>(audio.samples.size()) / static_cast<double>(sentence_ids.size());
      audio.samples.reserve(static_cast<std::size_t>(per_id * static_cast<double>(total_ids) * 1.1));
    }
  }
  return audio;
}

}  // namespace vestrion
