#include "speech/speech_commands.h"

#include "base/poison_mutex.h"
#include "speech/speech_text.h"
#include "speech/tts_slot.h"
#include "speech/voice_loading.h"
#include "speech/wav.h"

namespace vestrion {
namespace {

constexpr const char* kNothingToSay = "нет текста для озвучки";
constexpr const char* kVoiceNotLoaded = "TTS-модель не загружена";
constexpr const char* kSynthesisFailed = "не удалось синтезировать речь: ";

}  // namespace

Status run_tts_preload(Shell& app) { return ensure_tts_loaded(app); }

Result<std::string> synthesize_to_data_url(Shell& app, const std::string& text) {
  const std::string cleaned = clean_text_for_speech(text);
  if (cleaned.empty()) return err(kNothingToSay);
  if (Status loaded = ensure_tts_loaded(app); !loaded) return Error{loaded.error()};

  auto slot = speech_state(app).tts_slot.lock();
  if (slot.poisoned()) return err(kPoisonedLock);
  // The slot is never emptied once filled; this guards only a broken invariant.
  if (!*slot) return err(kVoiceNotLoaded);
  auto audio = synthesize(**slot, cleaned, app.env());
  if (!audio) return err(kSynthesisFailed + audio.error());
  // A WAV of silence would be answered as speech: nothing in the text was speakable.
  if (audio->samples.empty()) return err(kNothingToSay);
  const std::string wav = encode_wav(audio->samples, audio->sample_rate);
  std::vector<float>().swap(audio->samples);  // the samples are in the WAV now; free them before the URL
  return wav_data_url(wav);
}

}  // namespace vestrion
